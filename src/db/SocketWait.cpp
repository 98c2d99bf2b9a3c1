#include "db/SocketWait.h"

namespace tarpelo::db {

namespace {

bool WaitBySelect(SOCKET s, bool writable, unsigned long milliseconds) {
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_SET(s, &readSet);
    if (writable) FD_SET(s, &writeSet);
    timeval timeout{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000};
    return ::select(0, &readSet, writable ? &writeSet : nullptr, nullptr, &timeout) != 0;
}

}  // namespace

TSocketWait::TSocketWait() : event_(::WSACreateEvent()) {}

bool TSocketWait::Wait(int socket, bool writable, unsigned long milliseconds) {
    if (socket < 0) return true;  // no session: nothing to wait for
    const SOCKET s = static_cast<SOCKET>(socket);
    // Writable only when asked: the system tells of room again after every write.
    const long events = FD_READ | FD_CLOSE | (writable ? FD_WRITE : 0);
    if (s != socket_ || events != events_) {
        Detach();
        // What is readable already is told at once: no readiness is missed between the last
        // read and this wait.
        if (!event_ || ::WSAEventSelect(s, event_.get(), events) != 0) return WaitBySelect(s, writable, milliseconds);
        socket_ = s;
        events_ = events;
    }
    const DWORD waited = ::WaitForSingleObject(event_.get(), milliseconds);
    // Resets the event; a read re-arms the readable signal, so the next wait sees data that
    // comes meanwhile.
    WSANETWORKEVENTS happened;
    ::WSAEnumNetworkEvents(s, event_.get(), &happened);
    // A session closed and another opened may get the same socket number: a wait that ran
    // out registers the socket again, so a missed registration costs one wait at most.
    if (waited == WAIT_TIMEOUT) Detach();
    return waited != WAIT_TIMEOUT;
}

void TSocketWait::Detach() {
    if (socket_ == INVALID_SOCKET) return;
    // Fails harmlessly for a socket already closed with its session.
    ::WSAEventSelect(socket_, nullptr, 0);
    socket_ = INVALID_SOCKET;
    events_ = 0;
}

}  // namespace tarpelo::db
