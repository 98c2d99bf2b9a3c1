// The script runner and the connection against the sandbox server, under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/Query.h"
#include "db/Script.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "win/Win32Error.h"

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
        const String expected = L"Não foi possível abrir o arquivo \"" + script_.SQLScriptFileName + L"\". " +
                                WithFullStop(win::SysErrorMessage(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(e.Message(), expected) << Utf16ToUtf8(e.Message());
        EXPECT_EQ(e.Cause.rfind(L"CreateFileW falhou (código 2)", 0), 0u) << Utf16ToUtf8(e.Cause);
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

std::string Lines(const std::vector<TFDScriptError>& errors) {
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : ",") + std::to_string(e.Line);
    return out;
}

}  // namespace

// The connection breaks in the middle of a pass: the statement that met the break is the
// failure, the connection is opened again for the next one, and a refused re-open is that
// statement's failure until the server is back.
TEST_F(ScriptTest, ConnectionLostDuringAPass) {
    const char* serverDir = std::getenv("TARPELO_PG_DIR");
    const String realDatabase = connection_.Params.Database;
    const std::string terminate = "select pg_terminate_backend(pg_backend_pid())";
    bool hooksRan = true;
    struct Row {
        const char* what;
        std::string second;  // line 2 of a script of five; the others insert their line number
        std::function<void(int line)> before;
        std::string errorLines;
        const wchar_t* rows;
        bool restartsServer;
    };
    const Row rows[] = {
        {"backend terminated", terminate, nullptr, "2", L"1|3|4|5", false},
        {"re-open refused, then accepted", terminate,
         [&](int line) {
             if (line == 3) connection_.Params.Database = L"tarpelo_no_such_db";
             if (line == 5) connection_.Params.Database = realDatabase;
         },
         "2,3,4", L"1|5", false},
        {"server stopped and started", "insert into lost values (2)",
         [&](int line) {
             if (line == 2) hooksRan = RunSandboxScript("stop", serverDir) && hooksRan;
             if (line == 4) hooksRan = RunSandboxScript("start", serverDir) && hooksRan;
         },
         "2,3", L"1|4|5", true},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].restartsServer && !serverDir) {
            std::printf("row %zu skipped: TARPELO_PG_DIR (the sandbox folder) is not set\n", i);
            continue;
        }
        Sql(L"drop table if exists lost; create table lost(v int)");
        script_.OnBeforeStatement = rows[i].before;
        UseScript("insert into lost values (1);\n" + rows[i].second + ";\ninsert into lost values (3);\n"
                  "insert into lost values (4);\ninsert into lost values (5);\n");
        EXPECT_FALSE(script_.ExecuteAll()) << "row " << i;
        EXPECT_TRUE(hooksRan) << "row " << i << ": the sandbox script could not be run";
        EXPECT_EQ(Lines(script_.Errors()), rows[i].errorLines) << "row " << i << " (" << rows[i].what << ")";
        EXPECT_EQ(script_.TotalErrors(), static_cast<int>(script_.Errors().size())) << "row " << i;
        EXPECT_EQ(script_.StatementsExecuted(), 5) << "row " << i;
        if (rows[i].restartsServer) check_ = tarpelo::testing::OpenTestDatabase();
        EXPECT_EQ(Column(*check_, L"select v from lost order by v"), rows[i].rows) << "row " << i << " (" << rows[i].what << ")";
        EXPECT_TRUE(connection_.Connected()) << "row " << i;
        if (i == 1 && script_.Errors().size() == 3)
            EXPECT_NE(script_.Errors()[1].Message.find(L"tarpelo_no_such_db"), String::npos)
                << Utf16ToUtf8(script_.Errors()[1].Message);
    }
}

TEST_F(ScriptTest, CancelFromAnotherThreadStopsTheRunningStatementAndSticks) {
    Sql(L"drop table if exists canc; create table canc(v int)");
    UseScript(
        "insert into canc values (1);\n"
        "insert into canc values (2);\n"
        "select pg_sleep(60);\n"
        "insert into canc values (4);\n");
    std::thread canceller;
    bool sleepSeen = false;
    script_.OnBeforeStatement = [&](int line) {
        if (line != 3) return;
        canceller = std::thread([&] {
            // Cancelled once the server runs it, so the request meets the statement itself.
            for (int i = 0; i < 200 && !sleepSeen; ++i) {
                sleepSeen = Column(*check_, L"select count(*) from pg_stat_activity where state = 'active' "
                                            L"and query = 'select pg_sleep(60)'") == L"1";
                if (!sleepSeen) ::Sleep(50);
            }
            script_.Cancel();
        });
    };
    const auto start = std::chrono::steady_clock::now();
    const bool result = script_.ExecuteAll();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(sleepSeen) << "the statement was never seen running";
    EXPECT_FALSE(result);
    EXPECT_LT(seconds, 30.0) << "the sleep ran to its end";
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted);
    EXPECT_EQ(script_.TotalErrors(), 0) << Utf16ToUtf8(script_.Errors().empty() ? L"" : script_.Errors()[0].Message);
    EXPECT_EQ(script_.StatementsExecuted(), 2);
    EXPECT_EQ(Column(*check_, L"select v from canc order by v"), L"1|2");

    // Still cancelled: the next pass sends nothing, validation included.
    script_.OnBeforeStatement = nullptr;
    UseScript("insert into canc values (5);\n");
    EXPECT_TRUE(script_.CancelRequested());
    EXPECT_FALSE(script_.ValidateAll());
    EXPECT_FALSE(script_.ExecuteAll());
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted);
    EXPECT_EQ(script_.StatementsExecuted(), 0);
    script_.ClearCancel();
    EXPECT_TRUE(script_.ExecuteAll());
    EXPECT_EQ(Column(*check_, L"select v from canc order by v"), L"1|2|5");
}

