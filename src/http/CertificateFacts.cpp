/*
 * Reads out of a chain that crypt32 built the facts that CheckChain judges: each certificate's
 * subject, signature algorithm and parameters, public key algorithm and length, extended key
 * usages and subject alternative names. FactsOfChain walks the first simple chain in order and
 * calls FactsOf on each element. FactsOf copies everything into owned strings and vectors, so the
 * facts do not point into the chain's memory. Each decoded extension is held by a unique_ptr with
 * LocalFreer and released once FactsOf has copied what it needs.
 */
#include "http/CertificateFacts.h"

#include <iterator>
#include <memory>
#include <new>

#include "http/SecurityApi.h"

namespace tarpelo::http {

namespace {

// CryptDecodeObjectEx with CRYPT_DECODE_ALLOC_FLAG and no decode parameters allocates with
// LocalAlloc, and the fallback below uses LocalAlloc too, so one deleter frees both.
struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};

// An extension's value decoded by crypt32 into its structure; null when the certificate has
// no such extension, and an empty structure when it has one that cannot be decoded (so that
// the rules refuse it rather than overlook it).
template <typename Decoded>
std::unique_ptr<Decoded, LocalFreer> Extension(const CERT_INFO* info, const char* oid, const char* type) {
    const CERT_EXTENSION* extension = SecurityApi().CertFindExtension(oid, info->cExtension, info->rgExtension);
    if (!extension) return nullptr;
    void* decoded = nullptr;
    DWORD size = 0;
    if (!SecurityApi().CryptDecodeObjectEx(X509_ASN_ENCODING, type, extension->Value.pbData, extension->Value.cbData,
                                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
        // LPTR zero-fills, so an extension that fails to decode looks present but empty: for the
        // key usage that means zero usages, which AllowsServers refuses.
        decoded = ::LocalAlloc(LPTR, sizeof(Decoded));
        if (!decoded) throw std::bad_alloc();
    }
    return std::unique_ptr<Decoded, LocalFreer>(static_cast<Decoded*>(decoded));
}

std::string Bytes(const CRYPT_DATA_BLOB& blob) {
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

std::string SubjectOf(const CERT_INFO* info) {
    wchar_t name[512];
    const DWORD length = SecurityApi().CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&info->Subject),
                                                      CERT_X500_NAME_STR, name, static_cast<DWORD>(std::size(name)));
    // CertNameToStrW counts the terminating null, so a result of 1 is an empty name; the length
    // minus one drops the null before conversion.
    return length > 1 ? Utf16ToUtf8(String(name, length - 1)) : std::string("sem nome");
}

TCertificateFacts FactsOf(PCCERT_CONTEXT certificate) {
    const CERT_INFO* info = certificate->pCertInfo;
    TCertificateFacts facts;
    facts.Subject = SubjectOf(info);
    // A missing OID becomes an empty string, which matches none of the algorithms the rules list.
    facts.SignatureAlgorithm = info->SignatureAlgorithm.pszObjId ? info->SignatureAlgorithm.pszObjId : "";
    facts.SignatureParameters = Bytes(info->SignatureAlgorithm.Parameters);
    const CERT_PUBLIC_KEY_INFO& key = info->SubjectPublicKeyInfo;
    facts.PublicKeyAlgorithm = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
    facts.PublicKeyBits =
        SecurityApi().CertGetPublicKeyLength(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&key));
    if (const auto usage = Extension<CERT_ENHKEY_USAGE>(info, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE)) {
        facts.HasExtendedKeyUsage = true;
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) facts.ExtendedKeyUsages.push_back(usage->rgpszUsageIdentifier[i]);
    }
    if (const auto names = Extension<CERT_ALT_NAME_INFO>(info, szOID_SUBJECT_ALT_NAME2, X509_ALTERNATE_NAME)) {
        facts.HasSubjectAltName = true;
        // Only DNS names and IP addresses are kept, the addresses as raw bytes, the form
        // HostAddress produces for comparison; other kinds of alternative name are dropped.
        for (DWORD i = 0; i < names->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
            if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName)
                facts.DnsNames.push_back(Utf16ToUtf8(entry.pwszDNSName));
            else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
                facts.IpAddresses.push_back(Bytes(entry.IPAddress));
        }
    }
    return facts;
}

}  // namespace

std::vector<TCertificateFacts> FactsOfChain(PCCERT_CHAIN_CONTEXT chain) {
    std::vector<TCertificateFacts> facts;
    // With no simple chains the result is empty, and CheckChain refuses an empty list as naming
    // another host.
    if (chain->cChain == 0) return facts;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) facts.push_back(FactsOf(simple->rgpElement[i]->pCertContext));
    return facts;
}


}  // namespace tarpelo::http
