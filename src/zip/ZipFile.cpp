#include "zip/ZipFile.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "win/Handles.h"
#include "win/Files.h"
#include "win/Win32Error.h"
#include "zip/WindowsNameCase.h"
#include "zip/ZipPlan.h"
#include "zip/ZipUnpack.h"

namespace tarpelo::zip {

namespace {

// The two failures a shop meets every day get the user's words alone; the rest add the
// system's text. Either way the call and its code stay in Cause.
[[noreturn]] void RaiseOpenFailure(DWORD code) {
    const wchar_t* reason = nullptr;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) reason = L"o arquivo não foi encontrado";
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) reason = L"o arquivo está em uso por outro programa";
    if (!reason) win::RaiseOSErrorAs<EFOpenError>(L"CreateFileW", code, L"não foi possível abrir o arquivo:");
    EFOpenError error(reason);
    error.Cause = win::DescribeOSError(L"CreateFileW", code);
    throw error;
}

}  // namespace

// The archive's file, read by the unpacking threads in turn: a position and a read form one
// step. (A read at an offset given with OVERLAPPED costs far more under Wine.)
class TZipFile::FileReader : public IReadAt {
public:
    explicit FileReader(const String& fileName) {
        file_.reset(::CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!file_) RaiseOpenFailure(::GetLastError());
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file_.get(), &size))
            win::RaiseOSErrorAs<EFOpenError>(L"GetFileSizeEx", ::GetLastError(), L"não foi possível ler o tamanho do arquivo:");
        size_ = static_cast<uint64_t>(size.QuadPart);
    }
    uint64_t Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        if (offset != position_ && !::SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN))
            ReadFailed(L"SetFilePointerEx");
        position_ = offset;
        size_t done = 0;
        char* p = static_cast<char*>(buffer);
        while (done < count) {
            DWORD got = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
            if (!::ReadFile(file_.get(), p + done, piece, &got, nullptr)) ReadFailed(L"ReadFile");
            if (got == 0) break;
            done += got;
            position_ += got;
        }
        return done;
    }

private:
    [[noreturn]] void ReadFailed(const wchar_t* call) {
        const DWORD code = ::GetLastError();
        position_ = ~uint64_t(0);  // unknown now: the next read seeks again
        win::RaiseOSErrorAs<EInOutError>(call, code, L"erro ao ler o arquivo:");
    }

    win::unique_hfile file_;
    uint64_t size_ = 0;
    std::mutex mutex_;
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

void TZipFile::ExtractAll(const String& folder) {
    if (!archive_) throw EZipException(L"o arquivo zip não está aberto");
    if (CancelFlag && CancelFlag->load()) throw EAbort(L"Descompactação cancelada");
    const std::vector<PlannedEntry> plan = PlanExtraction(*archive_, WindowsNameCase());
    // Windows takes "/" in most paths, but the folders are climbed here by "\".
    String target = folder;
    std::replace(target.begin(), target.end(), L'/', L'\\');
    UnpackEntries(*archive_, *reader_, plan, target, CancelFlag);
}

}  // namespace tarpelo::zip
