// The busy overlay: a dimming stay-on-top background over a form (or the screen) with a
// spinning indicator above it, on request a line of progress and a "Cancelar" button, and
// the start of self-freeing worker threads.
#pragma once

#include <functional>

#include "threads/Thread.h"
#include "vcl/ActivityIndicator.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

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

    static constexpr int kRefreshMs = 100;

    // Covers Frm's outer rectangle, or the whole screen when Frm is null. Creates what is
    // missing and re-applies every setting to what exists.
    static void Show(TForm* Frm);
    // Adds to the overlay shown a line of progress above the indicator and a "Cancelar"
    // button below it. The line reads text() every kRefreshMs, so work that reports each
    // step never repaints once per step; the button calls onCancel once, then reads
    // "Cancelando..." and takes no more clicks.
    static void ShowProgress(std::function<String()> text, TNotifyEvent onCancel);
    // Frees indicator, progress, carrier and background, in that order; does nothing when
    // none is shown.
    static void Hide();
    // Runs proc on a new self-freeing thread; procTerminate, when given, runs on the
    // user-interface thread after proc has ended, with the thread as Sender.
    static void ExecuteThread(threads::TProc proc, TMyThreadMethod procTerminate);
};

}  // namespace tarpelo::vcl
