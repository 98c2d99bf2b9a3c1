// Tarpelo /situacao: this database's history of runs, newest first, and for each script of the
// current Update\SQL.zip whether its content is new here, applied, or failed before. Nothing is
// run and Update\SQL is not touched: the archive is unpacked into a temporary folder to be read.
#pragma once

#include <string>
#include <vector>

#include "db/Connection.h"
#include "runlog/RunRecord.h"
#include "sqlrun/RunHistory.h"

namespace tarpelo {

// How many of the newest history rows are shown.
constexpr int kStatusHistoryRows = 50;

struct TArchiveScriptState {
    String Name;
    std::string Sha256;
    THistoryState State = THistoryState::New;
    String LastCleanRun;  // when it last ran here cleanly (UTC); empty: never
};

struct TStatusRecord {
    TRunStart Start;
    String ArchivePath;
    std::string ArchiveSha256;  // empty when there is no archive or it cannot be read
    String ArchiveReason;       // why its scripts could not be listed; empty when they were
    bool HistoryExists = false;
    String HistoryReason;       // why the history could not be read; empty when it was (or is absent)
    std::vector<THistoryRow> History;  // newest first
    std::vector<TArchiveScriptState> Scripts;
};

// Reads the history and the archive of programFolder ("…\"). Never raises: what could not be
// read is said in the record.
TStatusRecord ReadSqlRunStatus(db::TFDConnection& connection, const String& programFolder);

// What /situacao prints.
String SqlRunStatusText(const TStatusRecord& status);

// Its JSON report: the report's identity, then history {exists, reason, rows […]},
// archive {path, sha256, reason, scripts [{name, sha256, state (new | applied | failed_before),
// previously_applied}]}, exit_code.
std::string SqlRunStatusJson(const TStatusRecord& status);

}  // namespace tarpelo
