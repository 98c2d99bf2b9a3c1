// The main window: the "Executar SQL" run, the program update and the file utilities.
#pragma once

#include <windows.h>

#include <memory>

#include "window/BackgroundWork.h"
#include "runlog/RunRecord.h"
#include "core/StringList.h"
#include "core/SysUtils.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

namespace tarpelo::http {
class TIdHTTP;
}

namespace tarpelo {

class TfrmAtualizar : public vcl::TForm {
public:
    explicit TfrmAtualizar(vcl::TComponent* owner);
    ~TfrmAtualizar() override;
    const wchar_t* ClassName() const override { return L"TfrmAtualizar"; }

    // Components, created from the window's layout and owned by the window.
    vcl::TPanel* Panel1 = nullptr;
    vcl::TButton* Button2 = nullptr;
    http::TIdHTTP* IdHTTP1 = nullptr;
    vcl::TLabel* lblUltimaExecucao = nullptr;  // the last run's summary, under the button

    // Event handlers the layout binds by name.
    void Button2Click(vcl::TObject* Sender);
    void FormCreate(vcl::TObject* Sender);
    void Button1Click(vcl::TObject* Sender);

    TUpdateRecord UltimaAtualizacao;  // the last update (or transfer), as its log tells it
    void efetuarUpdate();
    String GetWindowsTemp();
    bool criarDiretorio(const String& diretorioTemp);
    String GetTmpFileName(const String& ext);
    String ExtractName(const String& Filename);
    String GetTmpDir();
    bool dowloadArquivoUpdate(const String& linkOrigem, const String& caminhoSalvar);
    void KillProcess(HWND hWindowHandle, const String& nome);
    bool Descompactar(const String& caminho, const String& localDescompactar);
    // As above, and tells why the archive could not be unpacked.
    bool Descompactar(const String& caminho, const String& localDescompactar, String& motivo);
    void LoadFiles(TStringList& ListFiles, const String& Path, const String& Extension, bool Upper);
    // The end of the program update, on the user-interface thread.
    void Terminate(vcl::TObject* Sender);
    // The end of the "Executar SQL" run, on the user-interface thread.
    void SqlRunEnded(vcl::TObject* Sender);

    // The title bar's menu item that starts the program update (Button1Click).
    static constexpr UINT kUpdateCommandId = 0x0110;
    // The title bar's menu item that restores a copy of the database (RestaurarCopiaClick).
    static constexpr UINT kRestoreCommandId = 0x0120;
    void RestaurarCopiaClick(vcl::TObject* Sender);
    // The end of a restore, on the user-interface thread.
    void RestoreEnded(vcl::TObject* Sender);
    // The job running in the background under the overlay, if any.
    TBackgroundWork Background{*this};

    // A note the user must read once: shown in a box once the message loop has shown the
    // window (a box before it would stand alone on the screen).
    void ShowNoteWhenShown(const String& text);

protected:
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    static constexpr UINT kShowNoteMessage = WM_APP + 0x20;
    String note_;
    struct TSqlRunJob;
    struct TRestoreJob;
    void OfferUpdateCommand();
    void OfferRestoreCommand();
    std::shared_ptr<TSqlRunJob> sqlRun_;  // the click's run, from the click to its end handler
    std::shared_ptr<TRestoreJob> restore_;  // the restore, from its confirmation to its end handler
};

extern TfrmAtualizar* frmAtualizar;

}  // namespace tarpelo
