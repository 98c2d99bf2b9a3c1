#include "win/CancelSignal.h"

namespace tarpelo::win {

TCancelSignal::TCancelSignal(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, CancelEventName(::GetCurrentProcessId()).c_str()));
    stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_ || !stop_) return;
    consoleEvent_ = event_.get();
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    watcher_ = std::thread([this] {
        HANDLE both[] = {event_.get(), stop_.get()};
        if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) onCancel_();
    });
}

TCancelSignal::~TCancelSignal() {
    if (stop_) ::SetEvent(stop_.get());
    if (watcher_.joinable()) watcher_.join();
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    consoleEvent_ = nullptr;
}

BOOL WINAPI TCancelSignal::OnConsoleControl(DWORD) {
    if (HANDLE e = consoleEvent_) ::SetEvent(e);
    return TRUE;
}

}  // namespace tarpelo::win
