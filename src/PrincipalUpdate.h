// The program update's steps without a window (see PrincipalUpdate.cpp), shared by the
// window's command and the switch /atualizar.
#pragma once

#include "RunRecord.h"
#include "core/SysUtils.h"

namespace tarpelo::http {
class TIdHTTP;
}

namespace tarpelo {

// The transfer of Bravelo.zip failed; Cause says how. The window shows its own box for it.
TARPELO_EXCEPTION(EUpdateDownloadError, Exception);

// Downloads Bravelo.zip with client, unpacks it and stages the new
// executable, filling record as each step ends (address, status, bytes, digests, staged
// path). Raises when nothing was staged; shows nothing.
void ExecutarAtualizacao(http::TIdHTTP& client, TUpdateRecord& record);

}  // namespace tarpelo
