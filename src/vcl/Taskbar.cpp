/*
 * Drives the progress on a window's taskbar button through ITaskbarList3. The constructor creates
 * and initialises the system list or takes one it is given, and SetShare and SetState forward to
 * that list. Without a list or a window the button is left alone, though SetState still records
 * the state.
 */
#include "vcl/Taskbar.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarpelo::vcl {

namespace {

// None, like any value not listed, maps to TBPF_NOPROGRESS, which takes the progress off the
// button.
TBPFLAG FlagOf(TTaskbarState state) {
    switch (state) {
    case TTaskbarState::Normal: return TBPF_NORMAL;
    case TTaskbarState::Paused: return TBPF_PAUSED;
    case TTaskbarState::Error: return TBPF_ERROR;
    case TTaskbarState::None: break;
    }
    return TBPF_NOPROGRESS;
}

}  // namespace

TTaskbarProgress::TTaskbarProgress(HWND window) : window_(window) {
    ITaskbarList3* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))))
        return;
    win::unique_com<ITaskbarList3> owned(list);
    // A list whose HrInit fails is released when owned leaves this scope, leaving list_ empty so
    // Available() reports false.
    if (owned && SUCCEEDED(owned.get()->HrInit())) list_ = std::move(owned);
}

TTaskbarProgress::TTaskbarProgress(HWND window, ITaskbarList3* list) : window_(window) {
    // list_ releases one reference when it is destroyed, so one is added here to leave the
    // caller's own reference intact.
    if (list) list->AddRef();
    list_.reset(list);
}

void TTaskbarProgress::SetShare(double share) {
    if (!list_ || !window_) return;
    if (state_ == TTaskbarState::None) SetState(TTaskbarState::Normal);
    // The share is clamped to 0..1 and scaled to kSteps: 0.4567 gives 456.7, which rounds to 457
    // of 1000.
    const auto done = static_cast<ULONGLONG>(std::llround(std::clamp(share, 0.0, 1.0) * kSteps));
    list_.get()->SetProgressValue(window_, done, kSteps);
}

void TTaskbarProgress::SetState(TTaskbarState state) {
    state_ = state;
    if (list_ && window_) list_.get()->SetProgressState(window_, FlagOf(state));
}

}  // namespace tarpelo::vcl
