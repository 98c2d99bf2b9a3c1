#include "log/LogFile.h"

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/Paths.h"
#include "core/Sha256.h"
#include "win/Files.h"
#include "win/Win32Error.h"

namespace tarpelo::log {

namespace {

// A program that died holding the mutex must not silence the others; past this wait a line
// is appended without it (a single append still lands whole).
constexpr DWORD kMutexWaitMs = 5000;

int64_t FileTimeUnits(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// One mutex per log file, whatever the case or the user: the name comes from the path
// folded to lower case. In the global namespace, open to everyone, so that a scheduled task
// running as another user and the window of the shop's user share it; the session's own
// namespace when that is refused.
win::unique_handle OpenLogMutex(const String& path) {
    String folded = path;
    if (!folded.empty()) ::CharLowerBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    const String suffix = L"Tarpelo.log." + Utf8ToUtf16(Sha256Hex(Utf16ToUtf8(folded)).substr(0, 32));

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                               nullptr)) {
        SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
        win::unique_handle global(::CreateMutexW(&sa, FALSE, (L"Global\\" + suffix).c_str()));
        ::LocalFree(descriptor);
        if (global) return global;
    }
    return win::unique_handle(::CreateMutexW(nullptr, FALSE, (L"Local\\" + suffix).c_str()));
}

class MutexHold {
public:
    explicit MutexHold(HANDLE mutex) : mutex_(mutex) {
        if (!mutex_) return;
        const DWORD wait = ::WaitForSingleObject(mutex_, kMutexWaitMs);
        held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~MutexHold() {
        if (held_) ::ReleaseMutex(mutex_);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    HANDLE mutex_;
    bool held_ = false;
};

// Append-only access: every write lands at the end, whatever the others wrote meanwhile.
win::unique_hfile OpenForAppend(const String& path) {
    return win::unique_hfile(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

String EnvironmentVariable(const wchar_t* name) {
    std::vector<wchar_t> buffer(512);
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L"";
        if (n < buffer.size()) return String(buffer.data(), n);
        buffer.resize(n);
    }
}

}  // namespace

TLogTime LocalNow() {
    FILETIME utcFile;
    ::GetSystemTimeAsFileTime(&utcFile);
    SYSTEMTIME utc{}, local{};
    ::FileTimeToSystemTime(&utcFile, &utc);
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME localFile;
    ::SystemTimeToFileTime(&local, &localFile);
    constexpr int64_t kUnitsPerMinute = 60LL * 10000000;
    const int64_t difference = FileTimeUnits(localFile) - FileTimeUnits(utcFile);
    TLogTime t;
    t.Year = local.wYear;
    t.Month = local.wMonth;
    t.Day = local.wDay;
    t.Hour = local.wHour;
    t.Minute = local.wMinute;
    t.Second = local.wSecond;
    t.Millisecond = local.wMilliseconds;
    // Both times come from one reading, so the difference is whole minutes up to rounding.
    t.OffsetMinutes = static_cast<int>((difference + (difference < 0 ? -kUnitsPerMinute : kUnitsPerMinute) / 2) /
                                       kUnitsPerMinute);
    return t;
}

String LogFolder() {
    try {
        return win::ProgramFolder();
    } catch (const Exception&) {
        return L"";
    }
}

String FallbackLogFolder() {
    String base = EnvironmentVariable(L"LOCALAPPDATA");
    if (base.empty()) {
        wchar_t path[MAX_PATH] = L"";
        if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) base = path;
    }
    return base.empty() ? base : JoinPath(base, L"Tarpelo");
}

TLogFile::TLogFile() : TLogFile(LogFolder(), FallbackLogFolder()) {}

TLogFile::TLogFile(String folder, String fallbackFolder, uint64_t rolloverBytes) : rolloverBytes_(rolloverBytes) {
    primary_.folder = std::move(folder);
    fallback_.folder = std::move(fallbackFolder);
    for (Place* place : {&primary_, &fallback_})
        if (!place->folder.empty()) place->path = JoinPath(place->folder, kLogFileName);
    try {
        writer_ = std::thread([this] { WriterLoop(); });
    } catch (...) {
        // No thread to spare: each line is written by its caller.
    }
}

TLogFile::~TLogFile() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void TLogFile::Write(std::string_view event) noexcept {
    // A writer far behind (a disk that stalls) holds the caller back rather than memory.
    constexpr size_t kMaxPending = 4 * 1024 * 1024;
    try {
        std::string line = FormatLogLine(LocalNow(), ::GetCurrentProcessId(), event);
        if (!writer_.joinable()) {
            WriteLines(line);
            return;
        }
        std::unique_lock<std::mutex> guard(lock_);
        written_.wait(guard, [this] { return pending_.size() < kMaxPending; });
        pending_ += line;
        guard.unlock();
        wake_.notify_one();
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        failed_ = true;
        failureReason_ = L"memória insuficiente";
    }
}

void TLogFile::Flush() const noexcept {
    if (!writer_.joinable()) return;
    std::unique_lock<std::mutex> guard(lock_);
    ++flushes_;
    wake_.notify_all();
    written_.wait(guard, [this] { return pending_.empty() && !writing_; });
    --flushes_;
}

void TLogFile::WriterLoop() {
    // Lines that come in a burst (a NOTICE for each statement) go out together: one open and
    // one mutex for many lines, at most this long after the first of them.
    constexpr auto kGather = std::chrono::milliseconds(50);
    constexpr size_t kEnough = 64 * 1024;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;  // stopped, and nothing left
        wake_.wait_for(guard, kGather, [this] { return stop_ || flushes_ > 0 || pending_.size() >= kEnough; });
        std::string batch;
        batch.swap(pending_);
        writing_ = true;
        guard.unlock();
        written_.notify_all();
        try {
            WriteLines(batch);
        } catch (...) {
        }
        guard.lock();
        writing_ = false;
        written_.notify_all();
    }
}

void TLogFile::WriteLines(const std::string& lines) {
    // Pieces of whole lines: each lands whole, and a file never passes its size by more than
    // one piece's worth of a line.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(64 * 1024, std::max<uint64_t>(1, rolloverBytes_ / 8)));
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.size();
        if (end - at > piece) {
            const size_t cut = lines.rfind('\n', at + piece - 1);
            if (cut != std::string::npos && cut >= at) {
                end = cut + 1;
            } else {  // one line longer than a piece goes alone
                const size_t lineEnd = lines.find('\n', at);
                end = lineEnd == std::string::npos ? lines.size() : lineEnd + 1;
            }
        }
        WritePiece(lines.data() + at, end - at);
        at = end;
    }
}

