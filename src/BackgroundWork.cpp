/*
 * Runs one background job at a time under the loading overlay, remembering which job runs so that
 * a close request is refused until it ends; End takes the overlay away.
 */
#include "BackgroundWork.h"

#include <utility>

#include "vcl/Dialogs.h"

namespace tarpelo {

bool TBackgroundWork::Start(TBackgroundJob job, threads::TProc work, vcl::TMyThreadMethod onEnd) {
    if (Busy()) return false;
    vcl::TLoading::Show(&covered_);
    // Set before the worker starts, so a close request made meanwhile is already refused.
    running_ = job;
    try {
        vcl::TLoading::ExecuteThread(std::move(work), std::move(onEnd));
    } catch (...) {
        // No worker will end, so nothing else would take the overlay away.
        running_ = TBackgroundJob::None;
        vcl::TLoading::Hide();
        throw;
    }
    return true;
}

TBackgroundWork::TEnding TBackgroundWork::End() {
    vcl::TLoading::Hide();
    return TEnding(*this);
}

void TBackgroundWork::RefuseCloseWhileBusy(bool& canClose) const {
    if (running_ == TBackgroundJob::None) return;
    canClose = false;
    vcl::ShowMessage(L"Aguarde o fim da atualização do programa.");
}

}  // namespace tarpelo
