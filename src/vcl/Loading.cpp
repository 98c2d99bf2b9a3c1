// The busy overlay: two stay-on-top windows over a form and the spinning indicator.
#include "vcl/Loading.h"

#include <cmath>
#include <memory>
#include <utility>

#include "core/Progress.h"

namespace tarpelo::vcl {

TForm* TLoading::Fundo = nullptr;
TForm* TLoading::Loading = nullptr;
TActivityIndicator* TLoading::Indicator = nullptr;
TLabel* TLoading::Status = nullptr;
TButton* TLoading::CancelButton = nullptr;
TProgressBar* TLoading::Bar = nullptr;
TLabel* TLoading::TimeLeft = nullptr;
std::unique_ptr<TTaskbarProgress> TLoading::Taskbar;

namespace {

constexpr TColor kCarrierKey = 7566195;  // red, green and blue 115: byte order does not matter
TForm* covered = nullptr;                // the form the overlay covers, for its taskbar button

// The overlay stays until Hide: Alt+F4 on one of its windows must not take it away.
void RefuseClose(TObject*, bool& canClose) { canClose = false; }

// The dimming background over the form's outer rectangle, or maximised over the screen.
void PrepareBackground(TForm& fundo, TForm* Frm) {
    fundo.AlphaBlend = true;
    fundo.AlphaBlendValue = 60;
    fundo.Color = clBlack;
    fundo.BorderStyle = TBorderStyle::bsNone;
    fundo.FormStyle = TFormStyle::fsStayOnTop;
    fundo.OnCloseQuery = RefuseClose;
    if (Frm) {
        fundo.Position = TPosition::poDesigned;
        fundo.SetBounds(Frm->Left(), Frm->Top(), Frm->Width(), Frm->Height());
    } else {
        fundo.WindowState = TWindowState::wsMaximized;
    }
}

// The carrier, transparent where it shows its key colour: inset 8 at the left and right,
// flush at the top, 8 short at the bottom.
void PrepareCarrier(TForm& loading, TForm* Frm) {
    loading.TransparentColor = true;
    loading.Color = kCarrierKey;
    loading.TransparentColorValue = kCarrierKey;
    loading.Position = TPosition::poDesigned;
    loading.BorderStyle = TBorderStyle::bsNone;
    loading.FormStyle = TFormStyle::fsStayOnTop;
    loading.OnCloseQuery = RefuseClose;
    if (Frm)
        loading.SetBounds(Frm->Left() + 8, Frm->Top(), Frm->Width() - 16, Frm->Height() - 8);
    else
        loading.SetBounds(0, 0, ScreenWidth(), ScreenHeight());
}

// Centred on the covered form (not on the narrower carrier), so the indicator sits 8 pixels
// right of the form's middle. The indicator's measures are at 96 DPI; the carrier's window
// (hidden until the end) must exist to know the DPI it is drawn at.
void PrepareIndicator(TActivityIndicator& indicator, TForm& loading, TForm* Frm) {
    indicator.SetParent(&loading);
    indicator.SetIndicatorSize(TActivityIndicatorSize::aisLarge);
    indicator.SetIndicatorType(TActivityIndicatorType::aitRotatingSector);
    indicator.SetFrameDelay(100);
    loading.Handle();
    const int dpi = loading.Dpi();
    const int W = MulDiv(Frm ? Frm->Width() : ScreenWidth(), 96, dpi);
    const int H = MulDiv(Frm ? Frm->Height() : ScreenHeight(), 96, dpi);
    indicator.SetLeft(W / 2 - indicator.Width() / 2);
    indicator.SetTop(H / 2 - indicator.Height() / 2);
    indicator.SetAnimate(true);
}

// A control that reads what it shows on a timer of its own window, at the overlay's pace.
// timerId: one the control's own class does not use.
template <typename Base, UINT_PTR timerId>
class TPolled : public Base {
public:
    using Base::Base;

protected:
    void CreateHandle() override {
        Base::CreateHandle();
        SetTimer(this->hwnd_, timerId, TLoading::kRefreshMs, nullptr);
        Refresh();
    }
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == WM_TIMER && wp == timerId) {
            Refresh();
            return 0;
        }
        return Base::WndProc(msg, wp, lp);
    }
    virtual void Refresh() = 0;
};

// The progress line: reads its text from the work's observer.
class TPolledLabel : public TPolled<TLabel, 1> {
public:
    TPolledLabel(TComponent* owner, std::function<String()> source) : TPolled(owner), source_(std::move(source)) {}

private:
    void Refresh() override {
        if (source_) SetCaption(source_());
    }
    std::function<String()> source_;
};

// The bar of the share done: read at the line's pace, and passed on to the time left and the
// taskbar button. 0x7470 is not a timer the common control uses itself.
class TPolledBar : public TPolled<TProgressBar, 0x7470> {
public:
    TPolledBar(TComponent* owner, std::function<double()> source) : TPolled(owner), source_(std::move(source)) {
        SetMax(kSteps);
    }

private:
    void Refresh() override {
        if (!source_) return;
        const double share = source_();
        if (share < 0) return;
        SetPosition(static_cast<int>(std::lround(share * kSteps)));
        timeLeft_.Sample(static_cast<double>(GetTickCount64() - start_) / 1000.0, share);
        if (TLoading::TimeLeft) TLoading::TimeLeft->SetCaption(timeLeft_.Text());
        if (TLoading::Taskbar) TLoading::Taskbar->SetShare(share);
    }
    static constexpr int kSteps = 1000;
    std::function<double()> source_;
    TTimeLeft timeLeft_;
    const ULONGLONG start_ = GetTickCount64();
};

