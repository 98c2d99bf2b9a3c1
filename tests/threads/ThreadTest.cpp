// The worker thread and the hand-over to the user-interface thread, under Wine. The test's
// own thread plays the user-interface thread and handles messages while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/AppProcess.h"
#include "threads/Thread.h"

using tarpelo::Exception;
using tarpelo::String;
using tarpelo::threads::TThread;
using namespace tarpelo::testing;

namespace {

// SetUp calls InitMainThread before each test, so the test's own thread is the one IsMainThread
// reports as main. The test at 378 checks this.
class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { TThread::InitMainThread(); }
};

TEST_F(ThreadTest, SynchronizeRunsOnTheMainThreadAndWaitsForIt) {
    // This is taken on the test's thread before the worker starts. The checks below compare the
    // thread each method or handler ran on with it.
    const DWORD mainId = GetCurrentThreadId();
    std::atomic<DWORD> ranOn{0};
    std::atomic<bool> callerResumedBeforeEnd{false};
    std::atomic<bool> methodEnded{false}, done{false};
    std::thread worker([&] {
        TThread::Synchronize(nullptr, [&] {
            ranOn = GetCurrentThreadId();
            Sleep(100);  // the caller must still be waiting when this ends
            methodEnded = true;
        });
        // Synchronize must not return before the method has ended. The 100 ms sleep widens the
        // window, so if the caller resumed early, methodEnded would still be false here.
        if (!methodEnded) callerResumedBeforeEnd = true;
        done = true;
    });
    // The test's thread handles messages here until the worker finishes. The 5000 ms bound turns a
    // lost call into a failure instead of a hang.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(ranOn.load(), mainId);
    EXPECT_FALSE(callerResumedBeforeEnd.load());
}

TEST_F(ThreadTest, SynchronizeRaisesTheMethodsErrorInTheCaller) {
    String caught;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            // The error thrown on the main thread must reach the worker as the same class with the
            // same message. The catch-all records a marker text, so any other type fails the
            // comparison at 375 instead of escaping the thread.
            TThread::Synchronize(nullptr, [] { throw tarpelo::EAbort(L"parado no meio"); });
        } catch (const tarpelo::EAbort& e) {
            caught = e.Message();
        } catch (...) {
            caught = L"wrong class";
        }
        done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(caught, L"parado no meio");
}

TEST_F(ThreadTest, SynchronizeOnTheMainThreadRunsAtOnce) {
    bool ran = false;
    TThread::Synchronize(nullptr, [&] { ran = true; });  // no message handling in between
    EXPECT_TRUE(ran);
    EXPECT_TRUE(TThread::IsMainThread());
    bool workerIsMain = true;
    // A plain std::thread must not count as main, even though InitMainThread ran on this process's
    // test thread.
    std::thread([&] { workerIsMain = TThread::IsMainThread(); }).join();
    EXPECT_FALSE(workerIsMain);
}

// A modal box runs its own message loop; a synchronised call must get through it.
TEST_F(ThreadTest, SynchronizeGetsThroughAModalMessageBox) {
    const DWORD mainId = GetCurrentThreadId();
    std::atomic<bool> ranWhileBoxOpen{false}, ranAtAll{false}, watchdogFired{false};
    std::thread worker([&] {
        // The worker waits until the box is among the main thread's top windows, then synchronises
        // while the box's own loop is running. The method closes the box, which is what lets
        // MessageBoxW at 410 return.
        auto box = WaitForMessageBox([&] { return TopWindowsOfThread(mainId); }, 5000);
        if (!box) return;
        TThread::Synchronize(nullptr, [&] {
            ranAtAll = true;
            ranWhileBoxOpen = IsWindowVisible(box->hwnd) != FALSE;
            DismissMessageBox(box->hwnd);
        });
    });
    std::thread watchdog([&] {
        // Frees the test if the call never arrives; the test then fails below.
        auto box = WaitForMessageBox([&] { return TopWindowsOfThread(mainId); }, 5000);
        // The synchronised call gets 3000 ms after the box appears. If the box is still open then,
        // the call never arrived, and the watchdog closes it so the test can go on and fail.
        Sleep(3000);
        if (box && IsWindow(box->hwnd)) {
            watchdogFired = true;
            DismissMessageBox(box->hwnd);
        }
    });
    MessageBoxW(nullptr, L"esperando", L"sync", MB_OK);
    // If the watchdog closed the box, the worker may still be blocked in Synchronize. Handling
    // messages here lets its call run, so join returns.
    PumpUntil([&] { return ranAtAll.load(); }, 2000);
    worker.join();
    watchdog.join();
    EXPECT_TRUE(ranWhileBoxOpen.load());
    EXPECT_FALSE(watchdogFired.load());
}

