// The program's connection, run lock, pass and runner on a simulated server (see
// SimLibPq.cpp), over seeded runs that strike faults anywhere: after each run, what the server
// did and what the pass reported are checked against each other (SimScript.h).
// TARPELO_SIM_SEEDS sets how many seeds the long case runs (from TARPELO_SIM_FIRST).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "db/Connection.h"
#include "db/RunLock.h"
#include "db/Script.h"
#include "db/sim/SimScript.h"

using namespace tarpelo;
using namespace tarpelo::db;
using namespace tarpelo::sim;

namespace {

constexpr size_t kScriptBytes = 8192;

class TSimulatedServer {
public:
    TSimulatedServer() {
        link_.VendorLib = L"db_sim_libpq.dll";
        module_ = ::LoadLibraryW(L"db_sim_libpq.dll");
        if (!module_) return;
        start_ = reinterpret_cast<TSimStart>(reinterpret_cast<void*>(::GetProcAddress(module_, "SimStart")));
        executions_ = reinterpret_cast<TSimExecutions>(reinterpret_cast<void*>(::GetProcAddress(module_, "SimExecutions")));
        wchar_t folder[MAX_PATH];
        ::GetTempPathW(MAX_PATH, folder);
        script_ = String(folder) + L"tarpelo-sim-" + std::to_wstring(::GetCurrentProcessId()) + L".sql";
    }
    ~TSimulatedServer() { ::DeleteFileW(script_.c_str()); }
    bool Ready() const { return start_ && executions_; }

    // Runs one seed; the broken invariants, each naming the seed.
    std::vector<std::string> Run(uint64_t seed) {
        const TSimRun run = DrawRun(seed);
        // Padded with blanks to one size, so it is rewritten without being cut: changing a
        // file's size costs Wine milliseconds a run.
        std::string text = ScriptText(run);
        text.resize(std::max<size_t>(text.size(), kScriptBytes), ' ');
        HANDLE out = ::CreateFileW(script_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            if (text.size() > kScriptBytes) ::SetEndOfFile(out);
            ::CloseHandle(out);
        }
        start_(&run.Plan);
        TPassReport report;
        {
            TFDConnection connection(nullptr);
            connection.Params.Server = L"simulado";
            connection.Params.Database = L"loja";
            TRunLock lock(connection);
            std::atomic<bool> never{false};
            if (lock.Acquire(never, std::chrono::milliseconds(1000), nullptr) != TRunLock::TResult::Taken)
                return {"seed " + std::to_string(seed) + ": the run's lock was not taken at the start"};
            TFDScript script(nullptr);
            script.Connection = &connection;
            script.SQLScriptFileName = script_;
            script.Pipelined = run.Pipelined;
            script.OnError = [&](const TFDScriptError& e) {
                const String& message = e.Diagnostic.Message;
                const std::string state = Utf16ToUtf8(e.Diagnostic.SqlState);
                const bool noEffect = state == "23505" || state == "25P02" || state == "57014" ||
                                      message.rfind(L"não executado", 0) == 0 || message.rfind(L"desfeito", 0) == 0;
                report.Failures[e.Line].push_back({state, noEffect});
            };
            script.OnNotice = [&](const TFDScriptNotice& n) {
                report.Notices.emplace_back(n.Line, Utf16ToUtf8(n.Diagnostic.Message));
            };
            script.OnProgress = [&](long long done) {
                if (run.CancelAt && done >= run.CancelAt && !script.CancelRequested()) {
                    report.Cancelled = true;
                    script.Cancel();
                }
            };
            try {
                script.ExecuteAll();
                report.Completed = true;
            } catch (const ERunLockLost&) {
            }
            report.Executed = script.StatementsExecuted();
            try {
                lock.Release();
            } catch (const Exception&) {
            }
        }
        std::vector<TSimExecution> executions(4096);
        executions.resize(static_cast<size_t>(executions_(executions.data(), static_cast<int>(executions.size()))));
        std::vector<std::string> broken = CheckRun(run, executions, report);
        if (std::getenv("TARPELO_SIM_TRACE")) Trace(run, executions, report);
        for (std::string& b : broken) b = "seed " + std::to_string(seed) + ": " + b;
        return broken;
    }

private:
    // The whole run, to read a broken seed by.
    static void Trace(const TSimRun& run, const std::vector<TSimExecution>& executions, const TPassReport& report) {
        std::printf("%s", ScriptText(run).c_str());
        for (int i = 0; i < kSimMaxFaults; ++i)
            if (run.Plan.FaultAt[i]) std::printf("fault %d at statement %d\n", run.Plan.FaultKind[i], run.Plan.FaultAt[i]);
        std::printf("lock %d refuse %d partial %d drop %d lag %d pipelined %d cancel %lld\n", run.Plan.LockTakenByOther,
                    run.Plan.RefuseConnect, run.Plan.PartialRead, run.Plan.DropUnread, run.Plan.ServerLag, run.Pipelined,
                    run.CancelAt);
        for (const TSimExecution& e : executions)
            std::printf("ran line %d session %d ok %d block %d(%d) set %d lock %d committed %d %s\n", e.Line, e.Session,
                        e.Ok, e.InBlock, e.BlockLine, e.SetLine, e.LockHeld, e.Committed, e.SqlState);
        for (const auto& [line, failures] : report.Failures)
            for (const TReported& f : failures) std::printf("reported line %d %s%s\n", line, f.SqlState.c_str(), f.ClaimsNoEffect ? " no effect" : "");
        for (const auto& [line, text] : report.Notices) std::printf("notice for line %d: %s\n", line, text.c_str());
        std::printf("executed %lld completed %d\n", report.Executed, report.Completed);
    }

