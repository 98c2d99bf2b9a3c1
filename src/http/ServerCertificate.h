// The server's certificate after the TLS handshake: its chain built to a root in the Windows
// trust store, valid today, meant for server authentication, and issued to the host the
// address names, by the platform's chain policy and then by our own rules
// (CertificateRules.h), which the platform's policy under Wine does not enforce.
#pragma once

#include "core/SysUtils.h"
#include "http/NetHandles.h"

namespace tarpelo::http {

// Raises EIdTLSError saying why the certificate is refused; Cause names the call and status.
void VerifyServerCertificate(CtxtHandle* context, const String& host);

}  // namespace tarpelo::http
