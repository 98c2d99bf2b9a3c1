// The log lines of SQL update runs and program updates (the events are listed in RunLog.cpp).
// Never the database password, in the clear or protected: the start names the server, the
// database and its user only.
#pragma once

#include "runlog/RunRecord.h"
#include "log/LogSink.h"

namespace tarpelo {

class TRunLog {
public:
    explicit TRunLog(log::ILogSink& sink) : sink_(sink) {}

    void RunStarted(const TRunStart& start);
    void Archive(const TArchiveRun& archive);
    // The archive's signature, checked (or not, without a key) before it is unpacked.
    void ArchiveSignature(const TSignatureRun& signature);
    // The copy of the database before the first statement: made, off, or why not.
    void Backup(const TBackupRun& backup);
    void Failure(const String& script, const db::TFDScriptError& failure);
    void Notice(const String& script, const db::TFDScriptNotice& notice);
    // A script whose failures or notices went beyond what the log keeps one by one: how many
    // failures were written and how many of each were only counted.
    void Summarised(const String& script, long long failuresLogged, long long failuresLeftOut, long long noticesLeftOut);
    void Script(const TScriptRun& script);
    // The database's history of runs could not be created, read or written: said once a run.
    void HistoryUnavailable(const String& reason);
    // ranAfterCancel: statements already on their way that still ran after the cancel.
    void Cancelled(const String& script, long long statementsBefore, long long ranAfterCancel = 0);
    void WaitingForOtherRun(const String& holder);
    // A new session replaced one that broke, for the statement at line.
    void Reconnected(const String& script, int line, const String& reason);
    // The text the end of the run shows (the box, or the standard output).
    void Message(const String& text);
    // The summary; for a run that could not start, its reason first.
    void RunFinished(const TRunRecord& run);
    // The program was started with arguments it does not take.
    void InvalidArguments(const String& arguments, const String& reason);

    // /restaurar: what is restored into what, then how it ended.
    void RestoreStarted(const TRunStart& start, const String& copy);
    void RestoreFinished(const TRestoreRun& restore);

    void UpdateStarted(const TRunStart& start);
    // What arrived, what was staged or why nothing was, and the end.
    void UpdateFinished(const TUpdateRecord& update);

private:
    log::ILogSink& sink_;
};

// The summary's name and its outcome values, shared with the reader of the last run.
constexpr char kRunEndEvent[] = "execucao.fim";
const char* OutcomeName(TRunOutcome outcome);

}  // namespace tarpelo
