#include "sqlrun/RestorePoint.h"

#include "win/Files.h"

namespace tarpelo {

db::TPgConnectSettings ToolConnection(const db::TFDConnectionParams& p) {
    return {p.Server, p.Database, p.User_Name, p.Password, p.Port, p.SSLMode, p.SSLRootCert};
}

std::unique_ptr<TDatabaseBackup> BackupOf(db::TFDConnection& connection, const TBackupSettings& settings) {
    auto backup = std::make_unique<TDatabaseBackup>(ToolConnection(connection.Params), settings, win::ProgramFolder());
    backup->DatabaseSize = [&connection]() -> uint64_t {
        const db::TRowSet rows = connection.QueryRows(L"select pg_database_size(current_database())");
        if (rows.Rows.empty() || rows.Rows[0].empty() || !rows.Rows[0][0]) return 0;
        return std::stoull(*rows.Rows[0][0]);
    };
    return backup;
}

void SaveRestorePointBeforeScripts(TSqlRun& run, TDatabaseBackup& backup) {
    run.RestorePoint = [&backup](const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress) {
        return backup.Make(cancel, progress);
    };
}

}  // namespace tarpelo
