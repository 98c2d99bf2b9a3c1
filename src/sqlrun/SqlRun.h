// The "Executar SQL" run without a window: unpack Update\SQL.zip (beside the executable) into
// Update\SQL, save a copy of the database (the restore point), list the *.sql files found there
// in name order, and hand each one to the script runner, which validates and then executes it. What happens is told to observers as it
// happens (the window's overlay, the log, the console); the run's outcome comes back whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "backup/BackupRun.h"
#include "runlog/RunRecord.h"
#include "core/SysUtils.h"
#include "db/RunLock.h"
#include "db/Script.h"
#include "sign/Minisign.h"

namespace tarpelo {

// One script of the run, once it has ended.
struct TSqlRunScript {
    String Name;                             // as listed, without its folder
    int Position = 0;                        // 1 for the first script of the run
    long long Statements = 0;                // sent in its execution pass, failed ones included
    int Failures = 0;                        // counted by the runner
    std::vector<db::TFDScriptError> Errors;  // the first failures, as the runner keeps them
    db::TScriptEncoding Encoding = db::TScriptEncoding::Undecided;  // how its execution pass read it
    bool Cancelled = false;                  // the run was cancelled in this script
    long long RanAfterCancel = 0;            // statements that still ran after the cancel
};

struct TSqlRunResult {
    String Archive;           // the archive's full path
    TSignatureRun Signature;  // checked before the unpacking; a refused one stops the run there
    bool Unpacked = false;
    String UnpackFailure;     // why it could not be unpacked (then no script ran)
    TBackupRun Backup;        // the restore point; a failed one ran nothing
    int ScriptCount = 0;      // scripts listed after the unpack
    std::vector<TSqlRunScript> Scripts;  // every script whose execution pass ended, in order
    bool Cancelled = false;
    String CancelledScript;   // the script being run when the run was cancelled (empty: before any)
    long long CancelledAfter = 0;  // statements of that script's execution pass sent by then
    long long RanAfterCancel = 0;  // of those, the ones that ran after the cancel was asked for
    // Another run held the database's run lock for longer than the run would wait: who.
    String LockHolder;
    bool LockTimedOut = false;
    // An error the runner raised (a listed name that is no readable file): the run stopped
    // at that script.
    std::exception_ptr Error;
    String FailedScript;

    long long TotalStatements() const;
    int TotalFailures() const;
};

// Told what the run does. Callbacks run on the run's thread, in order; each has an empty
// default, so an observer takes only what it needs.
class ISqlRunObserver {
public:
    virtual ~ISqlRunObserver() = default;
    // Before the unpacking, when the archive is there: its signature checked, or not (no key).
    virtual void SignatureChecked(const String& archive, const TSignatureRun& signature) {}
    virtual void UnpackStarted(const String& archive) {}
    virtual void UnpackEnded(const String& archive, bool unpacked, const String& reason) {}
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
    virtual void ScriptEnded(const TSqlRunScript& script) {}
    virtual void Cancelled(const String& script, long long statements) {}
    // Another run holds the database's run lock: this one waits (told again when the holder changes).
    virtual void WaitingForOtherRun(const String& holder) {}
    // The session broke and a new one took its place.
    virtual void Reconnected(const db::TFDScriptReconnect& reconnect) {}
    virtual void RunEnded(const TSqlRunResult& result) {}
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

    // Runs once. Never raises: what went wrong is in the result (a raised error in Error).
    TSqlRunResult Execute();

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
    // How long a run waits for another one on the same database; none: until cancelled.
    std::optional<std::chrono::milliseconds> LockWaitLimit;

    String ArchivePath() const { return programFolder_ + L"Update\\SQL.zip"; }
    String ScriptFolder() const { return programFolder_ + L"Update\\SQL"; }

private:
    bool SignatureAccepted(TSqlRunResult& result);
    bool Unpack(TSqlRunResult& result);
    bool SaveRestorePoint(TSqlRunResult& result);
    void RunScripts(const std::vector<String>& names, TSqlRunResult& result);
    TSqlRunScript RunScript(const String& name, int position, int count);
    void ExecuteWithEvents(const String& name);
    void EndWithCancel(const String& script, long long statements, TSqlRunResult& result);
    bool TakeRunLock(db::TRunLock& lock, TSqlRunResult& result);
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
};

}  // namespace tarpelo
