// The script runner and the connection against the sandbox server, under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "db/Query.h"
#include "db/Script.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"

using namespace tarpelo;
using namespace tarpelo::db;
using tarpelo::testing::Column;
using tarpelo::testing::TempFolder;
using tarpelo::testing::WriteWholeFile;

namespace {

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarpelo::testing::HaveSandboxServer()) GTEST_SKIP() << "PGPORT is not set: no sandbox server";
        check_ = tarpelo::testing::OpenTestDatabase();
        connection_.Params = tarpelo::testing::SandboxParams();
        connection_.Open();
        script_.Connection = &connection_;
    }

    void Sql(const String& sql) { check_->QueryRows(sql); }

    // Writes a script into the temporary folder and points the runner at it.
    String UseScript(const std::string& bytes, const std::wstring& name = L"script.sql") {
        const String path = folder_ / name;
        WriteWholeFile(path, bytes);
        script_.SQLScriptFileName = path;
        return path;
    }

    TempFolder folder_{L"db"};
    std::unique_ptr<TFDConnection> check_;
    TFDConnection connection_{nullptr};
    TFDScript script_{nullptr};
};

}  // namespace

TEST_F(ScriptTest, SecondOfThreeFailsTheOthersTakeEffect) {
    Sql(L"drop table if exists run3; create table run3(v int)");
    UseScript("insert into run3 values (1);\n\ninsert into run3 values ('x');\ninsert into run3 values (3);\n");
    bool result = true;
    ASSERT_NO_THROW(result = script_.ExecuteAll());
    EXPECT_FALSE(result);
    EXPECT_EQ(script_.TotalErrors(), 1);
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssFinishWithErrors);
    ASSERT_EQ(script_.Errors().size(), 1u);
    EXPECT_EQ(script_.Errors()[0].Line, 3);
    EXPECT_EQ(script_.Errors()[0].SqlState, L"22P02");
    EXPECT_NE(script_.Errors()[0].Message.find(L"integer"), String::npos) << Utf16ToUtf8(script_.Errors()[0].Message);
    EXPECT_EQ(script_.Errors()[0].FileName, script_.SQLScriptFileName);
    EXPECT_EQ(Column(*check_, L"select v from run3 order by v"), L"1|3");
}

TEST_F(ScriptTest, DropOfMissingObjectsIsNotCountedOtherMissingObjectsAre) {
    UseScript(
        "drop table no_such_table_x;\n"
        "DROP FUNCTION no_such_function_x();\n"
        "drop type no_such_type_x;\n"
        "select * from no_such_table_x;\n"
        "drop table pg_class;\n");
    EXPECT_FALSE(script_.ExecuteAll());
    ASSERT_EQ(script_.TotalErrors(), 2);
    EXPECT_EQ(script_.Errors()[0].Line, 4);  // not a DROP: counted
    EXPECT_EQ(script_.Errors()[0].SqlState, L"42P01");
    EXPECT_EQ(script_.Errors()[1].Line, 5);  // a DROP failing for another reason: counted
    UseScript("drop table if exists no_such_table_x; drop table no_such_table_x; select 1;");
    EXPECT_TRUE(script_.ExecuteAll());
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssFinishSuccess);
}

TEST_F(ScriptTest, EncodingComesFromTheMarkElseTheAnsiCodePage) {
    ASSERT_EQ(::GetACP(), 1252u) << "the rows below are written in code page 1252";
    Sql(L"drop table if exists enc; create table enc(n int, v text)");
    const std::string insert1252 = "insert into enc values (1, 'a\xE7\xE3o \xE9 \x80');";
    const std::string insertUtf8 = "\xEF\xBB\xBFinsert into enc values (2, 'a\xC3\xA7\xC3\xA3o \xC3\xA9 \xE2\x82\xAC');";
    const std::wstring text = L"insert into enc values (3, 'ação é €');";
    std::string insertUtf16 = "\xFF\xFE";
    for (wchar_t c : text) {
        insertUtf16.push_back(static_cast<char>(c & 0xFF));
        insertUtf16.push_back(static_cast<char>(c >> 8));
    }
    const std::string rows[] = {insert1252, insertUtf8, insertUtf16};
    for (size_t i = 0; i < std::size(rows); ++i) {
        UseScript(rows[i], L"enc" + std::to_wstring(i) + L".sql");
        EXPECT_TRUE(script_.ExecuteAll()) << "row " << i << ": "
                                          << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Message));
    }
    EXPECT_EQ(Column(*check_, L"select v from enc order by n"), L"ação é €|ação é €|ação é €");
}

