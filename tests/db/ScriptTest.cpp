// The script runner and the connection against the sandbox server, under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "db/Query.h"
#include "db/RunLock.h"
#include "db/Script.h"
#include "db/PgTools.h"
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
        if (!tarpelo::testing::HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no sandbox server";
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

    struct TCancelledRun {
        bool Result = true;
        double Seconds = 0;
        bool SleepSeen = false;  // the server was seen running the sleep before the cancel
    };
    // Executes the script, cancelling it from another thread once the server runs the
    // `select pg_sleep(60)` at line 3, so that the request meets the statement itself.
    TCancelledRun ExecuteCancellingTheSleep() {
        TCancelledRun run;
        std::thread canceller;
        script_.OnBeforeStatement = [&](int line) {
            if (line != 3) return;
            canceller = std::thread([&] {
                for (int i = 0; i < 200 && !run.SleepSeen; ++i) {
                    run.SleepSeen = Column(*check_, L"select count(*) from pg_stat_activity where state = 'active' "
                                                    L"and query = 'select pg_sleep(60)'") == L"1";
                    if (!run.SleepSeen) ::Sleep(50);
                }
                script_.Cancel();
            });
        };
        const auto start = std::chrono::steady_clock::now();
        run.Result = script_.ExecuteAll();
        run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (canceller.joinable()) canceller.join();
        script_.OnBeforeStatement = nullptr;
        return run;
    }

    TempFolder folder_{L"db"};
    std::unique_ptr<TFDConnection> check_;
    TFDConnection connection_{nullptr};
    TFDScript script_{nullptr};
};

}  // namespace

namespace {

// "line[SQLSTATE]" of every kept failure, in order.
std::string Failures(const TFDScript& script) {
    std::string out;
    for (const auto& e : script.Errors())
        out += (out.empty() ? "" : ",") + std::to_string(e.Line) + "[" + Utf16ToUtf8(e.Diagnostic.SqlState) + "]";
    return out;
}

const char* ModeName(bool pipelined) { return pipelined ? "pipelined" : "sequential"; }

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
    EXPECT_EQ(script_.Errors()[0].Diagnostic.SqlState, L"22P02");
    EXPECT_NE(script_.Errors()[0].Diagnostic.Message.find(L"integer"), String::npos) << Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message);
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
    EXPECT_EQ(script_.Errors()[0].Diagnostic.SqlState, L"42P01");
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
                                          << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message));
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

// The count a validation pass gives before anything is sent is the count the execution pass
// then reaches, so the share of a run done can be measured against it.
TEST_F(ScriptTest, ValidationCountsWhatTheExecutionPassWillCount) {
    Sql(L"drop table if exists cnt; create table cnt(n int, v text)");
    const struct {
        const char* script;
        long long expected;
    } rows[] = {
        {"", 0},
        {"-- only a comment\n/* and another */\n", 0},
        {"insert into cnt values (1, 'a'); select 1;\nselect 2", 3},
        {"select 1;;; select 2;", 2},
        {"do $$ begin perform 1; end $$;\nselect 'a;b';", 2},
        {"copy cnt from stdin;\n2\tb\n3\tc\n\\.\nselect 3;\n", 2},
        {"\\set x 1\nselect 4;\n\\restrict abc\nselect 5;\n", 3},  // \set fails and counts; \restrict does not
        {"select 1/0;\nselect 'no end", 2},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        UseScript(rows[i].script, L"count" + std::to_wstring(i) + L".sql");
        script_.ValidateAll();
        const long long counted = script_.StatementsCounted();
        EXPECT_EQ(counted, rows[i].expected) << "row " << i;
        script_.ExecuteAll();
        EXPECT_EQ(script_.StatementsExecuted(), counted) << "row " << i;
        EXPECT_EQ(script_.StatementsCounted(), counted) << "row " << i << ": an execution pass leaves the count";
    }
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
    EXPECT_TRUE(script_.ExecuteAll()) << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message));
    EXPECT_EQ(Column(*check_, L"select v from split order by v"), L"a;b|c';d|e;f|g;h|i;j");
}

TEST_F(ScriptTest, RowsAreFetchedAndDiscarded) {
    UseScript("select g from generate_series(1, 100000) g; copy (select 1) to stdout; select 1;");
    EXPECT_TRUE(script_.ExecuteAll());
    // The file ends where the COPY's data would start: no rows, as psql loads them; then
    // the rest of the COPY's line runs.
    Sql(L"drop table if exists cin; create table cin(v int)");
    UseScript("copy cin from stdin; select 2;");
    EXPECT_TRUE(script_.ExecuteAll()) << Failures(script_);
    EXPECT_EQ(script_.StatementsExecuted(), 2);
    EXPECT_EQ(Column(*check_, L"select count(*) from cin"), L"0");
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
    EXPECT_TRUE(result) << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message));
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
        {L"127.0.0.1", {"hostaddr", "dbname", "user", "password", "client_encoding", "application_name"}},
        {L"localhost", {"host", "dbname", "user", "password", "client_encoding", "application_name"}},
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
        const bool samePassword = seen.size() == rows[i].keys.size() && seen[3].second == Utf16ToUtf8(password);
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

bool SandboxAcceptsConnections() {
    TFDConnection probe(nullptr);
    probe.Params = tarpelo::testing::SandboxParams();
    try {
        probe.Open();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// The server's pid file, seen through Wine's drive for the Unix root.
bool SandboxPidFileExists(const std::string& dir) {
    return ::GetFileAttributesW((L"Z:" + Utf8ToUtf16(dir) + L"/data/postmaster.pid").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs the sandbox script through Wine's start /unix and waits for what it did.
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
    // start /wait does not wait for a Unix program. A server shutting down already refuses
    // connections, and a start issued then finds it still running and does nothing: a stop
    // has ended only when the pid file is gone as well.
    const bool wantUp = verb == "start";
    // Up to two minutes: a busy machine stops and starts a server slowly, and a server left
    // down would fail every test after this one.
    for (int i = 0; i < 1200; ++i) {
        const bool done = wantUp ? SandboxAcceptsConnections()
                                 : !SandboxPidFileExists(dir) && !SandboxAcceptsConnections();
        if (done) return true;
        ::Sleep(100);
    }
    std::printf("the sandbox server did not %s within two minutes; its log: %s/server.log\n", verb.c_str(), dir.c_str());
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
        script_.Pipelined = false;  // pipelined, the statements behind the break were already sent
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
        if (i == 1 && script_.Errors().size() == 3) {
            EXPECT_NE(script_.Errors()[1].Diagnostic.Message.find(L"tarpelo_no_such_db"), String::npos)
                << Utf16ToUtf8(script_.Errors()[1].Diagnostic.Message);
        }
    }
}

// Pipelined, the statement after the long one is already on its way when the cancel comes:
// it must not run either.
TEST_F(ScriptTest, CancelFromAnotherThreadStopsTheRunningStatementAndSticks) {
    for (bool pipelined : {false, true}) {
        const char* mode = pipelined ? "pipelined" : "sequential";
        Sql(L"drop table if exists canc; create table canc(v int)");
        UseScript(
            "insert into canc values (1);\n"
            "insert into canc values (2);\n"
            "select pg_sleep(60);\n"
            "insert into canc values (4);\n"
            "insert into canc values (5);\n");
        script_.Pipelined = pipelined;
        const TCancelledRun run = ExecuteCancellingTheSleep();
        EXPECT_TRUE(run.SleepSeen) << mode << ": the statement was never seen running";
        EXPECT_FALSE(run.Result) << mode;
        EXPECT_LT(run.Seconds, 30.0) << mode << ": the sleep ran to its end";
        EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted) << mode;
        EXPECT_EQ(script_.TotalErrors(), 0) << mode << ": "
                                            << Utf16ToUtf8(script_.Errors().empty() ? L"" : script_.Errors()[0].Diagnostic.Message);
        EXPECT_EQ(script_.StatementsExecuted(), 2) << mode;
        EXPECT_EQ(Column(*check_, L"select v from canc order by v"), L"1|2") << mode;

        // Still cancelled: the next pass sends nothing, validation included.
        UseScript("insert into canc values (6);\n");
        EXPECT_TRUE(script_.CancelRequested());
        EXPECT_FALSE(script_.ValidateAll()) << mode;
        EXPECT_FALSE(script_.ExecuteAll()) << mode;
        EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted) << mode;
        EXPECT_EQ(script_.StatementsExecuted(), 0) << mode;
        script_.ClearCancel();
        EXPECT_TRUE(script_.ExecuteAll()) << mode;
        EXPECT_EQ(Column(*check_, L"select v from canc order by v"), L"1|2|6") << mode;
    }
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
        EXPECT_EQ(n.Diagnostic.Severity, expected[i].severity) << "row " << i << ": " << Utf16ToUtf8(n.Diagnostic.Severity);
        EXPECT_EQ(n.Diagnostic.Message, expected[i].message) << "row " << i << ": " << Utf16ToUtf8(n.Diagnostic.Message);
        EXPECT_EQ(n.Diagnostic.Detail, expected[i].detail) << "row " << i << ": " << Utf16ToUtf8(n.Diagnostic.Detail);
        EXPECT_EQ(n.Diagnostic.Hint, expected[i].hint) << "row " << i << ": " << Utf16ToUtf8(n.Diagnostic.Hint);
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
    EXPECT_EQ(seen[0].Diagnostic.SqlState, L"23505");
    EXPECT_NE(seen[0].Diagnostic.Detail.find(L"(v)=(1)"), String::npos) << Utf16ToUtf8(seen[0].Diagnostic.Detail);
    EXPECT_EQ(seen[1].Diagnostic.SqlState, L"42883");
    EXPECT_NE(seen[1].Diagnostic.Hint.find(L"No function matches"), String::npos) << Utf16ToUtf8(seen[1].Diagnostic.Hint);
    EXPECT_EQ(seen.back().Line, static_cast<int>(TFDScript::kMaxErrorsKept) + 2);
    EXPECT_EQ(script_.Errors()[1].Diagnostic.Hint, seen[1].Diagnostic.Hint);
    EXPECT_EQ(script_.StatementsExecuted(), statements);
    ASSERT_EQ(progress.size(), static_cast<size_t>(statements));
    for (size_t i = 0; i < progress.size(); ++i)
        if (progress[i] != static_cast<long long>(i) + 1) {
            ADD_FAILURE() << "progress " << i << ": " << progress[i];
            break;
        }
    EXPECT_EQ(Column(*check_, L"select v from dup order by v"), L"1|2");
}


