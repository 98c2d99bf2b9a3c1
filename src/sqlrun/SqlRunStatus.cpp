/*
 * Builds the /situacao status. ReadSqlRunStatus first reads the newest history rows from the
 * database. It then hashes the folder's Update\SQL.zip, unpacks it into a throwaway temporary
 * folder and looks up each script's content in that history. Whatever fails is stored as a reason
 * in the record instead of raising, and a history failure also stops every per-script lookup.
 * SqlRunStatusText and SqlRunStatusJson render the same record as the printed text and as the JSON
 * report.
 */
#include "sqlrun/SqlRunStatus.h"

#include <windows.h>

#include "core/Paths.h"
#include "core/StringList.h"
#include "files/FolderFiles.h"
#include "runlog/RunReport.h"
#include "win/FileHash.h"
#include "win/Files.h"
#include "win/Handles.h"

namespace tarpelo {

namespace {

// Removes a folder this program made and everything in it.
void RemoveTree(const String& folder) {
    WIN32_FIND_DATAW found;
    // Lists folder\* and skips "." and "..", so the recursion never climbs back up.
    win::unique_hfind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (search) {
        do {
            const String name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const String path = folder + L"\\" + name;
            // Subfolders are emptied depth first, because RemoveDirectoryW only removes an empty
            // folder. Attributes are reset before each delete, because DeleteFileW fails on
            // read-only files.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(search.get(), &found));
    }
    // The search is closed before the folder itself is removed, so no handle of this search stays
    // open on it.
    search.reset();
    ::RemoveDirectoryW(folder.c_str());
}

// A fresh folder under the user's temporary folder, removed with the object.
class TTemporaryFolder {
public:
    TTemporaryFolder() {
        wchar_t base[MAX_PATH + 1] = L"";
        // GetTempPathW returns the length without the terminator, or the size it needs when the
        // buffer is too small. A result of 0 or above MAX_PATH falls back to the program folder. A
        // good result ends in a backslash, so the name is appended directly.
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
        const String root = n > 0 && n <= MAX_PATH ? String(base, n) : win::ProgramFolder();
        // Up to 100 names are tried, each made of the process id and the tick count plus the
        // attempt. A name that already exists moves on to the next one, for example from
        // …4120.900000 to …4120.900001. If all of them fail, path_ stays empty and the caller
        // reports it.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const String candidate = root + L"Tarpelo.situacao." + IntToStr(static_cast<long long>(::GetCurrentProcessId())) +
                                     L"." + IntToStr(static_cast<long long>(::GetTickCount64() + attempt));
            if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
        }
    }
    // Removes only a folder this object created; an empty path means nothing was made.
    ~TTemporaryFolder() {
        if (!path_.empty()) RemoveTree(path_);
    }
    TTemporaryFolder(const TTemporaryFolder&) = delete;
    TTemporaryFolder& operator=(const TTemporaryFolder&) = delete;
    const String& Path() const { return path_; }

private:
    String path_;
};

// StateKey gives the JSON report's ASCII keys and StateText the printed words. New, and any value
// not listed, falls through to the "new" form.
const char* StateKey(THistoryState state) {
    switch (state) {
        case THistoryState::Applied: return "applied";
        case THistoryState::FailedBefore: return "failed_before";
        case THistoryState::New: break;
    }
    return "new";
}

const wchar_t* StateText(THistoryState state) {
    switch (state) {
        case THistoryState::Applied: return L"já aplicado";
        case THistoryState::FailedBefore: return L"falhou antes";
        case THistoryState::New: break;
    }
    return L"novo";
}

// Fills the archive half of the record. Each early return leaves a reason and no scripts, which is
// how both renderers tell the two cases apart.
void ReadArchiveScripts(TStatusRecord& status, TRunHistory* history) {
    if (!win::FileExists(status.ArchivePath)) {
        status.ArchiveReason = L"O arquivo " + status.ArchivePath + L" não existe.";
        return;
    }
    try {
        // The archive's own hash is taken before unpacking, so it is reported even when the
        // unpacking then fails.
        status.ArchiveSha256 = win::HashFile(status.ArchivePath).Sha256;
    } catch (const Exception& e) {
        status.ArchiveReason = e.Message();
        return;
    }
    // The folder lives until this function returns, so its files are removed only after every
    // script has been hashed.
    TTemporaryFolder folder;
    if (folder.Path().empty()) {
        status.ArchiveReason = L"Não foi possível criar uma pasta temporária para ler o arquivo.";
        return;
    }
    String reason;
    if (!UnpackArchive(status.ArchivePath, folder.Path(), reason)) {
        status.ArchiveReason = reason;
        return;
    }
    TStringList names;
    AppendScriptNames(names, folder.Path());
    for (const String& name : names.Items()) {
        TArchiveScriptState script;
        script.Name = name;
        try {
            // A script whose file cannot be hashed is still listed, just without a hash.
            script.Sha256 = win::HashFile(folder.Path() + L"\\" + name).Sha256;
        } catch (const Exception&) {
        }
        // With no history table there is nothing to look up, so lookups stop for every script.
        if (history && !status.HistoryExists) history = nullptr;
        if (history) {
            try {
                script.LastCleanRun = history->LastCleanRun(name, script.Sha256);
                script.State = history->StateOf(name, script.Sha256);
            } catch (const Exception& e) {
                status.HistoryReason = e.Message();
                history = nullptr;
            }
        }
        status.Scripts.push_back(std::move(script));
    }
}

}  // namespace

TStatusRecord ReadSqlRunStatus(db::TFDConnection& connection, const String& programFolder) {
    TStatusRecord status;
    status.ArchivePath = programFolder + L"Update\\SQL.zip";
    TRunHistory history(connection);
    try {
        status.HistoryExists = history.Exists();
        if (status.HistoryExists) status.History = history.Newest(kStatusHistoryRows);
    } catch (const Exception& e) {
        status.HistoryReason = e.Message();
    }
    // When the history could not be read, a null history is passed in, so the scripts are still
    // listed but every one of them shows as new.
    ReadArchiveScripts(status, status.HistoryReason.empty() ? &history : nullptr);
    return status;
}

String SqlRunStatusText(const TStatusRecord& status) {
    String text = L"Banco " + status.Start.Database + L" em " + status.Start.Server + L"\r\n\r\n";
    // Exactly one history paragraph is written: the read failure, an absent table, an empty table,
    // or the rows.
    if (!status.HistoryReason.empty())
        text += L"O histórico de execuções não pôde ser lido: " + WithFullStop(status.HistoryReason) + L"\r\n";
    else if (!status.HistoryExists)
        text += L"Nenhuma execução registrada neste banco (tarpelo.historico_execucao ainda não existe).\r\n";
    else if (status.History.empty())
        text += L"Nenhuma execução registrada neste banco.\r\n";
    else {
        text += L"Histórico (mais recentes primeiro):\r\n";
        for (const THistoryRow& row : status.History)
            text += L"  " + row.Finished + L"  " + row.Script + L"  " + row.Outcome + L"  " + IntToStr(row.Statements) +
                    L" comandos, " + IntToStr(row.Failures) + L" falhas  (" + row.Machine + L", " + row.DatabaseUser +
                    L")\r\n";
    }
    text += L"\r\n";
    // A reason replaces the whole script list, because a failed archive read leaves Scripts empty.
    if (!status.ArchiveReason.empty()) {
        text += L"Os scripts de " + status.ArchivePath + L" não puderam ser lidos: " + WithFullStop(status.ArchiveReason) +
                L"\r\n";
    } else {
        text += L"Scripts de " + status.ArchivePath + L":\r\n";
        for (const TArchiveScriptState& s : status.Scripts) {
            text += L"  " + s.Name + L"  " + StateText(s.State);
            if (!s.LastCleanRun.empty()) text += L" (" + s.LastCleanRun + L")";
            text += L"\r\n";
        }
    }
    return text;
}

// Hex hashes and state keys go out through Ascii, and every other value through Text. The exit
// code written is always 0, whatever could not be read.
std::string SqlRunStatusJson(const TStatusRecord& status) {
    JsonWriter json;
    json.OpenObject();
    ReportIdentity(json, status.Start);
    json.OpenObject("history");
    json.Bool("exists", status.HistoryExists);
    json.Text("reason", status.HistoryReason);
    json.OpenArray("rows");
    for (const THistoryRow& row : status.History) {
        json.OpenObject();
        json.Text("run_id", row.RunId);
        json.Text("archive", row.Archive);
        json.Text("script", row.Script);
        json.Text("sha256", row.Sha256);
        json.Text("started", row.Started);
        json.Text("finished", row.Finished);
        json.Number("statements", row.Statements);
        json.Number("failures", row.Failures);
        json.Text("outcome", row.Outcome);
        json.Text("version", row.Version);
        json.Text("machine", row.Machine);
        json.Text("windows_user", row.WindowsUser);
        json.Text("database_user", row.DatabaseUser);
        json.CloseObject();
    }
    json.CloseArray();
    json.CloseObject();
    json.OpenObject("archive");
    json.Text("path", status.ArchivePath);
    json.Ascii("sha256", status.ArchiveSha256);
    json.Text("reason", status.ArchiveReason);
    json.OpenArray("scripts");
    for (const TArchiveScriptState& s : status.Scripts) {
        json.OpenObject();
        json.Text("name", s.Name);
        json.Ascii("sha256", s.Sha256);
        json.Ascii("state", StateKey(s.State));
        json.Text("previously_applied", s.LastCleanRun);
        json.CloseObject();
    }
    json.CloseArray();
    json.CloseObject();
    json.Number("exit_code", 0);
    json.CloseObject();
    return json.Done();
}

}  // namespace tarpelo
