// The simulation's checks on hand-made runs: each kind of wrong the server could be made to do,
// or the pass could report, is named; a right run passes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/sim/SimScript.h"

using namespace tarpelo::sim;

namespace {

// Lines 1-6: insert; begin; insert; insert; commit; set.  Line 7: insert after the set.
TSimRun SmallRun() {
    TSimRun run;
    const TLineKind kinds[] = {TLineKind::Insert, TLineKind::Begin, TLineKind::Insert, TLineKind::Insert,
                               TLineKind::Commit, TLineKind::Set,   TLineKind::Insert};
    for (int i = 0; i < 7; ++i) {
        TSimLine l;
        l.Kind = kinds[i];
        if (i >= 1 && i <= 4) l.BlockBegin = 2, l.BlockEnd = 5;
        if (i == 6) l.SetBefore = 6;
        run.Lines.push_back(l);
    }
    return run;
}

// Builds one successful execution made while holding the run's lock. BlockLine is fixed at 2
// because SmallRun has only the block beginning there, so callers pass just inBlock.
TSimExecution Ran(int line, int session, bool inBlock, int setLine, bool committed) {
    TSimExecution e;
    e.Line = line;
    e.Session = session;
    e.Ok = 1;
    e.InBlock = inBlock;
    e.BlockLine = inBlock ? 2 : 0;
    e.SetLine = setLine;
    e.LockHeld = 1;
    e.Committed = committed;
    return e;
}

std::vector<TSimExecution> AllRan() {
    return {Ran(1, 1, false, 0, true), Ran(2, 1, false, 0, true), Ran(3, 1, true, 0, true), Ran(4, 1, true, 0, true),
            Ran(5, 1, true, 0, true),  Ran(6, 1, false, 0, true), Ran(7, 1, false, 6, true)};
}

// The report of a faultless pass: all 7 statements counted, completed, with no failures or
// notices.
TPassReport Clean() {
    TPassReport report;
    report.Executed = 7;
    report.Completed = true;
    return report;
}

// Joins the problems one per line, so a run with none gives the empty string and a single find can
// search for a message.
std::string All(const std::vector<std::string>& broken) {
    std::string s;
    for (const std::string& b : broken) s += b + "\n";
    return s;
}

}  // namespace

TEST(SimulationChecks, EachWrongIsNamedAndARightRunPasses) {
    EXPECT_EQ(All(CheckRun(SmallRun(), AllRan(), Clean())), "");

    struct Row {
        const char* what;
        void (*spoil)(std::vector<TSimExecution>&, TPassReport&);
        const char* named;
    } rows[] = {
        {"twice", [](auto& e, auto&) { e.push_back(e[0]); }, "line 1 ran twice"},
        {"order", [](auto& e, auto&) { std::swap(e[0].Line, e[5].Line); }, "session 1 ran line 2 after line 6"},
        {"lock", [](auto& e, auto&) { e[6].LockHeld = 0; }, "line 7 ran on a session without the run's lock"},
        {"outside", [](auto& e, auto&) { e[3].InBlock = 0, e[3].Session = 2; }, "line 4 of the block begun at line 2 ran outside it"},
        {"inside", [](auto& e, auto&) { e[6].InBlock = 1; }, "line 7 ran inside the block"},
        {"setting", [](auto& e, auto&) { e[6].SetLine = 0; }, "line 7 ran with the setting of line 0 instead of line 6"},
        {"part", [](auto& e, auto&) { e[3].Committed = 0; }, "the block of lines 2-5 was committed in part"},
        {"claims", [](auto&, auto& r) { r.Failures[1].push_back({"08006", true}); }, "line 1 took effect, and the report says it did not"},
        {"silent", [](auto& e, auto&) { e.erase(e.begin()); }, "line 1 took no effect, and the report says it ran"},
        {"invented", [](auto&, auto& r) { r.Failures[7].push_back({"23505", true}); }, "error 23505 the server never gave it"},
        {"notice", [](auto&, auto& r) { r.Notices.emplace_back(3, "aviso 4"); }, "the notice of line 4 was told for line 3"},
        {"count", [](auto&, auto& r) { r.Executed = 6; }, "the pass counted 6 statements of 7"},
    };
    for (const Row& row : rows) {
        std::vector<TSimExecution> executions = AllRan();
        TPassReport report = Clean();
        row.spoil(executions, report);
        // CheckRun is called a second time only to print the full list of problems when the
        // expected message is missing.
        EXPECT_NE(All(CheckRun(SmallRun(), executions, report)).find(row.named), std::string::npos)
            << row.what << ":\n" << All(CheckRun(SmallRun(), executions, report));
    }
}

// An unknown fate is no claim: a line reported unconfirmed may have run or not.
TEST(SimulationChecks, AnUnconfirmedLineMayHaveRunEitherWay) {
    for (const bool ran : {false, true}) {
        std::vector<TSimExecution> executions = AllRan();
        if (!ran) executions.erase(executions.begin());
        TPassReport report = Clean();
        report.Failures[1].push_back({"08006", false});
        EXPECT_EQ(All(CheckRun(SmallRun(), executions, report)), "") << ran;
    }
}
