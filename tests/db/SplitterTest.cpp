// The statement splitter against tables of scripts, each fed whole, in two pieces split at
// every byte position, and one byte at a time: what comes out must not depend on where the
// pieces of a file happen to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/ScriptSplitter.h"
#include "support/Pieces.h"

using tarpelo::db::IStatementSink;
using tarpelo::db::TSqlMetaCommand;
using tarpelo::db::TSqlStatement;
using tarpelo::db::TStatementSplitter;
using tarpelo::testing::InPieces;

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
    InPieces(script, cuts, [&](const char* data, size_t size) { splitter.Feed(data, size, sink); });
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
    // 18: CASE without an open BEGIN does not hold the statement: a CASE left without its END
    // (a statement the server will refuse) must not swallow the next one
    {"select case; select 1;", {{"select case", 1}, {"select 1", 1}}},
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

namespace {

// Everything a sink hears, one string per event, so that a row reads like the script:
//   "S<line> <text>" a statement, with " [copy@<line>]" when its data follows from that line,
//   and " [joined]" when "\;" joined statements in it;
//   "M<line> <name>|<text>" a meta-command, with " [mid]" when it interrupts a statement;
//   "D<data>" COPY data, the pieces of one run joined; "E1"/"E0" its end, terminated or not.
// Like the runner, the sink switches standard_conforming_strings when a statement sets it,
// and declines the data of a COPY into the table "refused".
struct Events : IStatementSink {
    TStatementSplitter* splitter = nullptr;
    std::vector<std::string> got;
    bool inCopy = false;
    bool copyAnnounced = false;

    void OnStatement(const TSqlStatement& s) override {
        if (inCopy) got.push_back("!statement during COPY data");
        got.push_back("S" + std::to_string(s.Line) + " " + std::string(s.Text) +
                      (s.CopyFromStdin ? " [copy@" + std::to_string(s.DataLine) + "]" : "") + (s.Joined ? " [joined]" : ""));
        inCopy = s.CopyFromStdin;
        if (inCopy && s.Text.find(" refused ") != std::string_view::npos) {
            splitter->NoCopyDataFollows();
            inCopy = false;
        }
        copyAnnounced = false;
        if (s.Text == "set standard_conforming_strings = off") splitter->SetStandardConformingStrings(false);
        if (s.Text == "set standard_conforming_strings = on") splitter->SetStandardConformingStrings(true);
    }
    void OnMetaCommand(const TSqlMetaCommand& m) override {
        if (inCopy) got.push_back("!meta-command during COPY data");
        got.push_back("M" + std::to_string(m.Line) + " " + std::string(m.Name) + "|" + std::string(m.Text) +
                      (m.InStatement ? " [mid]" : "") + (m.SentStatement ? " [sent]" : "") +
                      (m.DropsStatement ? " [drops]" : ""));
    }
    void OnCopyData(std::string_view data) override {
        if (!inCopy || data.empty()) got.push_back("!stray or empty data");
        if (!got.empty() && got.back()[0] == 'D') got.back() += data;
        else got.push_back("D" + std::string(data));
    }
    void OnCopyEnd(bool terminated) override {
        if (!inCopy) got.push_back("!stray end");
        inCopy = false;
        got.push_back(terminated ? "E1" : "E0");
    }
};

std::string Show(const std::vector<std::string>& events) {
    std::string s = "[";
    for (const auto& e : events) s += "\n  \"" + e + "\"";
    return s + "]";
}

std::vector<std::string> EventsOf(const std::string& script, const std::vector<size_t>& cuts) {
    TStatementSplitter splitter;
    Events sink;
    sink.splitter = &splitter;
    InPieces(script, cuts, [&](const char* data, size_t size) { splitter.Feed(data, size, sink); });
    splitter.Finish(sink);
    return sink.got;
}

// Whole, in two pieces cut at every byte, and one byte at a time.
std::vector<std::vector<size_t>> Layouts(size_t size) {
    std::vector<std::vector<size_t>> layouts = {{}};
    for (size_t cut = 0; cut <= size; ++cut) layouts.push_back({cut});
    std::vector<size_t> bytewise;
    for (size_t c = 1; c < size; ++c) bytewise.push_back(c);
    layouts.push_back(bytewise);
    return layouts;
}

std::string Describe(const std::vector<size_t>& cuts) {
    if (cuts.empty()) return "whole";
    if (cuts.size() == 1) return "cut at " + std::to_string(cuts[0]);
    return "byte by byte";
}

struct EventRow {
    std::string script;
    std::vector<std::string> expected;
};

void CheckEventTable(const std::vector<EventRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        for (const auto& cuts : Layouts(rows[i].script.size())) {
            const auto got = EventsOf(rows[i].script, cuts);
            EXPECT_EQ(got, rows[i].expected)
                << "row " << i << " (" << Describe(cuts) << "): got " << Show(got) << "\nexpected " << Show(rows[i].expected);
            if (got != rows[i].expected) break;  // one layout is enough to show the fault
        }
    }
}

}  // namespace

