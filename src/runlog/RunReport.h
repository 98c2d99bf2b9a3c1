// The JSON report of a run, for the tools of a chain's IT (keys in English):
//   version, machine, windows_user, server, port, database, database_user
//                                   who ran it against what (port null when not set)
//   run_id                          the run's name in the database's history
//   started, finished               ISO 8601 local time with offset
//   outcome                         succeeded | failed | not_started | archive_failed |
//                                   backup_failed | cancelled | interrupted
//   reason                          for exit code 2, why in one text; else null
//   start_error                     why the run could not start, or null
//   interruption                    why the run stopped at a script (unreadable), or null
//   archive {path, size, sha256, outcome, reason}
//                                   outcome: unpacked | missing | damaged | signature_refused |
//                                   in_use | not_reached
//   history {outcome, reason}       off | not_reached | kept | unavailable
//   scripts [{name, sha256, statements, failures, seconds, in_archive,
//             previously_applied (when, or null), skipped (previously_applied | not_in_archive | null),
//             errors [{line, sqlstate, message, detail, hint}]}]
//   statements, failures            totals
//   cancelled, exit_code
// Texts absent are null. UTF-8. Pure.
#pragma once

#include <string>

#include "runlog/JsonWriter.h"
#include "runlog/RunRecord.h"

namespace tarpelo {

std::string RunReportJson(const TRunRecord& run);

// The program update's report: the same identity, then outcome (staged | not_staged), reason,
// download {address, http_status, bytes, sha256}, signature {reached, checked, outcome, reason},
// staged {path, sha256}, exit_code.
std::string UpdateReportJson(const TUpdateRecord& update);

// The top every report starts with: version, machine, windows_user, server, port, database,
// database_user.
void ReportIdentity(JsonWriter& json, const TRunStart& start);

}  // namespace tarpelo
