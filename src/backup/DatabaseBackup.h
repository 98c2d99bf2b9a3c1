// The copy of the database taken before a run, made with PostgreSQL's pg_dump (custom format)
// from the program folder, and its restore with pg_restore. The connection settings are the
// run's; the password reaches the two programs through their environment only.
#pragma once

#include <atomic>
#include <functional>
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

    // Makes the copy under a partial name, renames it once pg_dump succeeded, and removes the
    // copies beyond the newest Keep. progress sees the copy's size as it grows; cancel stops
    // pg_dump and removes what it wrote. Never raises: what went wrong is in the result.
    TBackupRun Make(const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress);

    // The copies of the configured database in the folder, newest first.
    std::vector<TBackupCopy> Copies() const;

    // Restores a copy into the configured database in one transaction, so that a failure
    // leaves it as it was. Never raises.
    TRestoreRun Restore(const String& copyPath, const std::atomic<bool>& cancel);

private:
    String Tool(const wchar_t* name) const { return toolFolder_ + name; }
    void MakeCopy(const String& partial, const std::atomic<bool>& cancel,
                  const std::function<void(uint64_t)>& progress, TBackupRun& run);
    void RemoveOldCopies();

    db::TPgConnectSettings connection_;
    TBackupSettings settings_;
    String toolFolder_;
    String folder_;
};

// The folder for the copies: Pasta as given (a relative path from the program folder), or
// Update\Backup beside the program.
String BackupFolderOf(const String& pasta, const String& programFolder);

}  // namespace tarpelo
