// One run per program folder: a run holds Tarpelo.execucao.lock beside the executable open
// without sharing from before the unpacking to its end, so a scheduled run and a click in the
// same folder never unpack over each other's scripts. A file (not a named mutex) because runs
// of one folder may sit in different sessions (a scheduled task, a technician's desktop);
// the system closes it, and deletes it, when its holder ends however it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo {

constexpr wchar_t kFolderLockName[] = L"Tarpelo.execucao.lock";

class TSqlRunFolderLock {
public:
    explicit TSqlRunFolderLock(String programFolder) : path_(std::move(programFolder) + kFolderLockName) {}

    enum class TResult { Taken, Cancelled, TimedOut, Unavailable };

    // Takes the lock, waiting while another run holds it (onWaiting told once when the wait
    // begins); gives up when cancel turns true or after limit. Unavailable: the folder cannot
    // be written (the run goes on without the lock; its unpacking will say why).
    TResult Acquire(const std::atomic<bool>& cancel, std::optional<std::chrono::milliseconds> limit,
                    const std::function<void()>& onWaiting);

private:
    String path_;
    win::unique_hfile file_;
};

}  // namespace tarpelo
