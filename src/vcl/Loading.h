// The busy overlay: a dimming stay-on-top background over a form (or the screen) with a
// spinning indicator above it, on request a line of progress and a "Cancelar" button, and
// the start of self-freeing worker threads.
#pragma once

#include <functional>
#include <memory>

#include "threads/Thread.h"
#include "vcl/ActivityIndicator.h"
#include "vcl/ComCtrls.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"
#include "vcl/Taskbar.h"

namespace tarpelo::vcl {

// An end-of-work handler: an object's method taking the object that reports the end.
// May be empty.
using TMyThreadMethod = std::function<void(TObject* Sender)>;

template <typename T>
TMyThreadMethod BindMethod(T* object, void (T::*method)(TObject*)) {
    return [object, method](TObject* Sender) { (object->*method)(Sender); };
}

// Class-level only; there is at most one overlay in the process. Show and Hide belong to
// the user-interface thread.
class TLoading : public TObject {
public:
    TLoading() = delete;

    static TForm* Fundo;                    // the dimming background
    static TForm* Loading;                  // the carrier, transparent but for the indicator
    static TActivityIndicator* Indicator;  // owned by Loading
    static TLabel* Status;                  // owned by Loading, made by ShowProgress
    static TButton* CancelButton;           // idem
    static TProgressBar* Bar;               // owned by Loading, made by ShowShare
    static TLabel* TimeLeft;                // idem
    static std::unique_ptr<TTaskbarProgress> Taskbar;  // the covered form's button, by ShowShare

    static constexpr int kRefreshMs = 100;

    // Covers Frm's outer rectangle, or the whole screen when Frm is null. Creates what is
    // missing and re-applies every setting to what exists.
    static void Show(TForm* Frm);
    // Adds to the overlay shown a line of progress above the indicator and a "Cancelar"
    // button below it. The line reads text() every kRefreshMs, so work that reports each
    // step never repaints once per step; the button calls onCancel once, then reads
    // "Cancelando..." and takes no more clicks.
    static void ShowProgress(std::function<String()> text, TNotifyEvent onCancel);
    // Adds under the line of progress a bar filled by share() (0 to 1, negative while not
    // known), read with the line every kRefreshMs, and under the bar the time left once the
    // work has gone on for a few seconds ("faltam cerca de 2 min"). The covered form's taskbar
    // button shows the same share, paused once "Cancelar" is clicked. Call after ShowProgress.
    static void ShowShare(std::function<double()> share);
    // Frees indicator, progress, carrier and background, in that order, and takes the progress
    // off the taskbar button; does nothing when none is shown.
    static void Hide();
    // Runs proc on a new self-freeing thread; procTerminate, when given, runs on the
    // user-interface thread after proc has ended, with the thread as Sender.
    static void ExecuteThread(threads::TProc proc, TMyThreadMethod procTerminate);
};

}  // namespace tarpelo::vcl