// One row per way the work can end.
struct EndCase {
    const char* name;
    // This says whether the work throws. When it does, expectedError is both the message thrown
    // and the one ExceptionMessage must give back; it is empty for a normal end.
    bool raises;
    String expectedError;
};

TEST_F(ThreadTest, EndHandlerRunsOnceOnTheMainThreadAfterTheWork) {
    const EndCase cases[] = {
        {"normal end", false, L""},
        {"work raises", true, L"falha no trabalho"},
    };
    const DWORD mainId = GetCurrentThreadId();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const EndCase& row = cases[i];
        std::atomic<bool> workEnded{false};
        int calls = 0;
        DWORD handlerThread = 0;
        bool workEndedFirst = false;
        TThread* sender = nullptr;
        String error;
        bool hadError = false;
        // The work lambda holds a copy of alive. Once that copy is destroyed, watch expires, which
        // is how the test sees that the self-freeing thread object was deleted without deleting it
        // itself.
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = alive;

        TThread* thread = TThread::CreateAnonymousThread([row, alive, &workEnded] {
            workEnded = true;
            if (row.raises) throw Exception(row.expectedError);
        });
        alive.reset();  // from here on only the thread's copy of the work holds it
        // The handler only records what it sees. It reads FatalException while the sender still
        // exists, because the object is freed after the handler returns.
        thread->OnTerminate = [&](tarpelo::TObject* s) {
            ++calls;
            handlerThread = GetCurrentThreadId();
            workEndedFirst = workEnded.load();
            sender = dynamic_cast<TThread*>(s);
            if (sender) {
                hadError = sender->FatalException != nullptr;
                error = tarpelo::threads::ExceptionMessage(sender->FatalException);
            }
        };
        EXPECT_TRUE(thread->FreeOnTerminate) << i;
        thread->Start();
        EXPECT_TRUE(PumpUntil([&] { return calls > 0; }, 5000)) << "row " << i << " " << row.name;
        // The thread object (and the work it holds) goes once the handler has returned.
        EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }, 5000)) << "row " << i;
        // The predicate never holds, so this just handles messages for 200 ms. That gives a
        // duplicate handler call time to arrive before the count is checked.
        PumpUntil([] { return false; }, 200);  // a second call would arrive meanwhile
        EXPECT_EQ(calls, 1) << "row " << i;
        EXPECT_EQ(handlerThread, mainId) << "row " << i;
        EXPECT_TRUE(workEndedFirst) << "row " << i;
        // Only the pointers are compared. The thread object is already freed, so sender is never
        // dereferenced after the handler.
        EXPECT_EQ(sender, thread) << "row " << i;
        EXPECT_EQ(hadError, row.raises) << "row " << i;
        EXPECT_EQ(error, row.expectedError) << "row " << i;
    }
}

TEST_F(ThreadTest, WithoutEndHandlerTheErrorIsDroppedWithTheThread) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<bool> ran{false};
    // No OnTerminate is set. The thrown error must not escape, and the thread object and its work
    // must still be freed, which the weak_ptr shows.
    TThread* thread = TThread::CreateAnonymousThread([alive, &ran] {
        ran = true;
        throw std::runtime_error("ninguém escuta");
    });
    alive.reset();
    thread->Start();
    EXPECT_TRUE(WaitUntil([&] { return ran.load() && watch.expired(); }, 5000));
}

TEST_F(ThreadTest, AThreadThatIsNotSelfFreeingIsWaitedForByItsOwner) {
    std::atomic<bool> finished{false};
    std::unique_ptr<TThread> thread(TThread::CreateAnonymousThread([&] {
        Sleep(150);
        finished = true;
    }));
    // With self-freeing off, the unique_ptr owns the object. Its destructor at 494 runs while the
    // work is still sleeping.
    thread->FreeOnTerminate = false;
    thread->Start();
    thread.reset();  // must wait for the work, not free it under the worker
    // This is checked right after reset with no waiting, so it holds only if the destructor waited
    // for the work to end.
    EXPECT_TRUE(finished.load());
}

TEST(ExceptionMessageTest, ReadsEveryKindOfStoredError) {
    struct Row {
        std::exception_ptr error;
        String expected;
    } rows[] = {
        {nullptr, L""},
        {std::make_exception_ptr(Exception(L"Não foi possivel")), L"Não foi possivel"},
        {std::make_exception_ptr(Exception(L"")), L""},
        {std::make_exception_ptr(std::runtime_error("sem conexão")), L"sem conexão"},
        {std::make_exception_ptr(42), L"erro inesperado"},
    };
    // The rows cover a null pointer, the library's Exception with and without text, a standard
    // exception, and a thrown non-exception value that maps to a fixed fallback text.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(tarpelo::threads::ExceptionMessage(rows[i].error), rows[i].expected) << "row " << i;
}

}  // namespace
