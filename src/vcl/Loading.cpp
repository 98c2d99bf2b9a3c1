#include "vcl/Loading.h"

#include <memory>
#include <utility>

namespace tarpelo {

using namespace tarpelo::vcl;

TForm* TLoading::Fundo = nullptr;
TForm* TLoading::Loading = nullptr;
TActivityIndicator* TLoading::Indicator = nullptr;

namespace {

constexpr TColor kCarrierKey = 7566195;  // red, green and blue 115: byte order does not matter

// The overlay stays until Hide: Alt+F4 on one of its windows must not take it away.
void RefuseClose(TObject*, bool& canClose) { canClose = false; }

}  // namespace

void TLoading::Show(TForm* Frm) {
    if (!Fundo) Fundo = new TForm(nullptr);
    Fundo->AlphaBlend = true;
    Fundo->AlphaBlendValue = 60;
    Fundo->Color = clBlack;
    Fundo->BorderStyle = TBorderStyle::bsNone;
    Fundo->FormStyle = TFormStyle::fsStayOnTop;
    Fundo->OnCloseQuery = RefuseClose;
    if (Frm) {
        Fundo->Position = TPosition::poDesigned;
        Fundo->SetBounds(Frm->Left(), Frm->Top(), Frm->Width(), Frm->Height());
    } else {
        Fundo->WindowState = TWindowState::wsMaximized;
    }

    if (!Loading) Loading = new TForm(nullptr);
    Loading->TransparentColor = true;
    Loading->Color = kCarrierKey;
    Loading->TransparentColorValue = kCarrierKey;
    Loading->Position = TPosition::poDesigned;
    Loading->BorderStyle = TBorderStyle::bsNone;
    Loading->FormStyle = TFormStyle::fsStayOnTop;
    Loading->OnCloseQuery = RefuseClose;
    // Inset 8 at the left and right, flush at the top, 8 short at the bottom.
    if (Frm)
        Loading->SetBounds(Frm->Left() + 8, Frm->Top(), Frm->Width() - 16, Frm->Height() - 8);
    else
        Loading->SetBounds(0, 0, ScreenWidth(), ScreenHeight());

    if (!Indicator) Indicator = new TActivityIndicator(Loading);
    Indicator->SetParent(Loading);
    Indicator->SetIndicatorSize(TActivityIndicatorSize::aisLarge);
    Indicator->SetIndicatorType(TActivityIndicatorType::aitRotatingSector);
    Indicator->SetFrameDelay(100);

    // Centred on the covered form (not on the narrower carrier), so the indicator sits
    // 8 pixels right of the form's middle. The indicator's measures are at 96 DPI; the
    // carrier's window (hidden until the end) must exist to know the DPI it is drawn at.
    Loading->Handle();
    const int dpi = Loading->Dpi();
    const int W = MulDiv(Frm ? Frm->Width() : ScreenWidth(), 96, dpi);
    const int H = MulDiv(Frm ? Frm->Height() : ScreenHeight(), 96, dpi);
    Indicator->SetLeft(W / 2 - Indicator->Width() / 2);
    Indicator->SetTop(H / 2 - Indicator->Height() / 2);
    Indicator->SetAnimate(true);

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

}  // namespace tarpelo