TEST_F(ScriptTest, ValidationSendsNothingAndSucceedsOnBadStatements) {
    Sql(L"drop table if exists val; create table val(v int)");
    UseScript("insert into val values (1);\nthis is not sql;\nselect 'unterminated");
    EXPECT_TRUE(script_.ValidateAll());
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssFinishSuccess);
    EXPECT_EQ(script_.TotalErrors(), 0);
    EXPECT_EQ(Column(*check_, L"select count(*) from val"), L"0");
    // The same file executed: the unterminated string is sent and rejected, not dropped.
    EXPECT_FALSE(script_.ExecuteAll());
    EXPECT_EQ(script_.TotalErrors(), 2);
    EXPECT_EQ(Column(*check_, L"select count(*) from val"), L"1");
}

TEST_F(ScriptTest, EmptyFileAndNameWithoutExtension) {
    UseScript("");
    EXPECT_TRUE(script_.ValidateAll());
    EXPECT_TRUE(script_.ExecuteAll());
    Sql(L"drop table if exists noext; create table noext(v int)");
    WriteWholeFile(folder_ / L"upgrade.sql", "insert into noext values (7);");
    script_.SQLScriptFileName = folder_ / L"upgrade";  // no extension and no such file: ".sql" is added
    EXPECT_TRUE(script_.ExecuteAll());
    EXPECT_EQ(Column(*check_, L"select v from noext"), L"7");
}

TEST_F(ScriptTest, FilesThatCannotBeOpenedRaise) {
    script_.SQLScriptFileName = folder_ / L"missing.sql";
    try {
        script_.ValidateAll();
        ADD_FAILURE() << "no exception for a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find(L"missing.sql"), String::npos) << Utf16ToUtf8(e.Message());
    }
    EXPECT_THROW(script_.ExecuteAll(), EFOpenError);

    // Held open for writing by another handle: readers that refuse writers cannot open it.
    const String path = UseScript("select 1;", L"busy.sql");
    HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_THROW(script_.ExecuteAll(), EFOpenError);
    ::CloseHandle(writer);
    EXPECT_TRUE(script_.ExecuteAll());

    // A folder named like a script.
    ::CreateDirectoryW((folder_ / L"dir.sql").c_str(), nullptr);
    script_.SQLScriptFileName = folder_ / L"dir.sql";
    EXPECT_THROW(script_.ValidateAll(), EFOpenError);
}

TEST_F(ScriptTest, SplittingRulesHoldAgainstTheServer) {
    Sql(L"drop table if exists split; create table split(v text)");
    UseScript(
        "insert into split values ('a;b');\n"
        "insert into split values (E'c\\';d');\n"
        "/* x; /* nested; */ */ insert into split values ($$e;f$$);\n"
        "create or replace function split_f() returns text language sql\n"
        "begin atomic select case when true then 'g;h' end; end;\n"
        "insert into split values (split_f());\n"
        "create or replace function split_g() returns text as $body$ begin return 'i;j'; end $body$ language plpgsql;\n"
        "insert into split select split_g();\n");
    EXPECT_TRUE(script_.ExecuteAll()) << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Message));
    EXPECT_EQ(Column(*check_, L"select v from split order by v"), L"a;b|c';d|e;f|g;h|i;j");
}

