// The window's work in the background: one job at a time on a worker thread, under the busy
// overlay that covers the window, its end reported on the user-interface thread.
#pragma once

#include <functional>

#include "threads/Thread.h"
#include "vcl/Forms.h"
#include "vcl/Loading.h"

namespace tarpelo {

enum class TBackgroundJob { None, ProgramUpdate, SqlRun, Restore };

class TBackgroundWork {
public:
    explicit TBackgroundWork(vcl::TForm& covered) : covered_(covered) {}
    TBackgroundWork(const TBackgroundWork&) = delete;
    TBackgroundWork& operator=(const TBackgroundWork&) = delete;

    TBackgroundJob Running() const { return running_; }
    bool Busy() const { return running_ != TBackgroundJob::None; }

    // Covers the window with the overlay and runs work on a self-freeing worker thread;
    // onEnd runs on the user-interface thread once the work has ended, with the thread as
    // Sender, and must call End. Returns false, starting nothing, while a job runs: two
    // workers would share the overlay and the files. Raises when the overlay or the thread
    // cannot be made; nothing runs then and no job is left running.
    bool Start(TBackgroundJob job, threads::TProc work, vcl::TMyThreadMethod onEnd);

    // Held by an end handler: the job counts as running until it goes, so closing stays
    // refused while the handler's box is open.
    class TEnding {
    public:
        explicit TEnding(TBackgroundWork& owner) : owner_(owner) {}
        TEnding(const TEnding&) = delete;
        TEnding& operator=(const TEnding&) = delete;
        ~TEnding() { owner_.SetRunning(TBackgroundJob::None); }

    private:
        TBackgroundWork& owner_;
    };
    // Takes the overlay away; the job ends when the result goes.
    [[nodiscard]] TEnding End();

    // The window's close question: while a job runs, closing would end the process under
    // the worker, so it is refused with a message saying what to wait for.
    void RefuseCloseWhileBusy(bool& canClose) const;

    // Called on the user-interface thread whenever a job starts or ends: the window turns
    // its commands off and on.
    std::function<void(bool busy)> OnBusyChanged;

private:
    void SetRunning(TBackgroundJob job);

    vcl::TForm& covered_;
    TBackgroundJob running_ = TBackgroundJob::None;  // touched on the user-interface thread only
};

}  // namespace tarpelo
