// The program update's steps without a window (see ProgramUpdate.cpp), shared by the
// window's command and the switch /atualizar.
#pragma once

#include <atomic>

#include "runlog/RunRecord.h"
#include "core/SysUtils.h"

namespace tarpelo::http {
class TIdHTTP;
}

namespace tarpelo {

// The transfer of Bravelo.zip failed. Reason says why in the user's words; Cause names the
// layer that gave up and its own text, for the log. The window shows its own box for it.
class EUpdateDownloadError : public Exception {
public:
    using Exception::Exception;
    const wchar_t* ClassName() const override { return L"EUpdateDownloadError"; }
    String Reason;
};

// Fetches Bravelo.zip from linkOrigem into the folder caminhoSalvar. A file that cannot be
// created is the caller's error (EFCreateError) and no request is sent for it; a failed
// transfer raises EUpdateDownloadError, and one stopped once *cancel is true EAbort.
void BaixarArquivoUpdate(http::TIdHTTP& client, const String& linkOrigem, const String& caminhoSalvar,
                         TUpdateRecord& record, const std::atomic<bool>* cancel = nullptr);

// Downloads Bravelo.zip with client, unpacks it and stages the new
// executable, filling record as each step ends (address, status, bytes, digests, staged
// path). Raises when nothing was staged; shows nothing. Once *cancel is true it stops between
// steps, between pieces of the download and in the unpacking, with EAbort and nothing staged.
void ExecutarAtualizacao(http::TIdHTTP& client, TUpdateRecord& record, const std::atomic<bool>* cancel = nullptr);

}  // namespace tarpelo
