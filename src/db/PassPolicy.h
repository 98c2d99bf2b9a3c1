// What a script pass does with its statements beyond sending them: it follows the transaction
// blocks the script opens, forgives a DROP of what is not there, and decides after a lost
// session what no longer runs (the rest of a lost block, or the rest of a script whose session
// had changed) and what of it is undone. Pure: the pass feeds it each statement as it is handed
// over and each outcome as it comes, in script order.
#pragma once

#include <vector>

#include "core/SysUtils.h"
#include "db/StatementFacts.h"

namespace tarpelo::db {

// The session's transaction state after a statement, when it can be known.
enum class TTransaction { Unknown, Idle, InBlock, Failed };

// A statement handed over, with the block it belongs to.
struct TPassStatement {
    int Line = 0;
    TStatementFacts Facts;
    bool InBlock = false;  // inside a block the script opened, its BEGIN and its end included
    int CopyDataLine = 0;  // a COPY ... FROM STDIN: where its inline data starts; 0 otherwise
};

class TPassPolicy {
public:
    // The statement as it goes out, placed in the script's blocks.
    TPassStatement Follow(int line, const TStatementFacts& facts, int copyDataLine);
    // Whether statements are being passed over after a lost session: a statement handed over
    // now is reported not run, in its turn (then NotRun).
    bool Skipping() const { return skip_ != TSkip::None; }
    // A statement of a lost session whose turn to be sent again came: false when it is passed
    // over (reported not run).
    bool SendAgain(const TPassStatement& statement);
    // A statement reported not run: a lost block's passing over ends with the block's end.
    void NotRun(const TPassStatement& statement);
    // A statement on a lost session whose fate is unknown: a setting it changes is not on the
    // new session, whether it ran or not, so the rest of the script is not run; the rest of a
    // block it was in is not run either.
    void Unconfirmed(const TPassStatement& statement);
    // A statement that found no session to run on (the server refused a new one): a block it
    // opens never began, and the statements of that block are not run outside it; a setting
    // it changes is missing, and the rest of the script is not run without it.
    void NoSession(const TPassStatement& statement);

    // The session was lost while `statement` ran: its block is lost with it, unless it was the
    // block's end, or the block's end may have run behind it (endMayHaveRun), whose fate is
    // unknown. Returns the lines of the block that had run, now undone by the server.
    std::vector<int> LostWhileRunning(const TPassStatement& statement, bool endMayHaveRun = false);
    // The session was lost between statements; `next` is the first one it never saw (null
    // when none is handed over yet). Returns the lines undone with its block.
    std::vector<int> LostBefore(const TPassStatement* next);

    // A statement's outcome as it comes (ran: it succeeded on a session that was not lost).
    void Ran(const TPassStatement& statement, bool ran);
    // The server's word on the block, where it is known after the latest statement sent.
    void ServerTransaction(TTransaction transaction);
    // A DROP of an object that is not there has done what it was for, unless it named more
    // than one (then it dropped nothing) or its error failed the transaction block it ran in.
    static bool Forgiven(const TPassStatement& statement, const String& sqlState, TTransaction after);

    // A setting was changed for the rest of the session, as far as outcomes tell.
    bool SessionChanged() const { return sessionChanged_; }

private:
    enum class TSkip { None, ToBlockEnd, ToScriptEnd };
    std::vector<int> LoseSession(bool blockLost);

    bool inBlock_ = false;  // at the statements handed over so far
    bool blockOpen_ = false;  // on the server, as far as the outcomes so far tell
    bool sessionChanged_ = false;
    TSkip skip_ = TSkip::None;
    std::vector<int> blockDone_;  // lines of the open block's statements that ran
};

}  // namespace tarpelo::db