TEST(Splitter, MetaCommands) {
    CheckEventTable({
        // 0: a backslash where a statement would start runs to the end of its line
        {"\\set x 1\nselect 1;\n  \\i other.sql\r\nselect 2;",
         {"M1 set|\\set x 1", "S2 select 1", "M3 i|\\i other.sql", "S4 select 2"}},
        // 1: after a statement's ";" on the same line, and at the end without a line end
        {"select 1; \\restrict abc", {"S1 select 1", "M1 restrict|\\restrict abc"}},
        // 2: comments before it are no statement
        {"-- c\n/* d; */ \\unrestrict k\nselect 1;", {"M2 unrestrict|\\unrestrict k", "S3 select 1"}},
        // 3: inside a statement a backslash ends its text; "\g" sends it
        {"select 1\n\\g\n;", {"S1 select 1"}},
        // 4: the name ends at a blank or another backslash; CR ends the line as LF does
        {"\\x\\\\ select 1;\r\\\r\n\\connect\tdb", {"M1 x|\\x\\\\ select 1;", "M2 |\\", "M3 connect|\\connect\tdb"}},
        // 5: in quotes, comments and dollar quotes a backslash at a line's start is text
        {"select 'a\n\\b', $$\n\\c$$ /*\n\\d */;", {"S1 select 'a\n\\b', $$\n\\c$$ /*\n\\d */"}},
        // 6: in the middle of a line: "\g" and "\gx" send the statement, with or without a blank
        {"select 1 \\g\nselect 2\\gx out.txt\r\nselect 3;", {"S1 select 1", "S2 select 2", "S3 select 3"}},
        // 7: any other command is handed over; the statement goes on on the next line
        {"select 'a' \\set v 1\n, 'b';", {"M1 set|\\set v 1 [mid]", "S1 select 'a' \n, 'b'"}},
        {"select 1 \\x", {"M1 x|\\x [mid]", "S1 select 1"}},
        {"select 1 \\g \\x\n", {"S1 select 1"}},
        // 10: also inside parentheses, as psql reads it
        {"select (1 \\g\n);", {"S1 select (1", "S2 )"}},
        // 11: in quotes, comments and dollar quotes a backslash in a line is text
        {"select 'a\\g', $$\\g$$, E'\\g', \"\\g\" /* \\g */ -- \\g\n;",
         {"S1 select 'a\\g', $$\\g$$, E'\\g', \"\\g\" /* \\g */ -- \\g"}},
        // 12: "\g" with nothing to send stays a command of its own
        {"\\g\nselect 1;", {"M1 g|\\g", "S2 select 1"}},
        // 13: a COPY sent by "\g" reads its data from the next line
        {"copy t from stdin \\g\n1\n\\.\nselect 2;", {"S1 copy t from stdin [copy@2]", "D1\n", "E1", "S4 select 2"}},
        {"copy t from stdin \\g", {"S1 copy t from stdin [copy@2]", "E0"}},
        // 15: "\gset" and "\gexec" send the statement before them, then are handed over;
        // "\gdesc" takes it along. The next line starts a new statement.
        {"select 1 as x \\gset\nselect 2;", {"S1 select 1 as x", "M1 gset|\\gset [sent]", "S2 select 2"}},
        {"select\n  1 as x\\gset p_\r\ninsert into t values (1);",
         {"S1 select\n  1 as x", "M2 gset|\\gset p_ [sent]", "S3 insert into t values (1)"}},
        {"select 'select 1' \\gexec\nselect 2 \\gdesc\nselect 3;",
         {"S1 select 'select 1'", "M1 gexec|\\gexec [sent]", "M2 gdesc|\\gdesc [drops]", "S3 select 3"}},
        {"\\gset\nselect 1;", {"M1 gset|\\gset", "S2 select 1"}},  // 18 nothing before it: a command alone
        // 19: after a COPY that reads data, the command is told first: the data follows the COPY at once
        {"copy t from stdin \\gexec\n1\n\\.\nselect 2;",
         {"M1 gexec|\\gexec [sent]", "S1 copy t from stdin [copy@2]", "D1\n", "E1", "S4 select 2"}},
        // 20: a lone backslash at the very end is a command of its own
        {"select 1;\\", {"S1 select 1", "M1 |\\"}},
    });
}