TEST_F(ScriptTest, CopyFromStdinTakesItsInlineData) {
    struct Row {
        const char* what;
        std::string script;
        std::string failures;
        const wchar_t* rows;
        long long executed;
        int skipped = 0;  // data lines the first failure passed over
    };
    const Row rows[] = {
        {"rows, a null and the statement after",
         "copy cp (n, v) from stdin;\n1\tum\n2\t\\N\n\\.\ninsert into cp values (3, 'tres');\n", "", L"1:um|2:|3:tres", 2},
        {"CRLF line ends", "copy cp from stdin;\r\n4\tquatro\r\n5\tcinco\r\n\\.\r\nselect 1;\r\n", "", L"4:quatro|5:cinco", 2},
        {"a value that is a backslash and a dot", "copy cp from stdin;\n6\t\\\\.\n\\.\n", "", L"6:\\.", 1},
        {"refused: its data is not read as statements",
         "copy cp_no_such_table from stdin;\n7\tsete\n\\.\ninsert into cp values (8, 'oito');\n", "1[42P01]", L"8:oito", 2, 1},
        {"a bad row fails the whole COPY",
         "copy cp from stdin;\n9\tnove\nxx\tdez\n\\.\ninsert into cp values (11, 'onze');\n", "1[22P02]", L"11:onze", 2},
        {"the script ends inside the data: its rows load, as psql loads them",
         "insert into cp values (12, 'doze');\ncopy cp from stdin;\n13\ttreze\n", "", L"12:doze|13:treze", 2},
        {"two in a row", "copy cp from stdin;\n14\ta\n\\.\ncopy cp from stdin;\n15\tb\n\\.\n", "", L"14:a|15:b", 2},
        {"the data ends with the file, without a line end", "copy cp from stdin;\n16\tp\n17\tq", "", L"16:p|17:q", 1},
        {"FROM STDOUT carries inline data too", "copy cp from stdout;\n18\tr\n\\.\ninsert into cp values (19, 's');\n", "",
         L"18:r|19:s", 2},
        {"refused, no \\. after it: the lines after it are statements",
         "copy cp_no_such_table from stdin;\ninsert into cp values (20, 't');\ninsert into cp values (21, 'u');\n",
         "1[42P01]", L"20:t|21:u", 3},
        {"refused, data lines but no \\.: they run as SQL, as in psql",
         "copy cp_no_such_table from stdin;\n22\tv\ninsert into cp values (23, 'w');\ninsert into cp values (24, 'x');\n",
         "1[42P01],2[42601]", L"24:x", 3},
        {"refused, three data lines passed over up to the \\. further down",
         "copy cp_no_such_table from stdin;\n1\ta\n2\tb\n\n\\.\ninsert into cp values (25, 'y');\n", "1[42P01]", L"25:y", 2, 3},
        // 12: the "\\." further down belongs to a later COPY, a statement no data holds: what
        // follows the refused COPY is statements, as psql reads it
        {"refused: a later COPY is no part of its data",
         "copy cp_no_such_table from stdin;\ninsert into cp values (26, 'z');\ncopy cp from stdin;\n27\tzz\n\\.\n", "1[42P01]",
         L"26:z|27:zz", 3},
        {"refused with no data in a block: its ROLLBACK after a blank line is not passed over",
         "begin;\ncopy cp_no_such_table from stdin;\n\nROLLBACK;\ninsert into cp values (31, 'd');\ncopy cp from stdin;\n32\te\n"
         "\\.\n",
         "2[42P01]", L"31:d|32:e", 5},
        {"pg_dump: a table's COPY refused, the next table's section after it",
         "COPY public.cp_no_such_table (n, v) FROM stdin;\n\n\n--\n-- Data for Name: cp; Type: TABLE DATA; Schema: public\n"
         "--\n\nCOPY public.cp (n, v) FROM stdin;\n30\tc\n\\.\n",
         "1[42P01]", L"30:c", 2},
        // 16: psql's \copy with the rows in the script: the COPY psql sends, never the rows as SQL
        {"\\copy from stdin", "\\copy cp from stdin\n40\tqa\n\\.\ninsert into cp values (41, 'qb');\n", "", L"40:qa|41:qb", 2},
        {"\\copy from pstdin, with options and a \";\"",
         "\\copy cp (n, v) from pstdin with (format csv);\n42,\"x,y\"\n\\.\n", "", L"42:x,y", 1},
        {"\\copy refused: its rows are passed over up to the \\.",
         "\\copy cp_no_such_table from stdin\n43\tq\n\\.\ninsert into cp values (44, 'r');\n", "1[42P01]", L"44:r", 2, 1},
        {"\\copy from a file on the machine: one failure, the lines after it are statements",
         "\\copy cp from 'dados.csv'\ninsert into cp values (45, 's');\n", "1[]", L"45:s", 2},
        {"\\copy in the middle of a statement, which goes on after the rows",
         "insert into cp\n\\copy cp from stdin\n46\tt\n\\.\nvalues (47, 'u');\n", "", L"46:t|47:u", 2},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            Sql(L"drop table if exists cp; create table cp(n int, v text)");
            UseScript(rows[i].script);
            script_.Pipelined = pipelined;
            EXPECT_EQ(script_.ExecuteAll(), rows[i].failures.empty()) << ModeName(pipelined) << " row " << i;
            EXPECT_EQ(Failures(script_), rows[i].failures) << ModeName(pipelined) << " row " << i << " (" << rows[i].what << ")";
            EXPECT_EQ(script_.StatementsExecuted(), rows[i].executed) << ModeName(pipelined) << " row " << i;
            EXPECT_EQ(Column(*check_, L"select n || ':' || coalesce(v, '') from cp order by n"), rows[i].rows)
                << ModeName(pipelined) << " row " << i << " (" << rows[i].what << ")";
            EXPECT_EQ(script_.Errors().empty() ? 0 : script_.Errors()[0].DataLinesSkipped, rows[i].skipped)
                << ModeName(pipelined) << " row " << i << " (" << rows[i].what << ")";
        }
    }
}

TEST_F(ScriptTest, PsqlCommandLinesFailAloneExceptRestrict) {
    struct Row {
        std::string script;
        std::string failures;
        const wchar_t* message;  // part of the first failure's message
        const wchar_t* rows;
    };
    const Row rows[] = {
        {"\\restrict Xyz123\ninsert into meta values (1);\n\\unrestrict Xyz123\n", "", L"", L"1"},
        {"insert into meta values (1);\n\\connect outra_base\ninsert into meta values (3);\n", "2[]",
         L"O comando \\connect do psql não é executado em scripts; a linha foi ignorada: \\connect outra_base", L"1|3"},
        {"\\set ON_ERROR_STOP on\ninsert into meta values (2);\n", "1[]", L"\\set", L"2"},
        {"  \\i outro.sql\r\ninsert into meta values (2);\r\n", "1[]", L"\\i", L"2"},
        {"insert into meta values (1);\n\\.\ninsert into meta values (3);\n", "2[]", L"\\.", L"1|3"},
        // In the middle of a line: "\g" sends the statement, any other command is one failure and
        // the statement before it goes on.
        {"insert into meta values (1) \\g\ninsert into meta values (2)\\g\ninsert into meta values (3);\n", "", L"",
         L"1|2|3"},
        {"insert into meta values (1) \\x\n;\ninsert into meta values (2) \\gset\n", "1[],3[]",
         L"O comando \\x do psql não é executado em scripts; foi ignorado, e o comando SQL antes dele continua na "
         L"linha seguinte: \\x",
         L"1|2"},
        // "\\gset" sends the statement before it, as psql does, and is one failure of its own;
        // the next statement is a statement of its own
        {"select 1 as n \\gset\ninsert into meta values (4);\n", "1[]",
         L"O comando \\gset do psql não é executado em scripts; o comando SQL antes dele foi enviado, mas o resultado "
         L"não foi usado como o psql o usaria: \\gset",
         L"4"},
        {"insert into meta values (5) \\gdesc\ninsert into meta values (6);\n", "1[]",
         L"O comando \\gdesc do psql não é executado em scripts; o comando SQL antes dele não foi enviado: \\gdesc", L"6"},
        // 9: "\;" joins statements into one query string, as psql sends it: all of it runs, or
        // none of it (one implicit transaction), and the next statement is its own
        {"insert into meta values (1) \\; insert into meta values (2);\ninsert into meta values (3);\n", "", L"", L"1|2|3"},
        {"insert into meta values (4) \\; insert into meta values ('x');\ninsert into meta values (5);\n", "1[22P02]",
         L"integer", L"5"},
        {"select 1\\:\\:int \\; insert into meta values (6)\n;", "", L"", L"6"},
        // 12: \copy whose rows are not in the script
        {"\\copy meta to stdout\ninsert into meta values (8);\n", "1[]",
         L"O comando \\copy ... to do psql não é executado em scripts (gravaria as linhas fora do banco); a linha foi "
         L"ignorada: \\copy meta to stdout",
         L"8"},
        {"\\copy meta from program 'cat x'\ninsert into meta values (9);\n", "1[]",
         L"O comando \\copy do psql só é executado com os dados no próprio script (from stdin), e este executaria um "
         L"programa; a linha foi ignorada",
         L"9"},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            Sql(L"drop table if exists meta; create table meta(v int)");
            UseScript(rows[i].script);
            script_.Pipelined = pipelined;
            EXPECT_EQ(script_.ExecuteAll(), rows[i].failures.empty()) << ModeName(pipelined) << " row " << i;
            EXPECT_EQ(Failures(script_), rows[i].failures) << ModeName(pipelined) << " row " << i;
            if (!script_.Errors().empty()) {
                EXPECT_NE(script_.Errors()[0].Diagnostic.Message.find(rows[i].message), String::npos)
                    << ModeName(pipelined) << " row " << i << ": " << Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message);
            }
            EXPECT_EQ(Column(*check_, L"select v from meta order by v"), rows[i].rows) << ModeName(pipelined) << " row " << i;
        }
    }
}

