// The window's side of the program update: the menu command's job on the worker thread, with
// the boxes the window shows for it. The steps themselves are in update/ProgramUpdate.cpp.
#include "update/ProgramUpdate.h"
#include "update/UpdateLogger.h"
#include "window/Principal.h"
#include "threads/Thread.h"
#include "vcl/Dialogs.h"

namespace tarpelo {

namespace {

// Shown on the user-interface thread; the worker waits until it is dismissed.
void MostrarFalhaDoDownload() {
    threads::TThread::Synchronize(nullptr, [] { vcl::ShowMessage(L"Não foi possivel baixar o arquivo !"); });
}

}  // namespace

void TfrmAtualizar::efetuarUpdate() {
    TUpdateLogger logger(false);
    UltimaAtualizacao = {};
    try {
        ExecutarAtualizacao(*IdHTTP1, UltimaAtualizacao);
    } catch (const EUpdateDownloadError& e) {
        logger.Finish(UltimaAtualizacao, std::current_exception());
        MostrarFalhaDoDownload();
        EAbort silencioso(L"Não foi possivel baixar o arquivo !");  // its own box was already shown
        silencioso.Cause = e.Cause;
        throw silencioso;
    } catch (...) {
        logger.Finish(UltimaAtualizacao, std::current_exception());
        throw;
    }
    logger.Finish(UltimaAtualizacao, nullptr);
}

bool TfrmAtualizar::dowloadArquivoUpdate(const String& linkOrigem, const String& caminhoSalvar) {
    UltimaAtualizacao = {};
    try {
        BaixarArquivoUpdate(*IdHTTP1, linkOrigem, caminhoSalvar, UltimaAtualizacao);
        return true;
    } catch (const EUpdateDownloadError&) {
        UltimaAtualizacao.Failure = UpdateFailureText(std::current_exception());
        MostrarFalhaDoDownload();
        return false;
    }
}

}  // namespace tarpelo