// psql's "\;" puts a ";" into the statement without ending it, and "\:" a ":": statements
// joined so travel as one query string, as psql sends them.
TEST(Splitter, JoinedStatements) {
    CheckEventTable({
        {"select 1 \\; select 2;\nselect 3;", {"S1 select 1 ; select 2 [joined]", "S2 select 3"}},
        {"insert into t values (1)\\;insert into t values (2)\\;\n select 1\\:\\:int;",
         {"S1 insert into t values (1);insert into t values (2);\n select 1::int [joined]"}},
        // 2: "\:" alone joins nothing; at a statement's start "\;" starts it
        {"select 1\\:\\:text;", {"S1 select 1::text"}},
        {"\\;select 1;", {"S1 ;select 1 [joined]"}},
        // 4: in quotes, dollar quotes and comments it is text
        {"select 'a\\;b', $$\\;$$ /* \\; */;", {"S1 select 'a\\;b', $$\\;$$ /* \\; */"}},
        // 5: a routine after "\;" is recognised from its own first words
        {"select 1 \\; create function g() returns int begin atomic select 2; end;\nselect 3;",
         {"S1 select 1 ; create function g() returns int begin atomic select 2; end [joined]", "S2 select 3"}},
        // 6: a COPY after "\;" reads its data from the script, as psql feeds it
        {"select 1 \\; copy t from stdin;\n1\n\\.\nselect 2;",
         {"S1 select 1 ; copy t from stdin [copy@2] [joined]", "D1\n", "E1", "S4 select 2"}},
        {"select 1 \\; select * from stdin;\nselect 2;", {"S1 select 1 ; select * from stdin [joined]", "S2 select 2"}},
        // 8: other commands in the line still end the statement's text there
        {"select 1 \\; select 2 \\x\n;", {"M1 x|\\x [mid]", "S1 select 1 ; select 2 [joined]"}},
    });
}