namespace {

// "file:line[SQLSTATE]" of every kept failure, the file empty for the script's own lines.
std::string FailuresWithFiles(const TFDScript& script) {
    std::string out;
    for (const auto& e : script.Errors())
        out += (out.empty() ? "" : ",") + Utf16ToUtf8(e.IncludedFile) + ":" + std::to_string(e.Line) + "[" +
               Utf16ToUtf8(e.Diagnostic.SqlState) + "]";
    return out;
}

}  // namespace

// psql's \i and \ir (and their long names) read the file named in their place, from the
// including file's folder; its lines are reported under its own name.
TEST_F(ScriptTest, IncludedFilesRunInPlaceUnderTheirOwnNames) {
    struct File {
        std::wstring name;  // from the row's folder
        std::string bytes;
    };
    struct Row {
        const char* what;
        std::string script;  // main.sql
        std::vector<File> files;
        std::string failures;
        const wchar_t* message;  // part of the first failure's message
        const wchar_t* rows;     // in the order they were inserted
    };
    const Row rows[] = {
        {"in place, in the order written, \\ir from the including file's folder",
         "insert into inc(v) values ('1');\n\\i parte.sql\ninsert into inc(v) values ('4');\n\\ir sub/b.sql\n",
         {{L"parte.sql", "insert into inc(v) values ('2');\ninsert into inc(v) values ('3');\n"},
          {L"sub\\b.sql", "insert into inc(v) values ('5');\n\\ir c.sql\n"},
          {L"sub\\c.sql", "insert into inc(v) values ('6');"}},
         "", L"", L"1|2|3|4|5|6"},
        {"a failure in an included file names it and its own line",
         "\\include partes/a.sql\ninsert into inc(v) values ('3');\n",
         {{L"partes\\a.sql", "insert into inc(v) values ('1');\n\ninsert into inc(v) values (1/0);\ninsert into inc(v) values ('2');\n"}},
         "partes\\a.sql:3[22012]", L"", L"1|2|3"},
        {"a missing file is one failure naming it, and the script goes on",
         "insert into inc(v) values ('1');\n\\include_relative nao_existe.sql\ninsert into inc(v) values ('2');\n", {}, ":2[]",
         L"O arquivo incluído \"nao_existe.sql\" não foi encontrado na pasta dos scripts: \\include_relative nao_existe.sql",
         L"1|2"},
        {"a file that includes the script back is not included again",
         "\\i a.sql\ninsert into inc(v) values ('3');\n",
         {{L"a.sql", "insert into inc(v) values ('1');\n\\i main.sql\ninsert into inc(v) values ('2');\n"}}, "a.sql:2[]",
         L"Inclusão circular: main.sql → a.sql → main.sql.", L"1|2|3"},
        {"a file outside the scripts' folder is not read", "\\i ../fora.sql\ninsert into inc(v) values ('1');\n", {}, ":1[]",
         L"fica fora dela", L"1"},
        {"a statement never runs on from an included file into the including one",
         "\\i a.sql\n, '2');\ninsert into inc(v) values ('3');\n", {{L"a.sql", "insert into inc(v) values ('1'"}},
         "a.sql:1[42601],:2[42601]", L"", L"3"},
        {"COPY and \\copy data in an included file",
         "\\i a.sql\ninsert into inc(v) values ('9');\n",
         {{L"a.sql", "\\copy inc (v) from stdin\n7\n\\.\ncopy inc (v) from stdin;\n8\n\\.\n"}}, "", L"", L"7|8|9"},
        {"each file is read in its own encoding",
         "\xEF\xBB\xBFinsert into inc(v) values ('\xC3\xA9');\n\\i ansi.sql\n",
         {{L"ansi.sql", "insert into inc(v) values ('a\xE7\xE3o');\n"}}, "", L"", L"é|ação"},
        {"an included file that mixes encodings is not read; the script goes on",
         "\\i misto.sql\ninsert into inc(v) values ('1');\n",
         {{L"misto.sql", "insert into inc(v) values ('a\xC3\xA7\xC3\xA3o');\n-- travess\xE3o \x96 aqui\ninsert into inc(v) values ('x');\n"}},
         "misto.sql:2[]",
         L"O arquivo não foi incluído", L"1"},
    };
    ASSERT_EQ(::GetACP(), 1252u) << "a row is written in code page 1252";
    WriteWholeFile(folder_ / L"fora.sql", "insert into inc(v) values ('fora');\n");
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::wstring rowFolder = folder_ / (std::wstring(pipelined ? L"p" : L"s") + std::to_wstring(i));
            ::CreateDirectoryW(rowFolder.c_str(), nullptr);
            for (const File& file : rows[i].files) {
                const size_t slash = file.name.rfind(L'\\');
                if (slash != std::wstring::npos) ::CreateDirectoryW((rowFolder + L"\\" + file.name.substr(0, slash)).c_str(), nullptr);
                WriteWholeFile(rowFolder + L"\\" + file.name, file.bytes);
            }
            WriteWholeFile(rowFolder + L"\\main.sql", rows[i].script);
            script_.SQLScriptFileName = rowFolder + L"\\main.sql";
            script_.Pipelined = pipelined;
            Sql(L"drop table if exists inc; create table inc(seq serial, v text)");
            const std::string where = std::string(ModeName(pipelined)) + " row " + std::to_string(i) + " (" + rows[i].what + ")";
            script_.ValidateAll();
            const long long counted = script_.StatementsCounted();
            EXPECT_EQ(script_.ExecuteAll(), rows[i].failures.empty()) << where;
            EXPECT_EQ(FailuresWithFiles(script_), rows[i].failures) << where;
            EXPECT_EQ(script_.StatementsExecuted(), counted) << where;
            if (*rows[i].message && !script_.Errors().empty()) {
                EXPECT_NE(script_.Errors()[0].Diagnostic.Message.find(rows[i].message), String::npos)
                    << where << ": " << Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message);
            }
            EXPECT_EQ(Column(*check_, L"select v from inc order by seq"), rows[i].rows) << where;
        }
    }
}

// A file in a code page whose own client_encoding the server refuses is not sent in another
// encoding, where it would be stored as other characters: each statement after the refused SET
// is a failure, up to a SET the server accepts.
TEST_F(ScriptTest, ACodePageFileWhoseEncodingIsRefusedSendsNoText) {
    Sql(L"drop table if exists refused_enc; create table refused_enc(v text)");
    UseScript("SET client_encoding TO 'NO_SUCH';\ninsert into refused_enc values ('\xF0\xD2\xC9');\n"
              "copy refused_enc from stdin;\n\xC1\n\\.\nSET client_encoding TO 'KOI8R';\n"
              "insert into refused_enc values ('\xF0\xD2\xC9');\n");
    for (bool pipelined : {false, true}) {
        Sql(L"truncate refused_enc");
        script_.Pipelined = pipelined;
        EXPECT_FALSE(script_.ExecuteAll()) << ModeName(pipelined);
        EXPECT_EQ(Failures(script_), "1[22023],2[],3[]") << ModeName(pipelined);
        EXPECT_EQ(script_.StatementsExecuted(), 5) << ModeName(pipelined);
        if (script_.Errors().size() > 1) {
            EXPECT_NE(script_.Errors()[1].Diagnostic.Message.find(L"o servidor a recusou"), String::npos) << ModeName(pipelined);
        }
        EXPECT_EQ(Column(*check_, L"select v from refused_enc"), L"При") << ModeName(pipelined);
    }
}

// With standard_conforming_strings off, a backslash escapes the quote after it in '...':
// the splitter must learn the setting before it reads the next statement.
TEST_F(ScriptTest, StringSyntaxFollowsStandardConformingStrings) {
    struct Row {
        std::string script;
        const wchar_t* rows;
    };
    const Row rows[] = {
        {"set standard_conforming_strings = off;\ninsert into scs values (1, 'a\\'b;c');\n"
         "insert into scs values (2, 'd');\n",
         L"a'b;c|d"},
        {"set standard_conforming_strings = off;\nreset standard_conforming_strings;\ninsert into scs values (1, 'e\\');\n",
         L"e\\"},
        {"select set_config('standard_conforming_strings', 'off', false);\ninsert into scs values (1, 'f\\'g');\n"
         "reset all;\ninsert into scs values (2, 'h\\');\n",
         L"f'g|h\\"},
        {"begin;\nset local standard_conforming_strings = off;\ninsert into scs values (1, 'i\\'j');\ncommit;\n"
         "insert into scs values (2, 'k\\');\n",
         L"i'j|k\\"},
        {"set standard_conforming_strings to off;\ndiscard all;\ninsert into scs values (1, 'l\\');\n", L"l\\"},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            Sql(L"drop table if exists scs; create table scs(n int, v text)");
            UseScript(rows[i].script);
            script_.Pipelined = pipelined;
            EXPECT_TRUE(script_.ExecuteAll()) << ModeName(pipelined) << " row " << i << ": " << Failures(script_);
            EXPECT_EQ(Column(*check_, L"select v from scs order by n"), rows[i].rows) << ModeName(pipelined) << " row " << i;
            connection_.Close();  // the next row starts from the server's default
        }
    }
}

// With standard_conforming_strings off, U&'...' still takes no backslash escapes: the server
// refuses the statement, and only that one.
TEST_F(ScriptTest, UnicodeStringsEndAtTheirQuoteWhateverTheSetting) {
    for (bool pipelined : {false, true}) {
        Sql(L"drop table if exists uni; create table uni(n int, v text)");
        UseScript("set standard_conforming_strings = off;\ninsert into uni values (1, U&'\\');\n"
                  "insert into uni values (2, 'a\\'b');\nreset standard_conforming_strings;\n"
                  "insert into uni values (3, U&'d\\0061t\\+000061');\n");
        script_.Pipelined = pipelined;
        EXPECT_FALSE(script_.ExecuteAll()) << ModeName(pipelined);
        EXPECT_EQ(Failures(script_), "2[0A000]") << ModeName(pipelined);
        EXPECT_EQ(Column(*check_, L"select v from uni order by n"), L"a'b|data") << ModeName(pipelined);
        connection_.Close();
    }
}

