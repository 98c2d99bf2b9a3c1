#include "sqlrun/SqlRun.h"

#include <algorithm>
#include <utility>

#include "core/Paths.h"
#include "core/Progress.h"
#include "files/ArchiveSignature.h"
#include "files/FolderFiles.h"
#include "log/LogFile.h"
#include "sqlrun/SqlRunTexts.h"
#include "win/FileHash.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

// A file's digest for the record; a file that cannot be read is named without one.
win::TFileDigest DigestOrNothing(const String& path) {
    try {
        return win::HashFile(path);
    } catch (const Exception&) {
        return {};
    }
}

// The archive's size and digest for the record (none when it cannot be read).
void RecordArchiveFile(TArchiveRun& archive) {
    const win::TFileDigest digest = DigestOrNothing(archive.Path);
    archive.Size = digest.Size;
    archive.Sha256 = digest.Sha256;
}

double SecondsSince(const log::TLogTime& start) {
    return static_cast<double>(log::LocalNow().UtcMilliseconds() - start.UtcMilliseconds()) / 1000.0;
}

}  // namespace

TSqlRun::TSqlRun(db::TFDScript& runner, String programFolder)
    : runner_(runner), programFolder_(std::move(programFolder)) {}

double TSqlRun::ShareDone() const {
    TShareState state;
    {
        std::lock_guard<std::mutex> lock(shareMutex_);
        state = share_;
    }
    if (!state.Executing) return tarpelo::ShareDone(state.Ended, state.Total, 0, 0, 0);
    return tarpelo::ShareDone(state.Ended, state.Total, state.Running, runner_.StatementsExecuted(),
                              runner_.StatementsCounted());
}

void TSqlRun::SetShareState(const TShareState& state) {
    std::lock_guard<std::mutex> lock(shareMutex_);
    share_ = state;
}

void TSqlRun::SetExecuting(bool on) {
    std::lock_guard<std::mutex> lock(shareMutex_);
    share_.Executing = on;
}

void TSqlRun::Cancel() {
    // The flag first: a run starting meanwhile clears the runner's own flag, then reads this one.
    cancel_ = true;
    runner_.Cancel();
}

TRunRecord TSqlRun::Execute() {
    TRunRecord run;
    run.Started = log::LocalNow();
    run.Tls = runner_.Connection->TlsProtocol();
    runner_.ClearCancel();  // sticky from an earlier run
    if (cancel_) runner_.Cancel();
    if (SignatureAccepted(run) && Unpack(run)) {
        TStringList names;
        AppendScriptNames(names, programFolder_ + L"Update\\SQL");
        run.ScriptCount = names.Count();
        // The copy is made under the run's lock, so no other run changes the database while
        // it is saved.
        db::TRunLock lock(*runner_.Connection);
        if (TakeRunLock(lock, run) && SaveRestorePoint(run)) RunScripts(names.Items(), run);
    }
    run.Finished = log::LocalNow();
    Tell([&](ISqlRunObserver& o) { o.RunEnded(run); });
    return run;
}

// A missing archive is left to the unpacking, which says so; nothing is signed then.
bool TSqlRun::SignatureAccepted(TRunRecord& run) {
    const String archive = ArchivePath();
    if (!win::FileExists(archive)) return true;
    TArchiveRun& a = run.Archive;
    a.Signature = CheckArchiveSignature(archive, archive + L".minisig", key_);
    if (a.Signature.Refused()) {
        // The unpacking never starts, so the archive is recorded here.
        a.Path = archive;
        RecordArchiveFile(a);
        a.Outcome = TArchiveOutcome::SignatureRefused;
        a.Reason = SignatureRefusalText(ExtractFileName(archive), a.Signature);
    }
    Tell([&](ISqlRunObserver& o) { o.SignatureChecked(a); });
    return !a.Signature.Refused();
}

bool TSqlRun::Unpack(TRunRecord& run) {
    TArchiveRun& a = run.Archive;
    a.Path = ArchivePath();
    Tell([&](ISqlRunObserver& o) { o.UnpackStarted(a.Path); });
    const bool unpacked = UnpackArchive(a.Path, ScriptFolder(), a.Reason, &cancel_);
    const bool present = win::FileExists(a.Path);
    if (present) RecordArchiveFile(a);
    a.Outcome = unpacked ? TArchiveOutcome::Unpacked : !present ? TArchiveOutcome::Missing : TArchiveOutcome::Damaged;
    Tell([&](ISqlRunObserver& o) { o.UnpackEnded(a); });
    if (!unpacked && cancel_) EndWithCancel(String(), 0, run);
    return unpacked;
}

bool TSqlRun::SaveRestorePoint(TRunRecord& run) {
    if (!RestorePoint) return true;
    Tell([&](ISqlRunObserver& o) { o.BackupStarted(); });
    run.Backup = RestorePoint(cancel_, [&](uint64_t bytes) { Tell([&](ISqlRunObserver& o) { o.BackupProgress(bytes); }); });
    Tell([&](ISqlRunObserver& o) { o.BackupEnded(run.Backup); });
    if (run.Backup.Outcome == TBackupOutcome::Cancelled) EndWithCancel(String(), 0, run);
    return run.Backup.AllowsRun();
}