TEST(Splitter, StandardConformingStrings) {
    CheckEventTable({
        // 0: on (the default): a backslash in '...' is an ordinary character
        {"select 'a\\'; select 2;", {"S1 select 'a\\'", "S1 select 2"}},
        // 1: off: \' does not close the string
        {"set standard_conforming_strings = off; select 'a\\'b;c'; select 2;",
         {"S1 set standard_conforming_strings = off", "S1 select 'a\\'b;c'", "S1 select 2"}},
        // 2: off: \\ is one backslash, so the quote after it closes
        {"set standard_conforming_strings = off; select 'a\\\\'; select 2;",
         {"S1 set standard_conforming_strings = off", "S1 select 'a\\\\'", "S1 select 2"}},
        // 3: off: '' still escapes a quote, N'' reads as '' does, E'' is unchanged
        {"set standard_conforming_strings = off; select 'it''s; \\'ok', n'\\';', e'\\';'; x;",
         {"S1 set standard_conforming_strings = off", "S1 select 'it''s; \\'ok', n'\\';', e'\\';'", "S1 x"}},
        // 4: off: bit strings know no backslash escapes
        {"set standard_conforming_strings = off; select b'1\\', x'f\\'; y;",
         {"S1 set standard_conforming_strings = off", "S1 select b'1\\', x'f\\'", "S1 y"}},
        // 5: the switch applies from the byte right after the statement, and can be undone
        {"set standard_conforming_strings = off;'\\';';set standard_conforming_strings = on;'\\';';",
         {"S1 set standard_conforming_strings = off", "S1 '\\';'", "S1 set standard_conforming_strings = on", "S1 '\\'",
          "S1 ';"}},
        // 6: double-quoted identifiers never take backslash escapes
        {"set standard_conforming_strings = off; select \"a\\\"; z;",
         {"S1 set standard_conforming_strings = off", "S1 select \"a\\\"", "S1 z"}},
        // 7: nor do U&'...' strings, in either letter case
        {"set standard_conforming_strings = off; select U&'\\'; select u&'d\\0061t' uescape '!'; x;",
         {"S1 set standard_conforming_strings = off", "S1 select U&'\\'", "S1 select u&'d\\0061t' uescape '!'",
          "S1 x"}},
        // 8: only the word "u" right before "&'" makes one: these are '...' strings after an operator
        {"set standard_conforming_strings = off; select menu&'\\';x'; select u &'\\';y'; select $u&'\\';",
         {"S1 set standard_conforming_strings = off", "S1 select menu&'\\';x'", "S1 select u &'\\';y'",
          "S1 select $u&'\\'"}},
        // 9: U&"..." and U& followed by anything else
        {"set standard_conforming_strings = off; select u&\"a\\\", u&1; z;",
         {"S1 set standard_conforming_strings = off", "S1 select u&\"a\\\", u&1", "S1 z"}},
    });
}

