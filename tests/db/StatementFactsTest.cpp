// What the runner reads from a statement's text before running it.
#include <gtest/gtest.h>

#include "db/StatementFacts.h"

using namespace tarpelo::db;

namespace {

// Maps each TBlockEffect to a word so that a failed comparison prints "opens", "ends" or "none"
// rather than an enum value; any value other than Opens or Ends, None included, reads "none".
const char* Name(TBlockEffect effect) {
    switch (effect) {
    case TBlockEffect::Opens: return "opens";
    case TBlockEffect::Ends: return "ends";
    default: return "none";
    }
}

}  // namespace

// Each row pairs a statement with the block effect and commit flag FactsOf must report. A matching
// prefix alone is not enough ("start_x()" is None). Chained commits and rollbacks leave the block
// open, so they report None, yet "commit and chain" still commits. "commit prepared" commits
// without touching the current block, while "prepare transaction" ends the block without
// committing. Rolling back to a savepoint is None, and keywords inside comments or string literals
// are ignored.
TEST(StatementFacts, TransactionBlocksOpenAndEnd) {
    struct Row {
        const char* text;
        TBlockEffect effect;
        bool commits;
    };
    const Row rows[] = {
        {"begin", TBlockEffect::Opens, false},
        {"BEGIN ISOLATION LEVEL SERIALIZABLE", TBlockEffect::Opens, false},
        {"begin work", TBlockEffect::Opens, false},
        {"start transaction read only", TBlockEffect::Opens, false},
        {"start_x()", TBlockEffect::None, false},
        {"commit", TBlockEffect::Ends, true},
        {"COMMIT WORK", TBlockEffect::Ends, true},
        {"end", TBlockEffect::Ends, true},
        {"end transaction", TBlockEffect::Ends, true},
        {"commit and chain", TBlockEffect::None, true},
        {"commit and no chain", TBlockEffect::Ends, true},
        {"commit prepared 'x'", TBlockEffect::None, true},
        {"rollback", TBlockEffect::Ends, false},
        {"abort", TBlockEffect::Ends, false},
        {"rollback to savepoint s", TBlockEffect::None, false},
        {"ROLLBACK WORK TO s", TBlockEffect::None, false},
        {"rollback and chain", TBlockEffect::None, false},
        {"rollback prepared 'x'", TBlockEffect::None, false},
        {"prepare transaction 'x'", TBlockEffect::Ends, false},
        {"prepare q as select 1", TBlockEffect::None, false},
        {"/* begin */ -- commit\n select 1", TBlockEffect::None, false},
        {"savepoint s", TBlockEffect::None, false},
        {"insert into t values ('begin')", TBlockEffect::None, false},
        {"", TBlockEffect::None, false},
    };
    // Effects are compared as strings so that gtest prints readable words; the row index and text
    // are streamed so a failure names its row.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TStatementFacts facts = FactsOf(rows[i].text);
        EXPECT_EQ(Name(facts.Block), std::string(Name(rows[i].effect))) << "row " << i << ": " << rows[i].text;
        EXPECT_EQ(facts.Commits, rows[i].commits) << "row " << i << ": " << rows[i].text;
    }
}

