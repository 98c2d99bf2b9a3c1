// What a session that broke with statements on their way did to each of them. Pure: the
// runner gathers what it read before the break, and acts on the verdicts in order.
#pragma once

#include <cstddef>
#include <vector>

namespace tarpelo::db {

// One statement that was on its way when its session broke, in the order it was sent.
struct TLostStatement {
    bool Answered = false;  // its error came back before the break
    bool Fatal = false;     // that error was the server's FATAL word ending the session
    bool Skipped = false;   // the pass had already decided it would not be sent again
};

enum class TLossVerdict {
    Cancelled,    // the run is being cancelled: it counts as cancelled and is never sent again
    NotRun,       // known never to have run, and not sent again
    MetTheBreak,  // the first one not confirmed: it was running when the session broke
    Unknown,      // may or may not have run: a failure, never sent again
    SendAgain,    // known never to have run (the server ended the session before it): it goes
                  // out again on a new session, unless the pass no longer wants it
};

// fatalWordCame: the server's FATAL word came on its own between two results, so it answers
// the first statement not confirmed. Only after a FATAL word is anything sent again: without
// it, statements behind the first may have run before the break.
std::vector<TLossVerdict> ClassifyLoss(const std::vector<TLostStatement>& lost, bool fatalWordCame, bool cancelled);

}  // namespace tarpelo::db
