// The signal that asks a program started with a switch to cancel its run: a named event that
// Tarpelo.com (or any other tool) sets, and Ctrl+C in a console the program attached to.
#pragma once

#include <windows.h>

#include <functional>
#include <thread>

#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo::win {

// Named after the cancelled program's process id, so a caller that started it can find it.
inline String CancelEventName(unsigned long processId) {
    return L"Local\\Tarpelo.cancelar." + IntToStr(static_cast<long long>(processId));
}

// The event that cancels a run (Tarpelo.com sets it on Ctrl+C), and Ctrl+C in a console this
// program attached to: either one cancels the run once.
class TCancelSignal {
public:
    explicit TCancelSignal(std::function<void()> onCancel);
    ~TCancelSignal();
    TCancelSignal(const TCancelSignal&) = delete;
    TCancelSignal& operator=(const TCancelSignal&) = delete;

private:
    static BOOL WINAPI OnConsoleControl(DWORD);
    static inline HANDLE volatile consoleEvent_ = nullptr;

    std::function<void()> onCancel_;
    win::unique_handle event_;
    win::unique_handle stop_;
    std::thread watcher_;
};

}  // namespace tarpelo::win