TEST_F(ScriptTest, PortugueseTextInEveryEncodingAScriptComesIn) {
    ASSERT_EQ(::GetACP(), 1252u) << "the rows below are written in code page 1252";
    const std::wstring text = L"insert into pt values (1, 'Açúcar, pão e café à venda: € 2,50');";
    auto utf16 = [&](bool bigEndian) {
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (wchar_t c : text) {
            const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            out.push_back(bigEndian ? high : low);
            out.push_back(bigEndian ? low : high);
        }
        return out;
    };
    const std::string utf8 = Utf16ToUtf8(text);
    // A multi-byte character cut by the runner's 64 KiB reads.
    const std::string longUtf8 = "/*" + std::string(65536 - 3, ' ') + "*/" + utf8;
    const std::string cp1252 = "insert into pt values (1, 'A\xE7\xFA" "car, p\xE3o e caf\xE9 \xE0 venda: \x80 2,50');";
    struct Row {
        const char* what;
        std::string bytes;
    };
    const Row rows[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
        {"UTF-8 without a mark", utf8},
        {"UTF-8 without a mark, a character across two reads", longUtf8},
        {"UTF-16 little-endian", utf16(false)},
        {"UTF-16 big-endian", utf16(true)},
        {"code page 1252", cp1252},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        Sql(L"drop table if exists pt; create table pt(n int, v text)");
        UseScript(rows[i].bytes, L"pt" + std::to_wstring(i) + L".sql");
        EXPECT_TRUE(script_.ExecuteAll()) << "row " << i << " (" << rows[i].what << "): " << Failures(script_);
        EXPECT_EQ(Column(*check_, L"select v from pt"), L"Açúcar, pão e café à venda: € 2,50")
            << "row " << i << " (" << rows[i].what << ")";
    }
}

// A database dumped by pg_dump, run into an empty one and dumped again: the same dump.
TEST_F(ScriptTest, PgDumpOutputRunsBackIntoAnEmptyDatabase) {
    using tarpelo::testing::DumpDatabase;
    using tarpelo::testing::MakeFreshDatabase;
    MakeFreshDatabase(L"tarpelo_dump_src");
    {
        auto source = tarpelo::testing::OpenSandboxDatabase(L"tarpelo_dump_src");
        source->QueryRows(
            LR"sql(create type humor as enum ('feliz', 'triste', 'ok');
create table dados (id serial primary key, h humor, nums int[], tags text[], doc jsonb, bin bytea, txt text);
insert into dados (h, nums, tags, doc, bin, txt) values
  ('feliz', '{1,2,3}', '{"a b","c,d","e\"f"}', '{"k": [1, "dois", null], "ç": "ã"}',
   '\x00ff5c2e0a', E'tab\there\nnova linha\\ e barra\\invertida'),
  ('triste', '{}', null, 'null', '\x', '\.'),
  (null, '{{1,2},{3,4}}', '{}', '"texto"', null, E'\\.\n\\.'),
  ('ok', null, '{"ação"}', '{}', E'\\x5c2e', E'linha\r\ncom CRLF; e ponto e vírgula');
create view v_dados as select id, h from dados where h is not null;
create function soma(a int, b int) returns int language sql as $$ select a + b $$;
create index on dados (h);
comment on table dados is 'Tabela de teste; com ''aspas''';)sql");
        EXPECT_EQ(Column(*source, L"select count(*) from dados where txt = '\\.'"), L"1");
    }
    std::string error;
    const std::string original = DumpDatabase(L"tarpelo_dump_src", error);
    ASSERT_FALSE(original.empty()) << error;
    ASSERT_NE(original.find("FROM stdin;"), std::string::npos) << "the dump holds no COPY";
    const String dumpFile = UseScript(original, L"dump.sql");
    for (bool pipelined : {false, true}) {
        MakeFreshDatabase(L"tarpelo_dump_dst");
        TFDConnection target(nullptr);
        target.Params = tarpelo::testing::SandboxParams(L"tarpelo_dump_dst");
        TFDScript run(nullptr);
        run.Connection = &target;
        run.SQLScriptFileName = dumpFile;
        run.Pipelined = pipelined;
        EXPECT_TRUE(run.ExecuteAll()) << ModeName(pipelined) << ": " << Failures(run)
                                      << (run.Errors().empty() ? "" : " " + Utf16ToUtf8(run.Errors()[0].Diagnostic.Message));
        target.Close();
        const std::string again = DumpDatabase(L"tarpelo_dump_dst", error);
        EXPECT_EQ(again, original) << ModeName(pipelined) << " " << error;
    }
}

