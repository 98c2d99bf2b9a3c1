// What the script runner must know of a statement before its outcome: whether it opens or
// ends a transaction block, whether it changes its session for good, and whether a DROP
// names one object. Read from the statement's tokens (comments, quotes and dollar-quoted
// bodies skipped), never by running it. Pure.
#pragma once

#include <string_view>

namespace tarpelo::db {

enum class TBlockEffect {
    None,
    Opens,  // BEGIN, START TRANSACTION
    Ends,   // COMMIT, END, ROLLBACK, ABORT, PREPARE TRANSACTION (not ... AND CHAIN, not TO SAVEPOINT)
};

struct TStatementFacts {
    TBlockEffect Block = TBlockEffect::None;
    bool Commits = false;     // COMMIT or END: a ROLLBACK answer means its work was undone
    bool Drop = false;        // a DROP statement
    bool DropsSeveral = false;  // a DROP naming more than one object ("drop table a, b")
    // Changes a setting for the rest of the session: SET without LOCAL (SET ROLE and SET
    // search_path included), set_config(..., false).
    bool ChangesSession = false;
    // Sets the client encoding: SET [SESSION | LOCAL] client_encoding, SET NAMES,
    // set_config('client_encoding', ...).
    bool SetsClientEncoding = false;
};

TStatementFacts FactsOf(std::string_view statement);

}  // namespace tarpelo::db