// The line above the indicator, the button below it, both centred on the covered form as
// the indicator is. With a bar, the line moves up to make room under it for the bar and the
// time left, all above the indicator.
constexpr int kLineHeight = 22, kBarHeight = 10, kTimeLeftHeight = 16, kGap = 2;

int LineTop(const TActivityIndicator& indicator, bool withShare) {
    return indicator.Top() - 30 - (withShare ? kBarHeight + kTimeLeftHeight + 2 * kGap : 0);
}

int ProgressWidth(const TForm& carrier) { return MulDiv(carrier.Width(), 96, carrier.Dpi()) - 16; }

void PlaceProgress(TLabel& status, TButton& cancel, const TActivityIndicator& indicator, const TForm& carrier,
                   bool withShare) {
    status.SetBounds(8, LineTop(indicator, withShare), ProgressWidth(carrier), kLineHeight);
    const int middle = indicator.Left() + indicator.Width() / 2;
    cancel.SetBounds(middle - 45, indicator.Top() + indicator.Height() + 6, 90, 25);
}

void PlaceShare(TProgressBar& bar, TLabel& timeLeft, const TActivityIndicator& indicator, const TForm& carrier) {
    const int barTop = LineTop(indicator, true) + kLineHeight + kGap;
    bar.SetBounds(8, barTop, ProgressWidth(carrier), kBarHeight);
    timeLeft.SetBounds(8, barTop + kBarHeight + kGap, ProgressWidth(carrier), kTimeLeftHeight);
}

}  // namespace

void TLoading::ShowProgress(std::function<String()> text, TNotifyEvent onCancel) {
    if (!Loading || !Indicator) return;
    delete std::exchange(Bar, nullptr);
    delete std::exchange(TimeLeft, nullptr);
    delete std::exchange(Status, nullptr);
    delete std::exchange(CancelButton, nullptr);
    Status = new TPolledLabel(Loading, std::move(text));
    Status->ParentColor = false;
    Status->Color = clBtnFace;  // not the carrier's key colour, which would make it see-through
    CancelButton = new TButton(Loading);
    CancelButton->Caption = L"Cancelar";
    CancelButton->OnClick = [onCancel = std::move(onCancel)](TObject* Sender) {
        // A click can still arrive for a disabled button (BM_CLICK from another program).
        if (!CancelButton->Enabled()) return;
        CancelButton->SetEnabled(false);
        CancelButton->SetCaption(L"Cancelando...");
        if (Taskbar) Taskbar->SetState(TTaskbarState::Paused);
        if (onCancel) onCancel(Sender);
    };
    PlaceProgress(*Status, *CancelButton, *Indicator, *Loading, false);
    Status->SetParent(Loading);
    CancelButton->SetParent(Loading);
}

void TLoading::ShowShare(std::function<double()> share) {
    if (!Loading || !Indicator || !Status || !CancelButton) return;
    delete std::exchange(Bar, nullptr);
    delete std::exchange(TimeLeft, nullptr);
    if (covered && covered->HandleAllocated()) Taskbar = std::make_unique<TTaskbarProgress>(covered->Handle());
    TimeLeft = new TLabel(Loading);
    TimeLeft->ParentColor = false;
    TimeLeft->Color = clBtnFace;
    Bar = new TPolledBar(Loading, std::move(share));
    PlaceProgress(*Status, *CancelButton, *Indicator, *Loading, true);
    PlaceShare(*Bar, *TimeLeft, *Indicator, *Loading);
    TimeLeft->SetParent(Loading);
    Bar->SetParent(Loading);
}

void TLoading::Show(TForm* Frm) {
    covered = Frm;
    if (!Fundo) Fundo = new TForm(nullptr);
    PrepareBackground(*Fundo, Frm);
    if (!Loading) Loading = new TForm(nullptr);
    PrepareCarrier(*Loading, Frm);
    if (!Indicator) Indicator = new TActivityIndicator(Loading);
    PrepareIndicator(*Indicator, *Loading, Frm);

    Fundo->Show();
    Fundo->BringToFront();
    Loading->Show();
    Loading->BringToFront();
}

void TLoading::Hide() {
    if (Taskbar) Taskbar->SetState(TTaskbarState::None);
    Taskbar.reset();
    covered = nullptr;
    delete std::exchange(Indicator, nullptr);
    delete std::exchange(Bar, nullptr);
    delete std::exchange(TimeLeft, nullptr);
    delete std::exchange(Status, nullptr);
    delete std::exchange(CancelButton, nullptr);
    delete std::exchange(Loading, nullptr);
    delete std::exchange(Fundo, nullptr);
}

void TLoading::ExecuteThread(threads::TProc proc, TMyThreadMethod procTerminate) {
    std::unique_ptr<threads::TThread> thread(threads::TThread::CreateAnonymousThread(std::move(proc)));
    // Attached before the start, so the end of a short work is never missed.
    if (procTerminate) thread->OnTerminate = std::move(procTerminate);
    thread->Start();
    thread.release();  // from here on the thread frees itself
}

}  // namespace tarpelo::vcl
