// What the log and the status line need from the system: who runs which program where, and
// the log files' text.
#pragma once

#include "runlog/RunLog.h"
#include "datamodule/Settings.h"

namespace tarpelo {

// The program's version (from its version resource), the machine, the Windows user and
// the settings' server, database and user. Never the password.
TRunStart DescribeRunStart(const TSettings& settings, bool headless);
// The same for a connection's settings (the window's, as start-up opened it).
TRunStart DescribeRunStart(const db::TFDConnectionParams& params, bool headless);

// The status line from the logs beside the executable and in the fallback folder, the
// current and the old file of each.
String ReadStatusLine();
String ReadStatusLine(const String& folder, const String& fallbackFolder);

}  // namespace tarpelo
