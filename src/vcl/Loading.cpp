// The busy overlay: two stay-on-top windows over a form and the spinning indicator.
#include "vcl/Loading.h"

#include <memory>
#include <utility>

namespace tarpelo::vcl {

TForm* TLoading::Fundo = nullptr;
TForm* TLoading::Loading = nullptr;
TActivityIndicator* TLoading::Indicator = nullptr;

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

}  // namespace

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