namespace {

// What a pass reported and left behind, to be compared between the two ways of running.
struct TPassRecord {
    bool result = false;
    int totalErrors = 0;
    long long executed = 0;
    std::vector<std::string> errors;    // line [SQLSTATE] message
    std::vector<std::string> notices;   // line severity message
    std::vector<long long> progress;
    std::string dump;
};

TPassRecord RunIntoFreshDatabase(const String& scriptFile, bool pipelined) {
    tarpelo::testing::MakeFreshDatabase(L"tarpelo_diff");
    TPassRecord record;
    TFDConnection target(nullptr);
    target.Params = tarpelo::testing::SandboxParams(L"tarpelo_diff");
    TFDScript run(nullptr);
    run.Connection = &target;
    run.SQLScriptFileName = scriptFile;
    run.Pipelined = pipelined;
    run.OnNotice = [&](const TFDScriptNotice& n) {
        record.notices.push_back(std::to_string(n.Line) + " " + Utf16ToUtf8(n.Diagnostic.Severity) + " " + Utf16ToUtf8(n.Diagnostic.Message));
    };
    run.OnProgress = [&](long long executed) { record.progress.push_back(executed); };
    record.result = run.ExecuteAll();
    record.totalErrors = run.TotalErrors();
    record.executed = run.StatementsExecuted();
    for (const auto& e : run.Errors())
        record.errors.push_back(std::to_string(e.Line) + " [" + Utf16ToUtf8(e.Diagnostic.SqlState) + "] " + Utf16ToUtf8(e.Diagnostic.Message));
    target.Close();
    std::string error;
    record.dump = tarpelo::testing::DumpDatabase(L"tarpelo_diff", error);
    if (record.dump.empty()) record.dump = "no dump: " + error;
    return record;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Each script pipelined and sequentially, into fresh databases: the same failures, notices,
// counts and progress, and the same data by pg_dump.
TEST_F(ScriptTest, PipelinedRunsLikeSequential) {
    struct Row {
        const char* what;
        std::string script;
        int failures;  // sequentially; a check that the script does what the row says
    };
    const Row rows[] = {
        {"failures, missing objects, rows, notices, parameters",
         "create table t (id int primary key, v text);\n"
         "insert into t values (1, 'um');\n"
         "insert into t values (1, 'repetido');\n"
         "drop table nao_existe;\n"
         "select * from t;\n"
         "select g, repeat('x', 100) from generate_series(1, 20000) g;\n"
         "do $$ begin raise notice 'no meio'; raise warning 'aviso' using detail = 'd'; end $$;\n"
         "insert into t values (2, 'custa R$1,00');\n"
         "select $1;\n"
         "selec 1;\n"
         "insert into t values (3, 'tres');\n"
         "create function dobro(int) returns int language sql as $$ select $1 * 2 $$;\n"
         "insert into t select 4, dobro(2)::text;\n"
         "select 1/0;\n"
         "insert into t values (5, 'cinco');\n",
         4},
        {"explicit transactions with failures inside, a deferred check failing at commit",
         "create table c (id int primary key);\n"
         "begin;\ninsert into c values (1);\ninsert into c values (1);\ninsert into c values (2);\ncommit;\n"
         "begin;\ninsert into c values (3);\nrollback;\n"
         "begin;\ninsert into c values (4);\ncommit;\n"
         "create table d (id int unique deferrable initially deferred);\n"
         "insert into d values (1);\n"
         "begin;\ninsert into d values (1);\ninsert into d values (2);\ncommit;\n"
         "insert into d values (1);\n"
         "insert into d values (5);\n"
         "savepoint s;\n"
         "end;\n",
         6},
        {"statements that cannot run inside a transaction block",
         "create table v (id int);\n"
         "insert into v values (1);\n"
         "vacuum v;\n"
         "vacuum analyze v;\n"
         "create index concurrently v_id on v (id);\n"
         "reindex index concurrently v_id;\n"
         "alter system set work_mem = '5MB';\n"
         "alter system reset work_mem;\n"
         "drop database if exists tarpelo_diff_extra;\n"
         "create database tarpelo_diff_extra;\n"
         "drop database tarpelo_diff_extra;\n"
         "begin;\nvacuum v;\ncommit;\n"
         "insert into v values (2);\n",
         2},
        {"session settings, COPY between statements",
         "create schema s1;\n"
         "set search_path = s1, public;\n"
         "create table w (id int, v text);\n"
         "insert into w values (1, 'um');\n"
         "set standard_conforming_strings = off;\n"
         "insert into w values (2, 'a\\'b;c');\n"
         "reset standard_conforming_strings;\n"
         "insert into w values (3, 'd\\');\n"
         "set client_min_messages = warning;\n"
         "do $$ begin raise notice 'escondido'; raise warning 'visivel'; end $$;\n"
         "reset client_min_messages;\n"
         "reset search_path;\n"
         "create table w2 (id int);\n"
         "insert into w2 values (6);\n"
         "copy w2 from stdin;\n7\n\\.\n"
         "insert into w2 values (8);\n"
         "copy w2 from stdin;\nnove\n\\.\n"
         "insert into w2 values (10);\n",
         1},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String file = UseScript(rows[i].script, L"diff" + std::to_wstring(i) + L".sql");
        const TPassRecord sequential = RunIntoFreshDatabase(file, false);
        const TPassRecord pipelined = RunIntoFreshDatabase(file, true);
        const std::string row = "row " + std::to_string(i) + " (" + rows[i].what + ")";
        EXPECT_EQ(sequential.totalErrors, rows[i].failures) << row << "\n" << Lines(sequential.errors);
        EXPECT_EQ(pipelined.result, sequential.result) << row;
        EXPECT_EQ(pipelined.totalErrors, sequential.totalErrors) << row;
        EXPECT_EQ(pipelined.executed, sequential.executed) << row;
        EXPECT_EQ(Lines(pipelined.errors), Lines(sequential.errors)) << row;
        EXPECT_EQ(Lines(pipelined.notices), Lines(sequential.notices)) << row;
        EXPECT_EQ(pipelined.progress, sequential.progress) << row;
        EXPECT_EQ(pipelined.dump, sequential.dump) << row;
        EXPECT_EQ(sequential.dump.rfind("no dump", 0), std::string::npos) << row << ": " << sequential.dump;
    }
}

// Pipelined, statements are on their way when the server ends the session with a FATAL
// error: it ran none of them after the one the error answers, so they are sent again on a
// new session, and none runs twice. While the server is down, each fails as its new session
// is refused; after the restart the rest of the script runs.
TEST_F(ScriptTest, PipelinedSessionEndedByTheServerLosesNothing) {
    const char* serverDir = std::getenv("TARPELO_PG_DIR");
    ASSERT_NE(serverDir, nullptr) << "TARPELO_PG_DIR (the sandbox folder) is not set";
    constexpr int kLines = 600;
    bool hooksRan = true;
    struct Row {
        const char* what;
        int terminateLine;  // the line that ends its own session, or 0
        std::function<void(int line)> before;
        bool restartsServer;
    };
    const Row rows[] = {
        {"backend terminated", 40, nullptr, false},
        {"server stopped and started", 0,
         [&](int line) {
             if (line == 40) hooksRan = RunSandboxScript("stop", serverDir) && hooksRan;
             if (line == 300) hooksRan = RunSandboxScript("start", serverDir) && hooksRan;
         },
         true},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        Sql(L"drop table if exists lostp; create table lostp(v int)");
        std::string body;
        for (int line = 1; line <= kLines; ++line)
            body += line == rows[i].terminateLine ? "select pg_terminate_backend(pg_backend_pid());\n"
                                                  : "insert into lostp values (" + std::to_string(line) + ");\n";
        UseScript(body);
        script_.Pipelined = true;
        script_.OnBeforeStatement = rows[i].before;
        int reconnects = 0;
        script_.OnReconnect = [&](const TFDScriptReconnect& r) {
            ++reconnects;
            EXPECT_FALSE(r.Reason.empty()) << "row " << i;
        };
        EXPECT_FALSE(script_.ExecuteAll()) << "row " << i;
        script_.OnBeforeStatement = nullptr;
        script_.OnReconnect = nullptr;
        EXPECT_TRUE(hooksRan) << "row " << i << ": the sandbox script could not be run";
        if (rows[i].restartsServer) check_ = tarpelo::testing::OpenTestDatabase();

        EXPECT_EQ(Column(*check_, L"select string_agg(v::text, ',') from (select v from lostp group by v having count(*) > 1) twice"),
                  L"<null>")
            << "row " << i << ": statements ran twice";
        std::vector<bool> present(kLines + 1, false), failed(kLines + 1, false);
        for (const auto& r : check_->QueryRows(L"select v from lostp").Rows) present[std::stoi(Utf16ToUtf8(*r[0]))] = true;
        const auto& errors = script_.Errors();
        for (const auto& e : errors) failed[e.Line] = true;
        EXPECT_EQ(script_.TotalErrors(), static_cast<int>(errors.size())) << "row " << i;
        for (int line = 1; line <= kLines; ++line)
            if (present[line] == failed[line] && line != rows[i].terminateLine) {
                ADD_FAILURE() << "row " << i << ": line " << line << (present[line] ? " ran and failed" : " neither ran nor failed");
                break;
            }
        EXPECT_TRUE(present[kLines]) << "row " << i << ": the script did not go on after the new connection";
        // A statement fails only where the server's FATAL word answered it or a new session
        // was refused; none is left unconfirmed.
        const String unconfirmed = L"Comando não confirmado";
        for (const auto& e : errors)
            EXPECT_TRUE((e.Diagnostic.SqlState == L"57P01" || e.Diagnostic.SqlState == L"08006" || e.Diagnostic.SqlState == L"08001") &&
                        e.Diagnostic.Message.rfind(unconfirmed, 0) != 0)
                << "row " << i << " line " << e.Line << ": " << Utf16ToUtf8(e.Diagnostic.SqlState) << " " << Utf16ToUtf8(e.Diagnostic.Message);
        if (!rows[i].restartsServer) {
            EXPECT_EQ(Failures(script_), "40[57P01]") << "row " << i;
        }
        EXPECT_GE(reconnects, 1) << "row " << i;
        EXPECT_EQ(script_.StatementsExecuted(), kLines) << "row " << i;
    }
}

namespace {

// A row of the transaction cases: a script, the failures it must count ("line[SQLSTATE]"),
// what the table holds afterwards, and a second script run after it on the same connection.
struct TTransactionRow {
    const char* what;
    std::string script;
    std::string failures;
    const wchar_t* rows;  // select string_agg of tx.v in order, after both scripts
    std::string next = "insert into tx values (100);\n";
};

const char* const kStateQuery =
    "select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
    "and state like 'idle in transaction%'";

}  // namespace

// Transactions a script opens itself: nothing of a failed block is reported as done, and no
// script leaves the connection inside a block.
TEST_F(ScriptTest, TransactionBlocksOfTheScriptEndAsTheySay) {
    const TTransactionRow rows[] = {
        {"a forgiven DROP inside a block fails it: the COMMIT answers ROLLBACK",
         "begin;\ninsert into tx values (1);\ndrop table inexistente;\ncommit;\ninsert into tx values (2);\n",
         "3[42P01],4[25P02]", L"2|100"},
        {"a DROP of a missing object outside a block is still forgiven",
         "drop table inexistente;\ninsert into tx values (1);\ndrop function inexistente();\n", "", L"1|100"},
        {"a DROP naming two objects, one missing, drops neither",
         "drop table inexistente, tx;\ninsert into tx values (1);\n", "1[42P01]", L"1|100"},
        {"END of a failed block", "begin;\ninsert into tx values (1);\ninsert into tx values ('x');\nend;\n",
         "3[22P02],4[25P02]", L"100"},
        {"a savepoint rolled back to keeps the block", 
         "begin;\ninsert into tx values (1);\nsavepoint s;\ninsert into tx values ('x');\nrollback to savepoint s;\n"
         "insert into tx values (2);\ncommit;\n",
         "4[22P02]", L"1|2|100"},
        {"the script ends inside a block: undone, one failure at its last line",
         "insert into tx values (1);\nbegin;\ninsert into tx values (2);\n", "3[]", L"1|100"},
        {"the script ends inside a failed block, its last line a comment",
         "begin;\ninsert into tx values (2);\nselect 1/0;\n-- fim", "3[22012],4[]", L"100"},
        {"a block committed whole", "begin;\ninsert into tx values (1);\ninsert into tx values (2);\ncommit;\n", "",
         L"1|2|100"},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::string row = std::string(ModeName(pipelined)) + " row " + std::to_string(i) + " (" + rows[i].what + ")";
            Sql(L"drop table if exists tx; create table tx(v int)");
            UseScript(rows[i].script);
            script_.Pipelined = pipelined;
            EXPECT_EQ(script_.ExecuteAll(), rows[i].failures.empty()) << row;
            EXPECT_EQ(Failures(script_), rows[i].failures) << row;
            for (const auto& e : script_.Errors()) {
                if (e.Diagnostic.SqlState.empty()) {
                    EXPECT_EQ(e.Diagnostic.Message, L"o script terminou com uma transação aberta; ela foi desfeita") << row;
                }
                if (e.Diagnostic.SqlState == L"25P02") {
                    EXPECT_NE(e.Diagnostic.Message.find(L"desfez"), String::npos) << row << ": " << Utf16ToUtf8(e.Diagnostic.Message);
                }
            }
            EXPECT_EQ(Column(*check_, Utf8ToUtf16(kStateQuery)), L"0") << row << ": the connection stayed in a block";
            UseScript(rows[i].next, L"next.sql");
            EXPECT_TRUE(script_.ExecuteAll()) << row << ": the next script " << Failures(script_);
            EXPECT_EQ(Column(*check_, L"select v from tx order by v"), rows[i].rows) << row;
            EXPECT_EQ(Column(*check_, Utf8ToUtf16(kStateQuery)), L"0") << row << ": the connection stayed in a block";
        }
    }
}

// The server ends the session in the middle of a script: statements known not to have run
// go out again, except those of the block that was lost with it, or the rest of a script
// that had changed its session; the next script runs normally.
TEST_F(ScriptTest, SessionEndedByTheServerLosesOnlyWhatItMust) {
    const std::string terminate = "select pg_terminate_backend(pg_backend_pid());\n";
    const TTransactionRow rows[] = {
        {"outside any block: the rest runs on a new session",
         "insert into tx values (1);\n" + terminate + "insert into tx values (3);\ninsert into tx values (4);\n",
         "2[57P01]", L"1|3|4|100"},
        {"inside a block: what ran of it is undone, the rest of it is not run, what follows it is",
         "insert into tx values (1);\nbegin;\ninsert into tx values (3);\n" + terminate +
             "insert into tx values (5);\ncommit;\ninsert into tx values (7);\n",
         "3[08006],4[57P01],5[08006],6[08006]", L"1|7|100"},
        {"a block after the break runs whole on the new session",
         "insert into tx values (1);\n" + terminate + "begin;\ninsert into tx values (4);\ncommit;\ninsert into tx values (6);\n",
         "2[57P01]", L"1|4|6|100"},
        {"after the script changed its session: the rest of the script is not run",
         "set search_path = public;\ninsert into tx values (2);\n" + terminate +
             "insert into tx values (4);\ninsert into tx values (5);\n",
         "3[57P01],4[08006],5[08006]", L"2|100"},
        {"a setting local to a block changes nothing after it",
         "begin;\nset local search_path = public;\ncommit;\ninsert into tx values (4);\n" + terminate +
             "insert into tx values (6);\n",
         "5[57P01]", L"4|6|100"},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::string row = std::string(ModeName(pipelined)) + " row " + std::to_string(i) + " (" + rows[i].what + ")";
            Sql(L"drop table if exists tx; create table tx(v int)");
            UseScript(rows[i].script);
            script_.Pipelined = pipelined;
            int reconnects = 0;
            script_.OnReconnect = [&](const TFDScriptReconnect&) { ++reconnects; };
            EXPECT_EQ(script_.ExecuteAll(), rows[i].failures.empty()) << row;
            EXPECT_EQ(Failures(script_), rows[i].failures) << row;
            for (const auto& e : script_.Errors())
                if (e.Diagnostic.SqlState == L"08006") {
                    EXPECT_TRUE(e.Diagnostic.Message == L"não executado: a transação foi perdida com a conexão" ||
                                e.Diagnostic.Message.rfind(L"desfeito: ", 0) == 0)
                        << row << ": " << Utf16ToUtf8(e.Diagnostic.Message);
                }
            UseScript(rows[i].next, L"next.sql");
            EXPECT_TRUE(script_.ExecuteAll()) << row << ": the next script " << Failures(script_);
            script_.OnReconnect = nullptr;
            EXPECT_EQ(reconnects, rows[i].failures.empty() ? 0 : 1) << row;
            EXPECT_EQ(Column(*check_, L"select v from tx order by v"), rows[i].rows) << row;
        }
    }
}

