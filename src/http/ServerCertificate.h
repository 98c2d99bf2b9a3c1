// The server's certificate after the TLS handshake: its chain built to a root in the Windows
// trust store, valid today, meant for server authentication, and issued to the host the
// address names.
#pragma once

#include "core/SysUtils.h"
#include "http/NetHandles.h"

namespace tarpelo::http {

// Raises EIdTLSError saying why the certificate is refused; Cause names the call and status.
void VerifyServerCertificate(CtxtHandle* context, const String& host);

}  // namespace tarpelo::http
