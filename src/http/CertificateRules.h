// Our own rules for the server's certificate chain, applied after the platform's chain policy
// (which, under Wine, passes chains that must be refused). Pure: the facts of each certificate
// are read out by ServerCertificate.cpp, the decisions are taken here.
//
// The rules: no MD5 or SHA-1 signature on any certificate below the trust anchor; RSA keys of
// at least 2048 bits; every certificate that carries an extended key usage allows server
// authentication (or any purpose); the server's certificate carries subject alternative names
// (a common name alone is refused) and one of them is the host: a DNS name for a host name
// (a wildcard stands for one whole leftmost label, never for an address), an IP address entry
// for an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::http {

// What the rules look at in one certificate. Object identifiers are dotted ("1.2.840...").
struct TCertificateFacts {
    std::string Subject;               // for the log only
    std::string SignatureAlgorithm;    // the issuer's signature on this certificate
    std::string SignatureParameters;   // its DER parameters (RSASSA-PSS names its hash there)
    std::string PublicKeyAlgorithm;
    unsigned PublicKeyBits = 0;
    bool HasExtendedKeyUsage = false;
    std::vector<std::string> ExtendedKeyUsages;
    bool HasSubjectAltName = false;
    std::vector<std::string> DnsNames;
    std::vector<std::string> IpAddresses;  // the entries' raw bytes: 4 or 16 of them
};

enum class TChainFault { None, WeakSignature, ShortRsaKey, NotForServers, NoAltNames, OtherName };

struct TChainVerdict {
    TChainFault Fault = TChainFault::None;
    size_t Index = 0;  // the certificate at fault: 0 is the server's
};

constexpr unsigned kMinRsaBits = 2048;

// The address a host stands for (4 or 16 bytes), or nothing for a host name. A host that
// ends in a number is read the way name resolution reads it ("127.1", "0x7f.0.0.1") and
// gives an empty string when it is no valid address, so it matches no certificate at all.
std::optional<std::string> HostAddress(std::string_view host);

// Whether a DNS name entry of a certificate names host (a host name, not an address).
bool DnsNameMatches(std::string_view pattern, std::string_view host);

// Whether the server's certificate names host, by the rules above.
bool CertificateNamesHost(const TCertificateFacts& server, std::string_view host);

// Whether an issuer's signature algorithm (with its parameters) rests on MD5 or SHA-1.
bool IsWeakSignature(std::string_view algorithm, std::string_view parameters);

// chain[0] is the server's certificate, the last one the trust anchor. The first fault found
// (signatures, keys and usages from the server's certificate up, then its names).
TChainVerdict CheckChain(const std::vector<TCertificateFacts>& chain, std::string_view host);

// The user's message and the log's cause for a fault other than None.
struct TChainRefusal {
    String Message;
    String Cause;
};
TChainRefusal DescribeChainFault(const TChainVerdict& verdict, const std::vector<TCertificateFacts>& chain,
                                 std::string_view host);

}  // namespace tarpelo::http
