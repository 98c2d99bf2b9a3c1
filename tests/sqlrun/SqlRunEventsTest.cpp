// TSqlRun against the sandbox database: the events its observers get, in order, and the
// record it returns, for a clean run, failures, a missing archive, a script that cannot be
// read and a cancel between scripts.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "sqlrun/SqlRun.h"
#include "sqlrun/SqlRunTexts.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// Every event as one short line; progress only as the last count of each script, since how
// often it comes is the runner's business.
class Recorder : public ISqlRunObserver {
public:
    std::vector<std::string> events;
    // Called after the end line is recorded; the cancel-between-scripts row uses it to cancel from
    // inside ScriptEnded.
    std::function<void(const TScriptRun&)> onScriptEnded;

    void UnpackStarted(const String&) override { events.push_back("unpack"); }
    void UnpackEnded(const TArchiveRun& archive) override {
        events.push_back(archive.Unpacked() ? "unpacked" : "not unpacked: " + Utf16ToUtf8(archive.Reason));
    }
    void ScriptStarted(const String& name, int position, int count) override {
        events.push_back("start " + Utf16ToUtf8(name) + " " + std::to_string(position) + "/" + std::to_string(count));
        // Resetting here keeps a count from the previous script from being flushed under this one.
        lastProgress_.reset();
    }
    void Progress(const String&, long long statements) override { lastProgress_ = statements; }
    void StatementFailed(const db::TFDScriptError& e) override {
        FlushProgress();
        events.push_back("failed line " + std::to_string(e.Line) + " " + Utf16ToUtf8(e.Diagnostic.SqlState));
    }
    void ScriptEnded(const TScriptRun& s) override {
        FlushProgress();
        events.push_back("end " + Utf16ToUtf8(s.Name) + " " + std::to_string(s.Statements) + " statements, " +
                         std::to_string(s.Failures) + " failures");
        if (onScriptEnded) onScriptEnded(s);
    }
    void Cancelled(const TRunRecord& run) override {
        // CancelledScript is empty when the cancel came before any script, which gives "cancelled
        // in  after 0".
        events.push_back("cancelled in " + Utf16ToUtf8(run.CancelledScript) + " after " + std::to_string(run.CancelledAfter));
    }
    void RunEnded(const TRunRecord&) override { events.push_back("run ended"); }

private:
    void FlushProgress() {
        if (lastProgress_) events.push_back("progress " + std::to_string(*lastProgress_));
        lastProgress_.reset();
    }
    std::optional<long long> lastProgress_;
};

// Each line ends with "\n", so every expected text ends with one too.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

class SqlRunEvents : public ::testing::Test {
protected:
    // check_ is a second connection used only to read results. connection_ is the one the runner
    // under test uses, and it is opened before being handed to runner_.
    void SetUp() override {
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no sandbox server";
        check_ = OpenTestDatabase();
        check_->QueryRows(L"drop table if exists run_events; create table run_events (tag text)");
        connection_.Params = SandboxParams();
        connection_.Open();
        runner_.Connection = &connection_;
    }
    // The folder with a trailing backslash; the runner looks for Update\SQL.zip under it, as the
    // missing-archive message shows.
    String Program() const { return folder_.path() + L"\\"; }
    void WriteArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
        ZipWriter z;
        for (const auto& [name, text] : entries) z.Add(name, text);
        ::CreateDirectoryW((Program() + L"Update").c_str(), nullptr);
        WriteWholeFile(Program() + L"Update\\SQL.zip", z.Build());
    }
    String Tags() { return Column(*check_, L"select tag from run_events"); }

    TempFolder folder_{L"run"};
    std::unique_ptr<db::TFDConnection> check_;
    db::TFDConnection connection_{nullptr};
    db::TFDScript runner_{nullptr};
};

const std::string kInsertA = "insert into run_events values ('a');\n";
const std::string kInsertB = "insert into run_events values ('b');\n";

