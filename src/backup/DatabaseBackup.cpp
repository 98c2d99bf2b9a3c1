#include "backup/DatabaseBackup.h"

#include <windows.h>

#include <algorithm>

#include <chrono>
#include <utility>

#include "core/Paths.h"
#include "win/ChildProcess.h"
#include "win/FileHash.h"
#include "win/Files.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo {

namespace {

constexpr size_t kReasonChars = 600;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TBackupStamp LocalStamp() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// The last lines a tool wrote (its error comes last), on one line, not too long for a box.
String ToolOutputTail(const String& output) {
    String text = output;
    for (wchar_t& c : text)
        if (c == L'\r' || c == L'\n' || c == L'\t') c = L' ';
    const size_t end = text.find_last_not_of(L' ');
    text.erase(end == String::npos ? 0 : end + 1);
    const size_t begin = text.find_first_not_of(L' ');
    text.erase(0, begin == String::npos ? text.size() : begin);
    if (text.size() > kReasonChars) text = L"…" + text.substr(text.size() - kReasonChars);
    return text;
}

String ToolFailure(const wchar_t* tool, const win::TChildProcessOutcome& outcome) {
    const String output = ToolOutputTail(outcome.Output);
    return String(L"O ") + tool + L" terminou com o código " + std::to_wstring(outcome.ExitCode) +
           (output.empty() ? String(L".") : L": " + output);
}

// The tools read their environment in the ANSI code page, byte for byte, while the server
// compares the UTF-8 bytes of the password (as the program's own connection sends them). So
// the password goes as the ANSI characters whose bytes are its UTF-8 form, where the code
// page carries those bytes back unchanged (every single-byte one does); else as it is.
String AsUtf8BytesForAnsiReader(const String& text) {
    const std::string utf8 = Utf16ToUtf8(text);
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text;
    const int size = static_cast<int>(utf8.size());
    const int units = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (units <= 0) return text;
    String wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), units);
    std::string back(utf8.size(), '\0');
    BOOL defaulted = FALSE;
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), units, back.data(), size, nullptr, &defaulted);
    return bytes == size && !defaulted && back == utf8 ? wide : text;
}

// The environment the tools get: the password, when the settings hold one; without it,
// PGPASSWORD or the pgpass file apply, as they do for the program's own connection.
std::vector<std::pair<String, String>> ToolEnvironment(const db::TPgConnectSettings& connection) {
    std::vector<std::pair<String, String>> environment;
    if (!connection.Password.empty())
        environment.emplace_back(L"PGPASSWORD", AsUtf8BytesForAnsiReader(connection.Password));
    return environment;
}

std::vector<TBackupCopy> FilesIn(const String& folder) {
    std::vector<TBackupCopy> files;
    WIN32_FIND_DATAW found{};
    win::unique_hfind find(::FindFirstFileW(JoinPath(folder, L"*.dump").c_str(), &found));
    if (!find) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        files.push_back({found.cFileName, {}, (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow});
    } while (::FindNextFileW(find.get(), &found));
    return files;
}

uint64_t FreeSpaceOf(const String& folder) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        win::RaiseOSErrorAs<Exception>(L"GetDiskFreeSpaceExW", ::GetLastError(),
                                       L"O espaço livre da pasta \"" + folder + L"\" não pôde ser consultado.");
    return available.QuadPart;
}

// Makes the empty file pg_dump will fill: a folder that cannot be written is named here, in
// the system's words, rather than in pg_dump's.
void CreateEmptyFile(const String& path) {
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        win::RaiseOSErrorAs<Exception>(L"CreateFileW", ::GetLastError(),
                                       L"A pasta \"" + ExtractFilePath(path) + L"\" não pode ser gravada.");
}

}  // namespace

String BackupFolderOf(const String& pasta, const String& programFolder) {
    if (pasta.empty()) return JoinPath(programFolder, L"Update\\Backup");
    const bool full = (pasta.size() >= 3 && pasta[1] == L':' && (pasta[2] == L'\\' || pasta[2] == L'/')) ||
                      (pasta.size() >= 2 && (pasta[0] == L'\\' || pasta[0] == L'/') &&
                       (pasta[1] == L'\\' || pasta[1] == L'/'));
    return full ? pasta : JoinPath(programFolder, pasta);
}

TDatabaseBackup::TDatabaseBackup(db::TPgConnectSettings connection, TBackupSettings settings, String toolFolder)
    : connection_(std::move(connection)), settings_(std::move(settings)), toolFolder_(std::move(toolFolder)) {
    folder_ = settings_.Folder.empty() ? BackupFolderOf(String(), toolFolder_) : settings_.Folder;
    while (folder_.size() > 3 && (folder_.back() == L'\\' || folder_.back() == L'/')) folder_.pop_back();
}