TEST_F(ScriptTest, RowsAreFetchedAndDiscarded) {
    UseScript("select g from generate_series(1, 100000) g; copy (select 1) to stdout; select 1;");
    EXPECT_TRUE(script_.ExecuteAll());
    Sql(L"drop table if exists cin; create table cin(v int)");
    UseScript("copy cin from stdin; select 2;");
    EXPECT_FALSE(script_.ExecuteAll());
    EXPECT_EQ(script_.TotalErrors(), 1);
}

TEST_F(ScriptTest, LostConnectionIsOpenedAgainForTheNextStatement) {
    Sql(L"drop table if exists lost; create table lost(v int)");
    UseScript(
        "insert into lost values (1);\n"
        "select pg_terminate_backend(pg_backend_pid());\n"
        "insert into lost values (2);\n"
        "insert into lost values (3);\n");
    EXPECT_FALSE(script_.ExecuteAll());
    EXPECT_EQ(script_.TotalErrors(), 1);
    ASSERT_EQ(script_.Errors().size(), 1u);
    EXPECT_EQ(script_.Errors()[0].Line, 2);
    EXPECT_EQ(Column(*check_, L"select v from lost order by v"), L"1|2|3");
    EXPECT_TRUE(connection_.Connected());
}

TEST_F(ScriptTest, FailedReopenCountsTheStatementThenTheServerComesBack) {
    // The connection is lost and the next open is refused (a database that is not there
    // yet), then the database appears: the statements after it run.
    Sql(L"drop table if exists back; create table back(v int)");
    const String realDatabase = connection_.Params.Database;
    script_.OnBeforeStatement = [&](int line) {
        if (line == 3) connection_.Params.Database = L"tarpelo_no_such_db";
        if (line == 5) connection_.Params.Database = realDatabase;
    };
    UseScript(
        "insert into back values (1);\n"
        "select pg_terminate_backend(pg_backend_pid());\n"
        "insert into back values (3);\n"
        "insert into back values (4);\n"
        "insert into back values (5);\n");
    EXPECT_FALSE(script_.ExecuteAll());
    EXPECT_EQ(script_.TotalErrors(), 3);
    EXPECT_EQ(Column(*check_, L"select v from back order by v"), L"1|5");
    ASSERT_EQ(script_.Errors().size(), 3u);
    EXPECT_NE(script_.Errors()[1].Message.find(L"tarpelo_no_such_db"), String::npos)
        << Utf16ToUtf8(script_.Errors()[1].Message);
}

TEST_F(ScriptTest, QueryOnAnotherThreadDuringAPass) {
    Sql(L"drop table if exists conc; create table conc(v int);"
        L"drop table if exists conc_q; create table conc_q(k int, name text);"
        L"insert into conc_q values (1, 'um'), (2, 'dois')");
    std::string body;
    for (int i = 0; i < 1500; ++i) body += "insert into conc values (" + std::to_string(i) + ");\n";
    UseScript(body);

    TFDQuery query(nullptr);
    query.Name = L"q";
    query.Connection = &connection_;
    query.SQL = L"select k, name from conc_q order by k";
    TField name(nullptr);
    name.FieldName = L"name";
    name.SetDataSet(&query);

    std::atomic<bool> passDone{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::thread worker([&] {
        while (!passDone) {
            try {
                query.Open();
                if (query.IsEmpty() || name.AsWideString() != L"um" || query.RecordCount() != 2) ++wrong;
                query.Close();
                ++reads;
            } catch (...) {
                ++wrong;
                query.Close();
            }
        }
    });
    const bool result = script_.ExecuteAll();
    passDone = true;
    worker.join();
    EXPECT_TRUE(result) << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Message));
    EXPECT_EQ(Column(*check_, L"select count(*) from conc"), L"1500");
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    name.SetDataSet(nullptr);
}

