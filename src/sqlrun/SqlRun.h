// The "Executar SQL" run without a window: unpack Update\SQL.zip (beside the executable) into
// Update\SQL, save a copy of the database (the restore point), list the *.sql files found there
// in name order, and hand each one to the script runner, which validates and then executes it.
// The run fills in its record (runlog/RunRecord.h) as it goes, and tells observers what happens
// as it happens (the window's overlay, the log, the console); the record comes back whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "backup/BackupRun.h"
#include "datamodule/Settings.h"
#include "runlog/RunRecord.h"
#include "core/SysUtils.h"
#include "db/RunLock.h"
#include "db/Script.h"
#include "sign/Minisign.h"
#include "sqlrun/SqlRunFolderLock.h"

namespace tarpelo {

// Told what the run does. Callbacks run on the run's thread, in order; each has an empty
// default, so an observer takes only what it needs. What they are given is the run's record
// (or a part of it) as it stands at that moment.
class ISqlRunObserver {
public:
    virtual ~ISqlRunObserver() = default;
    // Before the unpacking, when the archive is there: its signature checked, or not (no key).
    // A refused signature stops the run: the archive is then recorded whole.
    virtual void SignatureChecked(const TArchiveRun& archive) {}
    virtual void UnpackStarted(const String& archive) {}
    virtual void UnpackEnded(const TArchiveRun& archive) {}
    // The copy of the database before the first statement, and its size as it grows.
    virtual void BackupStarted() {}
    virtual void BackupProgress(uint64_t bytes) {}
    virtual void BackupEnded(const TBackupRun& backup) {}
    virtual void ScriptStarted(const String& name, int position, int count) {}
    // Statements of the script's execution pass whose outcome is known so far.
    virtual void Progress(const String& name, long long statements) {}
    // Every failure of an execution pass, also past the ones the runner keeps.
    virtual void StatementFailed(const db::TFDScriptError& error) {}
    // A NOTICE or WARNING the server sent during an execution pass.
    virtual void Notice(const db::TFDScriptNotice& notice) {}
    // Also for a script the settings skip (its Skipped says why).
    virtual void ScriptEnded(const TScriptRun& script) {}
    // The database's history of runs cannot be kept: told once, and the run goes on.
    virtual void HistoryUnavailable(const String& reason) {}
    // The record says where: CancelledScript, CancelledAfter, RanAfterCancel.
    virtual void Cancelled(const TRunRecord& run) {}
    // Another run holds the database's run lock, or the program folder's: this one waits (told
    // again when the holder changes).
    virtual void WaitingForOtherRun(const String& holder) {}
    // The session broke and a new one took its place.
    virtual void Reconnected(const db::TFDScriptReconnect& reconnect) {}
    virtual void RunEnded(const TRunRecord& run) {}
};

class TSqlRun {
public:
    // runner: the database module's script runner; programFolder ends in "\".
    TSqlRun(db::TFDScript& runner, String programFolder);
    TSqlRun(const TSqlRun&) = delete;
    TSqlRun& operator=(const TSqlRun&) = delete;

    // The archive must carry key's signature (Update\SQL.zip.minisig) before anything in it is
    // unpacked; without a key it is not checked.
    void RequireSignature(std::optional<sign::TPublicKey> key) { key_ = std::move(key); }

    // Observers are not owned and must outlive the run.
    void AddObserver(ISqlRunObserver& observer) { observers_.push_back(&observer); }

    // Saves the copy of the database after the unpacking and before the first statement
    // (TDatabaseBackup::Make); none is made when it is not set. A copy that is not made
    // (failed, cancelled) stops the run there.
    std::function<TBackupRun(const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress)>
        RestorePoint;

    // Runs once. Never raises: what went wrong is in the record (a raised error in
    // InterruptionError).
    TRunRecord Execute();

    // From any thread: the unpacking stops, or the running statement is cancelled on the
    // server; nothing more is sent and no further script is handed over. What was committed
    // stays committed.
    void Cancel();
    bool CancelRequested() const { return cancel_.load(); }

    // The share of the run done, 0 to 1, or negative until the scripts are listed: every script
    // weighs its size in bytes; within the running one, the statements its execution pass has
    // done out of those its validation pass counted. From any thread, at the reader's pace:
    // the run itself records only where each script starts and ends.
    double ShareDone() const;
    // How long a run waits for another one on the same database, or in the same program
    // folder; none: until cancelled.
    std::optional<std::chrono::milliseconds> LockWaitLimit;
    // Who runs it against what: copied into the record and the history's rows.
    TRunStart Start;
    // [Execucao]: the history, and which scripts run.
    TRunSettings Options;

    String ArchivePath() const { return programFolder_ + L"Update\\SQL.zip"; }
    String ScriptFolder() const { return programFolder_ + L"Update\\SQL"; }

private:
    // A listed script, with what is known of it before it runs.
    struct TScriptPlan {
        String Name;
        std::string Sha256;     // empty when it cannot be read
        long long Size = 0;     // bytes; its weight in the share done
        bool InArchive = true;
        String PreviouslyApplied;
        TScriptSkip Skip = TScriptSkip::None;
    };
    std::vector<TScriptPlan> PlanScripts(const std::vector<String>& names, TRunRecord& run);
    void SkipIncludedScripts(std::vector<TScriptPlan>& plans);
    // The history's part, each a no-op once it is off or has failed (said once).
    void PrepareHistory(TRunRecord& run);
    String LastCleanRun(const TScriptPlan& plan, TRunRecord& run);
    void RecordInHistory(const TScriptRun& script, const log::TLogTime& started, TRunRecord& run);
    void HistoryFailed(const String& reason, TRunRecord& run);
    bool HistoryOn(const TRunRecord& run) const {
        return run.History.Outcome == THistoryOutcome::Kept;
    }
    void Skip(const TScriptPlan& plan, TRunRecord& run);
    bool SignatureAccepted(TRunRecord& run);
    bool Unpack(TRunRecord& run);
    bool SaveRestorePoint(TRunRecord& run);
    void RunScripts(const std::vector<TScriptPlan>& plans, TRunRecord& run);
    bool RunScript(const TScriptPlan& plan, int position, int count, TRunRecord& run);
    void Interrupt(const String& name, const std::exception_ptr& error, TRunRecord& run);
    void ExecuteWithEvents(const String& name);
    void EndWithCancel(const String& script, long long statements, TRunRecord& run);
    bool TakeRunLock(db::TRunLock& lock, TRunRecord& run);
    bool TakeFolderLock(TSqlRunFolderLock& lock, TRunRecord& run);
    template <typename Event>
    void Tell(Event event) {
        for (ISqlRunObserver* o : observers_) event(*o);
    }

    // Where the run stands, by bytes of the listed scripts; changed at script boundaries only.
    struct TShareState {
        long long Total = -1;     // bytes of every listed script; -1 before the listing
        long long Ended = 0;      // bytes of the scripts whose execution pass ended
        long long Running = 0;    // bytes of the script being run
        bool Executing = false;   // its execution pass is under way
    };
    void SetShareState(const TShareState& state);
    void SetExecuting(bool on);

    db::TFDScript& runner_;
    const String programFolder_;
    std::optional<sign::TPublicKey> key_;
    mutable std::mutex shareMutex_;
    TShareState share_;
    std::vector<ISqlRunObserver*> observers_;
    std::atomic<bool> cancel_{false};
    // The script names the current archive holds, in upper case (names are compared as
    // Windows compares them).
    std::vector<String> archiveNames_;
};

}  // namespace tarpelo
