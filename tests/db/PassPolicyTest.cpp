// The pass's policy: blocks, forgiven DROPs, and what a lost session undoes and passes over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/PassPolicy.h"
#include "db/SqlState.h"

using namespace tarpelo;
using namespace tarpelo::db;

namespace {

// A script of one statement a line, one letter each: b BEGIN, c COMMIT, s a SET for the
// session, i any other statement.
TStatementFacts FactsOfLetter(char c) {
    TStatementFacts facts;
    if (c == 'b') facts.Block = TBlockEffect::Opens;
    if (c == 'c') facts.Block = TBlockEffect::Ends, facts.Commits = true;
    if (c == 's') facts.ChangesSession = true;
    return facts;
}

std::string Lines(const std::vector<int>& lines) {
    std::string out;
    for (int line : lines) out += (out.empty() ? "" : ",") + std::to_string(line);
    return out;
}

}  // namespace

// Every statement before `lost` ran; the session is lost while that one runs (or, with
// `before`, just before it is sent). Then the rest is handed over: which lines were undone,
// and which are passed over ("-") or sent ("+").
TEST(PassPolicyTest, ALostSessionUndoesItsBlockAndPassesOverWhatCannotRunAlone) {
    struct Row {
        const char* script;
        int lost;  // 1-based
        bool before;
        const char* undone;
        const char* after;  // each line after the lost one (with `before`, from the lost one on)
    } rows[] = {
        {"iibiicii", 5, false, "4", "-++"},       // lost in a block: its rest up to COMMIT is passed over
        {"iibiicii", 6, false, "", "++"},        // lost at the COMMIT: its fate unknown, nothing undone
        {"iibiicii", 3, false, "", "---++"},     // lost at the BEGIN: the block never opened, none of it runs alone
        {"isiiii", 4, false, "", "--"},          // the session had changed: the rest of the script is not run
        {"ibsic", 4, false, "3", "-"},           // a SET inside a block is undone with it, and counts
        {"iibiicii", 5, true, "4", "--++"},      // ended between statements, inside the block
        {"iibiicii", 3, true, "", "++++++"},     // ended just before the BEGIN: nothing was open
        {"iiii", 3, true, "", "++"},             // outside any block: everything goes on
    };
    for (size_t r = 0; r < std::size(rows); ++r) {
        const std::string script = rows[r].script;
        TPassPolicy policy;
        std::vector<TPassStatement> statements;
        for (size_t i = 0; i < script.size(); ++i) statements.push_back(policy.Follow(static_cast<int>(i + 1), FactsOfLetter(script[i]), 0));
        const int lost = rows[r].lost - 1;
        for (int i = 0; i < lost; ++i) policy.Ran(statements[i], true);
        std::vector<int> undone;
        std::string after;
        if (rows[r].before) {
            undone = policy.LostBefore(&statements[lost]);
            after += policy.SendAgain(statements[lost]) ? '+' : '-';
        } else {
            undone = policy.LostWhileRunning(statements[lost]);
            policy.Ran(statements[lost], false);
        }
        for (size_t i = lost + 1; i < statements.size(); ++i) {
            const bool sent = policy.SendAgain(statements[i]);
            after += sent ? '+' : '-';
            if (sent) policy.Ran(statements[i], true);
        }
        EXPECT_EQ(Lines(undone), rows[r].undone) << "row " << r << ": " << script;
        EXPECT_EQ(after, rows[r].after) << "row " << r << ": " << script;
    }
}

