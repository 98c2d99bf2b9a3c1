// What the simulated client library and the harness that drives it share: the plan of one
// simulated run (its faults), and what the simulated server did, statement by statement.
// Plain C data, since the two live in different modules.
#pragma once

#include <cstdint>

extern "C" {

// A fault that strikes when the server comes to a given statement of the script.
enum TSimFault : int {
    kSimNoFault = 0,
    kSimFatalAtStatement = 1,  // the server ends the session with its FATAL word instead of running it
    kSimFatalWhileIdle = 2,    // it runs; the server ends the session once nothing is left to run
    kSimResetBeforeRun = 3,    // the connection breaks without a word before it runs
    kSimResetAfterRun = 4,     // it runs (and commits, outside a block); the break comes before its answer
    kSimFaultKinds = 5,
};

constexpr int kSimMaxFaults = 4;

struct TSimPlan {
    int FaultAt[kSimMaxFaults] = {};  // the n-th script statement the server comes to (1-based), 0: none
    int FaultKind[kSimMaxFaults] = {};
    // Per mille, each drawn from the run's own generator.
    int LockTakenByOther = 0;  // when a session dies, another run takes the database's lock
    int RefuseConnect = 0;     // a new session is refused
    int PartialRead = 0;       // a read takes only part of what has arrived
    int DropUnread = 0;        // a broken connection loses what had arrived and was not read (Windows)
    int ServerLag = 0;         // at a read the server has worked through only part of its queue
    uint64_t Seed = 0;
};

// kSimCopyRow: one row of a COPY's data, on its own line of the script.
enum TSimKind : int { kSimInsert, kSimBegin, kSimCommit, kSimSet, kSimTerminate, kSimCopy, kSimCopyRow, kSimOther };

// One script statement the server ran (or began to run: a FATAL ended it).
struct TSimExecution {
    int Line = 0;
    int Session = 0;
    int Kind = kSimOther;
    int Ok = 0;
    int InBlock = 0;    // a transaction block was open when it ran (after a BEGIN: the BEGIN's line)
    int BlockLine = 0;  // the line of the BEGIN that opened the block it ran in
    int SetLine = 0;    // the line of the last SET the session ran, 0 none
    int LockHeld = 0;   // the session held the run's lock
    int Committed = 0;  // its work is in the database at the end
    char SqlState[6] = {};
};

// The simulated library's controls (exported by it; looked up by the harness).
using TSimStart = void (*)(const TSimPlan* plan);
using TSimExecutions = int (*)(TSimExecution* out, int max);
}
