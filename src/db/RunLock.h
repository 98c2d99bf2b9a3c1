// One run per database at a time: a session-level advisory lock on the run's connection,
// taken before its first statement and held to its end. A second run waits for it, told who
// holds it (the program and machine pg_stat_activity shows for the holder's session).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "db/Connection.h"

namespace tarpelo::db {

class TRunLock {
public:
    explicit TRunLock(TFDConnection& connection) : connection_(connection) {}
    // Releases the lock when held; a session that is gone has released it already.
    ~TRunLock();
    TRunLock(const TRunLock&) = delete;
    TRunLock& operator=(const TRunLock&) = delete;

    enum class TResult { Taken, Cancelled, TimedOut };

    // Takes the lock, waiting while another session holds it: onWaiting is told the holder
    // when the wait begins and whenever the holder changes. Gives up when cancel turns true,
    // or after limit when one is given. Raises EPgNativeException when the server fails.
    TResult Acquire(const std::atomic<bool>& cancel, std::optional<std::chrono::milliseconds> limit,
                    const std::function<void(const String& holder)>& onWaiting);
    void Release();

    // The holder last seen while waiting ("Tarpelo em 192.168.0.7"), or empty.
    const String& Holder() const { return holder_; }

private:
    bool TryTake();
    String ReadHolder();

    TFDConnection& connection_;
    bool held_ = false;
    String holder_;
};

}  // namespace tarpelo::db