// Every statement before `at` ran; that one's fate is then learnt as `how`: u unconfirmed
// (the session broke without the server's word), n no session could be opened for it, e it
// met the break with the block's end among the unconfirmed statements behind it. What runs
// of the rest.
TEST(PassPolicyTest, AStatementNeverConfirmedOrNeverSentKeepsItsBlockAndSettingsWhole) {
    struct Row {
        const char* script;
        int at;  // 1-based
        char how;
        const char* undone;
        const char* after;
    } rows[] = {
        {"ibiicii", 2, 'u', "", "---++"},   // a BEGIN that may have run on the lost session: none of its block runs alone
        {"ibiicii", 3, 'u', "", "--++"},    // inside the block: the rest of it is not run
        {"ibiicii", 5, 'u', "", "++"},      // the block's end: what follows runs
        {"isiii", 2, 'u', "", "---"},       // a SET that may not be on the new session: the rest of the script
        {"ibiicii", 2, 'n', "", "---++"},   // a BEGIN that found no session: its block never began
        {"isiii", 2, 'n', "", "---"},       // a SET that found no session
        {"iiiii", 2, 'n', "", "+++"},       // anything else that found none: the rest goes on
        {"ibiicii", 4, 'e', "", "-++"},     // the block's COMMIT may have run: nothing is called undone
    };
    for (size_t r = 0; r < std::size(rows); ++r) {
        const std::string script = rows[r].script;
        TPassPolicy policy;
        std::vector<TPassStatement> statements;
        for (size_t i = 0; i < script.size(); ++i) statements.push_back(policy.Follow(static_cast<int>(i + 1), FactsOfLetter(script[i]), 0));
        const int at = rows[r].at - 1;
        for (int i = 0; i < at; ++i) policy.Ran(statements[i], true);
        std::vector<int> undone;
        if (rows[r].how == 'u') policy.Unconfirmed(statements[at]);
        if (rows[r].how == 'n') policy.NoSession(statements[at]);
        if (rows[r].how == 'e') undone = policy.LostWhileRunning(statements[at], true);
        policy.Ran(statements[at], false);
        std::string after;
        for (size_t i = at + 1; i < statements.size(); ++i) {
            // The block's end was among the unconfirmed: it is reported so in its turn.
            if (rows[r].how == 'e' && statements[i].Facts.Block == TBlockEffect::Ends && after.empty()) {
                policy.Unconfirmed(statements[i]);
                after += '-';
                continue;
            }
            const bool sent = policy.SendAgain(statements[i]);
            after += sent ? '+' : '-';
            if (sent) policy.Ran(statements[i], true);
        }
        EXPECT_EQ(Lines(undone), rows[r].undone) << "row " << r << ": " << script;
        EXPECT_EQ(after, rows[r].after) << "row " << r << ": " << script;
    }
}

// A BEGIN that failed or was cancelled opened nothing: the statements after it ran on their
// own and committed, so a session lost later undoes none of them.
TEST(PassPolicyTest, AFailedBeginOpensNoBlockToLose) {
    for (const bool between : {false, true}) {
        TPassPolicy policy;
        std::vector<TPassStatement> s;
        for (const char c : std::string("ibiiic")) s.push_back(policy.Follow(static_cast<int>(s.size() + 1), FactsOfLetter(c), 0));
        policy.Ran(s[0], true);
        policy.Ran(s[1], false);  // the BEGIN
        policy.Ran(s[2], true);
        const std::vector<int> undone = between ? policy.LostBefore(&s[3]) : policy.LostWhileRunning(s[3]);
        EXPECT_EQ(Lines(undone), "") << between;
        EXPECT_TRUE(policy.SendAgain(s[4])) << between;
    }
}

TEST(PassPolicyTest, ADropOfWhatIsNotThereIsForgivenOnlyWhereItChangedNothing) {
    TStatementFacts one;
    one.Drop = true;
    TStatementFacts several = one;
    several.DropsSeveral = true;
    const String missing = tarpelo::db::sqlstate::kUndefinedTable;
    struct Row {
        TStatementFacts facts;
        bool inBlock;
        String sqlState;
        TTransaction after;
        bool forgiven;
    } rows[] = {
        {one, false, missing, TTransaction::Idle, true},
        {one, false, missing, TTransaction::Unknown, true},
        {one, true, missing, TTransaction::Unknown, false},
        {one, true, missing, TTransaction::Failed, false},  // its error failed the block
        {several, false, missing, TTransaction::Idle, false},  // it dropped none of them
        {one, false, L"42501", TTransaction::Idle, false},  // not a missing object
        {TStatementFacts{}, false, missing, TTransaction::Idle, false},
    };
    for (size_t r = 0; r < std::size(rows); ++r) {
        const TPassStatement statement{1, rows[r].facts, rows[r].inBlock, 0};
        EXPECT_EQ(TPassPolicy::Forgiven(statement, rows[r].sqlState, rows[r].after), rows[r].forgiven) << "row " << r;
    }
}
