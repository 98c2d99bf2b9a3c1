#include "zip/ZipFile.h"

#include <windows.h>

#include <algorithm>

#include "core/Paths.h"
#include "win/Handles.h"
#include "win/Files.h"
#include "win/Win32Error.h"
#include "zip/ZipNames.h"

namespace tarpelo::zip {

namespace {

// The DOS attributes an entry may carry onto its file.
constexpr DWORD kDosAttributeMask =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

String OpenFailureReason(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return L"o arquivo não foi encontrado";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return L"o arquivo está em uso por outro programa";
    default:
        return L"não foi possível abrir o arquivo (" + win::SysErrorMessage(code) + L")";
    }
}

class HandleSink : public IWriteSink {
public:
    HandleSink(HANDLE file, const String& name) : file_(file), name_(name) {}
    void Write(const void* data, size_t count) override {
        const char* p = static_cast<const char*>(data);
        while (count > 0) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, ZipArchive::MaxPiece));
            if (!::WriteFile(file_, p, piece, &written, nullptr) || written == 0)
                throw EInOutError(L"não foi possível gravar o arquivo " + name_ + L" (" +
                                  win::SysErrorMessage(::GetLastError()) + L")");
            p += written;
            count -= written;
        }
    }

private:
    HANDLE file_;
    const String& name_;
};

// The entry's DOS date and time are local time; the file system keeps UTC.
void SetEntryTimes(HANDLE file, const ZipEntryInfo& entry) {
    const auto t = DecodeDosDateTime(entry.dosDate, entry.dosTime);
    if (!t) return;
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(t->Year);
    local.wMonth = static_cast<WORD>(t->Month);
    local.wDay = static_cast<WORD>(t->Day);
    local.wHour = static_cast<WORD>(t->Hour);
    local.wMinute = static_cast<WORD>(t->Minute);
    local.wSecond = static_cast<WORD>(t->Second);
    SYSTEMTIME utc{};
    FILETIME ft{};
    if (::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &ft))
        ::SetFileTime(file, &ft, nullptr, &ft);
}

}  // namespace

class TZipFile::FileReader : public IReadAt {
public:
    explicit FileReader(const String& fileName) {
        file_.reset(::CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!file_) {
            const DWORD code = ::GetLastError();
            throw EFOpenError(OpenFailureReason(code));
        }
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file_.get(), &size))
            throw EFOpenError(L"não foi possível ler o tamanho do arquivo (" +
                              win::SysErrorMessage(::GetLastError()) + L")");
        size_ = static_cast<uint64_t>(size.QuadPart);
    }
    uint64_t Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        if (offset != position_ && !::SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN)) ReadFailed();
        position_ = offset;
        size_t done = 0;
        char* p = static_cast<char*>(buffer);
        while (done < count) {
            DWORD got = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
            if (!::ReadFile(file_.get(), p + done, piece, &got, nullptr)) ReadFailed();
            if (got == 0) break;
            done += got;
            position_ += got;
        }
        return done;
    }

private:
    [[noreturn]] static void ReadFailed() {
        throw EInOutError(L"erro ao ler o arquivo (" + win::SysErrorMessage(::GetLastError()) + L")");
    }

    win::unique_hfile file_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

TZipFile::TZipFile() = default;
TZipFile::~TZipFile() = default;

void TZipFile::Open(const String& fileName, TZipMode mode) {
    if (mode != TZipMode::zmRead) throw EArgumentException(L"modo de abertura do arquivo zip não suportado");
    Close();
    auto reader = std::make_unique<FileReader>(fileName);
    archive_ = std::make_unique<ZipArchive>(*reader);
    reader_ = std::move(reader);
    mode_ = mode;
}

void TZipFile::Close() {
    archive_.reset();
    reader_.reset();
    mode_ = TZipMode::zmClosed;
}

int TZipFile::FileCount() const {
    return archive_ ? static_cast<int>(archive_->Entries().size()) : 0;
}

String TZipFile::FileName(int index) {
    if (!archive_) throw EZipException(L"o arquivo zip não está aberto");
    const ZipEntryInfo& entry = archive_->Entries().at(static_cast<size_t>(index));
    return archive_->ReadLocalHeader(entry).name;
}

void TZipFile::Extract(int index, const String& folder) {
    if (!archive_) throw EZipException(L"o arquivo zip não está aberto");
    const ZipEntryInfo& entry = archive_->Entries().at(static_cast<size_t>(index));
    const ZipLocalEntry local = archive_->ReadLocalHeader(entry);
    const String relative = TargetRelativeName(local.name);
    const String target = JoinPath(folder, relative);
    const bool isFolder = IsFolderName(relative);
    const String folderPart = isFolder ? target : ExtractFilePath(target);
    if (!win::ForceDirectories(folderPart))
        throw EFCreateError(L"não foi possível criar a pasta " + folderPart + L" (" +
                            win::SysErrorMessage(::GetLastError()) + L")");
    if (isFolder) return;
    // Refused before the target is touched, so an existing file is not emptied for nothing.
    ZipArchive::CheckSupported(entry);

    // CREATE_ALWAYS refuses to replace a hidden or system file unless those attributes are
    // asked for again; a read-only file is still refused, as it must be.
    DWORD createAttributes = FILE_ATTRIBUTE_NORMAL;
    const DWORD existing = ::GetFileAttributesW(target.c_str());
    // Windows refuses to replace a read-only file; asked here too, because where the file
    // system only maps read-only to permission bits (Wine), an administrator would pass.
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY) &&
        (existing & FILE_ATTRIBUTE_READONLY))
        throw EFCreateError(L"não foi possível criar o arquivo " + target + L" (" +
                            win::SysErrorMessage(ERROR_ACCESS_DENIED) + L")");
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY) &&
        (existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
        createAttributes = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    win::unique_hfile file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         createAttributes | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        throw EFCreateError(L"não foi possível criar o arquivo " + target + L" (" +
                            win::SysErrorMessage(::GetLastError()) + L")");
    try {
        HandleSink sink(file.get(), target);
        archive_->Extract(entry, local, sink);
    } catch (...) {
        // The old content is gone already; a half-written or damaged file must not stay
        // behind looking like a sound one.
        file.reset();
        ::DeleteFileW(target.c_str());
        throw;
    }
    SetEntryTimes(file.get(), entry);
    file.reset();
    if (entry.MadeOnMsDos()) {
        const DWORD attributes = entry.externalAttributes & kDosAttributeMask;
        ::SetFileAttributesW(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    }
}

void TZipFile::ExtractAll(const String& folder) {
    const int count = FileCount();
    for (int i = 0; i < count; ++i) Extract(i, folder);
}

}  // namespace tarpelo::zip
