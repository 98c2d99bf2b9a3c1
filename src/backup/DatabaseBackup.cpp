#include "backup/DatabaseBackup.h"

#include <windows.h>

#include <algorithm>

#include <chrono>
#include <utility>

#include "backup/ArchiveHeader.h"
#include "backup/RestoreSession.h"
#include "core/Paths.h"
#include "db/Connection.h"
#include "db/RunLock.h"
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

// The table pg_dump gave up waiting for: its failing query is "LOCK TABLE <name> IN ACCESS
// SHARE MODE", the wait cut by --lock-wait-timeout. Empty for any other failure.
String LockedTableOf(const String& output) {
    if (output.find(L"timeout") == String::npos) return String();
    const String lock = L"LOCK TABLE ";
    const size_t at = output.find(lock);
    if (at == String::npos) return String();
    const size_t from = at + lock.size();
    const size_t end = output.find(L" IN ", from);
    return end == String::npos ? String() : output.substr(from, end - from);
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

// The bytes of text in the ANSI code page; nothing when it has a character the page lacks.
std::optional<std::string> AnsiBytes(const String& text) {
    if (text.empty()) return std::string();
    BOOL defaulted = FALSE;
    const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, &defaulted);
    if (size <= 0 || defaulted) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                          nullptr, &defaulted);
    return defaulted ? std::nullopt : std::optional<std::string>(bytes);
}

// The tools take their arguments and open their files in the ANSI code page (their main()
// and fopen() are the ANSI ones): a path with a character outside it goes by its short
// (8.3) name, which the system makes of such names. The path must exist.
String AnsiSafePath(const String& path) {
    if (AnsiBytes(path)) return path;
    const DWORD size = ::GetShortPathNameW(path.c_str(), nullptr, 0);
    String shortPath(size, L'\0');
    const DWORD n = size ? ::GetShortPathNameW(path.c_str(), shortPath.data(), size) : 0;
    shortPath.resize(n < size ? n : 0);
    if (shortPath.empty() || !AnsiBytes(shortPath))
        throw Exception(L"O caminho \"" + path + L"\" tem caracteres que o pg_dump e o pg_restore não conseguem ler, "
                        L"e o sistema não lhe dá um nome curto. Use uma pasta com outro nome.");
    return shortPath;
}


// The files of the folder matching pattern ("*.dump*": the copies, whole and partial).
std::vector<TBackupCopy> FilesIn(const String& folder, const wchar_t* pattern = L"*.dump*") {
    std::vector<TBackupCopy> files;
    WIN32_FIND_DATAW found{};
    win::unique_hfind find(::FindFirstFileW(JoinPath(folder, pattern).c_str(), &found));
    if (!find) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        files.push_back({found.cFileName, {}, (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow});
    } while (::FindNextFileW(find.get(), &found));
    return files;
}

// What a copy was made before, kept beside it ("<copy>.execucao", UTF-8).
String PrecededFileOf(const String& copyPath) { return copyPath + L".execucao"; }

