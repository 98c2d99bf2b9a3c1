#include "vcl/ComCtrls.h"

#include <commctrl.h>

#include <algorithm>

namespace tarpelo::vcl {

// The library is loaded when the first window needs it, not at start: loading it makes Wine
// start a desktop process first, which a run from the command line, with no window, would
// wait for.
bool RegisterCommonControls() {
    static const bool registered = [] {
        using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
        const HMODULE library = ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const auto init = library ? reinterpret_cast<InitFn>(
                                        reinterpret_cast<void*>(::GetProcAddress(library, "InitCommonControlsEx")))
                                  : nullptr;
        INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        return init && init(&classes) != FALSE;
    }();
    return registered;
}

TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner) {
    width_ = 150;
    height_ = 17;
}

void TProgressBar::CreateParams(TCreateParams& params) {
    RegisterCommonControls();
    params.ClassName = PROGRESS_CLASSW;
    params.RegisterOwnClass = false;
    params.Style = PBS_SMOOTH;
}

void TProgressBar::CreateHandle() {
    TWinControl::CreateHandle();
    SendMessageW(hwnd_, PBM_SETRANGE32, 0, max_);
    SendMessageW(hwnd_, PBM_SETPOS, position_, 0);
}

void TProgressBar::SetMax(int max) {
    max_ = std::max(max, 1);
    position_ = std::min(position_, max_);
    if (!hwnd_) return;
    SendMessageW(hwnd_, PBM_SETRANGE32, 0, max_);
    SendMessageW(hwnd_, PBM_SETPOS, position_, 0);
}

void TProgressBar::SetPosition(int position) {
    position = std::clamp(position, 0, max_);
    if (position == position_) return;
    position_ = position;
    if (hwnd_) SendMessageW(hwnd_, PBM_SETPOS, position_, 0);
}

}  // namespace tarpelo::vcl
