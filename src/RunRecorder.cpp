/*
 * Follows one SQL run as its observer and as a listener on the script runner's notice and failure
 * events. It writes each log line through TRunLog as it happens and builds a TRunRecord that
 * Finish completes and returns. The constructor puts its own handlers into the runner and the
 * destructor puts the earlier ones back, so the recorder must outlive any event the runner raises.
 * Per-script state (the digest, the start time and the count of failures already logged) is reset
 * in ScriptStarted and read in ScriptEnded, so those two calls come in pairs for each script.
 */
#include "RunRecorder.h"

#include "core/Paths.h"
#include "log/LogFile.h"
#include "win/FileHash.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

TRunFailure FailureOf(const db::TFDScriptError& e) { return {e.Line, e.SqlState, e.Message, e.Detail, e.Hint}; }

String ScriptName(const String& fileName) { return ExtractFileName(fileName); }

// Turns the run's stored error back into text for the record: the innermost message of a library
// exception, a fixed phrase for out-of-memory, and another for anything else.
String ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return InnermostMessage(e);
    } catch (const std::bad_alloc&) {
        return L"memória insuficiente";
    } catch (...) {
        return L"erro inesperado";
    }
}

}  // namespace

TRunRecorder::TRunRecorder(TRunLog& log, db::TFDScript& runner, String programFolder, const log::TLogTime& started)
    : log_(log), runner_(runner), programFolder_(std::move(programFolder)) {
    previousOnNotice_ = runner_.OnNotice;
    previousOnError_ = runner_.OnError;
    // The lambdas capture this; they stay installed until the destructor restores the saved
    // handlers.
    runner_.OnNotice = [this](const db::TFDScriptNotice& n) { OnNotice(n); };
    runner_.OnError = [this](const db::TFDScriptError& e) { OnError(e); };
    record_.Started = started;
}

TRunRecorder::~TRunRecorder() {
    runner_.OnNotice = std::move(previousOnNotice_);
    runner_.OnError = std::move(previousOnError_);
}

void TRunRecorder::UnpackStarted(const String& archive) {
    record_.Archive.Path = archive;
    // Read before unpacking, so the digest is of the archive that was unpacked.
    try {
        const win::TFileDigest digest = win::HashFile(archive);
        record_.Archive.Size = digest.Size;
        record_.Archive.Sha256 = digest.Sha256;
    } catch (const Exception&) {
        // Missing or unreadable: the unpack says why.
    }
}

void TRunRecorder::UnpackEnded(const String& archive, bool unpacked, const String& reason) {
    TArchiveRun& a = record_.Archive;
    a.Path = archive;
    // Missing only when no digest was taken at UnpackStarted and the file is absent now; an
    // archive that exists but could not be read or unpacked counts as Damaged.
    if (unpacked)
        a.Outcome = TArchiveOutcome::Unpacked;
    else
        a.Outcome = a.Sha256.empty() && !win::FileExists(archive) ? TArchiveOutcome::Missing : TArchiveOutcome::Damaged;
    a.Reason = reason;
    log_.Archive(a);
}

void TRunRecorder::ScriptStarted(const String& name, int, int) {
    failuresLogged_ = 0;
    scriptStart_ = std::chrono::steady_clock::now();
    try {
        // This is the same path TSqlRun gives the runner, so the digest is of the file that is
        // executed; an empty digest marks a script that could not be read.
        scriptSha256_ = win::HashFile(programFolder_ + L"Update\\SQL\\" + name).Sha256;
    } catch (const Exception&) {
        scriptSha256_.clear();  // the runner says why it cannot be read
    }
}

void TRunRecorder::OnNotice(const db::TFDScriptNotice& n) {
    // The earlier handler runs first, so whoever set it sees the event as before; the log line
    // follows.
    if (previousOnNotice_) previousOnNotice_(n);
    log_.Notice(ScriptName(n.FileName), {n.Line, n.Severity, n.Message, n.Detail, n.Hint});
}

void TRunRecorder::OnError(const db::TFDScriptError& e) {
    if (previousOnError_) previousOnError_(e);
    if (runner_.Status() != db::TFDScriptStatus::ssRunning) return;  // the run counts execution only
    log_.Failure(ScriptName(e.FileName), FailureOf(e));
    // Counts the announced failures so ScriptEnded logs only the rest: with three errors kept and
    // one announced, it logs the second and third.
    ++failuresLogged_;
}

void TRunRecorder::ScriptEnded(const TSqlRunScript& s) {
    // Failures the runner kept but did not announce (its event taken by someone else).
    for (size_t i = failuresLogged_; i < s.Errors.size(); ++i) log_.Failure(s.Name, FailureOf(s.Errors[i]));
    TScriptRun script;
    script.Name = s.Name;
    script.Sha256 = scriptSha256_;
    script.Statements = s.Statements;
    script.Failures = s.Failures;
    for (const db::TFDScriptError& e : s.Errors) script.Errors.push_back(FailureOf(e));
    script.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - scriptStart_).count();
    log_.Script(script);
    record_.Scripts.push_back(std::move(script));
    // A pass the cancel cut short; a cancel arriving between scripts is told separately.
    if (runner_.Status() == db::TFDScriptStatus::ssAborted) RecordCancel(s.Name, s.Statements);
}

void TRunRecorder::Cancelled(const String& script, long long statements) { RecordCancel(script, statements); }

void TRunRecorder::RecordCancel(const String& script, long long statements) {
    // The first cancellation wins: ScriptEnded, Cancelled and Finish may each report the same one,
    // and a later report neither changes the record nor logs again.
    if (record_.Cancelled) return;
    record_.Cancelled = true;
    record_.CancelledScript = script;
    record_.CancelledAfter = statements;
    log_.Cancelled(script, statements);
}

TRunRecord TRunRecorder::Finish(const TSqlRunResult& result, const String& message) {
    // Takes a cancel from the result as well, in case no observer call reported it; RecordCancel
    // ignores a repeat.
    if (result.Cancelled) RecordCancel(result.CancelledScript, result.CancelledAfter);
    if (result.Error) {
        record_.InterruptedScript = result.FailedScript;
        record_.Interruption = ErrorText(result.Error);
    }
    record_.Finished = log::LocalNow();
    if (!message.empty()) log_.Message(message);
    log_.RunFinished(record_);
    // Returns a copy; the recorder keeps its own record.
    return record_;
}

}  // namespace tarpelo
