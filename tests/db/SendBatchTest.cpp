// libpq's writes held back per socket and sent in one piece, over loopback socket pairs.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "db/LibPq.h"
#include "db/SendBatch.h"
#include "support/LoopbackSockets.h"

using namespace tarpelo;
using namespace tarpelo::db;
using tarpelo::testing::TSocketPair;
using tarpelo::testing::TWinsock;

namespace {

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
