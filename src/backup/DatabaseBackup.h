// The copy of the database taken before a run, made with PostgreSQL's pg_dump (custom format)
// from the program folder, and its restore with pg_restore. The connection settings are the
// run's; the password reaches the two programs through their environment only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "backup/BackupCopies.h"
#include "backup/BackupRun.h"
#include "core/SysUtils.h"
#include "db/ConnectKeys.h"

namespace tarpelo {

// [Backup] of Tarpelo.ini.
struct TBackupSettings {
    bool Active = true;
    int Keep = 3;      // the newest copies kept, at least 1
    String Folder;     // full path; empty: Update\Backup in the program folder
    // How long the copy and the restore wait for a table another session keeps locked
    // (EsperaBloqueio), then give up naming it.
    int LockWaitSeconds = 60;
};

// How a restore goes beyond what the copy says.
struct TRestoreRequest {
    // A copy made of another database is refused unless this says so.
    bool AllowOtherDatabase = false;
    // How long a run of the same database is waited for; nothing: as long as it lasts.
    std::optional<std::chrono::milliseconds> RunLockLimit;
    // Told what the restore waits for ("Aguardando outra execução…"), as it begins to.
    std::function<void(const String&)> OnWaiting;
};

class TDatabaseBackup {
public:
    // toolFolder holds pg_dump.exe and pg_restore.exe (the program folder, ending in "\").
    TDatabaseBackup(db::TPgConnectSettings connection, TBackupSettings settings, String toolFolder);

    // The folder the copies go to, and the database they are of.
    const String& Folder() const { return folder_; }
    const db::TPgConnectSettings& Connection() const { return connection_; }

    // The database's size on the server, asked before the copy to check the free space.
    std::function<uint64_t()> DatabaseSize;
    // Who holds a lock on the table (its name as pg_dump writes it), as the server shows them.
    std::function<String(const String& table)> LockHolder;
    // The run the copy is made before ("SQL.zip de 14/12/2026 07:30:00"), kept beside it.
    String PrecededRun;

    // Makes the copy under a partial name, renames it once pg_dump succeeded, and removes the
    // copies beyond the newest Keep. progress sees the copy's size as it grows; cancel stops
    // pg_dump and removes what it wrote. Never raises: what went wrong is in the result.
    TBackupRun Make(const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress);

    // The copies of the configured database in the folder, newest first.
    std::vector<TBackupCopy> Copies() const;

    // Restores a copy into the configured database on a session of its own, holding the
    // one-run-per-database lock, in one transaction that first drops everything the database
    // holds (see backup/RestoreSession.h), so that the database becomes the copy's whatever
    // was made or changed since, and a failure leaves it as it was. Never raises.
    TRestoreRun Restore(const String& copyPath, const std::atomic<bool>& cancel, const TRestoreRequest& request = {});

private:
    String Tool(const wchar_t* name) const { return toolFolder_ + name; }
    void MakeCopy(const String& partial, const std::atomic<bool>& cancel,
                  const std::function<void(uint64_t)>& progress, TBackupRun& run);
    void RemoveOldCopies(const String& current);
    void RestoreOnOwnSession(const String& copyPath, const std::atomic<bool>& cancel, const TRestoreRequest& request);
    void WriteRestoreScript(const String& copyPath, const String& script, const std::atomic<bool>& cancel);

    db::TPgConnectSettings connection_;
    TBackupSettings settings_;
    String toolFolder_;
    String folder_;
};

// The database a copy was made of, read from its header; nothing when the file is no copy
// pg_dump made in its custom format (or cannot be read).
std::optional<String> CopyDatabaseOf(const String& copyPath);

// The folder for the copies: Pasta as given (a relative path from the program folder), or
// Update\Backup beside the program.
String BackupFolderOf(const String& pasta, const String& programFolder);

}  // namespace tarpelo
