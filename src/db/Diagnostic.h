// What the server (or the client library) reported: an error or a notice. The one shape of
// such a report, kept whole wherever it travels (the script pass, the log, the report). Pure.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::db {

struct TPgDiagnostic {
    String Severity;  // as the server names it, not localised: "ERROR", "NOTICE", "WARNING", ...
    String SqlState;
    String Message;   // the primary message
    String Detail;
    String Hint;
    String Report;    // the whole report as the library formats it ("ERROR:  ...", with LINE context)
};

}  // namespace tarpelo::db