TEST_F(SqlRunEvents, EveryObserverHearsTheRunInOrderAndTheResultAddsUp) {
    WriteArchive({{"002.sql", kInsertB + "insert into nao_existe values (1);\n" + kInsertB},
                  {"001.sql", kInsertA + "selec 1;\n"}});
    TSqlRun run(runner_, Program());
    Recorder first, second;
    run.AddObserver(first);
    run.AddObserver(second);
    const TRunRecord result = run.Execute();

    // Failed statements count as statements: 2 + 3 gives 5 statements, with 1 failure in each
    // script, 2 in all. Tags a|b|b are the three inserts that worked.
    const std::string expected =
        "unpack\nunpacked\n"
        "start 001.sql 1/2\nprogress 1\nfailed line 2 42601\nprogress 2\nend 001.sql 2 statements, 1 failures\n"
        "start 002.sql 2/2\nprogress 1\nfailed line 2 42P01\nprogress 3\nend 002.sql 3 statements, 1 failures\n"
        "run ended\n";
    EXPECT_EQ(Joined(first.events), expected);
    EXPECT_EQ(Joined(second.events), expected);
    EXPECT_EQ(Tags(), L"a|b|b");
    EXPECT_TRUE(result.Archive.Unpacked());
    EXPECT_EQ(result.ScriptCount, 2);
    ASSERT_EQ(result.Scripts.size(), 2u);
    EXPECT_EQ(result.Statements(), 5);
    EXPECT_EQ(result.Failures(), 2);
    EXPECT_FALSE(result.Cancelled);
    EXPECT_FALSE(result.InterruptionError);
    const String box = MensagemFimDaExecucao(result);
    EXPECT_EQ(box.rfind(L"A execução terminou com falhas em 2 scripts:", 0), 0u) << Utf16ToUtf8(box);
}

// The share as the overlay would read it at each event.
class ShareRecorder : public ISqlRunObserver {
public:
    // Holds a reference to the run and reads ShareDone at each event, to four decimals.
    explicit ShareRecorder(const TSqlRun& run) : run_(run) {}
    std::string seen;

    void UnpackStarted(const String&) override { Note("unpack"); }
    void ScriptStarted(const String& name, int, int) override { Note("start " + Utf16ToUtf8(name)); }
    void Progress(const String& name, long long statements) override {
        Note(Utf16ToUtf8(name) + " " + std::to_string(statements));
    }
    void ScriptEnded(const TScriptRun& s) override { Note("end " + Utf16ToUtf8(s.Name)); }
    void RunEnded(const TRunRecord&) override { Note("run ended"); }

private:
    void Note(const std::string& what) {
        char share[16];
        std::snprintf(share, sizeof share, "%.4f", run_.ShareDone());
        seen += what + " " + share + "\n";
    }
    const TSqlRun& run_;
};

// Scripts weigh their bytes; within one, statements count against what its validation found.
TEST_F(SqlRunEvents, ShareDoneWeighsScriptsByTheirBytesAndStatementsByTheValidationCount) {
    // first is 4 × 10 + 2 + 57 + 1 = 100 bytes and second is 20 + 2 + 277 + 1 = 300. The weights
    // are 100/400 = 0.25 and 0.75. Each of the 4 statements in 001.sql adds 0.0625; each of the 2
    // in 002.sql adds 0.375, giving 0.625 then 1.0. The comment lines count as bytes but not as
    // statements.
    std::string first, second;
    for (int i = 0; i < 4; ++i) first += "select 1;\n";
    first += "--" + std::string(57, 'x') + "\n";  // 100 bytes, 4 statements
    second = "select 2;\nselect 2;\n--" + std::string(277, 'y') + "\n";  // 300 bytes, 2 statements
    ASSERT_EQ(first.size(), 100u);
    ASSERT_EQ(second.size(), 300u);
    WriteArchive({{"001.sql", first}, {"002.sql", second}});
    TSqlRun run(runner_, Program());
    ShareRecorder recorder(run);
    run.AddObserver(recorder);
    EXPECT_LT(run.ShareDone(), 0) << "before the scripts are listed nothing is known";
    run.Execute();
    EXPECT_EQ(recorder.seen,
              "unpack -1.0000\n"
              "start 001.sql 0.0000\n"
              "001.sql 1 0.0625\n001.sql 2 0.1250\n001.sql 3 0.1875\n001.sql 4 0.2500\n"
              "end 001.sql 0.2500\n"
              "start 002.sql 0.2500\n"
              "002.sql 1 0.6250\n002.sql 2 1.0000\n"
              "end 002.sql 1.0000\n"
              "run ended 1.0000\n");
    EXPECT_EQ(run.ShareDone(), 1.0);
}

