#include "vcl/ComCtrls.h"

#include <commctrl.h>

#include <algorithm>

namespace tarpelo::vcl {

TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner) {
    width_ = 150;
    height_ = 17;
}

void TProgressBar::CreateParams(TCreateParams& params) {
    // The class exists only once the common controls are told to register it.
    static const bool registered = [] {
        INITCOMMONCONTROLSEX init{sizeof init, ICC_PROGRESS_CLASS};
        return InitCommonControlsEx(&init) != FALSE;
    }();
    (void)registered;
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