// One run per database: waits while another holds the lock. A run never goes on without it:
// a server that refuses the wait ends the run before its first script.
bool TSqlRun::TakeRunLock(db::TRunLock& lock, TRunRecord& run) {
    db::TRunLock::TResult taken;
    try {
        taken = lock.Acquire(cancel_, LockWaitLimit,
                             [&](const String& holder) { Tell([&](ISqlRunObserver& o) { o.WaitingForOtherRun(holder); }); });
    } catch (const Exception& e) {
        if (cancel_) {
            EndWithCancel(String(), 0, run);
            return false;
        }
        run.StartFailure = WithFullStop(e.Message());
        return false;
    }
    if (taken == db::TRunLock::TResult::Taken) return true;
    if (taken == db::TRunLock::TResult::Cancelled) {
        EndWithCancel(String(), 0, run);
        return false;
    }
    // Another run kept the database: this one never started its scripts.
    run.StartFailure = MensagemOutraExecucao(lock.Holder());
    return false;
}

void TSqlRun::RunScripts(const std::vector<String>& names, TRunRecord& run) {
    const int count = static_cast<int>(names.size());
    std::vector<long long> sizes;
    TShareState state;
    state.Total = 0;
    for (const String& name : names) {
        // A script that cannot be asked weighs nothing; its pass says why it cannot be read.
        sizes.push_back(std::max(win::FileSizeOf(ScriptFolder() + L"\\" + name), 0LL));
        state.Total += sizes.back();
    }
    SetShareState(state);
    for (int i = 0; i < count; ++i) {
        if (cancel_) {
            // Seen between two scripts: the last one ended whole.
            const TScriptRun* last = run.Scripts.empty() ? nullptr : &run.Scripts.back();
            return EndWithCancel(last ? last->Name : String(), last ? last->Statements : 0, run);
        }
        state.Running = sizes[i];
        SetShareState(state);
        bool cancelled = false;
        try {
            cancelled = RunScript(names[i], i + 1, count, run);
        } catch (...) {
            return Interrupt(names[i], std::current_exception(), run);
        }
        if (cancelled) return EndWithCancel(names[i], run.Scripts.back().Statements, run);
        state.Ended += sizes[i];
        state.Running = 0;
        SetShareState(state);
    }
}

// Runs one script and records it; true when the run was cancelled in it.
bool TSqlRun::RunScript(const String& name, int position, int count, TRunRecord& run) {
    const log::TLogTime started = log::LocalNow();
    TScriptRun script;
    script.Name = name;
    runner_.SQLScriptFileName = ScriptFolder() + L"\\" + name;
    Tell([&](ISqlRunObserver& o) { o.ScriptStarted(name, position, count); });
    script.Sha256 = DigestOrNothing(runner_.SQLScriptFileName).Sha256;
    runner_.ValidateAll();
    // Met during the validation: nothing of this script was sent.
    bool cancelled = cancel_.load();
    db::TScriptEncoding encoding = db::TScriptEncoding::Undecided;
    if (!cancelled) {
        // Until the run records this script's end, the runner's counts are this script's.
        SetExecuting(true);
        ExecuteWithEvents(name);
        script.Statements = runner_.StatementsExecuted();
        script.Failures = runner_.TotalErrors();
        script.Errors = runner_.Errors();
        script.SessionReset = runner_.SessionChanged();
        encoding = runner_.Encoding();
        cancelled = cancel_ && runner_.Status() == db::TFDScriptStatus::ssAborted;
        if (cancelled) run.RanAfterCancel = runner_.RanAfterCancel();
    }
    script.Encoding = db::ScriptEncodingName(encoding);
    script.Seconds = SecondsSince(started);
    run.Scripts.push_back(std::move(script));
    Tell([&](ISqlRunObserver& o) { o.ScriptEnded(run.Scripts.back()); });
    return cancelled;
}

// The runner raised an error for a script (a listed name that is no readable file): the run
// stops there, and the script counts as one failure of the run. The error is kept as it was
// raised; the caller decides how it is shown.
void TSqlRun::Interrupt(const String& name, const std::exception_ptr& error, TRunRecord& run) {
    run.InterruptionError = error;
    run.InterruptedScript = name;
    run.Interruption = WithFullStop(MessageOf(run.InterruptionError));
    TScriptRun failed;
    failed.Name = name;
    failed.Failures = 1;
    db::TFDScriptError unreadable;
    unreadable.Diagnostic.Message = run.Interruption;
    failed.Errors.push_back(std::move(unreadable));
    run.Scripts.push_back(std::move(failed));
}

// The execution pass, its events passed on to the observers as they come.
void TSqlRun::ExecuteWithEvents(const String& name) {
    runner_.OnProgress = [&](long long executed) { Tell([&](ISqlRunObserver& o) { o.Progress(name, executed); }); };
    runner_.OnError = [&](const db::TFDScriptError& e) { Tell([&](ISqlRunObserver& o) { o.StatementFailed(e); }); };
    runner_.OnNotice = [&](const db::TFDScriptNotice& n) { Tell([&](ISqlRunObserver& o) { o.Notice(n); }); };
    runner_.OnReconnect = [&](const db::TFDScriptReconnect& r) { Tell([&](ISqlRunObserver& o) { o.Reconnected(r); }); };
    struct Unhook {
        db::TFDScript& runner;
        ~Unhook() {
            runner.OnProgress = nullptr;
            runner.OnError = nullptr;
            runner.OnNotice = nullptr;
            runner.OnReconnect = nullptr;
        }
    } unhook{runner_};
    runner_.ExecuteAll();
}

void TSqlRun::EndWithCancel(const String& script, long long statements, TRunRecord& run) {
    run.Cancelled = true;
    run.CancelledScript = script;
    run.CancelledAfter = statements;
    // Stopped in the unpacking: the archive was reached but is neither missing nor damaged.
    // (Its log line, written as the unpacking ended, has already called it damaged.)
    if (run.Archive.Outcome == TArchiveOutcome::Damaged) run.Archive.Outcome = TArchiveOutcome::NotReached;
    Tell([&](ISqlRunObserver& o) { o.Cancelled(run); });
}

}  // namespace tarpelo