TEST_F(ScriptTest, ConnectKeysHandedToTheLibrary) {
    struct Row {
        const wchar_t* server;
        std::vector<std::string> keys;
    };
    const Row rows[] = {
        {L"127.0.0.1", {"hostaddr", "dbname", "user", "password"}},
        {L"localhost", {"host", "dbname", "user", "password"}},
    };
    const String password = tarpelo::testing::EnvText("PGPASSWORD", L"");
    ASSERT_FALSE(password.empty()) << "PGPASSWORD is not set";
    for (size_t i = 0; i < std::size(rows); ++i) {
        TConnectKeywords seen;
        TFDConnection::OnConnectKeywords = [&](const TConnectKeywords& keys) { seen = keys; };
        TFDConnection c(nullptr);
        c.Params = tarpelo::testing::SandboxParams();
        c.Params.Server = rows[i].server;
        c.Params.Password = password;
        EXPECT_NO_THROW(c.Open()) << "row " << i;
        TFDConnection::OnConnectKeywords = nullptr;
        EXPECT_TRUE(c.Connected()) << "row " << i;
        std::vector<std::string> keys;
        for (const auto& kv : seen) keys.push_back(kv.first);
        EXPECT_EQ(keys, rows[i].keys) << "row " << i;
        // The value is compared, never printed.
        const bool samePassword = seen.size() == 4 && seen[3].second == Utf16ToUtf8(password);
        EXPECT_TRUE(samePassword) << "row " << i << ": the password value differs from the configured one";
    }
}

TEST_F(ScriptTest, RefusedLoginRaisesWithoutShowingThePassword) {
    TFDConnection c(nullptr);
    c.Params = tarpelo::testing::SandboxParams();
    c.Params.Password = L"wrong-Secret-123";
    try {
        c.Open();
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const EPgNativeException& e) {
        EXPECT_STREQ(e.ClassName(), L"EPgNativeException");
        EXPECT_NE(e.Message().find(L"password"), String::npos) << Utf16ToUtf8(e.Message());
        EXPECT_EQ(e.Message().find(L"wrong-Secret-123"), String::npos) << "the message shows the password";
    }
    EXPECT_FALSE(c.Connected());
}

namespace {

// Runs the sandbox script through Wine's start /unix and waits for it.
bool RunSandboxScript(const std::string& verb, const std::string& dir) {
    // start passes quotes on literally, so the paths go unquoted (they hold no blanks).
    std::wstring command = L"cmd.exe /c start /wait /unix /bin/bash " + Utf8ToUtf16(TARPELO_SOURCE_DIR) +
                           L"/scripts/pg-sandbox.sh " + Utf8ToUtf16(verb) + L" " + Utf8ToUtf16(dir);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return false;
    ::WaitForSingleObject(pi.hProcess, 120000);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // start /wait does not wait for a Unix program: wait for the server to be up or down.
    const bool wantUp = verb == "start";
    for (int i = 0; i < 300; ++i) {
        TFDConnection probe(nullptr);
        probe.Params = tarpelo::testing::SandboxParams();
        bool up = true;
        try {
            probe.Open();
        } catch (const Exception&) {
            up = false;
        }
        if (up == wantUp) return true;
        ::Sleep(100);
    }
    return false;
}

}  // namespace

TEST_F(ScriptTest, ServerStoppedAndStartedDuringAPass) {
    const char* dir = std::getenv("TARPELO_PG_DIR");
    if (!dir) GTEST_SKIP() << "TARPELO_PG_DIR (the sandbox folder) is not set: the server cannot be restarted";
    Sql(L"drop table if exists restart; create table restart(v int)");
    bool stopped = false, started = false;
    script_.OnBeforeStatement = [&](int line) {
        if (line == 2) stopped = RunSandboxScript("stop", dir);
        if (line == 4) started = RunSandboxScript("start", dir);
    };
    UseScript(
        "insert into restart values (1);\n"
        "insert into restart values (2);\n"
        "insert into restart values (3);\n"
        "insert into restart values (4);\n"
        "insert into restart values (5);\n");
    EXPECT_FALSE(script_.ExecuteAll());
    ASSERT_TRUE(stopped && started) << "the sandbox script could not be run";
    EXPECT_EQ(script_.TotalErrors(), 2);
    check_ = tarpelo::testing::OpenTestDatabase();
    EXPECT_EQ(Column(*check_, L"select v from restart order by v"), L"1|4|5");
}
