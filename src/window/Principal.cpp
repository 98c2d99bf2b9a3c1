// The main window: its layout, construction and destruction.
#include "window/Principal.h"

#include "runlog/RunEnvironment.h"
#include "http/IdHTTP.h"
#include "vcl/Dialogs.h"

namespace tarpelo {

using namespace tarpelo::vcl;

TfrmAtualizar* frmAtualizar = nullptr;

TfrmAtualizar::TfrmAtualizar(TComponent* owner) : TForm(owner) {
    Name = L"frmAtualizar";
    BorderStyle = TBorderStyle::bsToolWindow;
    Position = TPosition::poScreenCenter;
    Color = clBtnFace;
    Font.Name = L"Tahoma";
    Font.Height = -11;
    Font.Color = clWindowText;
    SetClientSize(490, 153);

    Panel1 = new TPanel(this);
    Panel1->Name = L"Panel1";
    Panel1->SetBounds(0, 0, 490, 153);
    Panel1->Align = TAlign::alClient;
    Panel1->SetParent(this);

    Button2 = new TButton(this);
    Button2->Name = L"Button2";
    Button2->SetBounds(88, 56, 249, 41);
    Button2->Caption = L"Executar SQL";
    Button2->Font.Name = L"Tahoma";
    Button2->Font.Height = -24;
    Button2->Font.Color = clWindowText;
    Button2->TabOrder = 0;
    Button2->OnClick = [this](TObject* Sender) { Button2Click(Sender); };
    Button2->SetParent(Panel1);

    IdHTTP1 = new http::TIdHTTP(this);
    IdHTTP1->Name = L"IdHTTP1";

    lblUltimaExecucao = new TLabel(this);
    lblUltimaExecucao->Name = L"lblUltimaExecucao";
    lblUltimaExecucao->SetBounds(8, 110, 474, 17);
    lblUltimaExecucao->SetCaption(ReadStatusLine());
    lblUltimaExecucao->SetParent(Panel1);

    // Neither command starts while a job runs: the run and the update share the overlay.
    Background.OnBusyChanged = [this](bool busy) { Button2->SetEnabled(!busy); };

    OfferUpdateCommand();
    OfferRestoreCommand();
    OnCloseQuery = [this](TObject*, bool& canClose) { Background.RefuseCloseWhileBusy(canClose); };
    Handle();  // the window exists from here on, hidden until the loop shows it
    FormCreate(this);
}

TfrmAtualizar::~TfrmAtualizar() {
    // The members point at owned components: free them while the members can be cleared.
    DestroyComponents();
    Panel1 = nullptr;
    Button2 = nullptr;
    IdHTTP1 = nullptr;
    lblUltimaExecucao = nullptr;
    if (frmAtualizar == this) frmAtualizar = nullptr;
}

void TfrmAtualizar::ShowNoteWhenShown(const String& text) {
    note_ = text;
    // Posted: the loop handles it after it has shown the window.
    PostMessageW(Handle(), kShowNoteMessage, 0, 0);
}

LRESULT TfrmAtualizar::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kShowNoteMessage) {
        const String note = std::move(note_);
        note_.clear();
        if (!note.empty()) ShowMessage(note);
        return 0;
    }
    return TForm::WndProc(msg, wp, lp);
}

void TfrmAtualizar::FormCreate(TObject* Sender) {
    // The layout binds it; the window needs nothing more once its components exist.
}

}  // namespace tarpelo
