// Follows an SQL update run: writes its log lines as it goes (the archive, every failure and
// every NOTICE or WARNING the server sends, each script, a cancellation) and builds the run's
// record for the summary, the JSON report and the status line. Used by the switch /executar
// and by any window that logs its runs.
#pragma once

#include <chrono>
#include <functional>

#include "RunLog.h"
#include "RunRecord.h"
#include "SqlRun.h"
#include "db/Script.h"

namespace tarpelo {

class TRunRecorder : public ISqlRunObserver {
public:
    // runner: the script runner the run drives; its notice and failure events are followed
    // (chained to any already set) until the recorder goes. programFolder ends in "\".
    // started: when the run began (its start is the caller's to log, before connecting).
    TRunRecorder(TRunLog& log, db::TFDScript& runner, String programFolder, const log::TLogTime& started);
    ~TRunRecorder() override;
    TRunRecorder(const TRunRecorder&) = delete;
    TRunRecorder& operator=(const TRunRecorder&) = delete;

    void UnpackStarted(const String& archive) override;
    void UnpackEnded(const String& archive, bool unpacked, const String& reason) override;
    void ScriptStarted(const String& name, int position, int count) override;
    void ScriptEnded(const TSqlRunScript& script) override;
    void Cancelled(const String& script, long long statements) override;

    // The end of a run: message is the text its end shows (the box's, empty for a clean run).
    // Logs it and the summary; returns the record.
    TRunRecord Finish(const TSqlRunResult& result, const String& message);

private:
    void OnNotice(const db::TFDScriptNotice& notice);
    void OnError(const db::TFDScriptError& error);
    void RecordCancel(const String& script, long long statements);

    TRunLog& log_;
    db::TFDScript& runner_;
    const String programFolder_;
    std::function<void(const db::TFDScriptNotice&)> previousOnNotice_;
    std::function<void(const db::TFDScriptError&)> previousOnError_;

    TRunRecord record_;
    std::string scriptSha256_;
    std::chrono::steady_clock::time_point scriptStart_;
    size_t failuresLogged_ = 0;  // of the running script's execution pass
};

}  // namespace tarpelo
