// The log of a SQL run, whoever started it (the click, the command line): listens to the run,
// writes each event through TRunLog as it happens, and keeps the run's record for the
// summary, the report and the status line.
#pragma once

#include "runlog/RunLog.h"
#include "runlog/RunRecord.h"
#include "sqlrun/SqlRun.h"

namespace tarpelo {

class TSqlRunLogger : public ISqlRunObserver {
public:
    // Writes the run's start at once.
    TSqlRunLogger(TRunLog& log, const TRunStart& start);

    void SignatureChecked(const String& archive, const TSignatureRun& signature) override;
    void UnpackEnded(const String& archive, bool unpacked, const String& reason) override;
    void BackupEnded(const TBackupRun& backup) override;
    void ScriptStarted(const String& name, int position, int count) override;
    void StatementFailed(const db::TFDScriptError& error) override;
    void Notice(const db::TFDScriptNotice& notice) override;
    void ScriptEnded(const TSqlRunScript& script) override;
    void Cancelled(const String& script, long long statements) override;
    void WaitingForOtherRun(const String& holder) override;
    void Reconnected(const db::TFDScriptReconnect& reconnect) override;
    // Writes the text the run ends with (the box, or the console's) and the summary.
    void RunEnded(const TSqlRunResult& result) override;

    const TRunRecord& Record() const { return record_; }

private:
    TRunLog& log_;
    TRunRecord record_;
    String script_;            // the script running
    std::string scriptSha256_;
    log::TLogTime scriptStarted_;
    long long ranAfterCancel_ = 0;  // of the last script ended
};

// The text a run ends with: the runner's error when it raised one, else the end box's.
String EndOfRunText(const TSqlRunResult& result);

}  // namespace tarpelo