// A callback that reaches for the connection the pass holds gets an error instead of waiting
// for itself; the pass ends there and the connection serves the next one.
TEST_F(ScriptTest, CallbackUsingTheBusyConnectionRaisesAndThePassEnds) {
    for (bool pipelined : {false, true}) {
        Sql(L"drop table if exists busy; create table busy(v int)");
        UseScript("insert into busy values (1);\ninsert into busy values (2);\ninsert into busy values (3);\n");
        script_.Pipelined = pipelined;
        script_.OnProgress = [&](long long) { connection_.Connected(); };
        EXPECT_THROW(script_.ExecuteAll(), EFDException) << ModeName(pipelined);
        EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted) << ModeName(pipelined);
        script_.OnProgress = nullptr;
        EXPECT_TRUE(connection_.Connected()) << ModeName(pipelined);
        UseScript("insert into busy values (4);\n");
        EXPECT_TRUE(script_.ExecuteAll()) << ModeName(pipelined) << ": " << Failures(script_);
        EXPECT_EQ(Column(*check_, L"select max(v) from busy"), L"4") << ModeName(pipelined);
    }
}

namespace {

std::string Utf16Le(const std::wstring& text) {
    std::string out = "\xFF\xFE";
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

}  // namespace

// What the database holds after a script, for databases in LATIN1, UTF8 and SQL_ASCII and
// scripts in every encoding, also after a script's own SET client_encoding: the file's text
// exactly, or a failure, never a look-alike. Each row runs pipelined and sequentially into a
// fresh table; the values are read back through a UTF-8 session (bytes as hex for SQL_ASCII).
TEST_F(ScriptTest, TextReachesTheDatabaseAsWritten) {
    ASSERT_EQ(::GetACP(), 1252u) << "the ANSI rows below are written in code page 1252";
    using tarpelo::testing::MakeFreshDatabase;
    MakeFreshDatabase(L"tarpelo_latin1", L"LATIN1");
    MakeFreshDatabase(L"tarpelo_utf8", L"UTF8");
    MakeFreshDatabase(L"tarpelo_sqlascii", L"SQL_ASCII");
    const std::string utf8Insert = "insert into t values (1, 'a\xC3\xA7\xC3\xA3o \xC3\xA9');\n";  // ação é
    struct Row {
        const char* what;
        const wchar_t* database;
        std::string bytes;
        std::string failures;
        String values;  // "|"-joined in order of n; hex of the bytes in SQL_ASCII
    };
    const Row rows[] = {
        // 0: text travels as UTF-8 and the server converts it
        {"LATIN1, UTF-8 file", L"tarpelo_latin1", utf8Insert, "", L"ação é"},
        {"LATIN1, ANSI file", L"tarpelo_latin1", "insert into t values (1, 'a\xE7\xE3o \xE9');", "", L"ação é"},
        {"LATIN1, UTF-16 file", L"tarpelo_latin1", Utf16Le(L"insert into t values (1, 'ação é');"), "", L"ação é"},
        // 3: what LATIN1 cannot hold is refused by the server, not stored as C1 controls or l o O
        {"LATIN1, UTF-8 euro and quotes", L"tarpelo_latin1",
         "insert into t values (1, '\xE2\x82\xAC \xE2\x80\x9C');\ninsert into t values (2, 'ok');\n", "1[22P05]", L"ok"},
        {"LATIN1, ANSI euro", L"tarpelo_latin1", "insert into t values (1, '\x80');", "1[22P05]", L""},
        {"LATIN1, UTF-16 l o O", L"tarpelo_latin1", Utf16Le(L"insert into t values (1, 'ł ő Ω');"), "1[22P05]", L""},
        // 6: UTF8 holds everything
        {"UTF8, ANSI euro", L"tarpelo_utf8", "insert into t values (1, '\x80 \x93x\x94');", "", L"€ “x”"},
        {"UTF8, UTF-16 l o O", L"tarpelo_utf8", Utf16Le(L"insert into t values (1, 'ł ő Ω 日本');"), "", L"ł ő Ω 日本"},
        // 8: SQL_ASCII stores the bytes sent, in the ANSI code page as before
        {"SQL_ASCII, ANSI file", L"tarpelo_sqlascii", "insert into t values (1, 'a\xE7\xE3o');", "", L"61e7e36f"},
        {"SQL_ASCII, UTF-8 file", L"tarpelo_sqlascii", "insert into t values (1, 'a\xC3\xA7\xC3\xA3o');", "", L"61e7e36f"},
        {"SQL_ASCII, a character the ANSI code page lacks", L"tarpelo_sqlascii",
         "insert into t values (1, '\xC5\x82');\ninsert into t values (2, 'x');", "1[22P05]", L"78"},
        // 11: a script's own client_encoding does not change how a Unicode file's text goes:
        // as UTF-8, for the server to convert (the SET is not sent)
        {"SET LATIN1, UTF-8 file", L"tarpelo_utf8", "set client_encoding to 'LATIN1';\n" + utf8Insert, "", L"ação é"},
        {"SET LATIN2, UTF-8 file", L"tarpelo_utf8",
         "set client_encoding to 'LATIN2';\ninsert into t values (1, '\xC5\x81\xC3\xB3" "d\xC5\xBA');", "", L"Łódź"},
        {"SET WIN1250", L"tarpelo_utf8", "set client_encoding = 'WIN1250';\ninsert into t values (1, '\xC5\x81\xC5\x91');", "",
         L"Łő"},
        {"SET WIN1251, UTF-16 file", L"tarpelo_utf8",
         Utf16Le(L"set client_encoding to 'WIN1251';\ninsert into t values (1, 'Привет, мир');"), "", L"Привет, мир"},
        {"SET KOI8R", L"tarpelo_utf8", Utf16Le(L"set names 'KOI8R';\ninsert into t values (1, 'Ёлка');"), "", L"Ёлка"},
        {"SET ISO_8859_7", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'ISO_8859_7';\ninsert into t values (1, 'Ωμέγα');"),
         "", L"Ωμέγα"},
        {"SET LATIN9", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'LATIN9';\ninsert into t values (1, '€ œ');"), "",
         L"€ œ"},
        {"SET SJIS", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'SJIS';\ninsert into t values (1, '日本語 ｶﾅ');"), "",
         L"日本語 ｶﾅ"},
        {"SET EUC_JP", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'EUC_JP';\ninsert into t values (1, '日本語');"), "",
         L"日本語"},
        {"SET BIG5", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'BIG5';\ninsert into t values (1, '中文字');"), "",
         L"中文字"},
        {"SET GBK", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'GBK';\ninsert into t values (1, '中文');"), "", L"中文"},
        // 22: with no conversion on this side, what Windows' code pages lack (GB18030 under Wine) travels too
        {"SET GB18030", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'GB18030';\ninsert into t values (1, '中文 ł 😀');"),
         "", L"中文 ł 😀"},
        {"SET UHC", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'UHC';\ninsert into t values (1, '한국어');"), "",
         L"한국어"},
        // 24: so a character the named encoding lacks reaches the database all the same
        {"SET LATIN1, l with stroke", L"tarpelo_utf8",
         "set client_encoding to 'LATIN1';\ninsert into t values (1, '\xC5\x82');\ninsert into t values (2, 'x');", "",
         L"ł|x"},
        {"SET LATIN1, euro", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'LATIN1';\ninsert into t values (1, '€');"),
         "", L"€"},
        {"SET WIN1251, Greek", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'WIN1251';\ninsert into t values (1, 'Ω');"),
         "", L"Ω"},
        {"SET SJIS, emoji", L"tarpelo_utf8", Utf16Le(L"set client_encoding to 'SJIS';\ninsert into t values (1, '😀');"),
         "", L"😀"},
        // 28: an ANSI file is sent as the bytes the script declared, as psql sends them
        {"SET LATIN1, ANSI euro byte", L"tarpelo_utf8", "set client_encoding to 'LATIN1';\ninsert into t values (1, '\x80');",
         "", L"\u0080"},
        {"SET WIN1251, ANSI bytes", L"tarpelo_utf8", "set client_encoding to 'WIN1251';\ninsert into t values (1, '\xE7\xE3');",
         "", L"зг"},
        // 30: COPY data follows the setting too
        {"SET LATIN1, COPY data", L"tarpelo_utf8", "set client_encoding to 'LATIN1';\ncopy t from stdin;\n1\ta\xC3\xA7\xC3\xA3o\n\\.\n",
         "", L"ação"},
        {"SET LATIN1, COPY data LATIN1 lacks", L"tarpelo_utf8",
         "set client_encoding to 'LATIN1';\ncopy t from stdin;\n1\t\xC5\x82\n\\.\ninsert into t values (2, 'x');\n", "",
         L"ł|x"},
        // 32: back to UTF8 after a RESET
        {"SET LATIN1 then RESET", L"tarpelo_utf8",
         "set client_encoding to 'LATIN1';\nreset client_encoding;\ninsert into t values (1, '\xC5\x82');", "", L"ł"},
        // 33: a file in a legacy encoding that names it goes as its bytes, as psql sends it,
        // however much of it happens to read as UTF-8
        {"KOI8R bytes declared", L"tarpelo_utf8",
         "SET client_encoding = 'KOI8R';\ninsert into t values (1, '\xB3\xCC\xCB\xC1');", "", L"Ёлка"},
        {"EUC_JP bytes declared, kanji that read as UTF-8", L"tarpelo_utf8",
         "SET client_encoding = 'EUC_JP';\ninsert into t values (1, '\xC4\xA1\xC4\xA2\xC4\xA3\xA4\xA2');", "",
         L"\u5E16\u5E33\u5E81\u3042"},
        {"SJIS bytes declared", L"tarpelo_utf8",
         "SET client_encoding = 'SJIS';\ninsert into t values (1, '\x93\xFA\x96\x7B\x8C\xEA');", "", L"日本語"},
        {"LATIN1 bytes declared into LATIN1", L"tarpelo_latin1",
         "set client_encoding to 'LATIN1';\ninsert into t values (1, 'a\xE7\xE3o \xC3\xA9');", "", L"ação Ã©"},
        // 37: Notepad's ANSI, two of whose bytes happen to be UTF-8 ("Ã”" as C3 94)
        {"ANSI quotes around a capital", L"tarpelo_utf8", "insert into t values (1, '\x93IRM\xC3\x94');", "",
         L"\u201CIRMÃ\u201D"},
    };
    for (bool pipelined : {false, true}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            const std::string name = std::string(ModeName(pipelined)) + " row " + std::to_string(i) + " (" + row.what + ")";
            auto database = tarpelo::testing::OpenSandboxDatabase(row.database);
            database->QueryRows(L"drop table if exists t; create table t(n int, v text)");
            TFDConnection target(nullptr);
            target.Params = tarpelo::testing::SandboxParams(row.database);
            TFDScript run(nullptr);
            run.Connection = &target;
            run.SQLScriptFileName = UseScript(row.bytes, L"text" + std::to_wstring(i) + L".sql");
            run.Pipelined = pipelined;
            EXPECT_EQ(run.ExecuteAll(), row.failures.empty()) << name;
            EXPECT_EQ(Failures(run), row.failures)
                << name << ": " << (run.Errors().empty() ? "" : Utf16ToUtf8(run.Errors()[0].Diagnostic.Message));
            const bool bytes = String(row.database) == L"tarpelo_sqlascii";
            EXPECT_EQ(Column(*database, bytes ? L"select encode(v::bytea, 'hex') from t order by n" : L"select v from t order by n"),
                      row.values)
                << name;
        }
    }
    // The SET a Unicode file's text does not follow is not sent, and the log hears why.
    Sql(L"drop table if exists t; create table t(n int, v text)");
    UseScript("set client_encoding to 'LATIN1';\ninsert into t values (1, 'a\xC5\x82');");
    std::vector<TFDScriptNotice> notices;
    script_.OnNotice = [&](const TFDScriptNotice& n) { notices.push_back(n); };
    script_.Pipelined = false;
    EXPECT_TRUE(script_.ExecuteAll());
    EXPECT_EQ(script_.StatementsExecuted(), 2);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Line, 1);
    EXPECT_EQ(notices[0].Diagnostic.Message,
              L"O comando que muda client_encoding não foi enviado: o arquivo está em utf-8 (Unicode), e seu texto vai ao "
              L"servidor sempre em UTF-8, que o servidor converte para a codificação do banco.");
    EXPECT_EQ(Column(*check_, L"select v from t"), L"ał");
}

