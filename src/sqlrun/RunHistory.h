// The history of runs kept in the database itself, as migration tools keep theirs: one row per
// script per run in tarpelo.historico_execucao, a schema of the program's own, created on the
// first run and never touching the shop's schemas. Rows are written on the run's own session
// between scripts, so the history is as durable as the work. Every value travels as a bound
// parameter, never inside the statement's text.
#pragma once

#include <string>
#include <vector>

#include "core/SysUtils.h"
#include "db/Connection.h"
#include "runlog/RunRecord.h"

namespace tarpelo {

// One row as /situacao shows it; times in UTC, ISO 8601 ("2026-12-15T03:21:50.123Z").
struct THistoryRow {
    String RunId;
    String Archive;
    String Script;
    String Sha256;
    String Started;
    String Finished;
    long long Statements = 0;
    long long Failures = 0;
    String Outcome;  // sucesso | falhas | cancelado | ilegivel | pulado
    String Version;
    String Machine;
    String WindowsUser;
    String DatabaseUser;
};

// What the history says of one script's content here.
enum class THistoryState { New, Applied, FailedBefore };

class TRunHistory {
public:
    explicit TRunHistory(db::TFDConnection& connection) : connection_(connection) {}

    // Whether the table is there (readable by this user).
    bool Exists();
    // Creates the schema and the table when missing; raises EPgNativeException when the
    // server refuses (a user without the right to create a schema).
    void Prepare();
    // When the same name and content last ran here without failures (UTC, ISO 8601); empty: never.
    String LastCleanRun(const String& script, const std::string& sha256);
    // Whether that content is new here, ran clean, or ran only with failures.
    THistoryState StateOf(const String& script, const std::string& sha256);
    // The script's row of this run.
    void Record(const TRunRecord& run, const TScriptRun& script, const log::TLogTime& started,
                const log::TLogTime& finished);
    // The newest rows first, at most limit.
    std::vector<THistoryRow> Newest(int limit);

private:
    db::TFDConnection& connection_;
};

// The table's word for how a script ended.
const wchar_t* HistoryOutcomeOf(const TScriptRun& script, bool cancelledIn);

// A new run id: a random (version 4) UUID.
std::string NewRunId();

}  // namespace tarpelo
