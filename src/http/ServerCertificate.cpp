/*
 * Decides whether the server certificate from a finished TLS handshake is accepted. The
 * certificate is taken from the SSPI context and a chain is built for server authentication. The
 * chain must then pass three checks in order: the platform's SSL chain policy, the chain's own
 * trust status, and the rules in CertificateRules over the facts read from each certificate. The
 * first failure raises EIdTLSError with a message naming the host and a Cause naming the call and
 * status. The certificate and chain handles are held by owning wrappers, so they are released on
 * both the throwing and the normal path.
 */
#include "http/ServerCertificate.h"

#include <vector>

#include "http/CertificateFacts.h"
#include "http/CertificateRules.h"
#include "http/HttpErrors.h"
#include "http/SecurityApi.h"
#include "http/SecurityStatus.h"
#include "win/Win32Error.h"

namespace tarpelo::http {

namespace {

// Never returns; the message is meant for the user and the cause keeps the technical detail.
[[noreturn]] void Refuse(const String& message, const String& cause) {
    EIdTLSError error(message);
    error.Cause = cause;
    throw error;
}

// Related codes share one message; for example CERT_E_REVOKED and CRYPT_E_REVOKED both say the
// certificate was revoked, and any code not listed gets the generic refusal.
String MessageFor(DWORD status, const String& host) {
    switch (status) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
        return L"O certificado do servidor " + host + L" não vem de uma autoridade confiável.";
    case static_cast<DWORD>(CERT_E_EXPIRED):
        return L"O certificado do servidor " + host + L" está vencido ou ainda não vale.";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        return L"O certificado apresentado não é do servidor " + host + L".";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    case static_cast<DWORD>(CERT_E_PURPOSE):
        return L"O certificado do servidor " + host + L" não serve para identificar um servidor.";
    case static_cast<DWORD>(CERT_E_REVOKED):
    case static_cast<DWORD>(CRYPT_E_REVOKED):
        return L"O certificado do servidor " + host + L" foi revogado.";
    default:
        return L"O certificado do servidor " + host + L" foi recusado.";
    }
}

// The policy error that a chain's own trust status stands for.
DWORD StatusOfChain(DWORD trustErrors) {
    // The checks run in priority order, so a chain that is both expired and untrusted is reported
    // as expired; a bit none of them covers gives TRUST_E_FAIL.
    if (trustErrors & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
    if (trustErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (trustErrors & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
    if (trustErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
    if (trustErrors & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
    return static_cast<DWORD>(TRUST_E_FAIL);
}

unique_certificate RemoteCertificate(CtxtHandle* context, const String& host) {
    PCCERT_CONTEXT raw = nullptr;
    const SECURITY_STATUS status =
        SecurityApi().Sspi->QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    // The raw pointer is wrapped before the status is checked, so a certificate returned along
    // with a failing status is still freed when Refuse throws.
    unique_certificate certificate(raw);
    if (status != SEC_E_OK || !certificate)
        Refuse(L"O servidor " + host + L" não apresentou certificado.",
               DescribeSecurityStatus(L"QueryContextAttributes(SECPKG_ATTR_REMOTE_CERT_CONTEXT)",
                                      static_cast<uint32_t>(status)));
    return certificate;
}

unique_certificate_chain BuildChain(PCCERT_CONTEXT certificate, const String& host) {
    // The chain is requested for the server-authentication key usage only, with AND matching over
    // that one identifier.
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    // The default engine trusts what the current user's and the machine's Root stores hold;
    // the intermediates the server sent come from the certificate's own store.
    if (!SecurityApi().CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, 0,
                                   nullptr, &raw)) {
        // GetLastError is read at once, before building the message, so no other call can replace
        // the error code.
        const DWORD code = ::GetLastError();
        Refuse(L"Não foi possível verificar o certificado do servidor " + host + L".",
               win::DescribeOSError(L"CertGetCertificateChain", code));
    }
    return unique_certificate_chain(raw);
}

}  // namespace

void VerifyServerCertificate(CtxtHandle* context, const String& host) {
    const unique_certificate certificate = RemoteCertificate(context, host);
    // The certificate is passed as a borrowed pointer; the chain does not take ownership of it.
    const unique_certificate_chain chain = BuildChain(certificate.get(), host);

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // An address is matched by our own rules alone: the platform's name check takes a DNS
    // wildcard for an address.
    const std::string asciiHost = Utf16ToUtf8(host);
    // For a host that is an address, the platform's name check is turned off by passing a null
    // name, and the name match is left to CheckChain.
    ssl.pwszServerName = HostAddress(asciiHost) ? nullptr : const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof(verdict);
    // A false return means the policy call itself failed; a refused certificate instead shows up
    // as a nonzero dwError with the call returning true.
    if (!SecurityApi().CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
        const DWORD code = ::GetLastError();
        Refuse(L"Não foi possível verificar o certificado do servidor " + host + L".",
               win::DescribeOSError(L"CertVerifyCertificateChainPolicy", code));
    }
    if (verdict.dwError != 0)
        Refuse(MessageFor(verdict.dwError, host),
               DescribeSecurityStatus(L"CertVerifyCertificateChainPolicy", verdict.dwError));
    // Wine's SSL policy passes a chain that stops short of any root; the chain's own status
    // does not.
    const DWORD trustErrors = chain.get()->TrustStatus.dwErrorStatus;
    // This check runs even after the policy has passed, so a chain that stops short of any root is
    // still refused here.
    if (trustErrors != CERT_TRUST_NO_ERROR) {
        const DWORD status = StatusOfChain(trustErrors);
        // The cause gives the raw trust bits in hex and the name of the status they were mapped
        // to.
        Refuse(MessageFor(status, host), L"CertGetCertificateChain: estado da cadeia " + HexCode(trustErrors) +
                                             L" (" + SecurityStatusName(status) + L")");
    }
    const std::vector<TCertificateFacts> facts = FactsOfChain(chain.get());
    // CheckChain receives the UTF-8 form of the host, the same one used for the address test
    // above.
    const TChainVerdict ours = CheckChain(facts, asciiHost);
    if (ours.Fault != TChainFault::None) {
        const TChainRefusal refusal = DescribeChainFault(ours, facts, asciiHost);
        Refuse(refusal.Message, refusal.Cause);
    }
}

}  // namespace tarpelo::http
