// What a script pass reports as it goes: its failures, the server's notices and new sessions.
// Each names the script file and the line of its statement; a failure or a notice carries
// the report as the server (or the pass itself) gave it. Pure.
#pragma once

#include "core/SysUtils.h"
#include "db/Diagnostic.h"

namespace tarpelo::db {

// One counted failure of a pass.
struct TFDScriptError {
    String FileName;
    int Line = 0;  // where the statement starts
    TPgDiagnostic Diagnostic;
    // A COPY ... FROM STDIN the server refused: the lines of its inline data that were
    // passed over up to its "\." line.
    int DataLinesSkipped = 0;
    // The line is in a file the script included ("partes\\a.sql", from the script's folder);
    // empty: in the script itself.
    String IncludedFile;
};

// A NOTICE or WARNING the server sent during a statement of the pass.
struct TFDScriptNotice {
    String FileName;
    int Line = 0;  // the statement's first line
    TPgDiagnostic Diagnostic;
    String IncludedFile;  // as in TFDScriptError
};

// A new session opened after the one the pass ran on broke.
struct TFDScriptReconnect {
    String FileName;
    int Line = 0;   // the statement the new session was opened for
    String Reason;  // how the old session ended, in the library's or the server's words
};

}  // namespace tarpelo::db