// DropsSeveral must be true only when a top-level comma separates dropped objects. Commas inside
// argument lists, casts, type modifiers, quoted identifiers or comments do not count, and "alter
// table ... drop column" is not a drop at all, even with two drop clauses.
TEST(StatementFacts, DropNamingSeveralObjects) {
    struct Row {
        const char* text;
        bool drop;
        bool several;
    };
    const Row rows[] = {
        {"drop table a", true, false},
        {"DROP TABLE a, b", true, true},
        {"drop table if exists a,b cascade", true, true},
        {"drop function f(int, text)", true, false},
        {"drop function f(int, text), g()", true, true},
        {"drop table \"a,b\"", true, false},
        {"drop table a /* , b */", true, false},
        {"drop table a -- , b\n", true, false},
        {"drop cast (int as text)", true, false},
        {"drop operator +(int, int)", true, false},
        {"drop aggregate avg(numeric(10, 2))", true, false},
        {"drop table s.a", true, false},
        {"drop index concurrently i", true, false},
        {"select 1, 2", false, false},
        {"alter table t drop column a, drop column b", false, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TStatementFacts facts = FactsOf(rows[i].text);
        EXPECT_EQ(facts.Drop, rows[i].drop) << "row " << i << ": " << rows[i].text;
        EXPECT_EQ(facts.DropsSeveral, rows[i].several) << "row " << i << ": " << rows[i].text;
    }
}

// Plain SET, SET SESSION, SET ROLE and SET SESSION AUTHORIZATION change the session. SET LOCAL,
// SET TRANSACTION, SET CONSTRAINTS and RESET do not. For set_config the third argument decides: a
// literal true or 'on' keeps the change local, while a literal false counts as a change. A third
// argument that is not a plain literal, such as a subquery or a dollar-quoted cast, also counts as
// a change. A call quoted inside a string, or the SET clause of an UPDATE, is not a setting.
TEST(StatementFacts, SettingsChangedForTheSession) {
    struct Row {
        const char* text;
        bool changes;
    };
    const Row rows[] = {
        {"set search_path = s1, public", true},
        {"SET work_mem TO '8MB'", true},
        {"set session statement_timeout = 0", true},
        {"set role loja", true},
        {"set session authorization loja", true},
        {"set local search_path = s1", false},
        {"SET LOCAL work_mem = '1MB'", false},
        {"set transaction isolation level serializable", false},
        {"set constraints all deferred", false},
        {"select set_config('search_path', 's1', false)", true},
        {"SELECT pg_catalog.set_config('search_path', '', false)", true},
        {"select set_config('search_path', 's1', true)", false},
        {"select set_config('a.b', 'x', 'on')", false},
        {"select set_config('a.b', lower('X'), true)", false},
        {"select set_config('a.b', 'x', (select false))", true},
        {"select set_config('a.b', 'x', $$false$$::bool)", true},
        {"select 'set_config(''a'', ''b'', false)'", false},
        {"reset search_path", false},
        {"insert into settings values ('set x = 1')", false},
        {"update t set v = 1", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(FactsOf(rows[i].text).ChangesSession, rows[i].changes) << "row " << i << ": " << rows[i].text;
}

// SetsClientEncoding is true for SET client_encoding in any case, whether SESSION or LOCAL, for
// SET NAMES even after a comment, and for set_config whose first argument is 'client_encoding'. It
// is false when the word is only a value, follows SHOW or RESET, or sits in an UPDATE or a string.
TEST(StatementFacts, ClientEncodingSet) {
    const struct {
        const char* text;
        bool sets;
    } rows[] = {
        {"SET client_encoding = 'WIN1252'", true},
        {"set CLIENT_ENCODING to latin1", true},
        {"set session client_encoding to 'UTF8'", true},
        {"set local client_encoding = 'LATIN1'", true},
        {"/* x */ set names 'SJIS'", true},
        {"SELECT pg_catalog.set_config('client_encoding', 'EUC_JP', false)", true},
        {"select set_config('search_path', 'client_encoding', false)", false},
        {"set search_path = client_encoding", false},
        {"show client_encoding", false},
        {"reset client_encoding", false},
        {"update t set names = 'x'", false},
        {"select 'set client_encoding = 1'", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(FactsOf(rows[i].text).SetsClientEncoding, rows[i].sets) << "row " << i << ": " << rows[i].text;
}

// Unterminated quotes, comments and dollar quotes end the statement's text, never the scan.
TEST(StatementFacts, HostileTextIsReadToItsEnd) {
    // Each text stops inside an unfinished quote, comment, dollar quote or call, or opens with
    // stray parentheses.
    const char* rows[] = {"drop table 'a", "drop table \"a", "drop table /* a", "drop table $x$ a", "set $",
                          "select set_config(", "select set_config('a', 'b',", ")))drop", "e'\\", "drop table a, e'\\'"};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TStatementFacts facts = FactsOf(rows[i]);
        // The only demand on these rows is that no text reads as both a transaction block change
        // and a drop.
        EXPECT_FALSE(facts.Block != TBlockEffect::None && facts.Drop) << "row " << i;
    }
    // The C++ literal is e'\' in SQL, an E-string whose backslash escapes the quote, so it never
    // closes; the comma before it is still top level, so two objects are named.
    EXPECT_TRUE(FactsOf("drop table a, e'\\'").DropsSeveral);
    // A set_config call cut off before its third argument still counts as a session change, as an
    // unreadable third argument does.
    EXPECT_TRUE(FactsOf("select set_config('a', 'b',").ChangesSession);
}
