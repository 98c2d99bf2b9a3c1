// The copy of the database for a run, made on the run's own connection: its settings (the
// password included, handed to pg_dump through its environment), [Backup], and the tools
// beside the program.
#pragma once

#include <memory>

#include "sqlrun/SqlRun.h"
#include "backup/DatabaseBackup.h"
#include "db/Connection.h"

namespace tarpelo {

// The connection's settings as PostgreSQL's programs take them.
db::TPgConnectSettings ToolConnection(const db::TFDConnectionParams& params);

// A backup of the connection's database; it asks the server for the database's size.
std::unique_ptr<TDatabaseBackup> BackupOf(db::TFDConnection& connection, const TBackupSettings& settings);

// Makes backup the run's restore point (the step before the first statement).
void SaveRestorePointBeforeScripts(TSqlRun& run, TDatabaseBackup& backup);

}  // namespace tarpelo
