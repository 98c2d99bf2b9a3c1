// Waits until libpq's socket has something to read (or room to write), through an event the
// system signals rather than select(). Under Wine, a select() that found the socket ready
// leaves the server polling it until the call's result is collected: when the waiting thread
// is not scheduled at once, that polling takes a core, for every wait.
#pragma once

#include <winsock2.h>

#include "win/Handles.h"

namespace tarpelo::db {

class TSocketWait {
public:
    TSocketWait();
    ~TSocketWait() { Detach(); }
    TSocketWait(const TSocketWait&) = delete;
    TSocketWait& operator=(const TSocketWait&) = delete;

    // Waits up to `milliseconds` for the socket to become readable, closed, or (when asked)
    // writable: false when the time ran out. The socket may change from one call to the next
    // (a new session).
    bool Wait(int socket, bool writable, unsigned long milliseconds);
    // The socket goes back to plain use: the system no longer signals the event for it.
    void Detach();

private:
    win::unique_handle event_;
    SOCKET socket_ = INVALID_SOCKET;
    long events_ = 0;
};

}  // namespace tarpelo::db
