/*
 * Builds the database backup that serves as a restore point before the scripts run, tied to a live
 * connection. BackupOf creates a TDatabaseBackup from the connection's settings and records the
 * archive that preceded the run. It also installs callbacks that query the database size and the
 * session holding a lock. SaveRestorePointBeforeScripts then makes the run call the backup's Make.
 * The callbacks hold the connection by reference and the run's hook holds the backup by reference,
 * so the connection must outlive the backup, and the backup must outlive the run's use of
 * RestorePoint.
 */
#include "sqlrun/RestorePoint.h"

#include <windows.h>

#include "core/Paths.h"
#include "win/Files.h"

namespace tarpelo {

db::TPgConnectSettings ToolConnection(const db::TFDConnectionParams& p) {
    return {p.Server, p.Database, p.User_Name, p.Password, p.Port, p.SSLMode, p.SSLRootCert};
}

namespace {

// "SQL.zip de 14/12/2026 07:30:00": the archive the run unpacks, by its name and the time it
// was written (local time); empty when there is none.
String RunArchiveText(const String& programFolder) {
    const String archive = JoinPath(programFolder, L"Update\\SQL.zip");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // No archive, or a file whose attributes cannot be read, gives an empty text, as does a time
    // that fails to convert.
    if (!::GetFileAttributesExW(archive.c_str(), GetFileExInfoStandard, &data)) return String();
    FILETIME local{};
    SYSTEMTIME t{};
    if (!::FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !::FileTimeToSystemTime(&local, &t))
        return String();
    return ExtractFileName(archive) + L" de " + StampText({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond});
}

// A text as an SQL literal: quotes doubled, standard strings.
String QuotedSqlText(const String& text) {
    String quoted = L"'";
    for (wchar_t c : text) {
        quoted += c;
        // "O'Brien" becomes 'O''Brien'; backslashes are left as they are.
        if (c == L'\'') quoted += c;
    }
    return quoted + L"'";
}

}  // namespace

std::unique_ptr<TDatabaseBackup> BackupOf(db::TFDConnection& connection, const TBackupSettings& settings) {
    auto backup = std::make_unique<TDatabaseBackup>(ToolConnection(connection.Params), settings, win::ProgramFolder());
    backup->PrecededRun = RunArchiveText(win::ProgramFolder());
    backup->DatabaseSize = [&connection]() -> uint64_t {
        const db::TRowSet rows = connection.QueryRows(L"select pg_database_size(current_database())");
        // No row, or a null value, gives 0 instead of an error, but std::stoull still throws on
        // text that is not a number.
        if (rows.Rows.empty() || rows.Rows[0].empty() || !rows.Rows[0][0]) return 0;
        return std::stoull(*rows.Rows[0][0]);
    };
    backup->LockHolder = [&connection](const String& table) -> String {
        try {
            const db::TRowSet rows = connection.QueryRows(
                L"select coalesce(nullif(a.application_name, ''), 'um programa') || ' em ' || "
                L"coalesce(a.client_hostname, host(a.client_addr), 'o próprio servidor') || ' (sessão ' || a.pid || ')' "
                L"from pg_locks l join pg_stat_activity a on a.pid = l.pid "
                L"where l.granted and l.relation = to_regclass(" + QuotedSqlText(table) + L") limit 1");
            if (!rows.Rows.empty() && rows.Rows[0][0]) return *rows.Rows[0][0];
        } catch (const Exception&) {
            // Who it was is a help, not the reason: the copy failed all the same.
        }
        // Reached both when no holding session is found and when the query failed.
        return L"outra sessão";
    };
    return backup;
}

void SaveRestorePointBeforeScripts(TSqlRun& run, TDatabaseBackup& backup) {
    run.RestorePoint = [&backup](const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress) {
        return backup.Make(cancel, progress);
    };
}

}  // namespace tarpelo
