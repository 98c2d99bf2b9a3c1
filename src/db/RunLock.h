// One run per database at a time: a session-level advisory lock on the run's connection,
// taken before its first statement and held to its end. A second run waits for it, told who
// holds it (the program and machine pg_stat_activity shows for the holder's session).
// The lock lives as long as the session: every new session the connection opens while it is
// held takes it again before anything is sent on it, and one that finds it taken by another
// run raises ERunLockLost, so a run never goes on without it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "db/Connection.h"

namespace tarpelo::db {

// The session broke, and by the time a new one was opened another run held the database.
TARPELO_EXCEPTION(ERunLockLost, EFDException);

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
    // or after limit when one is given. A session that breaks while waiting is replaced and
    // the wait goes on; raises EPgNativeException when the server refuses a new one, or fails
    // otherwise.
    TResult Acquire(const std::atomic<bool>& cancel, std::optional<std::chrono::milliseconds> limit,
                    const std::function<void(const String& holder)>& onWaiting);
    void Release();

    // The holder last seen while waiting ("Tarpelo em 192.168.0.7"), or empty.
    const String& Holder() const { return holder_; }

private:
    bool TryTake();
    String ReadHolder();
    void GuardNewSessions();

    TFDConnection& connection_;
    bool held_ = false;
    String holder_;
};

}  // namespace tarpelo::db
