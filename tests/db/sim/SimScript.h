// One simulated run: the script and the faults drawn from its seed, and the checks of what the
// server did and what the pass reported against each other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/sim/SimControl.h"

namespace tarpelo::sim {

// CopyRow and CopyEnd are lines of a COPY's inline data, not statements.
enum class TLineKind { Insert, Fail, Notice, Begin, Commit, Set, Terminate, Copy, CopyRow, CopyEnd };

struct TSimLine {
    TLineKind Kind = TLineKind::Insert;
    int BlockBegin = 0;  // inside a block (its BEGIN and COMMIT included): the BEGIN's line
    int BlockEnd = 0;    // ... and the COMMIT's
    int SetBefore = 0;   // the last SET line before this one, 0 none
    int Copy = 0;        // a row of a COPY's data: the COPY's line
};

struct TSimRun {
    uint64_t Seed = 0;
    std::vector<TSimLine> Lines;  // line n is Lines[n - 1]: one statement a line
    TSimPlan Plan;
    bool Pipelined = true;
    long long CancelAt = 0;  // the pass is cancelled once this many outcomes are known; 0 never
};

TSimRun DrawRun(uint64_t seed);
std::string ScriptText(const TSimRun& run);

// What the pass reported of one line.
struct TReported {
    std::string SqlState;
    bool ClaimsNoEffect = false;  // says the line took no effect (a server error, not run, undone)
};

struct TPassReport {
    std::map<int, std::vector<TReported>> Failures;  // by line
    std::vector<std::pair<int, std::string>> Notices;  // the line each was told for, and its text
    long long Executed = 0;
    bool Completed = false;  // the pass ran to its end (not stopped by a lost lock)
    bool Cancelled = false;
};

// Every broken invariant, one sentence each; empty when the run was right.
std::vector<std::string> CheckRun(const TSimRun& run, const std::vector<TSimExecution>& executions,
                                  const TPassReport& report);

}  // namespace tarpelo::sim