TBackupRun TDatabaseBackup::Make(const std::atomic<bool>& cancel, const std::function<void(uint64_t)>& progress) {
    TBackupRun run;
    if (!settings_.Active) {
        run.Outcome = TBackupOutcome::Off;
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    String partial;
    try {
        if (!win::FileExists(Tool(L"pg_dump.exe")))
            throw Exception(L"O programa pg_dump.exe não foi encontrado na pasta \"" + toolFolder_ + L"\".");
        if (!win::ForceDirectories(folder_))
            win::RaiseOSErrorAs<Exception>(L"CreateDirectoryW", ::GetLastError(),
                                           L"A pasta \"" + folder_ + L"\" não pôde ser criada.");
        // Two runs within one second would share a name: the later one waits for the next.
        String finalPath;
        for (;;) {
            finalPath = JoinPath(folder_, BackupFileName(connection_.Database, LocalStamp()));
            if (!win::FileExists(finalPath)) break;
            ::Sleep(200);
        }
        run.Path = finalPath;
        partial = PartialBackupFileName(finalPath);
        const uint64_t needed = DatabaseSize ? DatabaseSize() : 0;
        const uint64_t free = FreeSpaceOf(folder_);
        if (free < needed)
            throw Exception(L"Espaço livre insuficiente na pasta \"" + folder_ + L"\": " + MegabytesText(free) +
                            L" livres, e o banco ocupa " + MegabytesText(needed) + L".");
        CreateEmptyFile(partial);
        MakeCopy(partial, cancel, progress, run);
        if (run.Outcome == TBackupOutcome::Cancelled) {
            ::DeleteFileW(partial.c_str());
            run.Seconds = SecondsSince(start);
            return run;
        }
        const win::TFileDigest digest = win::HashFile(partial);
        if (!::MoveFileExW(partial.c_str(), finalPath.c_str(), MOVEFILE_WRITE_THROUGH))
            win::RaiseOSErrorAs<Exception>(L"MoveFileExW", ::GetLastError(),
                                           L"A cópia não pôde receber o nome \"" + finalPath + L"\".");
        run.Size = digest.Size;
        run.Sha256 = digest.Sha256;
        run.Outcome = TBackupOutcome::Made;
        RemoveOldCopies();
    } catch (const Exception& e) {
        if (!partial.empty()) ::DeleteFileW(partial.c_str());
        run.Outcome = TBackupOutcome::Failed;
        run.Reason = InnermostMessage(e);
    } catch (const std::bad_alloc&) {
        if (!partial.empty()) ::DeleteFileW(partial.c_str());
        run.Outcome = TBackupOutcome::Failed;
        run.Reason = L"memória insuficiente";
    }
    run.Seconds = SecondsSince(start);
    return run;
}

void TDatabaseBackup::MakeCopy(const String& partial, const std::atomic<bool>& cancel,
                               const std::function<void(uint64_t)>& progress, TBackupRun& run) {
    win::TChildProcessLaunch launch;
    launch.Program = Tool(L"pg_dump.exe");
    // --no-password: with no password to give, pg_dump would wait for one typed at a console
    // nobody sees.
    launch.Arguments = {L"--format=custom", L"--no-password", L"--file=" + partial,
                      L"--dbname=" + Utf8ToUtf16(db::PgToolConnInfo(connection_))};
    launch.Environment = ToolEnvironment(connection_);
    launch.Folder = folder_;
    launch.WatchedFile = partial;
    const win::TChildProcessOutcome outcome = win::RunChildProcess(launch, [&](std::optional<uint64_t> size) {
        if (size && progress) progress(*size);
        return cancel.load();
    });
    if (outcome.Cancelled) {
        run.Outcome = TBackupOutcome::Cancelled;
        return;
    }
    if (outcome.ExitCode != 0) throw Exception(ToolFailure(L"pg_dump", outcome));
}

void TDatabaseBackup::RemoveOldCopies() {
    // A copy that cannot be removed now (open in another program) goes at a later run.
    for (const TBackupCopy& old : CopiesBeyond(FilesIn(folder_), connection_.Database, settings_.Keep))
        ::DeleteFileW(JoinPath(folder_, old.FileName).c_str());
}

std::vector<TBackupCopy> TDatabaseBackup::Copies() const {
    return CopiesNewestFirst(FilesIn(folder_), connection_.Database);
}

TRestoreRun TDatabaseBackup::Restore(const String& copyPath, const std::atomic<bool>& cancel) {
    TRestoreRun run;
    run.Path = copyPath;
    run.Database = connection_.Database;
    const auto start = std::chrono::steady_clock::now();
    try {
        if (!win::FileExists(copyPath)) throw Exception(L"O arquivo \"" + copyPath + L"\" não existe.");
        if (!win::FileExists(Tool(L"pg_restore.exe")))
            throw Exception(L"O programa pg_restore.exe não foi encontrado na pasta \"" + toolFolder_ + L"\".");
        win::TChildProcessLaunch launch;
        launch.Program = Tool(L"pg_restore.exe");
        // One transaction that stops at the first error: the database is either the copy's
        // or as it was.
        launch.Arguments = {L"--clean", L"--if-exists", L"--single-transaction", L"--exit-on-error", L"--no-password",
                          L"--dbname=" + Utf8ToUtf16(db::PgToolConnInfo(connection_)), copyPath};
        launch.Environment = ToolEnvironment(connection_);
        const win::TChildProcessOutcome outcome =
            win::RunChildProcess(launch, [&](std::optional<uint64_t>) { return cancel.load(); });
        if (outcome.Cancelled) throw Exception(L"A restauração foi cancelada.");
        if (outcome.ExitCode != 0) throw Exception(ToolFailure(L"pg_restore", outcome));
        run.Restored = true;
    } catch (const Exception& e) {
        run.Reason = InnermostMessage(e);
    } catch (const std::bad_alloc&) {
        run.Reason = L"memória insuficiente";
    }
    run.Seconds = SecondsSince(start);
    return run;
}

}  // namespace tarpelo