// A UTF-8 script whose "ã" straddles the end of the runner's first 64 KiB read runs whole
// (it was once refused as mixing encodings), as does the same with the "ã" a byte earlier.
TEST_F(ScriptTest, AUtf8CharacterAcrossTheFirstReadRuns) {
    const std::string row = "insert into nomes values ('Jo\xC3\xA3o Concei\xC3\xA7\xC3\xA3o');\n";
    for (size_t start : {size_t(65534), size_t(65535)}) {  // the "ã" 's first byte, from 0
        Sql(L"drop table if exists nomes; create table nomes(v text)");
        const std::string head = "insert into nomes values ('";
        const size_t at = start - head.size();
        std::string bytes;
        while (bytes.size() + row.size() + 3 <= at) bytes += row;
        bytes += std::string(at - bytes.size() - 1, '-') + "\n";  // a comment up to there
        bytes += head + "\xC3\xA3');\n";
        while (bytes.size() < 150 * 1024) bytes += row;
        ASSERT_EQ(bytes.substr(start, 2), "\xC3\xA3");
        UseScript(bytes);
        EXPECT_TRUE(script_.ExecuteAll()) << "at " << start << ": " << Failures(script_);
        EXPECT_EQ(script_.Encoding(), TScriptEncoding::Utf8) << "at " << start;
        EXPECT_EQ(Column(*check_, L"select count(*) from nomes where v in ('ã', 'João Conceição')"),
                  std::to_wstring(script_.StatementsExecuted()))
            << "at " << start;
    }
}

// A file with UTF-8 text and also a byte that is not UTF-8 is not run at all: one failure
// names the line of that byte. The validation pass says the same.
TEST_F(ScriptTest, AFileThatMixesEncodingsIsNotRun) {
    Sql(L"drop table if exists mix; create table mix(v text)");
    UseScript("insert into mix values ('a\xC3\xA7\xC3\xA3o');\r\n-- travess\xE3o \x96 aqui\r\ninsert into mix values ('x');\r\n");
    for (bool execute : {false, true}) {
        EXPECT_FALSE(execute ? script_.ExecuteAll() : script_.ValidateAll()) << execute;
        EXPECT_EQ(Failures(script_), "2[22021]") << execute;
        EXPECT_EQ(script_.StatementsExecuted(), 1) << execute;
        EXPECT_EQ(script_.Encoding(), TScriptEncoding::Undecided) << execute;
        ASSERT_EQ(script_.Errors().size(), 1u);
        EXPECT_EQ(script_.Errors()[0].Diagnostic.Message,
                  L"O arquivo mistura codificações: tem caracteres em UTF-8, mas o byte 0xE3 da linha 2 não é UTF-8. O "
                  L"script não foi executado, para que nenhum texto seja gravado trocado; salve o arquivo como UTF-8 e "
                  L"execute-o de novo.");
    }
    EXPECT_EQ(Column(*check_, L"select count(*) from mix"), L"0");
    // How each file was read.
    const struct {
        std::string bytes;
        TScriptEncoding encoding;
    } files[] = {
        {"select 'a\xC3\xA7';", TScriptEncoding::Utf8},
        {"\xEF\xBB\xBFselect 1;", TScriptEncoding::Utf8Bom},
        {std::string("\xFF\xFEs\0;\0", 6), TScriptEncoding::Utf16LE},
        {std::string("\xFE\xFF\0s\0;", 6), TScriptEncoding::Utf16BE},
        {"select 'a\xE7';", TScriptEncoding::Ansi},
        {"select 1;", TScriptEncoding::Ansi},
    };
    for (size_t i = 0; i < std::size(files); ++i) {
        UseScript(files[i].bytes, L"enc" + std::to_wstring(i) + L".sql");
        script_.ExecuteAll();
        EXPECT_EQ(script_.Encoding(), files[i].encoding) << "file " << i;
    }
}

// A role limited to one connection: the pass's session cannot be ended from a second one.
// The running statement is cancelled, then each statement already on its way as it comes
// to run; those that still ran are counted, exactly.
TEST_F(ScriptTest, CancelWhenTheSessionCannotBeEndedCountsWhatStillRan) {
    Sql(L"drop table if exists canc1; create table canc1(v int);"
        L"do $$ begin if not exists (select from pg_roles where rolname = 'tarpelo_one') then "
        L"create role tarpelo_one login password 'um-so' connection limit 1; end if; end $$;"
        L"grant all on canc1 to tarpelo_one");
    TFDConnection limited(nullptr);
    limited.Params = tarpelo::testing::SandboxParams();
    limited.Params.User_Name = L"tarpelo_one";
    limited.Params.Password = L"um-so";
    script_.Connection = &limited;
    std::string body = "insert into canc1 values (1);\ninsert into canc1 values (2);\nselect pg_sleep(60);\n";
    for (int line = 4; line <= 60; ++line) body += "insert into canc1 values (" + std::to_string(line) + ");\n";
    UseScript(body);
    script_.Pipelined = true;
    const TCancelledRun run = ExecuteCancellingTheSleep();
    script_.Connection = &connection_;
    script_.ClearCancel();
    EXPECT_TRUE(run.SleepSeen) << "the statement was never seen running";
    EXPECT_FALSE(run.Result);
    EXPECT_LT(run.Seconds, 30.0) << "the sleep ran to its end";
    EXPECT_EQ(script_.Status(), TFDScriptStatus::ssAborted);
    EXPECT_EQ(script_.TotalErrors(), 0) << Failures(script_) << " "
                                        << (script_.Errors().empty() ? "" : Utf16ToUtf8(script_.Errors()[0].Diagnostic.Message));
    const String ranAfter = Column(*check_, L"select count(*) from canc1 where v > 3");
    EXPECT_EQ(ranAfter, IntToStr(static_cast<int>(script_.RanAfterCancel())));
    EXPECT_EQ(Column(*check_, L"select count(*) from canc1 where v < 3"), L"2");
    std::printf("statements that ran after the cancel: %lld of 57\n", script_.RanAfterCancel());
}

// One run per database: a second one waits, told who holds the lock, and gives up when
// cancelled or past its limit; once the first lets go, it takes the lock.
TEST_F(ScriptTest, RunLockMakesASecondRunWait) {
    auto other = tarpelo::testing::OpenTestDatabase();
    TRunLock first(connection_);
    std::atomic<bool> cancel{false};
    ASSERT_EQ(first.Acquire(cancel, std::chrono::milliseconds(0), nullptr), TRunLock::TResult::Taken);

    TRunLock second(*other);
    std::vector<String> told;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.Acquire(cancel, std::chrono::milliseconds(1200), [&](const String& h) { told.push_back(h); }),
              TRunLock::TResult::TimedOut);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.2);
    EXPECT_LT(waited, 5.0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], L"Tarpelo em 127.0.0.1");
    EXPECT_EQ(second.Holder(), L"Tarpelo em 127.0.0.1");

    std::thread canceller([&] {
        ::Sleep(300);
        cancel = true;
    });
    EXPECT_EQ(second.Acquire(cancel, std::nullopt, nullptr), TRunLock::TResult::Cancelled);
    canceller.join();
    cancel = false;

    // Held by the session: the runner's statements on the same connection go on meanwhile.
    UseScript("select 1;\n");
    EXPECT_TRUE(script_.ExecuteAll()) << Failures(script_);
    first.Release();
    EXPECT_EQ(second.Acquire(cancel, std::chrono::milliseconds(0), nullptr), TRunLock::TResult::Taken);
    EXPECT_EQ(first.Acquire(cancel, std::chrono::milliseconds(700), nullptr), TRunLock::TResult::TimedOut);
}

