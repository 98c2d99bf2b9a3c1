/*
 * Runs one job at a time. Start shows the overlay, marks the job and launches the worker. End
 * hides the overlay and returns a TEnding whose destruction clears the job.
 */
#include "window/BackgroundWork.h"

#include <utility>

#include "vcl/Dialogs.h"

namespace tarpelo {

bool TBackgroundWork::Start(TBackgroundJob job, threads::TProc work, vcl::TMyThreadMethod onEnd) {
    if (Busy()) return false;
    vcl::TLoading::Show(&covered_);
    SetRunning(job);
    try {
        vcl::TLoading::ExecuteThread(std::move(work), std::move(onEnd));
    } catch (...) {
        // No worker will end, so nothing else would take the overlay away.
        SetRunning(TBackgroundJob::None);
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
    vcl::ShowMessage(running_ == TBackgroundJob::SqlRun    ? L"Aguarde o fim da execução dos scripts SQL."
                     : running_ == TBackgroundJob::Restore ? L"Aguarde o fim da restauração da cópia de segurança."
                                                           : L"Aguarde o fim da atualização do programa.");
}

void TBackgroundWork::SetRunning(TBackgroundJob job) {
    // Only a flip between idle and busy is reported: None to SqlRun notifies, but SqlRun to
    // Restore would not.
    const bool changed = (job == TBackgroundJob::None) != (running_ == TBackgroundJob::None);
    running_ = job;
    if (changed && OnBusyChanged) OnBusyChanged(Busy());
}

}  // namespace tarpelo
