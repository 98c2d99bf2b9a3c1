#include "zip/ZipTargetFiles.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/Paths.h"
#include "win/Win32Error.h"
#include "zip/ZipNames.h"

namespace tarpelo::zip {

namespace {

// The DOS attributes an entry may carry onto its file. The archive bit is left out: every file
// written gets it anyway.
constexpr DWORD kDosAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

String ParentFolder(const String& path) {
    String parent = ExtractFilePath(path);
    while (!parent.empty() && parent.back() == L'\\') parent.pop_back();
    return parent;
}

// What a failed file call means, in the user's words: the system's own text may be in another
// language, and for some codes ("General failure.", "File not found.") says nothing useful. The
// call, its code and the system's text stay in Cause.
String ReasonFor(DWORD code, const String& path) {
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return L"o disco está cheio";
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED: return L"acesso negado (o usuário não tem permissão de gravar ali)";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return L"o arquivo está em uso por outro programa";
    case ERROR_WRITE_PROTECT: return L"o disco está protegido contra gravação";
    case ERROR_NOT_READY: return L"a unidade não está pronta";
    case ERROR_FILENAME_EXCED_RANGE:
        return L"o nome é longo demais para o sistema de arquivos (" + IntToStr(static_cast<long long>(path.size())) +
               L" caracteres no caminho)";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        // The folder was just made, so a path the system cannot find is one it cannot take.
        if (path.size() >= MAX_PATH)
            return L"o caminho é longo demais (" + IntToStr(static_cast<long long>(path.size())) +
                   L" caracteres; o Windows aceita até " + IntToStr(MAX_PATH - 1) + L")";
        return L"o Windows não aceita esse caminho";
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST: return L"a conexão com a pasta de rede foi perdida";
    case ERROR_GEN_FAILURE:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
    case ERROR_CRC: return L"o dispositivo de armazenamento falhou (disco danificado ou removido)";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return L"faltou memória ou recurso do sistema";
    default: return L"erro do sistema de código " + IntToStr(static_cast<long long>(code));
    }
}

// Raises E with what was being done, the reason in Portuguese and a full stop.
template <typename E>
[[noreturn]] void RaiseFileFailure(const wchar_t* call, DWORD code, const String& doing, const String& path) {
    E error(doing + L": " + ReasonFor(code, path) + L".");
    error.Cause = win::DescribeOSError(call, code);
    throw error;
}

String ForEntry(const String& entryName) { return L" (entrada " + Quoted(entryName) + L")"; }

[[noreturn]] void RaiseFileInTheWay(const String& folder, const String& entryName) {
    throw EFCreateError(L"não foi possível criar a pasta " + folder + ForEntry(entryName) +
                        L": já existe um arquivo com esse nome.");
}

String HexText(unsigned long long value) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    String text;
    do {
        text.insert(text.begin(), kHex[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// A name for a temporary file of the run in folder; the counter keeps two of them apart,
// and the caller steps over a name an earlier run left behind.
String NextTempName(const String& folder, const String& run) {
    static std::atomic<unsigned long long> counter{0};
    return IncludeTrailingPathDelimiter(folder) + kTempPrefix + run + L"-" + HexText(++counter) + kTempSuffix;
}

// The file time for an entry's DOS date and time taken as local time, or nothing when they
// are not a valid date or the zone cannot convert them (the file then keeps the time it was
// written at). Entries of one archive mostly share a stamp, and the conversion reads the time
// zone each time, so the last one is kept per thread.
std::optional<FILETIME> EntryFileTime(const ZipEntryInfo& entry) {
    struct Last {
        uint32_t stamp = 0;
        std::optional<FILETIME> time;
        bool valid = false;
    };
    thread_local Last last;
    const uint32_t stamp = (uint32_t(entry.dosDate) << 16) | entry.dosTime;
    if (last.valid && last.stamp == stamp) return last.time;
    std::optional<FILETIME> result;
    if (const auto t = DecodeDosDateTime(entry.dosDate, entry.dosTime)) {
        SYSTEMTIME local{};
        local.wYear = static_cast<WORD>(t->Year);
        local.wMonth = static_cast<WORD>(t->Month);
        local.wDay = static_cast<WORD>(t->Day);
        local.wHour = static_cast<WORD>(t->Hour);
        local.wMinute = static_cast<WORD>(t->Minute);
        local.wSecond = static_cast<WORD>(t->Second);
        SYSTEMTIME utc{};
        FILETIME ft{};
        if (::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &ft)) result = ft;
    }
    last = Last{stamp, result, true};
    return result;
}

}  // namespace

void FolderMaker::Ensure(const String& folder, size_t entry, const String& entryName) {
    std::lock_guard<std::mutex> lock(mutex_);
    Make(folder, entry, entryName);
}

void FolderMaker::Make(const String& folder, size_t entry, const String& entryName) {
    const auto known = known_.find(folder);
    if (known != known_.end()) {
        if (entry < known->second) known->second = entry;
        return;
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) RaiseFileInTheWay(folder, entryName);
        known_.emplace(folder, entry);
        return;
    }
    const String parent = ParentFolder(folder);
    // A drive ("C:") or a share's root ends the climb; neither is ever made here.
    if (!parent.empty() && parent.size() < folder.size() && parent.back() != L':' && parent != L"\\")
        Make(parent, entry, entryName);
    if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(folder.c_str());
        if (now == INVALID_FILE_ATTRIBUTES || code != ERROR_ALREADY_EXISTS)
            RaiseFileFailure<EFCreateError>(L"CreateDirectoryW", code,
                                            L"não foi possível criar a pasta " + folder + ForEntry(entryName), folder);
        if (!(now & FILE_ATTRIBUTE_DIRECTORY)) RaiseFileInTheWay(folder, entryName);
        known_.emplace(folder, entry);
        return;
    }
    known_.emplace(folder, entry);
    made_.push_back(folder);
}

