// libpq's writes held back per socket and sent in one piece, over loopback socket pairs.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>

#include "db/LibPq.h"
#include "db/SendBatch.h"

using namespace tarpelo;
using namespace tarpelo::db;

namespace {

struct TWinsock {
    TWinsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~TWinsock() { ::WSACleanup(); }
};

// Two connected loopback sockets; the writer is non-blocking, as libpq's are.
struct TSocketPair {
    SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
    TSocketPair() {
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        reader = ::accept(listener, nullptr, nullptr);
        ::closesocket(listener);
        u_long on = 1;
        ::ioctlsocket(writer, FIONBIO, &on);
    }
    ~TSocketPair() {
        if (writer != INVALID_SOCKET) ::closesocket(writer);
        if (reader != INVALID_SOCKET) ::closesocket(reader);
    }
    unsigned long long Key() const { return static_cast<unsigned long long>(writer); }
    // What the reader can take within a short while (nothing when nothing came).
    std::string Available() const {
        std::string got;
        char buffer[65536];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(reader, &set);
            timeval wait{0, 200 * 1000};
            if (::select(0, &set, nullptr, nullptr, &wait) != 1) return got;
            const int n = ::recv(reader, buffer, sizeof buffer, 0);
            if (n <= 0) return got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
};

class SendBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading the client library points its import of send at the batch.
        pq::PgDriver(L"libpq.dll");
    }
    TWinsock winsock_;
};

// The real libpq.dll's writes can be held: without this every statement is a write again.
TEST_F(SendBatchTest, TheClientLibrarysWritesCanBeHeld) {
    TSocketPair pair;
    EXPECT_TRUE(TSendBatch(pair.Key()).Holding());
}

// Writes to the batch's socket wait for Flush, in order; another socket's and another
// thread's go out at once; with the batch gone, writes go out at once again.
TEST_F(SendBatchTest, HeldUntilFlushOnlyForItsSocketAndThread) {
    TSocketPair held, other;
    {
        TSendBatch batch(held.Key());
        ASSERT_TRUE(batch.Holding());
        EXPECT_EQ(TSendBatch::TakeOrPass(held.Key(), "Parse;", 6, 0), 6);
        EXPECT_EQ(TSendBatch::TakeOrPass(held.Key(), "Sync;", 5, 0), 5);
        EXPECT_EQ(TSendBatch::TakeOrPass(other.Key(), "other", 5, 0), 5);
        int fromThread = 0;
        std::thread([&] { fromThread = TSendBatch::TakeOrPass(held.Key(), "thread;", 7, 0); }).join();
        EXPECT_EQ(fromThread, 7);
        EXPECT_EQ(batch.Held(), 11u);
        EXPECT_EQ(other.Available(), "other");
        EXPECT_EQ(held.Available(), "thread;");
        EXPECT_EQ(batch.Flush(), TSendBatch::TFlush::Done);
        EXPECT_EQ(batch.Held(), 0u);
        EXPECT_EQ(held.Available(), "Parse;Sync;");
    }
    EXPECT_EQ(TSendBatch::TakeOrPass(held.Key(), "after", 5, 0), 5);
    EXPECT_EQ(held.Available(), "after");
}

// More than the socket takes at once: Flush says Blocked and keeps the rest, which goes out
// whole and in order once the reader reads.
TEST_F(SendBatchTest, APeerThatDoesNotReadBlocksAndLosesNothing) {
    TSocketPair pair;
    std::string data(64 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    TSendBatch batch(pair.Key());
    ASSERT_EQ(TSendBatch::TakeOrPass(pair.Key(), data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    ASSERT_EQ(batch.Flush(), TSendBatch::TFlush::Blocked);
    EXPECT_GT(batch.Held(), 0u);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        while (got.size() < data.size()) {
            const int n = ::recv(pair.reader, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
    });
    TSendBatch::TFlush flushed = TSendBatch::TFlush::Blocked;
    for (int i = 0; i < 10000 && flushed == TSendBatch::TFlush::Blocked; ++i) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(pair.writer, &set);
        timeval wait{0, 50 * 1000};
        ::select(0, nullptr, &set, nullptr, &wait);
        flushed = batch.Flush();
    }
    reader.join();
    EXPECT_EQ(flushed, TSendBatch::TFlush::Done);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

// A connection the peer reset: Flush fails, and from then on libpq's writes to that socket
// fail with the socket's error, so the library sees the break too.
TEST_F(SendBatchTest, ABrokenConnectionFailsTheFlushAndEveryWriteAfter) {
    TSocketPair pair;
    linger abort{1, 0};
    ::setsockopt(pair.reader, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(pair.reader);
    pair.reader = INVALID_SOCKET;
    ::Sleep(100);
    TSendBatch batch(pair.Key());
    TSendBatch::TFlush flushed = TSendBatch::TFlush::Done;
    for (int i = 0; i < 50 && flushed != TSendBatch::TFlush::Failed; ++i) {
        TSendBatch::TakeOrPass(pair.Key(), "statement;", 10, 0);
        flushed = batch.Flush();
        ::Sleep(10);
    }
    ASSERT_EQ(flushed, TSendBatch::TFlush::Failed);
    ::WSASetLastError(0);
    EXPECT_EQ(TSendBatch::TakeOrPass(pair.Key(), "next;", 5, 0), SOCKET_ERROR);
    EXPECT_NE(::WSAGetLastError(), 0);
    EXPECT_EQ(batch.Flush(), TSendBatch::TFlush::Failed);
}

}  // namespace
