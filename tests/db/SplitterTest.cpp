// The statement splitter against a table of scripts, each fed whole, in two pieces split at
// every byte position, and one byte at a time: the statements must not depend on where
// the pieces of a file happen to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/ScriptSplitter.h"

using tarpelo::db::IStatementSink;
using tarpelo::db::TSqlStatement;
using tarpelo::db::TStatementSplitter;

namespace {

struct Stmt {
    std::string text;
    int line;
    bool operator==(const Stmt& o) const { return text == o.text && line == o.line; }
};

std::string Show(const std::vector<Stmt>& list) {
    std::string s = "[";
    for (const auto& st : list) s += "\n  {" + std::to_string(st.line) + ": \"" + st.text + "\"}";
    return s + "]";
}

struct Collect : IStatementSink {
    std::vector<Stmt> got;
    std::vector<std::string> keywords;
    void OnStatement(const TSqlStatement& s) override {
        got.push_back({std::string(s.Text), s.Line});
        keywords.emplace_back(s.Keyword);
    }
};

// Feeds the script in pieces cut at the given offsets.
Collect SplitAt(const std::string& script, const std::vector<size_t>& cuts) {
    TStatementSplitter splitter;
    Collect sink;
    size_t from = 0;
    for (size_t cut : cuts) {
        splitter.Feed(script.data() + from, cut - from, sink);
        from = cut;
    }
    splitter.Feed(script.data() + from, script.size() - from, sink);
    splitter.Finish(sink);
    return sink;
}

struct Row {
    std::string script;
    std::vector<Stmt> expected;
};

const std::vector<Row> kRows = {
    // 0: plain statements, blanks and empty statements dropped, lines of first tokens
    {"select 1;\n\n  select 2 ;;\n", {{"select 1", 1}, {"select 2", 3}}},
    // 1: ";" inside strings, with '' escapes
    {"insert into t values ('a;b', 'it''s; here');select 3", {{"insert into t values ('a;b', 'it''s; here')", 1}, {"select 3", 1}}},
    // 2: quoted identifiers with "" escapes
    {"select \"a;\"\"b\" from t; x", {{"select \"a;\"\"b\" from t", 1}, {"x", 1}}},
    // 3: E'' with backslash escapes: \' does not close
    {"select E'\\'';select e'a\\\\';", {{"select E'\\''", 1}, {"select e'a\\\\'", 1}}},
    // 4: E'' with a doubled quote followed by a backslash escape
    {"select E'a''b\\';c';d;", {{"select E'a''b\\';c'", 1}, {"d", 1}}},
    // 5: an identifier ending in e before a quote is no E'' string
    {"select somee'a\\';b;", {{"select somee'a\\'", 1}, {"b", 1}}},
    // 6: line comments; a comment-only statement is not sent
    {"-- head; comment\nselect 1; -- tail;\n-- only a comment;\n", {{"select 1", 2}}},
    // 7: nested block comments
    {"/* a /* b; */ c; */ select 1; select /* ; */ 2;", {{"select 1", 1}, {"select /* ; */ 2", 1}}},
    // 8: "/*/" inside a comment opens a nested one
    {"/* x /*/ y */ still; */ select 1;", {{"select 1", 1}}},
    // 9: parentheses hide ";"
    {"select (1;2); select 3", {{"select (1;2)", 1}, {"select 3", 1}}},
    // 10: $$ bodies
    {"create function f() returns int as $$ select 1; $$ language sql;\nselect 2;",
     {{"create function f() returns int as $$ select 1; $$ language sql", 1}, {"select 2", 2}}},
    // 11: tagged dollar quote with $$ and another tag inside
    {"do $body$ begin; $$;$$ $x$ ; end $body$; select 1;", {{"do $body$ begin; $$;$$ $x$ ; end $body$", 1}, {"select 1", 1}}},
    // 12: the hostile $a$;$a$
    {"$a$;$a$;x;", {{"$a$;$a$", 1}, {"x", 1}}},
    // 13: "$" inside an identifier starts no quote
    {"select a$b; select 2;", {{"select a$b", 1}, {"select 2", 1}}},
    // 14: parameters are no quotes
    {"select $1; select $2;", {{"select $1", 1}, {"select $2", 1}}},
    // 15: a closing tag must match exactly
    {"select $ab$ $a$; $abc$; $ab$; z;", {{"select $ab$ $a$; $abc$; $ab$", 1}, {"z", 1}}},
    // 16: BEGIN ATOMIC body with CASE inside
    {"CREATE OR REPLACE FUNCTION f(a int) RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\n"
     "  SELECT CASE WHEN a > 0 THEN 1 ELSE 2 END;\nEND;\nselect 9;",
     {{"CREATE OR REPLACE FUNCTION f(a int) RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\n"
       "  SELECT CASE WHEN a > 0 THEN 1 ELSE 2 END;\nEND", 1},
      {"select 9", 6}}},
    // 17: procedures too; BEGIN outside CREATE FUNCTION/PROCEDURE counts nothing
    {"create procedure p() begin atomic insert into t values (1); end; begin; commit;",
     {{"create procedure p() begin atomic insert into t values (1); end", 1}, {"begin", 1}, {"commit", 1}}},
    // 18: CASE without an open BEGIN does not hold the statement
    {"create function g() returns int as 'select case when true then 1 end'; select 1;",
     {{"create function g() returns int as 'select case when true then 1 end'", 1}, {"select 1", 1}}},
    // 19: unterminated string at the end is one last statement
    {"select 1; select 'abc;\n", {{"select 1", 1}, {"select 'abc;", 1}}},
    // 20: unterminated comment before any token is still handed over
    {"select 1;\n/* never closed; select 2;", {{"select 1", 1}, {"/* never closed; select 2;", 2}}},
    // 21: unterminated dollar quote
    {"do $$ begin; ", {{"do $$ begin;", 1}}},
    // 22: minus and slash operators, and a lone trailing "-"
    {"select 4-2; select 4/2;-", {{"select 4-2", 1}, {"select 4/2", 1}, {"-", 1}}},
    // 23: -1 as the first token; comments between tokens are kept
    {"\n\n-1 /* c */ ;", {{"-1 /* c */", 3}}},
    // 24: CRLF line ends and a comment line before the statement
    {"select 1;\r\n-- c\r\nselect\r\n 2;\r\n", {{"select 1", 1}, {"select\r\n 2", 3}}},
    // 25: quotes across lines move the line count
    {"select 'a\nb\nc'; select 2;", {{"select 'a\nb\nc'", 1}, {"select 2", 3}}},
    // 26: UTF-8 letters are identifier characters, so ação$x$ is one identifier
    {"select ação$x$; select 'é;';", {{"select ação$x$", 1}, {"select 'é;'", 1}}},
    // 27: a number followed by a dollar quote
    {"select 1$q$;$q$;", {{"select 1$q$;$q$", 1}}},
    // 28: $abc without a closing $ is a "$" and an identifier
    {"select $abc; create function h() begin atomic select 1; end;",
     {{"select $abc", 1}, {"create function h() begin atomic select 1; end", 1}}},
    // 29: begin inside parentheses of CREATE FUNCTION is not counted
    {"create function f(begin int) returns int as $$select 1$$ language sql; select 2;",
     {{"create function f(begin int) returns int as $$select 1$$ language sql", 1}, {"select 2", 1}}},
    // 30: an empty script and a script of blanks and comments
    {"", {}},
    {" \n-- x\n/* y */ ;\n", {}},
    // 32: identifiers longer than the letters kept are no keywords
    {"create function beginning_of_time() returns int as $$ select 1 $$ language sql; select 2;",
     {{"create function beginning_of_time() returns int as $$ select 1 $$ language sql", 1}, {"select 2", 1}}},
    // 33: a lone CR ends a -- comment as LF does (old Mac line ends): what follows still runs
    {"select 1; -- c\rselect 2;\r-- d\r\nselect 3;", {{"select 1", 1}, {"select 2", 2}, {"select 3", 4}}},
    // 34: CR, LF and CRLF each end one line; LF CR is two line ends
    {"select 1;\rselect 2;\r\rselect 3;\r\nselect 4;\n\rselect 5;",
     {{"select 1", 1}, {"select 2", 2}, {"select 3", 4}, {"select 4", 5}, {"select 5", 7}}},
    // 35: line ends inside quotes, comments and dollar quotes count too
    {"select 'a\rb', \"c\r\nd\" /* e\r */;\r$$\r\n$$;\rselect 3;",
     {{"select 'a\rb', \"c\r\nd\" /* e\r */", 1}, {"$$\r\n$$", 5}, {"select 3", 7}}},
};

void CheckRow(size_t index, const Row& row, const Collect& got, const std::string& how) {
    EXPECT_TRUE(got.got == row.expected)
        << "row " << index << " (" << how << "): got " << Show(got.got) << "\nexpected " << Show(row.expected);
}

}  // namespace

