// The signal that asks a program started with a switch to cancel its run: a named event that
// Tarpelo.com (or any other tool) sets, and Ctrl+C in a console the program attached to.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo::win {

// Named after the cancelled program's process id, so a caller that started it can find it.
inline String CancelEventName(unsigned long processId) {
    return L"Local\\Tarpelo.cancelar." + IntToStr(static_cast<long long>(processId));
}

// The event that cancels a run (Tarpelo.com sets it on Ctrl+C, and may have made it set before
// this program started), and Ctrl+C in a console this program attached to: either one cancels
// once. Made first thing, so a cancel during the settings or the connection is kept; what it
// cancels is handed over once there is something to cancel.
class TCancelSignal {
public:
    TCancelSignal();
    // As Forward(onCancel) right away.
    explicit TCancelSignal(std::function<void()> onCancel);
    ~TCancelSignal();
    TCancelSignal(const TCancelSignal&) = delete;
    TCancelSignal& operator=(const TCancelSignal&) = delete;

    bool Requested() const { return requested_; }
    const std::atomic<bool>* Flag() const { return &requested_; }
    // From now on a cancel calls onCancel, at once when one came already; an empty function
    // ends that.
    void Forward(std::function<void()> onCancel);

private:
    static BOOL WINAPI OnConsoleControl(DWORD);
    static inline HANDLE volatile consoleEvent_ = nullptr;

    std::mutex mutex_;
    std::atomic<bool> requested_{false};
    std::function<void()> onCancel_;
    win::unique_handle event_;
    win::unique_handle stop_;
    std::thread watcher_;
};

}  // namespace tarpelo::win
