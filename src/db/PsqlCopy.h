// psql's "\copy" line, read as psql reads its arguments: [binary] table [(columns)] or
// (query), then FROM or TO, then where the rows come from or go. Only the form whose rows
// stand in the script itself (FROM STDIN, or psql's PSTDIN, STDOUT and PSTDOUT, which a
// script read whole has no other place for) can run here: it becomes the COPY ... FROM STDIN
// psql sends for it. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tarpelo::db {

enum class TPsqlCopyForm {
    FromScript,  // rows follow in the script up to "\."
    FromFile,    // FROM 'file': a file on the machine that runs psql
    FromProgram, // FROM PROGRAM 'command'
    To,          // TO anywhere: psql writes the rows out
    Unreadable,  // psql itself refuses the line ("\copy: parse error")
};

struct TPsqlCopy {
    TPsqlCopyForm Form = TPsqlCopyForm::Unreadable;
    std::string Statement;  // with FromScript: "COPY <table> FROM STDIN <options>"
};

// line: the command as written, from its backslash to the end of its line.
TPsqlCopy ReadPsqlCopy(std::string_view line);

}  // namespace tarpelo::db
