#include "db/PassPolicy.h"

#include "db/SqlState.h"

namespace tarpelo::db {

TPassStatement TPassPolicy::Follow(int line, const TStatementFacts& facts, int copyDataLine) {
    if (facts.Block == TBlockEffect::Opens) inBlock_ = true;
    const TPassStatement statement{line, facts, inBlock_, copyDataLine};
    if (facts.Block == TBlockEffect::Ends) inBlock_ = false;
    return statement;
}

bool TPassPolicy::SendAgain(const TPassStatement& statement) {
    if (skip_ == TSkip::None) return true;
    NotRun(statement);
    return false;
}

void TPassPolicy::NotRun(const TPassStatement& statement) {
    if (skip_ == TSkip::ToBlockEnd && statement.Facts.Block == TBlockEffect::Ends) skip_ = TSkip::None;
}

void TPassPolicy::Unconfirmed(const TPassStatement& statement) {
    NotRun(statement);
    if (statement.Facts.ChangesSession) {
        sessionChanged_ = true;
        skip_ = TSkip::ToScriptEnd;
    }
    // Its block cannot end whole on another session: the rest of it is not run.
    if (statement.InBlock && statement.Facts.Block != TBlockEffect::Ends && skip_ == TSkip::None) skip_ = TSkip::ToBlockEnd;
}

void TPassPolicy::NoSession(const TPassStatement& statement) {
    if (statement.Facts.ChangesSession) {
        sessionChanged_ = true;
        skip_ = TSkip::ToScriptEnd;
    }
    if (statement.Facts.Block == TBlockEffect::Opens && skip_ == TSkip::None) skip_ = TSkip::ToBlockEnd;
}

std::vector<int> TPassPolicy::LostWhileRunning(const TPassStatement& statement, bool endMayHaveRun) {
    // Run or not, a setting it changes is not on the next session.
    if (statement.Facts.ChangesSession) sessionChanged_ = true;
    if (endMayHaveRun) blockDone_.clear();
    const bool opened = statement.Facts.Block == TBlockEffect::Opens || blockOpen_;
    return LoseSession(statement.InBlock && opened && statement.Facts.Block != TBlockEffect::Ends && !endMayHaveRun);
}

std::vector<int> TPassPolicy::LostBefore(const TPassStatement* next) {
    // The block was open on the lost session unless the first statement it never saw opens it.
    if (!next) return LoseSession(inBlock_ && blockOpen_);
    return LoseSession(next->InBlock && next->Facts.Block != TBlockEffect::Opens && blockOpen_);
}

// A block open on a lost session was undone by the server, what ran in it with it; the rest of
// that block is not run, nor the rest of a script whose session had changed, since it would
// run under other settings.
std::vector<int> TPassPolicy::LoseSession(bool blockLost) {
    std::vector<int> undone;
    if (blockLost) undone.swap(blockDone_);
    if (sessionChanged_) skip_ = TSkip::ToScriptEnd;
    else if (blockLost) skip_ = TSkip::ToBlockEnd;
    return undone;
}

void TPassPolicy::Ran(const TPassStatement& statement, bool ran) {
    if (ran && statement.Facts.ChangesSession) sessionChanged_ = true;
    if (statement.Facts.Block != TBlockEffect::None) blockDone_.clear();
    // A BEGIN that failed (or was cancelled) opened nothing: what follows it ran on its own.
    if (statement.Facts.Block == TBlockEffect::Opens) blockOpen_ = ran;
    if (statement.Facts.Block == TBlockEffect::Ends) blockOpen_ = false;
    if (ran && statement.InBlock && blockOpen_ && statement.Facts.Block == TBlockEffect::None)
        blockDone_.push_back(statement.Line);
}

void TPassPolicy::ServerTransaction(TTransaction transaction) {
    if (transaction == TTransaction::Unknown) return;
    inBlock_ = blockOpen_ = transaction != TTransaction::Idle;
}

bool TPassPolicy::Forgiven(const TPassStatement& statement, const String& sqlState, TTransaction after) {
    if (!statement.Facts.Drop || statement.Facts.DropsSeveral) return false;
    if (!sqlstate::IsMissingObject(sqlState)) return false;
    if (after == TTransaction::Unknown) return !statement.InBlock;
    return after != TTransaction::Failed;
}

}  // namespace tarpelo::db