TEST(Splitter, CopyFromStdin) {
    CheckEventTable({
        // 0: data lines up to "\." go to the sink; lines go on counting through the data
        {"copy t (a, b) from stdin;\n1\tx\n2\ty\n\\.\nselect 1;\n",
         {"S1 copy t (a, b) from stdin [copy@2]", "D1\tx\n2\ty\n", "E1", "S5 select 1"}},
        // 1: CRLF line ends, upper case
        {"COPY t FROM STDIN;\r\n1\r\n\\.\r\nselect 1;", {"S1 COPY t FROM STDIN [copy@2]", "D1\r\n", "E1", "S4 select 1"}},
        // 2: data is never lexed: quotes, ";", backslashes, comments and dollars are data
        {"copy t from stdin;\n'a;\"b\\\\c -- d /* $$\n\\.\nselect 2;",
         {"S1 copy t from stdin [copy@2]", "D'a;\"b\\\\c -- d /* $$\n", "E1", "S4 select 2"}},
        // 3: the marker at the very end without a line end, or with a lone CR
        {"copy t from stdin;\n1\n\\.", {"S1 copy t from stdin [copy@2]", "D1\n", "E1"}},
        {"copy t from stdin;\n1\n\\.\r", {"S1 copy t from stdin [copy@2]", "D1\n", "E1"}},
        // 5: the script ends inside the data
        {"copy t from stdin;\n1\n2", {"S1 copy t from stdin [copy@2]", "D1\n2", "E0"}},
        // 6: lines that only begin like the marker are data, also a "\" at the very end
        {"copy t from stdin;\n\\N\t1\n\\.x\n\\\\.\n \\.\n\\.\n", {"S1 copy t from stdin [copy@2]", "D\\N\t1\n\\.x\n\\\\.\n \\.\n", "E1"}},
        {"copy t from stdin;\n\\", {"S1 copy t from stdin [copy@2]", "D\\", "E0"}},
        {"copy t from stdin;\n\\.\\.\n\\.\n", {"S1 copy t from stdin [copy@2]", "D\\.\\.\n", "E1"}},
        // 9: no data at all
        {"copy t from stdin;\n\\.\n", {"S1 copy t from stdin [copy@2]", "E1"}},
        {"copy t from stdin;", {"S1 copy t from stdin [copy@2]", "E0"}},
        {"copy t from stdin", {"S1 copy t from stdin [copy@2]", "E0"}},
        // 12: COPY that reads no data from the script
        {"copy t to stdout;\ncopy t from '/file';\ncopy (select * from stdin) to stdout;\n"
         "select * from stdin;\ncopy t from \"stdin\";\ncopy t from \"stdout\";\n",
         {"S1 copy t to stdout", "S2 copy t from '/file'", "S3 copy (select * from stdin) to stdout",
          "S4 select * from stdin", "S5 copy t from \"stdin\"", "S6 copy t from \"stdout\""}},
        // 13: FROM and STDIN among other tokens, a comment between them, ";" on a later line
        {"copy t (a) from /* x */ stdin with (format csv)\n;\na,\"b\n\\.\nselect 1;",
         {"S1 copy t (a) from /* x */ stdin with (format csv) [copy@3]", "Da,\"b\n", "E1", "S5 select 1"}},
        // 14: the rest of the COPY's line is read as SQL after the data, as psql does
        {"copy t from stdin; select 1; -- c\n1\n\\.\nselect 2;",
         {"S1 copy t from stdin [copy@2]", "D1\n", "E1", "S1 select 1", "S4 select 2"}},
        {"copy a from stdin; copy b from stdin;\n1\n\\.\n2\n\\.\nselect 3;",
         {"S1 copy a from stdin [copy@2]", "D1\n", "E1", "S1 copy b from stdin [copy@4]", "D2\n", "E1", "S6 select 3"}},
        {"copy t from stdin; select\n1\n\\.\n2;", {"S1 copy t from stdin [copy@2]", "D1\n", "E1", "S1 select\n2"}},
        {"copy t from stdin; select 1;", {"S1 copy t from stdin [copy@2]", "E0", "S1 select 1"}},
        {"copy t from stdin;\\set x\r\n\\.\r\n", {"S1 copy t from stdin [copy@2]", "E1", "M1 set|\\set x"}},
        // 19: CR line ends in the data
        {"copy t from stdin;\r1\r\\.\rselect 1;", {"S1 copy t from stdin [copy@2]", "D1\r", "E1", "S4 select 1"}},
        // 20: meta-commands and statements after the data
        {"copy t from stdin;\n\\.\n\\set x\nselect 'a\n\\.\n';",
         {"S1 copy t from stdin [copy@2]", "E1", "M3 set|\\set x", "S4 select 'a\n\\.\n'"}},
        // 21: FROM STDOUT is the same as FROM STDIN
        {"copy t from stdout;\n1\n\\.\nselect 1;", {"S1 copy t from stdout [copy@2]", "D1\n", "E1", "S4 select 1"}},
        {"COPY t (a) FROM STDOUT WITH (FORMAT csv);\r\n1\r\n\\.\r\n",
         {"S1 COPY t (a) FROM STDOUT WITH (FORMAT csv) [copy@2]", "D1\r\n", "E1"}},
        // 23: a COPY whose data the sink declines: what follows is read as SQL
        {"copy refused from stdin;\n1\tx\nselect 2;", {"S1 copy refused from stdin [copy@2]", "S2 1\tx\nselect 2"}},
        {"copy refused from stdin; select 1;\nselect 2;",
         {"S1 copy refused from stdin [copy@2]", "S1 select 1", "S2 select 2"}},
        {"copy refused from stdin", {"S1 copy refused from stdin [copy@2]"}},
        {"copy refused from stdin \\g\n\\.\nselect 1;", {"S1 copy refused from stdin [copy@2]", "M2 .|\\.", "S3 select 1"}},
        // 27: declined in the rest of another COPY's line: read on after that data
        {"copy a from stdin; copy refused from stdin; select 3;\n1\n\\.\nselect 4;",
         {"S1 copy a from stdin [copy@2]", "D1\n", "E1", "S1 copy refused from stdin [copy@4]", "S1 select 3",
          "S4 select 4"}},
        // 28: the script ends in the first COPY's data: the later COPYs of its line find no
        // line after the script's last
        {"copy a from stdin; copy b from stdin; copy c from stdin;\n1\n\\.",
         {"S1 copy a from stdin [copy@2]", "D1\n", "E1", "S1 copy b from stdin [copy@4]", "E0",
          "S1 copy c from stdin [copy@4]", "E0"}},
    });
}