namespace {

// The lines of a script of `lines` statements, each inserting its own line number into big2
// and appending it to hist's one row (one statement), except those the row puts in their place.
std::string LossScript(int lines, const std::map<int, std::string>& special) {
    std::string body;
    for (int line = 1; line <= lines; ++line) {
        const auto it = special.find(line);
        const std::string n = std::to_string(line);
        body += it != special.end() ? it->second + "\n"
                                    : "with i as (insert into big2 values (" + n + ")) update hist set s = s || ' ' || " + n + ";\n";
    }
    return body;
}

}  // namespace

// Long scripts whose own session is ended in the middle: nothing runs twice, nothing runs
// before what was sent ahead of it, nothing of a lost block commits alone, and the failures
// name exactly the lines that did not take effect.
TEST_F(ScriptTest, SessionEndedInALongScriptKeepsOrderAndBlocks) {
    const std::string terminate = "select pg_terminate_backend(pg_backend_pid());";
    constexpr int kLines = 1400;  // fewer failures than the pass keeps
    struct Row {
        const char* what;
        std::map<int, std::string> special;
        int firstGone, lastGone;  // the lines that must not take effect (besides the special ones)
    };
    const Row rows[] = {
        {"a block lost with its session", {{400, "begin;"}, {500, terminate}, {1200, "commit;"}}, 401, 1199},
        {"a session changed before the break", {{300, "set search_path = public;"}, {500, terminate}}, 501, kLines},
        {"no block", {{500, terminate}}, 0, -1},
    };
    for (bool pipelined : {true, false}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::string row = std::string(ModeName(pipelined)) + " row " + std::to_string(i) + " (" + rows[i].what + ")";
            Sql(L"drop table if exists big2; create table big2(n int); drop table if exists hist; "
                L"create table hist(s text); insert into hist values ('')");
            UseScript(LossScript(kLines, rows[i].special));
            script_.Pipelined = pipelined;
            EXPECT_FALSE(script_.ExecuteAll()) << row;
            // What the server did: the lines big2 holds, and their order as hist recorded it.
            std::set<int> present;
            for (const auto& r : check_->QueryRows(L"select n from big2").Rows) present.insert(std::stoi(Utf16ToUtf8(*r[0])));
            EXPECT_EQ(Column(*check_, L"select count(*) from (select n from big2 group by n having count(*) > 1) twice"), L"0") << row;
            std::vector<int> order;
            std::istringstream recorded(Utf16ToUtf8(Column(*check_, L"select s from hist")));
            for (int n; recorded >> n;) order.push_back(n);
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && std::set<int>(order.begin(), order.end()) == present &&
                        order.size() == present.size())
                << row << ": statements ran out of order";
            // Every line that did not take effect is a failure, and no line that did. A statement
            // whose fate the client could not learn (the server's last word lost with the
            // connection) is a failure either way, and is never sent again.
            std::map<int, String> failed;
            for (const auto& e : script_.Errors()) failed[e.Line] = e.Diagnostic.Message;
            EXPECT_EQ(script_.TotalErrors(), static_cast<int>(script_.Errors().size())) << row;
            bool unconfirmed = false;
            for (int line = 1; line <= kLines; ++line) {
                if (rows[i].special.count(line) && line != 500 && line != 1200) continue;
                if (failed.count(line) && failed[line].rfind(L"Comando não confirmado", 0) == 0) {
                    unconfirmed = true;
                    continue;
                }
                const bool tookEffect = present.count(line) > 0;
                if (tookEffect == (failed.count(line) > 0)) {
                    ADD_FAILURE() << row << ": line " << line << (tookEffect ? " took effect and failed: " + Utf16ToUtf8(failed[line])
                                                                             : std::string(" took no effect and did not fail"));
                    break;
                }
            }
            // Nothing of the lost block, or after a changed session's break, ever runs; with the
            // server's word read, everything else does.
            for (int line = rows[i].firstGone; line <= rows[i].lastGone; ++line)
                EXPECT_EQ(present.count(line), 0u) << row << ": line " << line << " ran outside its lost block or session";
            std::set<int> want;
            for (int line = 1; line <= kLines; ++line)
                if (!rows[i].special.count(line) && (line < rows[i].firstGone || line > rows[i].lastGone)) want.insert(line);
            if (!unconfirmed) {
                EXPECT_TRUE(present == want) << row << ": lines lost although the server's word came";
            }
            EXPECT_EQ(script_.StatementsExecuted(), kLines) << row;
        }
    }
}

// The run's lock goes with its session: a new session takes it again before its first
// statement, or, when another run took it meanwhile, the pass stops naming that run. A run
// waiting for the lock whose own session breaks waits again on a new one.
TEST_F(ScriptTest, RunLockIsTakenAgainOnEveryNewSession) {
    const String lockCount =
        L"select count(*) from pg_locks where locktype = 'advisory' and granted and objsubid = 2 "
        L"and (classid, objid) = (1415672432, 6646895) and pid = ";
    auto backendOf = [](TFDConnection& c) { return Column(c, L"select pg_backend_pid()"); };
    std::atomic<bool> cancel{false};

    TRunLock lock(connection_);
    ASSERT_EQ(lock.Acquire(cancel, std::chrono::milliseconds(0), nullptr), TRunLock::TResult::Taken);
    // Nobody took it meanwhile: the new session holds it.
    Sql(L"select pg_terminate_backend(" + backendOf(connection_) + L")");
    UseScript("select 1;\nselect 2;\n");
    script_.Pipelined = true;
    script_.ExecuteAll();
    EXPECT_EQ(Column(*check_, lockCount + backendOf(connection_)), L"1") << "the new session does not hold the lock";

    // Another run takes it while the session is gone: the pass stops, naming it.
    Sql(L"select pg_terminate_backend(" + backendOf(connection_) + L")");
    auto other = tarpelo::testing::OpenTestDatabase();
    TRunLock second(*other);
    ASSERT_EQ(second.Acquire(cancel, std::chrono::milliseconds(0), nullptr), TRunLock::TResult::Taken);
    Sql(L"drop table if exists afterlock; create table afterlock(v int)");
    UseScript("insert into afterlock values (1);\ninsert into afterlock values (2);\n");
    try {
        script_.ExecuteAll();
        ADD_FAILURE() << "the pass went on without the lock";
    } catch (const ERunLockLost& e) {
        EXPECT_NE(e.Message().find(L"Tarpelo em 127.0.0.1"), String::npos) << Utf16ToUtf8(e.Message());
    }
    EXPECT_EQ(Column(*check_, L"select count(*) from afterlock"), L"0");
    EXPECT_FALSE(connection_.Connected()) << "a session without the lock was kept";

    // Waiting: its session is ended from outside; it waits on a new one and takes the lock
    // once the holder lets go.
    lock.Release();
    TRunLock third(connection_);
    std::atomic<bool> done{false};
    TRunLock::TResult got = TRunLock::TResult::Cancelled;
    std::thread waiter([&] {
        got = third.Acquire(cancel, std::chrono::milliseconds(20000), nullptr);
        done = true;
    });
    ::Sleep(1200);
    Sql(L"select pg_terminate_backend(pid) from pg_stat_activity where pid <> pg_backend_pid() and pid <> " +
        backendOf(*other) + L" and datname = current_database() and backend_type = 'client backend' and "
        L"application_name = 'Tarpelo'");
    ::Sleep(1500);
    EXPECT_FALSE(done.load()) << "the waiting run stopped waiting when its session broke";
    second.Release();
    waiter.join();
    EXPECT_EQ(got, TRunLock::TResult::Taken);
}

// What a script changes in its session ends with it: the next script, and the connection's
// other users, start as a new session would, and the run's lock is still held.
TEST_F(ScriptTest, EachScriptStartsInAResetSession) {
    std::atomic<bool> cancel{false};
    TRunLock lock(connection_);
    ASSERT_EQ(lock.Acquire(cancel, std::chrono::milliseconds(0), nullptr), TRunLock::TResult::Taken);
    const String defaults = Column(connection_, L"select current_setting('search_path') || '|' || "
                                                L"current_setting('standard_conforming_strings') || '|' || current_user");
    Sql(L"drop role if exists tarpelo_outro; create role tarpelo_outro");
    for (bool pipelined : {false, true}) {
        UseScript("set search_path = pg_catalog;\nset standard_conforming_strings = off;\n"
                  "create temp table so_nesta(v int);\nprepare p as select 1;\nset role tarpelo_outro;\n");
        script_.Pipelined = pipelined;
        EXPECT_TRUE(script_.ExecuteAll()) << ModeName(pipelined) << ": " << Failures(script_);
        EXPECT_EQ(Column(connection_, L"select current_setting('search_path') || '|' || "
                                      L"current_setting('standard_conforming_strings') || '|' || current_user"),
                  defaults)
            << ModeName(pipelined);
        EXPECT_EQ(Column(connection_, L"select count(*) from pg_class where relname = 'so_nesta'"), L"0") << ModeName(pipelined);
        EXPECT_EQ(Column(connection_, L"select count(*) from pg_prepared_statements"), L"0") << ModeName(pipelined);
        EXPECT_EQ(Column(connection_, L"select count(*) from pg_locks where locktype = 'advisory' and granted "
                                      L"and pid = pg_backend_pid()"),
                  L"1")
            << ModeName(pipelined) << ": the run's lock went with the reset";
    }
    lock.Release();
    Sql(L"drop role tarpelo_outro");
}
