/*
 * Turns the run's observer callbacks into TRunLog writes. The constructor writes the start, and
 * each archive, backup, history, wait, reconnect and cancel event is passed on as it arrives.
 * RunEnded writes the runner's own failure, then the end text, then the summary. The per-script
 * state (the current script's name and its failure and notice counts) is reset by both
 * ScriptStarted and ScriptEnded. So each script writes at most its first hundred failures and
 * first hundred notices one by one, and the rest reach the log as one summarised line.
 */
#include "sqlrun/SqlRunLog.h"

#include <algorithm>

#include "sqlrun/SqlRunTexts.h"

namespace tarpelo {

String EndOfRunText(const TRunRecord& run) {
    // When the runner raised an error, its Interruption text replaces the end box's message
    // entirely.
    return run.InterruptionError ? run.Interruption : MensagemFimDaExecucao(run);
}

TSqlRunLogger::TSqlRunLogger(TRunLog& log, const TRunStart& start) : log_(log) { log_.RunStarted(start); }

void TSqlRunLogger::SignatureChecked(const TArchiveRun& archive) {
    log_.ArchiveSignature(archive.Signature);
    // Refused: the unpacking never starts, so the archive's line is written here.
    if (archive.Signature.Refused()) log_.Archive(archive);
}

void TSqlRunLogger::UnpackEnded(const TArchiveRun& archive) { log_.Archive(archive); }

void TSqlRunLogger::BackupEnded(const TBackupRun& backup) { log_.Backup(backup); }

void TSqlRunLogger::ScriptStarted(const String& name, int position, int count) {
    script_ = name;
    failures_ = notices_ = 0;
}

void TSqlRunLogger::StatementFailed(const db::TFDScriptError& error) {
    if (++failures_ <= kLoggedFailuresPerScript) log_.Failure(script_, error);
}

void TSqlRunLogger::Notice(const db::TFDScriptNotice& notice) {
    if (++notices_ <= kLoggedNoticesPerScript) log_.Notice(script_, notice);
}

void TSqlRunLogger::ScriptEnded(const TScriptRun& script) {
    // Example: 130 failures give 30 left out and 100 logged; 40 failures give max(0, -60) = 0, so
    // no summary line is written.
    const long long failuresLeftOut = std::max(0LL, failures_ - kLoggedFailuresPerScript);
    const long long noticesLeftOut = std::max(0LL, notices_ - kLoggedNoticesPerScript);
    if (failuresLeftOut > 0 || noticesLeftOut > 0)
        log_.Summarised(script.Name, failures_ - failuresLeftOut, failuresLeftOut, noticesLeftOut);
    failures_ = notices_ = 0;
    log_.Script(script);
}

void TSqlRunLogger::HistoryUnavailable(const String& reason) { log_.HistoryUnavailable(reason); }

void TSqlRunLogger::Cancelled(const TRunRecord& run) {
    log_.Cancelled(run.CancelledScript, run.CancelledAfter, run.RanAfterCancel);
}

void TSqlRunLogger::WaitingForOtherRun(const String& holder) { log_.WaitingForOtherRun(holder); }

// The line is credited to script_, the name set by the latest ScriptStarted.
void TSqlRunLogger::Reconnected(const db::TFDScriptReconnect& r) { log_.Reconnected(script_, r.Line, r.Reason); }

void TSqlRunLogger::RunEnded(const TRunRecord& run) {
    // The script the runner could not read: its one failure, recorded last.
    if (run.InterruptionError) log_.Failure(run.InterruptedScript, run.Scripts.back().Errors.back());
    const String text = EndOfRunText(run);
    // An empty end text (no box to show) writes no message line, but the summary is still written.
    if (!text.empty()) log_.Message(text);
    log_.RunFinished(run);
}

}  // namespace tarpelo