// psql's "\copy ... from stdin" (or pstdin): the COPY psql sends, with the lines after the
// command as its data, never as statements.
TEST(Splitter, PsqlCopyFromStdin) {
    CheckEventTable({
        {"\\copy t from stdin\n1\tx\n\\.\nselect 1;", {"S1 COPY t FROM STDIN [copy@2]", "D1\tx\n", "E1", "S4 select 1"}},
        {"\\copy public.t (a, b) from pstdin with (format csv);\r\na,b\r\n\\.\r\n",
         {"S1 COPY public.t (a, b) FROM STDIN with (format csv) [copy@2]", "Da,b\r\n", "E1"}},
        // 2: data that reads like statements and commands is data
        {"\\copy t from STDIN\nselect 1;\n\\set x\n\\.\n", {"S1 COPY t FROM STDIN [copy@2]", "Dselect 1;\n\\set x\n", "E1"}},
        // 3: the script ends on the command, or in its data
        {"\\copy t from stdin", {"S1 COPY t FROM STDIN [copy@2]", "E0"}},
        {"select 0;\n\\copy t from stdin\r1", {"S1 select 0", "S2 COPY t FROM STDIN [copy@3]", "D1", "E0"}},
        // 5: in the middle of a statement, which goes on after the data
        {"select 1,\n\\copy t from stdin\n1\n\\.\n2;", {"S2 COPY t FROM STDIN [copy@3]", "D1\n", "E1", "S1 select 1,\n\n2"}},
        // 6: rows that are not in the script: a command, and the lines after it are statements
        {"\\copy t from '/tmp/x.csv'\nselect 1;\n\\copy t to stdout\n",
         {"M1 copy|\\copy t from '/tmp/x.csv'", "S2 select 1", "M3 copy|\\copy t to stdout"}},
        // 7: refused: what follows is read as statements
        {"\\copy refused from stdin\nselect 2;", {"S1 COPY refused FROM STDIN [copy@2]", "S2 select 2"}},
        // 8: in the rest of another COPY's line: its data after that COPY's
        {"copy a from stdin; \\copy b from stdin\n1\n\\.\n2\n\\.\nselect 3;",
         {"S1 copy a from stdin [copy@2]", "D1\n", "E1", "S1 COPY b FROM STDIN [copy@4]", "D2\n", "E1", "S6 select 3"}},
        // 9: the name is as psql reads it: "\COPY" is no command psql knows
        {"\\COPY t from stdin\n", {"M1 COPY|\\COPY t from stdin"}},
    });
}

// Where a COPY's data could end: the lines holding only "\.", numbered as the splitter numbers
// lines, in every piece layout.
TEST(Splitter, CopyEndLines) {
    const struct {
        std::string script;
        std::vector<int> lines;
    } rows[] = {
        {"", {}},                                                           // 0
        {"\\.", {1}},                                                     // 1 at the very end
        {"copy t from stdin;\n1\n\\.\nselect 1;\n\\.\n", {3, 5}},  // 2
        {"a\r\n\\.\r\nb\r\\.\r\r\\.", {2, 4, 6}},              // 3 CRLF, CR, two CRs
        {"\\.x\n \\.\nx\\.\n\\\\.\n\\\n.\n\\.\\.\n", {}},  // 4 lines that only look like it
        {"\n\r\n\r\n\r\\.\n", {5}},                                // 5 empty lines of every kind
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const auto& cuts : Layouts(rows[i].script.size())) {
            tarpelo::db::TCopyEndLines lines;
            InPieces(rows[i].script, cuts, [&](const char* data, size_t size) { lines.Feed(data, size); });
            lines.Finish();
            EXPECT_EQ(lines.Lines(), rows[i].lines) << "row " << i << " (" << Describe(cuts) << ")";
        }
    }
    tarpelo::db::TCopyEndLines lines;
    const std::string script = "\\.\nx\n\\.\n";
    lines.Feed(script.data(), script.size());
    lines.Finish();
    const std::pair<int, int> from[] = {{0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 0}};
    for (const auto& [line, first] : from) EXPECT_EQ(lines.FirstFrom(line), first) << "from line " << line;
}

