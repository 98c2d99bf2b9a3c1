// Schannel's SSPI functions and the certificate calls of crypt32, loaded on the first https://
// transfer rather than imported: the two libraries bring a large part of the system with
// them (under Wine, Kerberos, NTLM and the display driver), which a plain http:// transfer
// and the rest of the program never need.
#pragma once

#include "http/NetHandles.h"

namespace tarpelo::http {

struct TSecurityApi {
    const SecurityFunctionTableW* Sspi;  // secur32's dispatch table
    decltype(&::CertGetCertificateChain) CertGetCertificateChain;
    decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy;
    decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
    // What our own rules read out of each certificate (ServerCertificate.cpp).
    decltype(&::CertFindExtension) CertFindExtension;
    decltype(&::CryptDecodeObjectEx) CryptDecodeObjectEx;
    decltype(&::CertGetPublicKeyLength) CertGetPublicKeyLength;
    decltype(&::CertNameToStrW) CertNameToStrW;
};

// Loads secur32.dll and crypt32.dll from the system folder once and keeps them for the
// process; raises EIdTLSError naming a library or an entry point that is missing.
const TSecurityApi& SecurityApi();

}  // namespace tarpelo::http
