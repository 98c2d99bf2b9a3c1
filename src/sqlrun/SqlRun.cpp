#include "sqlrun/SqlRun.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/Paths.h"
#include "core/Progress.h"
#include "files/ArchiveSignature.h"
#include "files/FolderFiles.h"
#include "log/LogFile.h"
#include "sqlrun/RunHistory.h"
#include "sqlrun/SqlRunTexts.h"
#include "zip/ZipFile.h"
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

// The names of the entries in the archive's top folder, in upper case; those in subfolders
// are never listed as scripts.
std::vector<String> TopLevelNames(const String& archive) {
    std::vector<String> names;
    try {
        zip::TZipFile zip;
        zip.Open(archive, zip::TZipMode::zmRead);
        for (int i = 0; i < zip.FileCount(); ++i) {
            const String name = zip.FileName(i);
            if (name.find_first_of(L"/\\") == String::npos) names.push_back(UpperAscii(name));
        }
        zip.Close();
    } catch (const Exception&) {
        // Unpacked a moment ago: it cannot fail now but for a file replaced meanwhile.
    }
    return names;
}

// Unpacks the archive (see UnpackArchive), telling a damaged archive from one whose files
// could not be opened or written (in use by another program, read-only): the archive itself
// is whole then.
TArchiveOutcome UnpackInto(const String& archive, const String& folder, String& reason, const std::atomic<bool>& cancel) {
    try {
        zip::TZipFile zip;
        zip.CancelFlag = &cancel;
        zip.Open(archive, zip::TZipMode::zmRead);
        zip.ExtractAll(folder);
        zip.Close();
        return TArchiveOutcome::Unpacked;
    } catch (const EFOpenError& e) {
        reason = e.Message();
        return TArchiveOutcome::InUse;
    } catch (const EFCreateError& e) {
        reason = e.Message();
        return TArchiveOutcome::InUse;
    } catch (const EInOutError& e) {
        reason = e.Message();
        return TArchiveOutcome::InUse;
    } catch (...) {
        reason = MessageOf(std::current_exception());
    }
    return TArchiveOutcome::Damaged;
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
    run.Start = Start;
    run.RunId = NewRunId();
    run.Started = log::LocalNow();
    run.Tls = runner_.Connection->TlsProtocol();
    run.History.Outcome = Options.History ? THistoryOutcome::NotReached : THistoryOutcome::Off;
    runner_.ClearCancel();  // sticky from an earlier run
    if (cancel_) runner_.Cancel();
    TSqlRunFolderLock folderLock(programFolder_);
    if (TakeFolderLock(folderLock, run) && SignatureAccepted(run) && Unpack(run)) {
        TStringList names;
        AppendScriptNames(names, programFolder_ + L"Update\\SQL");
        // The copy is made under the run's lock, so no other run changes the database while
        // it is saved. It holds the history as it stood, so restoring it takes back the
        // rows of the runs it undoes with their work.
        db::TRunLock lock(*runner_.Connection);
        if (TakeRunLock(lock, run)) {
            PrepareHistory(run);
            if (SaveRestorePoint(run)) RunScripts(PlanScripts(names.Items(), run), run);
        }
    }
    run.Finished = log::LocalNow();
    run.StopReason = MotivoDaParada(run);
    Tell([&](ISqlRunObserver& o) { o.RunEnded(run); });
    return run;
}

void TSqlRun::PrepareHistory(TRunRecord& run) {
    if (run.History.Outcome == THistoryOutcome::Off) return;
    try {
        TRunHistory(*runner_.Connection).Prepare();
        run.History.Outcome = THistoryOutcome::Kept;
    } catch (const Exception& e) {
        HistoryFailed(e.Message(), run);
    }
}

// Told once: every use of the history asks HistoryOn first.
void TSqlRun::HistoryFailed(const String& reason, TRunRecord& run) {
    run.History.Outcome = THistoryOutcome::Unavailable;
    run.History.Reason = MensagemHistoricoIndisponivel(reason);
    Tell([&](ISqlRunObserver& o) { o.HistoryUnavailable(run.History.Reason); });
}