// A refused COPY's data is passed over only up to a "\." that comes before any line where
// another statement plainly begins: a COPY, a pg_dump section comment, or a statement's first
// word after a blank line. Else what follows is statements, as psql reads it.
TEST(Splitter, CopyEndLinesStopAtAStatementThatPlainlyBegins) {
    const struct {
        std::string script;
        std::vector<int> starts;
        std::vector<std::pair<int, int>> firstFrom;  // {data line, end line or 0}
    } rows[] = {
        {"copy a from stdin;\n1\n\\.\n", {1}, {{2, 3}}},                                                      // 0
        // 1: the first COPY is refused and has no data; the "\." is the second one's
        {"copy a from stdin;\nCOPY b FROM stdin;\n1\n\\.\n", {1, 2}, {{2, 0}, {3, 4}}},
        // 2: a COMMIT after a blank line, in a refused COPY's way
        {"copy a from stdin;\n\ncommit;\ninsert into t values (1);\n\\.\n", {1, 3}, {{2, 0}}},
        // 3: data lines that start with such a word but follow no blank line
        {"copy a from stdin;\ncommit\t1\nset\t2\n\\.\n", {1}, {{2, 4}}},
        // 4: words that are not a statement's, and a blank line inside the data
        {"copy a from stdin;\n\nselection\t1\ncopying 2\n  \n\\N\t3\n\\.\n", {1}, {{2, 7}}},
        // 5: pg_dump: a table whose COPY the server refused, then the next table's section
        {"COPY public.a (x) FROM stdin;\n\n\n--\n-- Data for Name: b; Type: TABLE DATA; Schema: public\n--\n\n"
         "COPY public.b (y) FROM stdin;\n7\n\\.\n",
         {1, 5, 8}, {{2, 0}, {9, 10}}},
        // 6: SET SESSION AUTHORIZATION after a blank line, indented, in any case
        {"copy a from stdin;\n\n  Set SESSION AUTHORIZATION x;\n\\.\n", {1, 3}, {{2, 0}}},
        // 7: "-- Name:" section comment, and a long line whose start decides
        {"copy a from stdin;\n-- Name: f; Type: FUNCTION\n" + std::string(100, 'x') + "\n\\.\n", {1, 2}, {{2, 0}, {3, 4}}},
        // 8: the very first line, with nothing before it
        {"begin;\n", {1}, {{1, 0}}},
        // 9: CRLF and CR lines
        {"copy a from stdin;\r\n\r\nrollback;\r\\.\r", {1, 3}, {{2, 0}, {4, 4}}},
        // 10: psql's "\copy" begins a statement too; a data line that only starts so does not
        {"copy a from stdin;\n\\copy b from stdin\n1\n\\.\n\\copyx\n\\copy\n", {1, 2, 6}, {{2, 0}, {3, 4}}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const auto& cuts : Layouts(rows[i].script.size())) {
            tarpelo::db::TCopyEndLines lines;
            InPieces(rows[i].script, cuts, [&](const char* data, size_t size) { lines.Feed(data, size); });
            lines.Finish();
            EXPECT_EQ(lines.StatementStarts(), rows[i].starts) << "row " << i << " (" << Describe(cuts) << ")";
            for (const auto& [line, first] : rows[i].firstFrom)
                EXPECT_EQ(lines.FirstFrom(line), first) << "row " << i << " from line " << line << " (" << Describe(cuts) << ")";
        }
    }
}

TEST(Splitter, CopyDataComesInPiecesOfTheInput) {
    // Large data is handed over in place, piece by piece, not gathered into one string.
    struct Sizes : IStatementSink {
        size_t pieces = 0, bytes = 0, largest = 0;
        void OnStatement(const TSqlStatement&) override {}
        void OnCopyData(std::string_view data) override {
            ++pieces;
            bytes += data.size();
            largest = std::max(largest, data.size());
        }
    } sink;
    TStatementSplitter splitter;
    const std::string head = "copy t from stdin;\n";
    splitter.Feed(head.data(), head.size(), sink);
    const std::string lines(4096, 'x');
    for (int i = 0; i < 100; ++i) splitter.Feed(lines.data(), lines.size(), sink);
    splitter.Finish(sink);
    EXPECT_EQ(sink.bytes, 409600u);
    EXPECT_EQ(sink.pieces, 100u);
    EXPECT_EQ(sink.largest, 4096u);
}