    TFDPhysPgDriverLink link_{nullptr};
    HMODULE module_ = nullptr;
    TSimStart start_ = nullptr;
    TSimExecutions executions_ = nullptr;
    String script_;
};

TSimulatedServer& Server() {
    static TSimulatedServer server;
    return server;
}

uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Runs the seeds and fails naming the first few broken ones.
void ExpectSeedsHold(const std::vector<uint64_t>& seeds) {
    ASSERT_TRUE(Server().Ready()) << "db_sim_libpq.dll was not loaded";
    size_t brokenRuns = 0;
    std::string first;
    for (const uint64_t seed : seeds) {
        const std::vector<std::string> broken = Server().Run(seed);
        if (broken.empty()) continue;
        if (++brokenRuns <= 10)
            for (const std::string& b : broken) first += b + "\n";
    }
    std::printf("simulated runs: %zu, broken: %zu\n", seeds.size(), brokenRuns);
    EXPECT_EQ(brokenRuns, 0u) << first;
}

}  // namespace

// Runs that once broke an invariant.
TEST(SimulatedServer, SeedsThatOnceBrokeAnInvariant) {
    ExpectSeedsHold({
        1099,  // a SET whose fate was unknown on a lost session: the rest ran without it
        1105,  // a BEGIN refused a session: its block's statements ran one by one
        1201,  // a BEGIN whose fate was unknown: its COMMIT went out alone on the new session
        1282,  // a block reported undone although its COMMIT, behind the break, may have run
        1436,  // a SET refused a session while later statements waited to go out: they went
        1306,  // a cancelled SET: statements already on their way ran after it, as a cancel allows
        258525,  // a cancelled BEGIN: what ran after it committed, and was reported undone
    });
}

TEST(SimulatedServer, SeededRunsKeepEveryInvariant) {
    const uint64_t first = FromEnvironment("TARPELO_SIM_FIRST", 1000);
    const uint64_t count = FromEnvironment("TARPELO_SIM_SEEDS", 2000);
    std::vector<uint64_t> seeds;
    for (uint64_t s = first; s < first + count; ++s) seeds.push_back(s);
    ExpectSeedsHold(seeds);
}