String TSqlRun::LastCleanRun(const TScriptPlan& plan, TRunRecord& run) {
    if (!HistoryOn(run)) return String();
    try {
        return TRunHistory(*runner_.Connection).LastCleanRun(plan.Name, plan.Sha256);
    } catch (const Exception& e) {
        HistoryFailed(e.Message(), run);
        return String();
    }
}

void TSqlRun::RecordInHistory(const TScriptRun& script, const log::TLogTime& started, TRunRecord& run) {
    if (!HistoryOn(run)) return;
    try {
        TRunHistory(*runner_.Connection).Record(run, script, started, log::LocalNow());
    } catch (const Exception& e) {
        HistoryFailed(e.Message(), run);
    }
}

// Each listed script with its digest, whether the current archive holds it, when the same
// content last ran here cleanly, and whether the settings skip it.
std::vector<TSqlRun::TScriptPlan> TSqlRun::PlanScripts(const std::vector<String>& names, TRunRecord& run) {
    std::vector<TScriptPlan> plans;
    for (const String& name : names) {
        TScriptPlan plan;
        plan.Name = name;
        const String path = ScriptFolder() + L"\\" + name;
        plan.Sha256 = DigestOrNothing(path).Sha256;
        // A script that cannot be asked weighs nothing; its pass says why it cannot be read.
        plan.Size = std::max(win::FileSizeOf(path), 0LL);
        plan.InArchive = std::find(archiveNames_.begin(), archiveNames_.end(), UpperAscii(name)) != archiveNames_.end();
        plan.PreviouslyApplied = LastCleanRun(plan, run);
        if (Options.OnlyFromArchive && !plan.InArchive)
            plan.Skip = TScriptSkip::NotInArchive;
        else if (!Options.RepeatApplied && !plan.PreviouslyApplied.empty())
            plan.Skip = TScriptSkip::AlreadyApplied;
        plans.push_back(std::move(plan));
    }
    SkipIncludedScripts(plans);
    run.ScriptCount = static_cast<int>(
        std::count_if(plans.begin(), plans.end(), [](const TScriptPlan& p) { return p.Skip == TScriptSkip::None; }));
    return plans;
}