TEST(Splitter, TableWhole) {
    for (size_t i = 0; i < kRows.size(); ++i) CheckRow(i, kRows[i], SplitAt(kRows[i].script, {}), "whole");
}

TEST(Splitter, TableTwoPiecesAtEveryByte) {
    for (size_t i = 0; i < kRows.size(); ++i) {
        const auto& row = kRows[i];
        for (size_t cut = 0; cut <= row.script.size(); ++cut)
            CheckRow(i, row, SplitAt(row.script, {cut}), "cut at " + std::to_string(cut));
    }
}

TEST(Splitter, TableOneByteAtATime) {
    for (size_t i = 0; i < kRows.size(); ++i) {
        const auto& row = kRows[i];
        std::vector<size_t> cuts;
        for (size_t c = 1; c < row.script.size(); ++c) cuts.push_back(c);
        CheckRow(i, row, SplitAt(row.script, cuts), "byte by byte");
    }
}

TEST(Splitter, KeywordIsTheFirstWordInLowerCase) {
    const auto got = SplitAt("/* c */ DROP TABLE x; (select 1); Insert into t values (1); 'x'; Drop_it;", {});
    const std::vector<std::string> expected = {"drop", "", "insert", "", "drop_it"};
    EXPECT_EQ(got.keywords, expected);
}

TEST(Splitter, StatementsStreamWithoutHoldingTheScript) {
    // 200,000 statements fed in 4 KiB pieces: each arrives as soon as its ";" is read.
    TStatementSplitter splitter;
    struct Count : IStatementSink {
        size_t n = 0;
        size_t longest = 0;
        void OnStatement(const TSqlStatement& s) override {
            ++n;
            longest = std::max(longest, s.Text.size());
        }
    } sink;
    std::string piece;
    for (int i = 0; i < 200; ++i) piece += "insert into t values (" + std::to_string(i) + ", 'x;y');\n";
    for (int round = 0; round < 1000; ++round) {
        for (size_t at = 0; at < piece.size(); at += 4096) {
            const size_t n = std::min<size_t>(4096, piece.size() - at);
            splitter.Feed(piece.data() + at, n, sink);

        }
    }
    splitter.Finish(sink);
    EXPECT_EQ(sink.n, 200000u);
    EXPECT_LT(sink.longest, 64u);
}
