#include "sqlrun/SqlRunFolderLock.h"

#include <windows.h>

#include <thread>

namespace tarpelo {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(250);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

}  // namespace

TSqlRunFolderLock::TResult TSqlRunFolderLock::Acquire(const std::atomic<bool>& cancel,
                                                      std::optional<std::chrono::milliseconds> limit,
                                                      const std::function<void()>& onWaiting) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        // Taken even when already cancelled: what follows says the run was cancelled.
        file_.reset(::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (file_) return TResult::Taken;
        const DWORD code = ::GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION && code != ERROR_ACCESS_DENIED)
            return TResult::Unavailable;
        // A file being deleted as its holder closes it answers "access denied" for a moment;
        // a folder that cannot be written answers so for a file that is not there.
        if (code == ERROR_ACCESS_DENIED && ::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES &&
            ::GetLastError() == ERROR_FILE_NOT_FOUND)
            return TResult::Unavailable;
        if (cancel) return TResult::Cancelled;
        if (!told && onWaiting) onWaiting();
        told = true;
        const auto retry = std::chrono::steady_clock::now() + kRetry;
        while (std::chrono::steady_clock::now() < retry) {
            if (cancel) return TResult::Cancelled;
            if (limit && std::chrono::steady_clock::now() - start >= *limit) return TResult::TimedOut;
            std::this_thread::sleep_for(kCancelPoll);
        }
    }
}

}  // namespace tarpelo