TEST_F(SqlRunEvents, RunsThatStopEarlySayWhereAndSendNothingMore) {
    enum class Cancel { Never, BeforeTheRun, AfterTheFirstScript };
    struct Row {
        const char* name;
        std::optional<std::vector<std::pair<std::string, std::string>>> archive;  // none: no SQL.zip
        Cancel cancel;
        std::string events;
        String tags;
    };
    const auto twoScripts = std::vector<std::pair<std::string, std::string>>{{"001.sql", kInsertA + kInsertA},
                                                                             {"002.sql", kInsertB}};
    // The missing-archive row expects no cancel and no unpacking. Cancelling before Execute stops
    // the unpacking itself and names no script. Cancelling in 001.sql's ScriptEnded lets its two
    // inserts stand, and 002.sql never starts.
    const Row rows[] = {
        {"missing archive", std::nullopt, Cancel::Never,
         "unpack\nnot unpacked: o arquivo não foi encontrado\nrun ended\n", L""},
        {"cancel between scripts", twoScripts, Cancel::AfterTheFirstScript,
         "unpack\nunpacked\nstart 001.sql 1/2\nprogress 2\nend 001.sql 2 statements, 0 failures\n"
         "cancelled in 001.sql after 2\nrun ended\n",
         L"a|a"},
        {"cancel before the unpacking", twoScripts, Cancel::BeforeTheRun,
         "unpack\nnot unpacked: Descompactação cancelada\ncancelled in  after 0\nrun ended\n", L""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Each row starts with an empty table and no SQL.zip; a row with no archive leaves it
        // absent.
        check_->QueryRows(L"delete from run_events");
        ::DeleteFileW((Program() + L"Update\\SQL.zip").c_str());
        if (rows[i].archive) WriteArchive(*rows[i].archive);
        TSqlRun run(runner_, Program());
        Recorder recorder;
        if (rows[i].cancel == Cancel::AfterTheFirstScript)
            recorder.onScriptEnded = [&](const TScriptRun&) { run.Cancel(); };
        if (rows[i].cancel == Cancel::BeforeTheRun) run.Cancel();
        run.AddObserver(recorder);
        const TRunRecord result = run.Execute();
        EXPECT_EQ(Joined(recorder.events), rows[i].events) << "row " << i << " (" << rows[i].name << ")";
        EXPECT_EQ(Tags(), rows[i].tags) << "row " << i;
        EXPECT_EQ(result.Cancelled, rows[i].cancel != Cancel::Never) << "row " << i;
        // The archive counts as unpacked only when it exists and the cancel did not come before
        // the unpacking.
        EXPECT_EQ(result.Archive.Unpacked(), rows[i].archive && rows[i].cancel != Cancel::BeforeTheRun) << "row " << i;
    }
    // The box for the missing archive is the one the click has always shown.
    ::DeleteFileW((Program() + L"Update\\SQL.zip").c_str());
    TSqlRun run(runner_, Program());
    // The missing-archive message puts the program folder into the path it names.
    EXPECT_EQ(MensagemFimDaExecucao(run.Execute()),
              L"Não foi possível descompactar o arquivo " + Program() +
                  L"Update\\SQL.zip: o arquivo não foi encontrado.\r\n\r\nNenhum script foi executado. Coloque um "
                  L"SQL.zip completo na pasta Update e execute de novo.");
}

// A progress of 1 in 001.sql means the insert has been done and pg_sleep is on its way; the
// cancel comes from another thread, as the overlay's button sends it.
TEST_F(SqlRunEvents, CancelDuringALongStatementStopsItAndSendsNothingAfter) {
    // 001.sql inserts 'a', sleeps 60 seconds, then inserts 'b'. Only 'a' may survive, and 002.sql
    // must not start.
    WriteArchive({{"001.sql", kInsertA + "select pg_sleep(60);\n" + kInsertB}, {"002.sql", kInsertB}});
    TSqlRun run(runner_, Program());
    Recorder recorder;
    std::thread canceller;
    struct OnFirstStatement : ISqlRunObserver {
        std::function<void()> act;
        void Progress(const String&, long long statements) override {
            // std::exchange clears act on its first use, so later progress events start no second
            // thread. Assigning to a joinable std::thread would terminate the program.
            if (statements == 1 && act) std::exchange(act, nullptr)();
        }
    } trigger;
    trigger.act = [&] {
        canceller = std::thread([&] {
            ::Sleep(300);
            run.Cancel();
        });
    };
    run.AddObserver(recorder);
    run.AddObserver(trigger);
    const ULONGLONG started = ::GetTickCount64();
    const TRunRecord result = run.Execute();
    // Under 30 seconds shows that the 60-second sleep was cut short, not waited out.
    const ULONGLONG seconds = (::GetTickCount64() - started) / 1000;
    canceller.join();
    EXPECT_LT(seconds, 30u) << "pg_sleep(60) was not cancelled";
    EXPECT_EQ(Tags(), L"a");
    EXPECT_TRUE(result.Cancelled);
    EXPECT_EQ(Utf16ToUtf8(result.CancelledScript), "001.sql");
    // Only the insert counts. The cancelled statement is neither a statement nor a failure.
    EXPECT_EQ(result.CancelledAfter, 1);
    EXPECT_EQ(result.Failures(), 0) << "the cancelled statement is no failure";
    EXPECT_EQ(Joined(recorder.events),
              "unpack\nunpacked\nstart 001.sql 1/2\nprogress 1\nend 001.sql 1 statements, 0 failures\n"
              "cancelled in 001.sql after 1\nrun ended\n");
    EXPECT_EQ(MensagemFimDaExecucao(result), L"A execução foi cancelada em 001.sql, após 1 comando.");
    // The next run starts afresh: the runner's cancel does not stick.
    TSqlRun again(runner_, Program());
    check_->QueryRows(L"delete from run_events");
    ::DeleteFileW((Program() + L"Update\\SQL.zip").c_str());
    WriteArchive({{"001.sql", kInsertA}});
    ::DeleteFileW((Program() + L"Update\\SQL\\002.sql").c_str());
    EXPECT_FALSE(again.Execute().Cancelled);
    EXPECT_EQ(Tags(), L"a");
}

TEST_F(SqlRunEvents, ScriptThatCannotBeReadStopsTheRunWithTheRunnersError) {
    // A folder named m.sql sorts between a.sql and z.sql and is counted as a script, giving 3.
    // Opening it raises EFOpenError, which ends the run: there is no end event for m.sql, z.sql
    // never runs, and only 'a' is inserted.
    WriteArchive({{"a.sql", kInsertA}, {"z.sql", kInsertB}});
    ::CreateDirectoryW((Program() + L"Update\\SQL").c_str(), nullptr);
    ::CreateDirectoryW((Program() + L"Update\\SQL\\m.sql").c_str(), nullptr);  // a folder named like a script
    TSqlRun run(runner_, Program());
    Recorder recorder;
    run.AddObserver(recorder);
    const TRunRecord result = run.Execute();
    ASSERT_TRUE(result.InterruptionError);
    EXPECT_THROW(std::rethrow_exception(result.InterruptionError), EFOpenError);
    EXPECT_EQ(result.InterruptedScript, L"m.sql");
    EXPECT_EQ(Tags(), L"a");
    EXPECT_EQ(Joined(recorder.events),
              "unpack\nunpacked\nstart a.sql 1/3\nprogress 1\nend a.sql 1 statements, 0 failures\nstart m.sql 2/3\n"
              "run ended\n");
}

}  // namespace
}  // namespace tarpelo
