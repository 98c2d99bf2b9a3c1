// The progress a window's taskbar button shows (ITaskbarList3, Windows 7 and later). Where
// the system has no such list, or the window has no button, every call does nothing.
#pragma once

#include <windows.h>

#include <shobjidl.h>

#include "win/Handles.h"

namespace tarpelo::vcl {

enum class TTaskbarState { None, Normal, Paused, Error };

class TTaskbarProgress {
public:
    explicit TTaskbarProgress(HWND window);
    // The list given instead of the system's (a test's own); a reference is taken.
    TTaskbarProgress(HWND window, ITaskbarList3* list);
    TTaskbarProgress(const TTaskbarProgress&) = delete;
    TTaskbarProgress& operator=(const TTaskbarProgress&) = delete;

    bool Available() const { return static_cast<bool>(list_); }
    // share: 0 to 1. A button without a state shows it as running.
    void SetShare(double share);
    // None takes the progress off the button.
    void SetState(TTaskbarState state);
    TTaskbarState State() const { return state_; }

private:
    static constexpr ULONGLONG kSteps = 1000;
    HWND window_;
    win::unique_com<ITaskbarList3> list_;
    TTaskbarState state_ = TTaskbarState::None;
};

}  // namespace tarpelo::vcl
