// The busy overlay: two stay-on-top windows over a form and the spinning indicator.
#include "vcl/Loading.h"

#include <memory>
#include <utility>

namespace tarpelo::vcl {

TForm* TLoading::Fundo = nullptr;
TForm* TLoading::Loading = nullptr;
TActivityIndicator* TLoading::Indicator = nullptr;
TLabel* TLoading::Status = nullptr;
TButton* TLoading::CancelButton = nullptr;

namespace {

constexpr TColor kCarrierKey = 7566195;  // red, green and blue 115: byte order does not matter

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

// The progress line: reads its text from the work's observer on a timer of its own window.
class TPolledLabel : public TLabel {
public:
    TPolledLabel(TComponent* owner, std::function<String()> source) : TLabel(owner), source_(std::move(source)) {}

protected:
    void CreateHandle() override {
        TLabel::CreateHandle();
        SetTimer(hwnd_, kPollTimer, TLoading::kRefreshMs, nullptr);
        Refresh();
    }
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == WM_TIMER && wp == kPollTimer) {
            Refresh();
            return 0;
        }
        return TLabel::WndProc(msg, wp, lp);
    }

private:
    void Refresh() {
        if (source_) SetCaption(source_());
    }
    static constexpr UINT_PTR kPollTimer = 1;
    std::function<String()> source_;
};

// The line above the indicator, the button below it, both centred on the covered form as
// the indicator is.
void PlaceProgress(TLabel& status, TButton& cancel, const TActivityIndicator& indicator, const TForm& carrier) {
    const int width = MulDiv(carrier.Width(), 96, carrier.Dpi());
    status.SetBounds(8, indicator.Top() - 30, width - 16, 22);
    const int middle = indicator.Left() + indicator.Width() / 2;
    cancel.SetBounds(middle - 45, indicator.Top() + indicator.Height() + 6, 90, 25);
}

}  // namespace

void TLoading::ShowProgress(std::function<String()> text, TNotifyEvent onCancel) {
    if (!Loading || !Indicator) return;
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
        if (onCancel) onCancel(Sender);
    };
    PlaceProgress(*Status, *CancelButton, *Indicator, *Loading);
    Status->SetParent(Loading);
    CancelButton->SetParent(Loading);
}

void TLoading::Show(TForm* Frm) {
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
    delete std::exchange(Indicator, nullptr);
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
