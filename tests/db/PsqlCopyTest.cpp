// psql's "\copy" lines: which form each is, and the COPY sent for those whose rows follow.
#include <gtest/gtest.h>

#include "db/PsqlCopy.h"

using namespace tarpelo::db;

namespace {

const char* Name(TPsqlCopyForm form) {
    switch (form) {
    case TPsqlCopyForm::FromScript: return "from script";
    case TPsqlCopyForm::FromFile: return "from file";
    case TPsqlCopyForm::FromProgram: return "from program";
    case TPsqlCopyForm::To: return "to";
    case TPsqlCopyForm::Unreadable: return "unreadable";
    }
    return "?";
}

}  // namespace

TEST(PsqlCopy, FormsAndStatements) {
    struct Row {
        const char* line;
        TPsqlCopyForm form;
        const char* statement;
    };
    const Row rows[] = {
        {"\\copy t from stdin", TPsqlCopyForm::FromScript, "COPY t FROM STDIN"},
        // 1: schema, quoted names, a column list, options with a ";" of their own, the ";" at the end
        {"\\copy public.\"Tab la\" (a, \"b c\") from STDIN with (format csv, delimiter ';');",
         TPsqlCopyForm::FromScript, "COPY public.\"Tab la\" (a, \"b c\") FROM STDIN with (format csv, delimiter ';')"},
        {"\\copy t(a) FROM stdin;", TPsqlCopyForm::FromScript, "COPY t(a) FROM STDIN"},
        // 3: psql's own input, and STDOUT, which psql takes for STDIN after FROM
        {"\\copy binary t from pstdin", TPsqlCopyForm::FromScript, "COPY binary t FROM STDIN"},
        {"\\copy t from stdout", TPsqlCopyForm::FromScript, "COPY t FROM STDIN"},
        {"\\copy\tt  from  PSTDOUT  csv header ", TPsqlCopyForm::FromScript, "COPY t FROM STDIN csv header"},
        // 6: a query is accepted as psql accepts it (the server refuses it FROM anything)
        {"\\copy (select ')' from (select 1) s) from stdin", TPsqlCopyForm::FromScript,
         "COPY (select ')' from (select 1) s) FROM STDIN"},
        // 7: rows that live elsewhere
        {"\\copy t from '/tmp/a.csv'", TPsqlCopyForm::FromFile, ""},
        {"\\copy t from 'stdin'", TPsqlCopyForm::FromFile, ""},
        {"\\copy t from dados.csv with csv", TPsqlCopyForm::FromFile, ""},
        {"\\copy t from program 'cat x'", TPsqlCopyForm::FromProgram, ""},
        {"\\copy (select 1) to stdout", TPsqlCopyForm::To, ""},
        {"\\copy t TO 'x.csv'", TPsqlCopyForm::To, ""},
        // 13: what psql calls a parse error
        {"\\copy", TPsqlCopyForm::Unreadable, ""},
        {"\\copy t", TPsqlCopyForm::Unreadable, ""},
        {"\\copy t x from stdin", TPsqlCopyForm::Unreadable, ""},
        {"\\copy t (a, b from stdin", TPsqlCopyForm::Unreadable, ""},
        {"\\copy (select 1 from stdin", TPsqlCopyForm::Unreadable, ""},
        {"\\copy t from", TPsqlCopyForm::Unreadable, ""},
        {"\\copy s. from stdin", TPsqlCopyForm::Unreadable, ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TPsqlCopy copy = ReadPsqlCopy(rows[i].line);
        EXPECT_EQ(copy.Form, rows[i].form) << "row " << i << ": " << Name(copy.Form);
        EXPECT_EQ(copy.Statement, rows[i].statement) << "row " << i;
    }
}
