#include "sqlrun/SqlRunLog.h"

#include "sqlrun/SqlRunTexts.h"
#include "files/ArchiveSignature.h"
#include "core/Paths.h"
#include "log/LogFile.h"
#include "win/FileHash.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

// A file's digest for the log; a file that cannot be read is named without one.
win::TFileDigest DigestOrNothing(const String& path) {
    try {
        return win::HashFile(path);
    } catch (const Exception&) {
        return {};
    }
}

double SecondsSince(const log::TLogTime& start) {
    return static_cast<double>(log::LocalNow().UtcMilliseconds() - start.UtcMilliseconds()) / 1000.0;
}

String ErrorText(const std::exception_ptr& error) { return WithFullStop(MessageOf(error)); }

}  // namespace

String EndOfRunText(const TSqlRunResult& result) {
    return result.Error ? ErrorText(result.Error) : MensagemFimDaExecucao(result);
}

TSqlRunLogger::TSqlRunLogger(TRunLog& log, const TRunStart& start) : log_(log) {
    record_.Started = log::LocalNow();
    record_.Tls = start.Tls;
    log_.RunStarted(start);
}

void TSqlRunLogger::SignatureChecked(const String& archive, const TSignatureRun& signature) {
    TArchiveRun& a = record_.Archive;
    a.Signature = signature;
    log_.ArchiveSignature(signature);
    if (!signature.Refused()) return;
    // Refused: the unpacking never starts, so the archive's line is written here.
    a.Path = archive;
    const win::TFileDigest digest = DigestOrNothing(archive);
    a.Size = digest.Size;
    a.Sha256 = digest.Sha256;
    a.Outcome = TArchiveOutcome::SignatureRefused;
    a.Reason = SignatureRefusalText(ExtractFileName(archive), signature);
    log_.Archive(a);
}

void TSqlRunLogger::UnpackEnded(const String& archive, bool unpacked, const String& reason) {
    TArchiveRun& a = record_.Archive;
    a.Path = archive;
    a.Reason = reason;
    const bool present = win::FileExists(archive);
    if (present) {
        const win::TFileDigest digest = DigestOrNothing(archive);
        a.Size = digest.Size;
        a.Sha256 = digest.Sha256;
    }
    a.Outcome = unpacked ? TArchiveOutcome::Unpacked : !present ? TArchiveOutcome::Missing : TArchiveOutcome::Damaged;
    log_.Archive(a);
}

void TSqlRunLogger::BackupEnded(const TBackupRun& backup) {
    record_.Backup = backup;
    log_.Backup(backup);
}

void TSqlRunLogger::ScriptStarted(const String& name, int position, int count) {
    script_ = name;
    scriptStarted_ = log::LocalNow();
    scriptSha256_ = DigestOrNothing(JoinPath(ExtractFilePath(record_.Archive.Path), L"SQL\\" + name)).Sha256;
}

void TSqlRunLogger::StatementFailed(const db::TFDScriptError& error) { log_.Failure(script_, error); }

void TSqlRunLogger::Notice(const db::TFDScriptNotice& notice) { log_.Notice(script_, notice); }

void TSqlRunLogger::ScriptEnded(const TSqlRunScript& script) {
    TScriptRun run;
    run.Name = script.Name;
    run.Sha256 = scriptSha256_;
    run.Encoding = db::ScriptEncodingName(script.Encoding);
    run.Statements = script.Statements;
    run.Failures = script.Failures;
    run.Errors = script.Errors;
    run.Seconds = SecondsSince(scriptStarted_);
    ranAfterCancel_ = script.RanAfterCancel;
    log_.Script(run);
    record_.Scripts.push_back(std::move(run));
}

void TSqlRunLogger::Cancelled(const String& script, long long statements) {
    record_.Cancelled = true;
    record_.CancelledScript = script;
    record_.CancelledAfter = statements;
    record_.RanAfterCancel = script.empty() ? 0 : ranAfterCancel_;
    // Stopped in the unpacking: the archive was reached but is neither missing nor damaged.
    if (record_.Archive.Outcome == TArchiveOutcome::Damaged) record_.Archive.Outcome = TArchiveOutcome::NotReached;
    log_.Cancelled(script, statements, record_.RanAfterCancel);
}

void TSqlRunLogger::WaitingForOtherRun(const String& holder) { log_.WaitingForOtherRun(holder); }

void TSqlRunLogger::Reconnected(const db::TFDScriptReconnect& r) { log_.Reconnected(script_, r.Line, r.Reason); }

void TSqlRunLogger::RunEnded(const TSqlRunResult& result) {
    if (result.Error) {
        // The script the runner could not read counts as one failure of the run.
        TScriptRun failed;
        failed.Name = result.FailedScript;
        failed.Failures = 1;
        db::TFDScriptError unreadable;
        unreadable.Diagnostic.Message = ErrorText(result.Error);
        failed.Errors.push_back(std::move(unreadable));
        log_.Failure(failed.Name, failed.Errors.back());
        // The scripts after it never ran: the run was cut short, whatever had failed before.
        record_.InterruptedScript = failed.Name;
        record_.Interruption = failed.Errors.back().Diagnostic.Message;
        record_.Scripts.push_back(std::move(failed));
    }
    // Another run kept the database: this one never started its scripts.
    if (result.LockTimedOut) record_.StartFailure = MensagemOutraExecucao(result.LockHolder);
    const String text = EndOfRunText(result);
    if (!text.empty()) log_.Message(text);
    record_.Finished = log::LocalNow();
    log_.RunFinished(record_);
}

}  // namespace tarpelo
