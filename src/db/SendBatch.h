// What libpq writes to one socket, held back and sent in one piece.
//
// libpq 15 pushes every pipeline Sync to the socket as it is queued: a system call per
// statement, and under Wine a round trip to wineserver each. While a TSendBatch for a
// socket exists on a thread, what libpq writes to that socket from that thread is kept in
// the batch and reaches the socket only at Flush(). Other sockets (a cancel request, a
// second connection) and other threads are not touched. libpq's import of send is pointed
// here once, when the library is loaded; where that cannot be done, Holding() is false and
// every write goes out as libpq makes it.
#pragma once

#include <windows.h>

#include <string>

namespace tarpelo::db {

class TSendBatch {
public:
    // Points libpq's import of send at the batch; false when the library has none to point.
    static bool Install(HMODULE libpq);

    explicit TSendBatch(unsigned long long socket);
    ~TSendBatch();
    TSendBatch(const TSendBatch&) = delete;
    TSendBatch& operator=(const TSendBatch&) = delete;

    // Whether libpq's writes to the socket are held here (else they go out at once).
    bool Holding() const { return holding_; }

    enum class TFlush {
        Done,     // nothing held any more
        Blocked,  // the socket takes no more now: wait until it is writable, then again
        Failed,   // the connection broke; libpq's next write to it fails too
    };
    TFlush Flush();
    // Bytes held, not sent yet.
    size_t Held() const { return held_.size() - sent_; }

    // Called for libpq's every send on this thread.
    static int TakeOrPass(unsigned long long socket, const char* data, int size, int flags);

private:
    unsigned long long socket_;
    bool holding_;
    TSendBatch* outer_;
    std::string held_;
    size_t sent_ = 0;
    int error_ = 0;  // the socket's failure, repeated to libpq from then on
};

}  // namespace tarpelo::db