void FolderMaker::RemoveMadeFor(size_t firstUnfinished) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if (known_[*it] >= firstUnfinished) ::RemoveDirectoryW(it->c_str());
}

TempEntryFile::TempEntryFile(TempEntryFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)) {
    other.path_.clear();
}

TempEntryFile& TempEntryFile::operator=(TempEntryFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        other.path_.clear();
    }
    return *this;
}

TempEntryFile::~TempEntryFile() { Discard(); }

void TempEntryFile::Discard() noexcept {
    file_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
    path_.clear();
}

UnpackRunLock UnpackRunLock::CreateIn(const String& folder, const String& entryName) {
    static std::atomic<unsigned long long> runs{0};
    for (;;) {
        UnpackRunLock lock;
        lock.run_ = HexText(::GetCurrentProcessId()) + L"-" + HexText(++runs);
        const String path = IncludeTrailingPathDelimiter(folder) + kTempPrefix + lock.run_ + kLockSuffix;
        lock.file_.reset(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (lock.file_) return lock;
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            RaiseFileFailure<EFCreateError>(L"CreateFileW", code,
                                            L"não foi possível criar um arquivo temporário na pasta " + folder +
                                                ForEntry(entryName),
                                            path);
    }
}

TempEntryFile TempEntryFile::CreateIn(const String& folder, const String& run, const String& entryName) {
    // Not "*.sql", so no script list ever shows one.
    for (;;) {
        TempEntryFile temp;
        temp.path_ = NextTempName(folder, run);
        // DELETE access lets the handle rename the file.
        temp.file_.reset(::CreateFileW(temp.path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (temp.file_) return temp;
        const DWORD code = ::GetLastError();
        const String path = std::move(temp.path_);
        temp.path_.clear();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            RaiseFileFailure<EFCreateError>(L"CreateFileW", code,
                                            L"não foi possível criar um arquivo temporário na pasta " + folder +
                                                ForEntry(entryName),
                                            path);
    }
}

void TempEntryFile::Park(const String& entryName) {
    if (!file_) return;
    if (!::CloseHandle(file_.release()))
        RaiseFileFailure<EInOutError>(L"CloseHandle", ::GetLastError(),
                                      L"não foi possível gravar o arquivo temporário " + path_ + ForEntry(entryName), path_);
}

bool TempEntryFile::RenameTo(const String& target, bool replace) {
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.c_str(), target.c_str() + target.size() + 1, info->FileName);
    return ::SetFileInformationByHandle(file_.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

bool TempEntryFile::CheckReplaceable(const String& target, const String& entryName) {
    // The program does not declare itself ready for long paths, so Windows refuses these.
    if (target.size() >= MAX_PATH)
        RaiseFileFailure<EFCreateError>(L"CheckReplaceable", ERROR_PATH_NOT_FOUND,
                                        L"não foi possível gravar o arquivo " + target + ForEntry(entryName), target);
    const DWORD existing = ::GetFileAttributesW(target.c_str());
    if (existing == INVALID_FILE_ATTRIBUTES) return false;
    if (existing & FILE_ATTRIBUTE_DIRECTORY)
        throw EFCreateError(L"não foi possível gravar o arquivo " + target + ForEntry(entryName) +
                            L": já existe uma pasta com esse nome.");
    // Windows refuses to replace a read-only file; asked here too, because where the file
    // system only maps read-only to permission bits (Wine), an administrator would pass.
    if (existing & FILE_ATTRIBUTE_READONLY)
        throw EFCreateError(L"não foi possível substituir o arquivo " + target + ForEntry(entryName) +
                            L": ele é somente leitura.");
    // A program holding the file without letting it be deleted would refuse the rename.
    const win::unique_hfile probe(::CreateFileW(target.c_str(), DELETE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED)
            RaiseFileFailure<EFCreateError>(L"CreateFileW", code,
                                            L"não foi possível substituir o arquivo " + target + ForEntry(entryName),
                                            target);
    }
    return true;
}

bool TempEntryFile::MoveTo(const String& target, const String& entryName) {
    const String doing = L"não foi possível gravar o arquivo " + target + ForEntry(entryName);
    if (!file_) {
        file_.reset(::CreateFileW(path_.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file_) RaiseFileFailure<EFCreateError>(L"CreateFileW", ::GetLastError(), doing, path_);
    }
    if (!RenameTo(target, false)) {
        const DWORD code = ::GetLastError();
        // Wine answers a name in use with ERROR_ACCESS_DENIED where Windows says it exists.
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ||
            (code == ERROR_ACCESS_DENIED && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES))
            return false;
        RaiseFileFailure<EFCreateError>(L"SetFileInformationByHandle", code, doing, target);
    }
    path_.clear();
    if (!::CloseHandle(file_.release()))
        RaiseFileFailure<EInOutError>(L"CloseHandle", ::GetLastError(), doing, target);
    return true;
}

void TempEntryFile::ReplaceTo(const String& target, const String& entryName) {
    const String doing = L"não foi possível substituir o arquivo " + target + ForEntry(entryName);
    if (!file_) {
        file_.reset(::CreateFileW(path_.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file_) RaiseFileFailure<EFCreateError>(L"CreateFileW", ::GetLastError(), doing, path_);
    }
    if (!RenameTo(target, true)) RaiseFileFailure<EFCreateError>(L"SetFileInformationByHandle", ::GetLastError(), doing, target);
    path_.clear();
    if (!::CloseHandle(file_.release())) RaiseFileFailure<EInOutError>(L"CloseHandle", ::GetLastError(), doing, target);
}

Placement::Placement(const String& folder, const String& run)
    : aside_(IncludeTrailingPathDelimiter(folder) + kTempPrefix + run + kAsideSuffix) {}

Placement::~Placement() {
    if (kept_) return;
    // Newest first, so that the folder ends as it began; nothing here may throw, and a step
    // the system refuses leaves the rest to be done.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        if (it->placed && it->aside.empty()) {
            ::SetFileAttributesW(it->target.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(it->target.c_str());
        } else if (!it->aside.empty() && (it->placed || it->moved)) {
            ::SetFileAttributesW(it->target.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::MoveFileExW(it->aside.c_str(), it->target.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    RemoveAsideFolder();
}

// A new name in the aside folder's newest sub-folder, the folder made when it is needed.
String Placement::NextAsideName(const String& entryName) {
    constexpr size_t kPerBucket = 256;
    const String doing = L"não foi possível criar uma pasta temporária em " + aside_ + ForEntry(entryName);
    if (count_ == 0 && !::CreateDirectoryW(aside_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        RaiseFileFailure<EFCreateError>(L"CreateDirectoryW", ::GetLastError(), doing, aside_);
    if (count_ % kPerBucket == 0) {
        const String bucket = aside_ + L"\\" + HexText(count_ / kPerBucket);
        if (!::CreateDirectoryW(bucket.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            RaiseFileFailure<EFCreateError>(L"CreateDirectoryW", ::GetLastError(), doing, bucket);
        buckets_.push_back(bucket);
    }
    return buckets_.back() + L"\\" + HexText(count_++ % kPerBucket);
}

void Placement::Put(TempEntryFile& temp, const String& target, const String& entryName, bool existing) {
    // The checks before the renames said which targets exist: a new one takes one rename.
    if (!existing && temp.MoveTo(target, entryName)) {
        done_.push_back({target, String(), false, true});
        return;
    }
    const String doing = L"não foi possível substituir o arquivo " + target + ForEntry(entryName);
    Done done{target, NextAsideName(entryName), false, false};
    if (!::CreateHardLinkW(done.aside.c_str(), target.c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            done.aside.clear();  // gone since the checks
        } else if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) {
            if (!::MoveFileExW(target.c_str(), done.aside.c_str(), 0))
                RaiseFileFailure<EFCreateError>(L"MoveFileExW", ::GetLastError(), doing, target);
            done.moved = true;
        } else {
            RaiseFileFailure<EFCreateError>(L"CreateHardLinkW", code, doing, target);
        }
    }
    done_.push_back(done);
    if (done.aside.empty() || done.moved) {
        if (!temp.MoveTo(target, entryName))
            RaiseFileFailure<EFCreateError>(L"SetFileInformationByHandle", ERROR_ALREADY_EXISTS, doing, target);
    } else {
        temp.ReplaceTo(target, entryName);
    }
    done_.back().placed = true;
}

void Placement::Keep() {
    kept_ = true;
    RemoveAsideFolder();
}

void Placement::RemoveAsideFolder() noexcept {
    if (count_ == 0) return;
    for (const Done& done : done_)
        if (!done.aside.empty() && (kept_ || !(done.placed || done.moved))) ::DeleteFileW(done.aside.c_str());
    for (auto it = buckets_.rbegin(); it != buckets_.rend(); ++it) ::RemoveDirectoryW(it->c_str());
    ::RemoveDirectoryW(aside_.c_str());
}

void FileSink::Write(const void* data, size_t count) {
    if (stop_.load(std::memory_order_relaxed)) throw EAbort(L"Descompactação interrompida");
    try {
        win::WriteAll(file_, data, count);
    } catch (const EOSError& e) {
        EInOutError error(L"não foi possível gravar a entrada " + Quoted(entryName_) + L" em " + target_ + L": " +
                          ReasonFor(e.ErrorCode, target_) + L".");
        error.Cause = e.Cause;
        throw error;
    }
}

void SetEntryTimes(HANDLE file, const ZipEntryInfo& entry, const String& target) {
    const std::optional<FILETIME> time = EntryFileTime(entry);
    if (!time) return;
    if (!::SetFileTime(file, &*time, nullptr, &*time))
        RaiseFileFailure<EInOutError>(L"SetFileTime", ::GetLastError(),
                                      L"não foi possível gravar a data do arquivo " + target + ForEntry(entry.centralName),
                                      target);
}

void ApplyDosAttributes(const String& target, const ZipEntryInfo& entry) {
    if (!entry.MadeOnMsDos()) return;
    const DWORD attributes = entry.externalAttributes & kDosAttributeMask;
    // The file was made with normal attributes; only what differs needs the extra call.
    if (attributes == 0) return;
    if (!::SetFileAttributesW(target.c_str(), attributes))
        RaiseFileFailure<EInOutError>(L"SetFileAttributesW", ::GetLastError(),
                                      L"não foi possível gravar os atributos do arquivo " + target +
                                          ForEntry(entry.centralName),
                                      target);
}

namespace {

bool IsRunCharacter(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-'; }

// The run in a name of ours: "~tz<run>-<n>.tmp" for a temporary file, "~tz<run>.lock" for a
// lock.
std::optional<String> RunOf(std::wstring_view name, std::wstring_view suffix, bool counted) {
    const std::wstring_view prefix = kTempPrefix;
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const std::wstring_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(middle.begin(), middle.end(), IsRunCharacter)) return std::nullopt;
    if (!counted) return String(middle);
    const size_t dash = middle.rfind(L'-');
    if (dash == 0 || dash == std::wstring_view::npos || dash + 1 == middle.size()) return std::nullopt;
    return String(middle.substr(0, dash));
}

// Deletes the file unless some process holds it open: only a handle shared with no one and
// set to delete on close can be had for a file nobody else has open.
void DeleteUnlessHeld(const String& path) {
    win::unique_hfile(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

class LeftoverSweep {
public:
    explicit LeftoverSweep(const String& root) : root_(root) {}

    void In(const String& folder, int depth) {
        WIN32_FIND_DATAW found{};
        const win::unique_hfind find(::FindFirstFileExW((IncludeTrailingPathDelimiter(folder) + L"*").c_str(),
                                                       FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
        if (!find) return;
        do {
            const String name = found.cFileName;
            const String path = IncludeTrailingPathDelimiter(folder) + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (const std::optional<String> run = RunOf(name, kAsideSuffix, false)) {
                    if (!RunIsAlive(*run)) RemoveAsideTree(path);
                    continue;
                }
                // Linked folders lead elsewhere: only the target's own tree is cleaned.
                if (name != L"." && name != L".." && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    depth > 0)
                    In(path, depth - 1);
                continue;
            }
            if (RunOf(name, kLockSuffix, false)) {
                DeleteUnlessHeld(path);
            } else if (const std::optional<String> run = RunOf(name, kTempSuffix, true)) {
                if (!RunIsAlive(*run)) DeleteUnlessHeld(path);
            }
        } while (::FindNextFileW(find.get(), &found));
    }

private:
    // An aside folder holds sub-folders of old files and nothing else.
    static void RemoveAsideTree(const String& folder) {
        WIN32_FIND_DATAW found{};
        const win::unique_hfind find(::FindFirstFileExW((IncludeTrailingPathDelimiter(folder) + L"*").c_str(),
                                                       FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
        if (find) {
            do {
                const String name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                const String path = IncludeTrailingPathDelimiter(folder) + name;
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    RemoveAsideTree(path);
                else
                    DeleteUnlessHeld(path);
            } while (::FindNextFileW(find.get(), &found));
        }
        ::RemoveDirectoryW(folder.c_str());
    }

    // Its lock is in the folder the run unpacked into, and some process holds it.
    bool RunIsAlive(const String& run) {
        const auto known = alive_.find(run);
        if (known != alive_.end()) return known->second;
        const String lock = IncludeTrailingPathDelimiter(root_) + kTempPrefix + run + kLockSuffix;
        const DWORD attributes = ::GetFileAttributesW(lock.c_str());
        bool alive = false;
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            const win::unique_hfile probe(::CreateFileW(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            alive = !probe && (::GetLastError() == ERROR_SHARING_VIOLATION || ::GetLastError() == ERROR_ACCESS_DENIED);
        }
        alive_.emplace(run, alive);
        return alive;
    }

    String root_;
    std::unordered_map<String, bool> alive_;
};

}  // namespace

void RemoveLeftoverTemporaries(const String& folder) { LeftoverSweep(folder).In(folder, kLeftoverDepth); }

}  // namespace tarpelo::zip
