// The JSON report of a run, for the tools of a chain's IT (keys in English):
//   started, finished               ISO 8601 local time with offset
//   outcome                         succeeded | failed | not_started | archive_failed | cancelled |
//                                   interrupted
//   start_error                     why the run could not start, or null
//   interruption                    why the run stopped at a script (unreadable), or null
//   archive {path, size, sha256, outcome, reason}
//                                   outcome: unpacked | missing | damaged | not_reached
//   scripts [{name, sha256, statements, failures, seconds,
//             errors [{line, sqlstate, message, detail, hint}]}]
//   statements, failures            totals
//   cancelled, exit_code
// Texts absent are null. UTF-8. Pure.
#pragma once

#include <string>

#include "runlog/RunRecord.h"

namespace tarpelo {

std::string RunReportJson(const TRunRecord& run);

// A JSON string literal, quotes included; lone surrogates become U+FFFD.
std::string JsonString(const String& text);

}  // namespace tarpelo
