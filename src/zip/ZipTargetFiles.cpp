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

[[noreturn]] void RaiseFileInTheWay(const String& folder) {
    throw EFCreateError(L"não foi possível criar a pasta " + folder + L": já existe um arquivo com esse nome");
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

void FolderMaker::Ensure(const String& folder, size_t entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    Make(folder, entry);
}

void FolderMaker::Make(const String& folder, size_t entry) {
    const auto known = known_.find(folder);
    if (known != known_.end()) {
        if (entry < known->second) known->second = entry;
        return;
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) RaiseFileInTheWay(folder);
        known_.emplace(folder, entry);
        return;
    }
    const String parent = ParentFolder(folder);
    // A drive ("C:") or a share's root ends the climb; neither is ever made here.
    if (!parent.empty() && parent.size() < folder.size() && parent.back() != L':' && parent != L"\\")
        Make(parent, entry);
    if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(folder.c_str());
        if (now == INVALID_FILE_ATTRIBUTES || code != ERROR_ALREADY_EXISTS)
            win::RaiseOSErrorAs<EFCreateError>(L"CreateDirectoryW", code, L"não foi possível criar a pasta " + folder + L":");
        if (!(now & FILE_ATTRIBUTE_DIRECTORY)) RaiseFileInTheWay(folder);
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

TempEntryFile TempEntryFile::CreateIn(const String& folder) {
    // The process id keeps two programs apart, the counter two entries; a name left behind by
    // an earlier run that died is stepped over. Not "*.sql", so no script list ever shows one.
    static std::atomic<unsigned long long> counter{0};
    const String prefix = IncludeTrailingPathDelimiter(folder) + L"~tz" + HexText(::GetCurrentProcessId()) + L"-";
    for (;;) {
        TempEntryFile temp;
        temp.path_ = prefix + HexText(++counter) + L".tmp";
        // DELETE access lets the handle rename the file.
        temp.file_.reset(::CreateFileW(temp.path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (temp.file_) return temp;
        const DWORD code = ::GetLastError();
        temp.path_.clear();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            win::RaiseOSErrorAs<EFCreateError>(L"CreateFileW", code,
                                               L"não foi possível criar um arquivo temporário na pasta " + folder + L":");
    }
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

void TempEntryFile::MoveOver(const String& target) {
    // Most targets are new: a rename that does not replace spares the look at an existing file.
    bool renamed = RenameTo(target, false);
    DWORD code = renamed ? ERROR_SUCCESS : ::GetLastError();
    if (!renamed && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == ERROR_ACCESS_DENIED)) {
        const DWORD existing = ::GetFileAttributesW(target.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY))
            throw EFCreateError(L"não foi possível gravar o arquivo " + target + L": já existe uma pasta com esse nome");
        // Windows refuses to replace a read-only file; asked here too, because where the file
        // system only maps read-only to permission bits (Wine), an administrator would pass.
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
            win::RaiseOSErrorAs<EFCreateError>(L"SetFileInformationByHandle", ERROR_ACCESS_DENIED,
                                               L"não foi possível substituir o arquivo " + target +
                                                   L", que é somente leitura:");
        renamed = RenameTo(target, true);
        if (!renamed) code = ::GetLastError();
    }
    if (!renamed)
        win::RaiseOSErrorAs<EFCreateError>(L"SetFileInformationByHandle", code,
                                           L"não foi possível substituir o arquivo " + target + L":");
    path_.clear();
    if (!::CloseHandle(file_.release()))
        win::RaiseOSErrorAs<EInOutError>(L"CloseHandle", ::GetLastError(), L"não foi possível gravar o arquivo " + target + L":");
}

void FileSink::Write(const void* data, size_t count) {
    if (stop_.load(std::memory_order_relaxed)) throw EAbort(L"Descompactação interrompida");
    try {
        win::WriteAll(file_, data, count);
    } catch (const EOSError& e) {
        EInOutError error(L"não foi possível gravar o arquivo " + target_ + L": " + WithFullStop(win::SysErrorMessage(e.ErrorCode)));
        error.Cause = e.Cause;
        throw error;
    }
}

void SetEntryTimes(HANDLE file, const ZipEntryInfo& entry, const String& target) {
    const std::optional<FILETIME> time = EntryFileTime(entry);
    if (!time) return;
    if (!::SetFileTime(file, &*time, nullptr, &*time))
        win::RaiseOSErrorAs<EInOutError>(L"SetFileTime", ::GetLastError(),
                                         L"não foi possível gravar a data do arquivo " + target + L":");
}

void ApplyDosAttributes(const String& target, const ZipEntryInfo& entry) {
    if (!entry.MadeOnMsDos()) return;
    const DWORD attributes = entry.externalAttributes & kDosAttributeMask;
    // The file was made with normal attributes; only what differs needs the extra call.
    if (attributes == 0) return;
    if (!::SetFileAttributesW(target.c_str(), attributes))
        win::RaiseOSErrorAs<EInOutError>(L"SetFileAttributesW", ::GetLastError(),
                                         L"não foi possível gravar os atributos do arquivo " + target + L":");
}

}  // namespace tarpelo::zip
