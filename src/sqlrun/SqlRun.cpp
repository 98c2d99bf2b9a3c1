#include "sqlrun/SqlRun.h"

#include <algorithm>
#include <utility>

#include "core/Progress.h"
#include "files/FolderFiles.h"
#include "files/ArchiveSignature.h"
#include "win/Files.h"

namespace tarpelo {

long long TSqlRunResult::TotalStatements() const {
    long long total = 0;
    for (const TSqlRunScript& s : Scripts) total += s.Statements;
    return total;
}

int TSqlRunResult::TotalFailures() const {
    int total = 0;
    for (const TSqlRunScript& s : Scripts) total += s.Failures;
    return total;
}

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

TSqlRunResult TSqlRun::Execute() {
    TSqlRunResult result;
    result.Archive = ArchivePath();
    runner_.ClearCancel();  // sticky from an earlier run
    if (cancel_) runner_.Cancel();
    if (SignatureAccepted(result) && Unpack(result)) {
        TStringList names;
        AppendScriptNames(names, programFolder_ + L"Update\\SQL");
        result.ScriptCount = names.Count();
        // The copy is made under the run's lock, so no other run changes the database while
        // it is saved.
        db::TRunLock lock(*runner_.Connection);
        if (TakeRunLock(lock, result) && SaveRestorePoint(result)) RunScripts(names.Items(), result);
    }
    Tell([&](ISqlRunObserver& o) { o.RunEnded(result); });
    return result;
}

// A missing archive is left to the unpacking, which says so; nothing is signed then.
bool TSqlRun::SignatureAccepted(TSqlRunResult& result) {
    if (!win::FileExists(result.Archive)) return true;
    result.Signature = CheckArchiveSignature(result.Archive, result.Archive + L".minisig", key_);
    Tell([&](ISqlRunObserver& o) { o.SignatureChecked(result.Archive, result.Signature); });
    return !result.Signature.Refused();
}

bool TSqlRun::Unpack(TSqlRunResult& result) {
    Tell([&](ISqlRunObserver& o) { o.UnpackStarted(result.Archive); });
    result.Unpacked = UnpackArchive(result.Archive, ScriptFolder(), result.UnpackFailure, &cancel_);
    Tell([&](ISqlRunObserver& o) { o.UnpackEnded(result.Archive, result.Unpacked, result.UnpackFailure); });
    if (!result.Unpacked && cancel_) EndWithCancel(String(), 0, result);
    return result.Unpacked;
}

bool TSqlRun::SaveRestorePoint(TSqlRunResult& result) {
    if (!RestorePoint) return true;
    Tell([&](ISqlRunObserver& o) { o.BackupStarted(); });
    result.Backup = RestorePoint(cancel_, [&](uint64_t bytes) { Tell([&](ISqlRunObserver& o) { o.BackupProgress(bytes); }); });
    Tell([&](ISqlRunObserver& o) { o.BackupEnded(result.Backup); });
    if (result.Backup.Outcome == TBackupOutcome::Cancelled) EndWithCancel(String(), 0, result);
    return result.Backup.AllowsRun();
}

// One run per database: waits while another holds the lock. Whatever goes wrong here goes
// wrong again at the first statement, which says so in its own words.
bool TSqlRun::TakeRunLock(db::TRunLock& lock, TSqlRunResult& result) {
    db::TRunLock::TResult taken;
    try {
        taken = lock.Acquire(cancel_, LockWaitLimit,
                             [&](const String& holder) { Tell([&](ISqlRunObserver& o) { o.WaitingForOtherRun(holder); }); });
    } catch (const Exception&) {
        return !cancel_;
    }
    if (taken == db::TRunLock::TResult::Taken) return true;
    if (taken == db::TRunLock::TResult::Cancelled) {
        EndWithCancel(String(), 0, result);
        return false;
    }
    result.LockTimedOut = true;
    result.LockHolder = lock.Holder();
    return false;
}

void TSqlRun::RunScripts(const std::vector<String>& names, TSqlRunResult& result) {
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
            const TSqlRunScript* last = result.Scripts.empty() ? nullptr : &result.Scripts.back();
            return EndWithCancel(last ? last->Name : String(), last ? last->Statements : 0, result);
        }
        state.Running = sizes[i];
        SetShareState(state);
        try {
            result.Scripts.push_back(RunScript(names[i], i + 1, count));
        } catch (...) {
            // As the runner raised it: the run stops at this script, and the caller decides
            // how the error is shown.
            result.Error = std::current_exception();
            result.FailedScript = names[i];
            return;
        }
        if (result.Scripts.back().Cancelled) {
            result.RanAfterCancel = result.Scripts.back().RanAfterCancel;
            return EndWithCancel(names[i], result.Scripts.back().Statements, result);
        }
        state.Ended += sizes[i];
        state.Running = 0;
        SetShareState(state);
    }
}

TSqlRunScript TSqlRun::RunScript(const String& name, int position, int count) {
    TSqlRunScript script;
    script.Name = name;
    script.Position = position;
    runner_.SQLScriptFileName = programFolder_ + L"Update\\SQL\\" + name;
    Tell([&](ISqlRunObserver& o) { o.ScriptStarted(name, position, count); });
    runner_.ValidateAll();
    if (cancel_) {
        // Met during the validation: nothing of this script was sent.
        script.Cancelled = true;
    } else {
        // Until the run records this script's end, the runner's counts are this script's.
        SetExecuting(true);
        ExecuteWithEvents(name);
        script.Statements = runner_.StatementsExecuted();
        script.Failures = runner_.TotalErrors();
        script.Errors = runner_.Errors();
        script.Encoding = runner_.Encoding();
        script.Cancelled = cancel_ && runner_.Status() == db::TFDScriptStatus::ssAborted;
        script.RanAfterCancel = runner_.RanAfterCancel();
    }
    Tell([&](ISqlRunObserver& o) { o.ScriptEnded(script); });
    return script;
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

void TSqlRun::EndWithCancel(const String& script, long long statements, TSqlRunResult& result) {
    result.Cancelled = true;
    result.CancelledScript = script;
    result.CancelledAfter = statements;
    Tell([&](ISqlRunObserver& o) { o.Cancelled(script, statements); });
}

}  // namespace tarpelo
