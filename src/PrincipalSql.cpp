// The "Executar SQL" click and the two operations the run is built from, as the window
// offers them; the run itself is TSqlRun's.
#include <windows.h>

#include "DataModule.h"
#include "FolderFiles.h"
#include "Principal.h"
#include "SqlRun.h"
#include "SqlRunTexts.h"
#include "vcl/Dialogs.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

// The busy pointer for the length of the click: the run holds the window until it ends.
class TBusyCursor {
public:
    TBusyCursor() : previous_(::SetCursor(::LoadCursorW(nullptr, IDC_WAIT))) {}
    ~TBusyCursor() { ::SetCursor(previous_); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

private:
    HCURSOR previous_;
};

}  // namespace

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar) {
    String motivo;
    return UnpackArchive(caminho, localDescompactar, motivo);
}

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar, String& motivo) {
    return UnpackArchive(caminho, localDescompactar, motivo);
}

void TfrmAtualizar::LoadFiles(TStringList& ListFiles, const String& Path, const String& Extension, bool Upper) {
    AppendMatchingNames(ListFiles, Path + Extension, Upper);
}

void TfrmAtualizar::Button2Click(vcl::TObject* Sender) {
    TBusyCursor busy;
    TSqlRun run(*dmPrincipal->fdScripts, win::ProgramFolder());
    const TSqlRunResult result = run.Execute();
    // An error the runner raised ends the click as it came, through the message loop's box.
    if (result.Error) std::rethrow_exception(result.Error);
    const String fim = MensagemFimDaExecucao(result);
    if (!fim.empty()) vcl::ShowMessage(fim);
}

}  // namespace tarpelo