// A script another script of the run includes (psql's "\i") runs there and not on its own as
// well, as psql runs only the files it is given: the scripts no other one includes run, and
// what they include, at any depth, does not. Scripts that only include one another (none of
// them reached from such a script) all run, in name order, as before.
void TSqlRun::SkipIncludedScripts(std::vector<TScriptPlan>& plans) {
    const size_t n = plans.size();
    std::vector<std::vector<size_t>> includes(n);
    auto planOf = [&](const String& path) {
        for (size_t j = 0; j < n; ++j) {
            const String name = ScriptFolder() + L"\\" + plans[j].Name;
            if (::CompareStringOrdinal(path.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) return j;
        }
        return n;
    };
    for (size_t i = 0; i < n; ++i) {
        const String path = ScriptFolder() + L"\\" + plans[i].Name;
        if (!db::MayIncludeFiles(path)) continue;
        runner_.SQLScriptFileName = path;
        try {
            runner_.ValidateAll();
        } catch (const Exception&) {
            continue;  // its own pass says why it cannot be read
        }
        for (const String& included : runner_.IncludedFiles())
            if (const size_t j = planOf(included); j < n && j != i) includes[i].push_back(j);
    }
    std::vector<bool> includedByAnother(n, false);
    for (size_t i = 0; i < n; ++i)
        for (const size_t j : includes[i]) includedByAnother[j] = true;
    for (size_t i = 0; i < n; ++i) {
        if (includedByAnother[i]) continue;
        for (const size_t j : includes[i])
            if (plans[j].Skip == TScriptSkip::None) plans[j].Skip = TScriptSkip::Included;
    }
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
    const TArchiveOutcome outcome = UnpackInto(a.Path, ScriptFolder(), a.Reason, cancel_);
    const bool unpacked = outcome == TArchiveOutcome::Unpacked;
    const bool present = win::FileExists(a.Path);
    if (present) RecordArchiveFile(a);
    if (unpacked) archiveNames_ = TopLevelNames(a.Path);
    a.Outcome = unpacked || present ? outcome : TArchiveOutcome::Missing;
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

// One run per program folder: waits while another run unpacks or runs here.
bool TSqlRun::TakeFolderLock(TSqlRunFolderLock& lock, TRunRecord& run) {
    const TSqlRunFolderLock::TResult taken =
        lock.Acquire(cancel_, LockWaitLimit, [&] { Tell([&](ISqlRunObserver& o) { o.WaitingForOtherRun(TextoOutraExecucaoNaPasta()); }); });
    switch (taken) {
        case TSqlRunFolderLock::TResult::Taken:
        case TSqlRunFolderLock::TResult::Unavailable: return true;
        case TSqlRunFolderLock::TResult::Cancelled: EndWithCancel(String(), 0, run); return false;
        case TSqlRunFolderLock::TResult::TimedOut: break;
    }
    run.StartFailure = MensagemOutraExecucaoNaPasta();
    return false;
}

void TSqlRun::RunScripts(const std::vector<TScriptPlan>& plans, TRunRecord& run) {
    TShareState state;
    state.Total = 0;
    for (const TScriptPlan& plan : plans)
        if (plan.Skip == TScriptSkip::None) state.Total += plan.Size;
    SetShareState(state);
    int position = 0;
    for (const TScriptPlan& plan : plans) {
        if (cancel_) {
            // Seen between two scripts: the last one ended whole.
            const TScriptRun* last = run.Scripts.empty() ? nullptr : &run.Scripts.back();
            return EndWithCancel(last ? last->Name : String(), last ? last->Statements : 0, run);
        }
        if (plan.Skip != TScriptSkip::None) {
            Skip(plan, run);
            continue;
        }
        state.Running = plan.Size;
        SetShareState(state);
        const log::TLogTime started = log::LocalNow();
        bool cancelled = false;
        try {
            cancelled = RunScript(plan, ++position, run.ScriptCount, run);
        } catch (...) {
            Interrupt(plan.Name, std::current_exception(), run);
            run.Scripts.back().InArchive = plan.InArchive;
            return RecordInHistory(run.Scripts.back(), started, run);
        }
        if (cancelled) {
            EndWithCancel(plan.Name, run.Scripts.back().Statements, run);
            return RecordInHistory(run.Scripts.back(), started, run);
        }
        RecordInHistory(run.Scripts.back(), started, run);
        state.Ended += plan.Size;
        state.Running = 0;
        SetShareState(state);
    }
}

// A script the settings leave out: listed, recorded, never read by the runner.
void TSqlRun::Skip(const TScriptPlan& plan, TRunRecord& run) {
    const log::TLogTime now = log::LocalNow();
    TScriptRun script;
    script.Name = plan.Name;
    script.Sha256 = plan.Sha256;
    script.InArchive = plan.InArchive;
    script.PreviouslyApplied = plan.PreviouslyApplied;
    script.Skipped = plan.Skip;
    run.Scripts.push_back(std::move(script));
    Tell([&](ISqlRunObserver& o) { o.ScriptEnded(run.Scripts.back()); });
    RecordInHistory(run.Scripts.back(), now, run);
}

// Runs one script and records it; true when the run was cancelled in it.
bool TSqlRun::RunScript(const TScriptPlan& plan, int position, int count, TRunRecord& run) {
    const String& name = plan.Name;
    const log::TLogTime started = log::LocalNow();
    TScriptRun script;
    script.Name = name;
    script.InArchive = plan.InArchive;
    script.PreviouslyApplied = plan.PreviouslyApplied;
    runner_.SQLScriptFileName = ScriptFolder() + L"\\" + name;
    Tell([&](ISqlRunObserver& o) { o.ScriptStarted(name, position, count); });
    script.Sha256 = plan.Sha256;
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