TEST_F(ScriptTest, NoticesArriveInOrderWithTheirStatementsLines) {
    std::vector<TFDScriptNotice> notices;
    std::vector<std::string> order;  // notices and progress, interleaved as they came
    script_.OnNotice = [&](const TFDScriptNotice& n) {
        notices.push_back(n);
        order.push_back("n" + std::to_string(n.Line));
    };
    script_.OnProgress = [&](long long executed) { order.push_back("p" + std::to_string(executed)); };
    UseScript(
        "set client_min_messages = notice;\n"
        "do $$ begin raise notice 'primeiro'; raise warning 'segundo' using detail = 'o detalhe', hint = 'a dica'; end $$;\n"
        "\n"
        "do $$ begin\n  raise notice 'terceiro';\nend $$;\n"
        "drop table if exists tabela_que_nao_existe_n;\n");
    EXPECT_TRUE(script_.ExecuteAll());
    struct Expected {
        int line;
        const wchar_t* severity;
        const wchar_t* message;
        const wchar_t* detail;
        const wchar_t* hint;
    };
    const Expected expected[] = {
        {2, L"NOTICE", L"primeiro", L"", L""},
        {2, L"WARNING", L"segundo", L"o detalhe", L"a dica"},
        {4, L"NOTICE", L"terceiro", L"", L""},
        {7, L"NOTICE", L"table \"tabela_que_nao_existe_n\" does not exist, skipping", L"", L""},
    };
    ASSERT_EQ(notices.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const TFDScriptNotice& n = notices[i];
        EXPECT_EQ(n.FileName, script_.SQLScriptFileName) << "row " << i;
        EXPECT_EQ(n.Line, expected[i].line) << "row " << i;
        EXPECT_EQ(n.Severity, expected[i].severity) << "row " << i << ": " << Utf16ToUtf8(n.Severity);
        EXPECT_EQ(n.Message, expected[i].message) << "row " << i << ": " << Utf16ToUtf8(n.Message);
        EXPECT_EQ(n.Detail, expected[i].detail) << "row " << i << ": " << Utf16ToUtf8(n.Detail);
        EXPECT_EQ(n.Hint, expected[i].hint) << "row " << i << ": " << Utf16ToUtf8(n.Hint);
    }
    // Each statement's notices come before its outcome is reported.
    std::string sequence;
    for (const auto& o : order) sequence += o + " ";
    EXPECT_EQ(sequence, "p1 n2 n2 p2 n4 p3 n7 p4 ");
}

TEST_F(ScriptTest, EveryFailureReachesOnErrorWithDetailAndHint) {
    Sql(L"drop table if exists dup; create table dup(v int primary key); insert into dup values (1)");
    std::string body = "insert into dup values (1);\nselect no_such_function_x(1);\n";
    for (size_t i = 0; i < TFDScript::kMaxErrorsKept; ++i) body += "selec 1;\n";
    body += "insert into dup values (2);\n";
    UseScript(body);
    std::vector<TFDScriptError> seen;
    std::vector<long long> progress;
    script_.OnError = [&](const TFDScriptError& e) { seen.push_back(e); };
    script_.OnProgress = [&](long long executed) { progress.push_back(executed); };
    EXPECT_FALSE(script_.ExecuteAll());

    const long long statements = static_cast<long long>(TFDScript::kMaxErrorsKept) + 3;
    const int failures = static_cast<int>(TFDScript::kMaxErrorsKept) + 2;
    EXPECT_EQ(script_.TotalErrors(), failures);
    EXPECT_EQ(script_.Errors().size(), TFDScript::kMaxErrorsKept);
    ASSERT_EQ(seen.size(), static_cast<size_t>(failures));
    EXPECT_EQ(seen[0].SqlState, L"23505");
    EXPECT_NE(seen[0].Detail.find(L"(v)=(1)"), String::npos) << Utf16ToUtf8(seen[0].Detail);
    EXPECT_EQ(seen[1].SqlState, L"42883");
    EXPECT_NE(seen[1].Hint.find(L"No function matches"), String::npos) << Utf16ToUtf8(seen[1].Hint);
    EXPECT_EQ(seen.back().Line, static_cast<int>(TFDScript::kMaxErrorsKept) + 2);
    EXPECT_EQ(script_.Errors()[1].Hint, seen[1].Hint);
    EXPECT_EQ(script_.StatementsExecuted(), statements);
    ASSERT_EQ(progress.size(), static_cast<size_t>(statements));
    for (size_t i = 0; i < progress.size(); ++i)
        if (progress[i] != static_cast<long long>(i) + 1) {
            ADD_FAILURE() << "progress " << i << ": " << progress[i];
            break;
        }
    EXPECT_EQ(Column(*check_, L"select v from dup order by v"), L"1|2");
}