void WritePreceded(const String& copyPath, const String& text) {
    if (text.empty()) return;
    const std::string bytes = Utf16ToUtf8(text);
    win::unique_hfile file(::CreateFileW(PrecededFileOf(copyPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // Only what the list shows: a copy without it is a copy all the same.
    if (file) ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

String ReadPreceded(const String& copyPath) {
    win::unique_hfile file(::CreateFileW(PrecededFileOf(copyPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return String();
    char bytes[1024];
    DWORD read = 0;
    if (!::ReadFile(file.get(), bytes, sizeof bytes, &read, nullptr)) return String();
    return Utf8ToUtf16(std::string_view(bytes, read));
}

// Partial files left by a run or a restore that was killed: a file still being written is
// held open by its writer without leave to delete it, so the delete fails for it and it
// stays; the others go. (By whether the file is held, not by a process id that may have been
// given to another process since.)
void SweepPartialFiles(const String& folder) {
    for (const TBackupCopy& f : FilesIn(folder, L"*.parcial")) ::DeleteFileW(JoinPath(folder, f.FileName).c_str());
}

uint64_t FreeSpaceOf(const String& folder) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        win::RaiseOSErrorAs<Exception>(L"GetDiskFreeSpaceExW", ::GetLastError(),
                                       L"O espaço livre da pasta \"" + folder + L"\" não pôde ser consultado.");
    return available.QuadPart;
}

// Makes the empty file a tool will fill (a folder that cannot be written is named here, in
// the system's words, rather than in the tool's), and holds it open while the tool writes it:
// without leave to delete, so no sweep of partial files takes it meanwhile. (The tools open
// their files with that leave themselves, so their own handle would not keep it.)
win::unique_hfile CreateHeldFile(const String& path) {
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                         nullptr));
    if (!file)
        win::RaiseOSErrorAs<Exception>(L"CreateFileW", ::GetLastError(),
                                       L"A pasta \"" + ExtractFilePath(path) + L"\" não pode ser gravada.");
    return file;
}

// The connection settings for the tools, but the password, in a connection service file:
// libpq reads its values as bytes, so the database's and the user's names go in UTF-8 as the
// server keeps them, whatever the ANSI code page holds; a file's path in that page (libpq
// opens it with fopen). The file is removed with this object.
class TToolService {
public:
    static constexpr const wchar_t* kName = L"tarpelo";

    TToolService(const String& folder, const db::TPgConnectSettings& connection) {
        path_ = JoinPath(folder, L"conexao-" + IntToStr(static_cast<long long>(::GetCurrentProcessId())) + L"-" +
                                     IntToStr(static_cast<long long>(::GetTickCount64() % 1000000)) + L".parcial");
        std::string text = "[" + Utf16ToUtf8(kName) + "]\n";
        db::TPgConnectSettings withoutPassword = connection;
        withoutPassword.Password.clear();
        for (auto [key, value] : db::PgConnectKeywords(withoutPassword)) {
            // The tools choose their own: pg_dump keeps the database's encoding in the copy.
            if (key == "client_encoding" || key == "application_name") continue;
            if (key == "sslrootcert") {
                const std::optional<std::string> ansi = AnsiBytes(AnsiSafePath(Utf8ToUtf16(value)));
                if (ansi) value = *ansi;
            }
            if (value.find_first_of("\r\n") != std::string::npos)
                throw Exception(L"Um valor da conexão tem uma quebra de linha, que o pg_dump não aceita.");
            text += key + "=" + value + "\n";
        }
        // Held open, without leave to delete, until the tool is done with it (as the copy).
        file_ = CreateHeldFile(path_);
        win::WriteAll(file_.get(), text.data(), text.size());
    }
    ~TToolService() {
        file_.reset();
        ::DeleteFileW(path_.c_str());
    }
    TToolService(const TToolService&) = delete;
    TToolService& operator=(const TToolService&) = delete;

    // The argument that names the service, and the environment that finds its file: the
    // password too, when the settings hold one (without it, PGPASSWORD or the pgpass file
    // apply, as they do for the program's own connection).
    String DbnameArgument() const { return String(L"--dbname=service=") + kName; }
    std::vector<std::pair<String, String>> Environment(const db::TPgConnectSettings& connection) const {
        std::vector<std::pair<String, String>> environment = {{L"PGSERVICEFILE", AnsiSafePath(path_)},
                                                              {L"PGSERVICE", String()}};
        if (!connection.Password.empty())
            environment.emplace_back(L"PGPASSWORD", AsUtf8BytesForAnsiReader(connection.Password));
        return environment;
    }

private:
    String path_;
    win::unique_hfile file_;
};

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
        SweepPartialFiles(folder_);
        const String finalPath = JoinPath(
            folder_, BackupFileName(connection_.Database, LocalStamp(), NextBackupSequence(FilesIn(folder_), connection_.Database)));
        run.Path = finalPath;
        partial = PartialBackupFileName(finalPath);
        const uint64_t needed = DatabaseSize ? DatabaseSize() : 0;
        const uint64_t free = FreeSpaceOf(folder_);
        if (free < needed)
            throw Exception(L"Espaço livre insuficiente na pasta \"" + folder_ + L"\": " + SizeText(free) +
                            L" livres, e o banco ocupa " + SizeText(needed) + L".");
        win::unique_hfile held = CreateHeldFile(partial);
        MakeCopy(partial, cancel, progress, run);
        held.reset();  // the rename below needs it closed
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
        run.Preceded = PrecededRun;
        WritePreceded(finalPath, PrecededRun);
        RemoveOldCopies(finalPath);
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
    // --lock-wait-timeout: a table the shop's application keeps locked ends the copy, which
    // names it, rather than holding the run for as long as the lock lasts.
    // --compress=0: the user waits for the copy on every run, and pg_dump compresses in the
    // thread that reads the server. On a 1 GB database its default level took three times as
    // long as uncompressed, level 1 two and a half times, for a copy 2.7 (2.5) times smaller;
    // uncompressed, the copy is about the database's size. pg_restore reads any level.
    const TToolService service(folder_, connection_);
    launch.Arguments = {L"--format=custom", L"--compress=0", L"--no-password", L"--file=" + AnsiSafePath(partial),
                        L"--lock-wait-timeout=" + std::to_wstring(settings_.LockWaitSeconds * 1000),
                        service.DbnameArgument()};
    launch.Environment = service.Environment(connection_);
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
    if (outcome.ExitCode != 0) {
        const String table = LockedTableOf(outcome.Output);
        if (!table.empty())
            throw Exception(L"A tabela " + table + L" está bloqueada por " +
                            (LockHolder ? LockHolder(table) : String(L"outra sessão")) + L", e a cópia não pôde esperar " +
                            L"mais por ela (EsperaBloqueio=" + std::to_wstring(settings_.LockWaitSeconds) + L" s).");
        throw Exception(ToolFailure(L"pg_dump", outcome));
    }
}

void TDatabaseBackup::RemoveOldCopies(const String& current) {
    // A copy that cannot be removed now (open in another program) goes at a later run.
    for (const TBackupCopy& old :
         CopiesBeyond(FilesIn(folder_), connection_.Database, settings_.Keep, ExtractFileName(current))) {
        const String path = JoinPath(folder_, old.FileName);
        if (::DeleteFileW(path.c_str())) ::DeleteFileW(PrecededFileOf(path).c_str());
    }
}

std::vector<TBackupCopy> TDatabaseBackup::Copies() const {
    std::vector<TBackupCopy> copies = CopiesNewestFirst(FilesIn(folder_), connection_.Database);
    for (TBackupCopy& c : copies) c.Preceded = ReadPreceded(JoinPath(folder_, c.FileName));
    return copies;
}

TRestoreRun TDatabaseBackup::Restore(const String& copyPath, const std::atomic<bool>& cancel,
                                     const TRestoreRequest& request) {
    TRestoreRun run;
    run.Path = copyPath;
    run.Database = connection_.Database;
    const auto start = std::chrono::steady_clock::now();
    try {
        if (!win::FileExists(copyPath)) throw Exception(L"O arquivo \"" + copyPath + L"\" não existe.");
        if (!win::FileExists(Tool(L"pg_restore.exe")))
            throw Exception(L"O programa pg_restore.exe não foi encontrado na pasta \"" + toolFolder_ + L"\".");
        const std::optional<String> copyDatabase = CopyDatabaseOf(copyPath);
        if (!copyDatabase) throw Exception(L"o arquivo não é uma cópia de segurança feita pelo pg_dump");
        run.CopyDatabase = *copyDatabase;
        if (*copyDatabase != connection_.Database && !request.AllowOtherDatabase)
            throw Exception(L"a cópia é do banco " + *copyDatabase + L", não do banco " + connection_.Database +
                            L". Para restaurá-la mesmo assim neste banco, use também /outrobanco");
        RestoreOnOwnSession(copyPath, cancel, request);
        run.Restored = true;
    } catch (const Exception& e) {
        run.Reason = InnermostMessage(e);
    } catch (const std::bad_alloc&) {
        run.Reason = L"memória insuficiente";
    }
    run.Seconds = SecondsSince(start);
    return run;
}

void TDatabaseBackup::RestoreOnOwnSession(const String& copyPath, const std::atomic<bool>& cancel,
                                          const TRestoreRequest& request) {
    db::TFDConnection session(nullptr);
    session.Params = {L"PG", connection_.Server, connection_.Database, connection_.User_Name, connection_.Password,
                      connection_.Port, connection_.SSLMode, connection_.SSLRootCert};
    session.Open();
    db::TRunLock lock(session);
    const auto taken = lock.Acquire(cancel, request.RunLockLimit, [&](const String& holder) {
        if (request.OnWaiting) request.OnWaiting(L"Aguardando outra execução… (" + holder + L")");
    });
    if (taken == db::TRunLock::TResult::Cancelled) throw Exception(L"A restauração foi cancelada.");
    if (taken == db::TRunLock::TResult::TimedOut)
        throw Exception(L"outra execução (" + lock.Holder() + L") está atualizando este banco de dados, e a "
                        L"restauração não pôde esperar mais por ela");
    if (request.OnWaiting) request.OnWaiting(String());
    // The copy's SQL, beside the copies (where the space for them was checked), held open
    // while pg_restore writes it and the session reads it, and removed at the end whatever
    // happens.
    if (!win::ForceDirectories(folder_))
        win::RaiseOSErrorAs<Exception>(L"CreateDirectoryW", ::GetLastError(),
                                       L"A pasta \"" + folder_ + L"\" não pôde ser criada.");
    const String script = JoinPath(folder_, L"restauracao-" + IntToStr(static_cast<long long>(::GetCurrentProcessId())) +
                                                L".sql.parcial");
    struct TRemoved {
        const String& path;
        ~TRemoved() { ::DeleteFileW(path.c_str()); }
    } removed{script};
    const win::unique_hfile held = CreateHeldFile(script);
    WriteRestoreScript(copyPath, script, cancel);
    TRestoreSessionOptions options;
    options.LockTimeout = std::chrono::seconds(settings_.LockWaitSeconds);
    RestoreFromScript(session, held, options, cancel);
}

void TDatabaseBackup::WriteRestoreScript(const String& copyPath, const String& script, const std::atomic<bool>& cancel) {
    win::TChildProcessLaunch launch;
    launch.Program = Tool(L"pg_restore.exe");
    // Only the SQL, written to a file: no connection of its own. The owners and privileges
    // stay as the copy has them.
    launch.Arguments = {L"--file=" + AnsiSafePath(script), AnsiSafePath(copyPath)};
    launch.Folder = folder_;
    const win::TChildProcessOutcome outcome =
        win::RunChildProcess(launch, [&](std::optional<uint64_t>) { return cancel.load(); });
    if (outcome.Cancelled) throw Exception(L"A restauração foi cancelada.");
    if (outcome.ExitCode != 0) throw Exception(ToolFailure(L"pg_restore", outcome));
}

std::optional<String> CopyDatabaseOf(const String& copyPath) {
    win::unique_hfile file(::CreateFileW(copyPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string bytes(kArchiveHeaderBytes, '\0');
    DWORD read = 0;
    if (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) return std::nullopt;
    bytes.resize(read);
    const std::optional<TArchiveHeader> header = ReadArchiveHeader(bytes);
    if (!header) return std::nullopt;
    return Utf8ToUtf16(header->Database);
}

}  // namespace tarpelo
