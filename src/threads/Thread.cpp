#include "threads/Thread.h"

#include <memory>

#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo::threads {

namespace {

// A method waiting to run on the user-interface thread, and what became of it.
struct SyncCall {
    const std::function<void()>* method;
    std::exception_ptr error;
    bool ran = false;
};

// Sent, not posted: a sent message is delivered while the user-interface thread waits in
// any message loop, a modal box's included, where a posted thread message would be lost.
constexpr UINT WM_SYNC_CALL = WM_APP + 0x51;
constexpr wchar_t kSyncWindowClass[] = L"TarpeloThreadSync";

DWORD mainThreadId = 0;
// Message-only window of the user-interface thread; only that thread can destroy it.
win::unique_hwnd syncWindow;

LRESULT CALLBACK SyncWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SYNC_CALL) {
        auto* call = reinterpret_cast<SyncCall*>(lp);
        call->ran = true;
        try {
            (*call->method)();
        } catch (...) {
            call->error = std::current_exception();
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void CreateSyncWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SyncWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSyncWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        win::RaiseLastOSError(L"RegisterClassExW");
    syncWindow.reset(CreateWindowExW(0, kSyncWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     wc.hInstance, nullptr));
    if (!syncWindow) win::RaiseLastOSError(L"CreateWindowExW");
}

}  // namespace

TThread::TThread(TProc proc) : proc_(std::move(proc)) {}

TThread::~TThread() {
    // A thread freed by its owner while it still runs would use freed memory: wait for it.
    // A self-freeing thread is freed by its own worker, which must not wait for itself.
    if (handle_ && GetThreadId(handle_.get()) != GetCurrentThreadId()) WaitForSingleObject(handle_.get(), INFINITE);
}

TThread* TThread::CreateAnonymousThread(TProc proc) {
    auto* thread = new TThread(std::move(proc));
    thread->FreeOnTerminate = true;
    return thread;
}

void TThread::Start() {
    if (handle_) throw Exception(L"Cannot call Start on a running or terminated thread");
    // The handle is stored before the worker runs, so a self-freeing worker closes it.
    handle_.reset(CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, nullptr));
    if (!handle_) win::RaiseLastOSError(L"CreateThread");
    ResumeThread(handle_.get());
}

DWORD WINAPI TThread::ThreadProc(void* param) {
    auto* self = static_cast<TThread*>(param);
    try {
        self->proc_();
    } catch (...) {
        self->FatalException = std::current_exception();
    }
    if (self->OnTerminate) {
        try {
            Synchronize(self, [self] { self->OnTerminate(self); });
        } catch (...) {
            // The end handler's own error has nowhere to go from here.
        }
    }
    if (self->FreeOnTerminate) delete self;
    return 0;
}

void TThread::Synchronize(TThread*, const std::function<void()>& method) {
    if (IsMainThread()) {
        method();
        return;
    }
    if (!syncWindow) throw Exception(L"Synchronize: the user-interface thread is not set up");
    SyncCall call{&method, nullptr};
    SendMessageW(syncWindow.get(), WM_SYNC_CALL, 0, reinterpret_cast<LPARAM>(&call));
    if (!call.ran) throw Exception(L"Synchronize: the user-interface thread is gone");
    if (call.error) std::rethrow_exception(call.error);
}

bool TThread::IsMainThread() {
    return mainThreadId != 0 && GetCurrentThreadId() == mainThreadId;
}

void TThread::InitMainThread() {
    const DWORD self = GetCurrentThreadId();
    if (mainThreadId == self && syncWindow) return;
    syncWindow.reset();
    CreateSyncWindow();
    mainThreadId = self;
}

String ExceptionMessage(std::exception_ptr error) { return error ? MessageOf(error) : String(); }

}  // namespace tarpelo::threads