void TLogFile::WritePiece(const char* data, size_t size) {
    DWORD error = ERROR_SUCCESS;
    if (!usingFallback_) {
        error = Append(primary_, data, size);
        if (error == ERROR_SUCCESS) {
            std::lock_guard<std::mutex> guard(lock_);
            lastPath_ = primary_.path;
            return;
        }
        // The program's folder refused: the rest of this run goes to the fallback, so its
        // lines stay together.
        usingFallback_ = true;
    }
    if (!fallback_.folder.empty()) win::ForceDirectories(fallback_.folder);
    error = Append(fallback_, data, size);
    std::lock_guard<std::mutex> guard(lock_);
    if (error == ERROR_SUCCESS) {
        lastPath_ = fallback_.path;
        return;
    }
    failed_ = true;
    const String where = fallback_.path.empty() ? primary_.path : fallback_.path;
    failureReason_ = L"\"" + where + L"\": " + win::SysErrorMessage(error);
}

DWORD TLogFile::Append(Place& place, const char* data, size_t size) {
    if (place.path.empty()) return ERROR_PATH_NOT_FOUND;
    if (!place.mutexTried) {
        place.mutex = OpenLogMutex(place.path);
        place.mutexTried = true;
    }
    MutexHold hold(place.mutex.get());
    win::unique_hfile file = OpenForAppend(place.path);
    if (!file) return ::GetLastError();
    LARGE_INTEGER length{};
    if (::GetFileSizeEx(file.get(), &length) && length.QuadPart > 0 &&
        static_cast<uint64_t>(length.QuadPart) + size > rolloverBytes_) {
        file.reset();
        // Refused (the old file held open by a program that does not share deletion), the
        // lines still go to the full file; the next piece tries again.
        ::MoveFileExW(place.path.c_str(), (place.path + kOldLogSuffix).c_str(), MOVEFILE_REPLACE_EXISTING);
        file = OpenForAppend(place.path);
        if (!file) return ::GetLastError();
    }
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr)) return ::GetLastError();
    return written == size ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

bool TLogFile::Failed() const {
    Flush();
    std::lock_guard<std::mutex> guard(lock_);
    return failed_;
}

String TLogFile::FailureReason() const {
    Flush();
    std::lock_guard<std::mutex> guard(lock_);
    return failureReason_;
}

String TLogFile::Path() const {
    Flush();
    std::lock_guard<std::mutex> guard(lock_);
    return lastPath_;
}

}  // namespace tarpelo::log
