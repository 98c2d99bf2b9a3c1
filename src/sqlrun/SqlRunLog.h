// The log of a SQL run, whoever started it (the click, the command line): listens to the run
// and writes each event through TRunLog as it happens, from the run's record.
#pragma once

#include "runlog/RunLog.h"
#include "runlog/RunRecord.h"
#include "sqlrun/SqlRun.h"

namespace tarpelo {

// Failures and notices written one by one per script; beyond that they are counted, and the
// script's end says how many were left out. So a run with many failures keeps its own start
// and first failures when the log rolls over; the report and the end box have the counts.
constexpr long long kLoggedFailuresPerScript = 100;
constexpr long long kLoggedNoticesPerScript = 100;

class TSqlRunLogger : public ISqlRunObserver {
public:
    // Writes the run's start at once.
    TSqlRunLogger(TRunLog& log, const TRunStart& start);

    void SignatureChecked(const TArchiveRun& archive) override;
    void UnpackEnded(const TArchiveRun& archive) override;
    void BackupEnded(const TBackupRun& backup) override;
    void ScriptStarted(const String& name, int position, int count) override;
    void StatementFailed(const db::TFDScriptError& error) override;
    void Notice(const db::TFDScriptNotice& notice) override;
    void ScriptEnded(const TScriptRun& script) override;
    void HistoryUnavailable(const String& reason) override;
    void Cancelled(const TRunRecord& run) override;
    void WaitingForOtherRun(const String& holder) override;
    void Reconnected(const db::TFDScriptReconnect& reconnect) override;
    // Writes the text the run ends with (the box, or the console's) and the summary.
    void RunEnded(const TRunRecord& run) override;

private:
    TRunLog& log_;
    String script_;  // the script running
    long long failures_ = 0, notices_ = 0;  // of the script running, logged or not
};

// The text a run ends with: the runner's error when it raised one, else the end box's.
String EndOfRunText(const TRunRecord& run);

}  // namespace tarpelo
