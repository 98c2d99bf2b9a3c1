/*
 * Turns a set named event, or a console control event, into one cancel. A watcher thread waits on
 * the named event and on a private stop event. When the named event is set, it marks the request
 * and calls the forwarded function under the mutex. The console handler only sets the named event,
 * so both routes end in the same thread.
 */
#include "win/CancelSignal.h"

namespace tarpelo::win {

TCancelSignal::TCancelSignal() {
    // Manual reset and created unset. Opening an event of that name that already exists keeps its
    // set state, so a cancel made before this process started is seen at once.
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, CancelEventName(::GetCurrentProcessId()).c_str()));
    stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_ || !stop_) return;
    consoleEvent_ = event_.get();
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    watcher_ = std::thread([this] {
        HANDLE both[] = {event_.get(), stop_.get()};
        // The stop event, or a failed wait, ends the thread without a cancel.
        if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
        if (onCancel_) onCancel_();
    });
}

TCancelSignal::TCancelSignal(std::function<void()> onCancel) : TCancelSignal() { Forward(std::move(onCancel)); }

TCancelSignal::~TCancelSignal() {
    // The stop event must be set before the join, or the watcher would wait forever.
    if (stop_) ::SetEvent(stop_.get());
    if (watcher_.joinable()) watcher_.join();
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    consoleEvent_ = nullptr;
}

void TCancelSignal::Forward(std::function<void()> onCancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    onCancel_ = std::move(onCancel);
    if (requested_ && onCancel_) onCancel_();
}

BOOL WINAPI TCancelSignal::OnConsoleControl(DWORD) {
    if (HANDLE e = consoleEvent_) ::SetEvent(e);
    return TRUE;
}

}  // namespace tarpelo::win
