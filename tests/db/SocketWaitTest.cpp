// Waiting on libpq's socket through an event, over loopback socket pairs: what the runner's
// reads rely on to wake neither late nor never.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/SocketWait.h"
#include "support/LoopbackSockets.h"

using tarpelo::db::TSocketWait;
using tarpelo::testing::TSocketPair;
using tarpelo::testing::TWinsock;

namespace {

// Long enough that a wait which should wake never runs out on a busy machine.
constexpr unsigned long kLong = 20000;
constexpr unsigned long kShort = 50;

int Fd(SOCKET s) { return static_cast<int>(s); }

void Put(SOCKET s, const std::string& data) { ::send(s, data.data(), static_cast<int>(data.size()), 0); }

std::string Take(SOCKET s, int most) {
    std::string buffer(static_cast<size_t>(most), '\0');
    const int n = ::recv(s, buffer.data(), most, 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

TEST(SocketWaitTest, WakesForWhatIsThereAndOnlyForIt) {
    TWinsock winsock;
    struct Row {
        const char* what;
        // Done to the pair before the wait; the wait is on the writer's end (libpq's side).
        std::function<void(TSocketPair&, TSocketWait&)> before;
        unsigned long milliseconds;
        bool ready;
    };
    const Row rows[] = {
        {"nothing came", [](TSocketPair&, TSocketWait&) {}, kShort, false},
        {"data came before the first wait", [](TSocketPair& p, TSocketWait&) { Put(p.reader, "result"); }, kLong, true},
        {"data came after a wait and a read took everything",
         [](TSocketPair& p, TSocketWait& w) {
             Put(p.reader, "first");
             w.Wait(Fd(p.writer), false, kLong);
             Take(p.writer, 100);
             Put(p.reader, "second");
         },
         kLong, true},
        {"a read left data behind",
         [](TSocketPair& p, TSocketWait& w) {
             Put(p.reader, "two pieces");
             w.Wait(Fd(p.writer), false, kLong);
             Take(p.writer, 3);
         },
         kLong, true},
        {"a read took everything and nothing more came",
         [](TSocketPair& p, TSocketWait& w) {
             Put(p.reader, "only");
             w.Wait(Fd(p.writer), false, kLong);
             Take(p.writer, 100);
         },
         kShort, false},
        {"the peer closed",
         [](TSocketPair& p, TSocketWait&) {
             ::closesocket(p.reader);
             p.reader = INVALID_SOCKET;
         },
         kLong, true},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TSocketPair pair;
        TSocketWait wait;
        rows[i].before(pair, wait);
        EXPECT_EQ(wait.Wait(Fd(pair.writer), false, rows[i].milliseconds), rows[i].ready) << "row " << i << " (" << rows[i].what << ")";
    }
}

// A new session's socket after the old one: the wait follows it, and the old one's data no
// longer wakes it.
TEST(SocketWaitTest, FollowsTheSocketItIsGiven) {
    TWinsock winsock;
    TSocketPair first, second;
    TSocketWait wait;
    EXPECT_FALSE(wait.Wait(Fd(first.writer), false, kShort));
    Put(first.reader, "old session");
    EXPECT_FALSE(wait.Wait(Fd(second.writer), false, kShort)) << "woken by the other socket's data";
    Put(second.reader, "new session");
    EXPECT_TRUE(wait.Wait(Fd(second.writer), false, kLong));
}

// Room to write is waited for only when asked, and then wakes the wait.
TEST(SocketWaitTest, WritableOnlyWhenAsked) {
    TWinsock winsock;
    TSocketPair pair;
    TSocketWait wait;
    EXPECT_FALSE(wait.Wait(Fd(pair.writer), false, kShort)) << "woken by room to write that was not asked for";
    EXPECT_TRUE(wait.Wait(Fd(pair.writer), true, kLong));
}

// Once detached, the socket is the library's again: its plain select sees the data, and a
// blocking-style read through it still works.
TEST(SocketWaitTest, DetachLeavesTheSocketAsItWas) {
    TWinsock winsock;
    TSocketPair pair;
    {
        TSocketWait wait;
        wait.Wait(Fd(pair.writer), false, kShort);
    }
    Put(pair.reader, "after");
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pair.writer, &set);
    timeval limit{20, 0};
    ASSERT_EQ(::select(0, &set, nullptr, nullptr, &limit), 1);
    EXPECT_EQ(Take(pair.writer, 100), "after");
}

}  // namespace
