/*
 * Judges a server's certificate chain by rules of its own: no MD2, MD4, MD5 or SHA-1 signature
 * below the anchor, no RSA key under kMinRsaBits, no certificate whose extended key usage leaves
 * out server authentication, and a leaf whose subjectAltName names the host. CheckChain applies
 * them in chain order and returns the first fault with the index of its certificate.
 * DescribeChainFault turns that verdict into a sentence for the user and a detail line. Host names
 * go through HostAddress, which parses IPv4 and IPv6 literals into bytes, and DnsNameMatches,
 * which allows only one leftmost wildcard. Malformed input yields nullopt, an empty string or
 * false, never a match.
 */
#include "http/CertificateRules.h"

#include <algorithm>

#include "core/Ascii.h"

namespace tarpelo::http {

namespace {

// OIDs are compared as dotted text, the form crypt32 gives in pszObjId.
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kRsaPss = "1.2.840.113549.1.1.10";
constexpr std::string_view kServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kAnyUsage = "2.5.29.37.0";

// An OID paired with the name printed in a refusal's detail.
struct NamedAlgorithm {
    std::string_view oid;
    const char* name;
};

// Signatures that rest on MD2, MD4, MD5 or SHA-1, RSA's, DSA's and ECDSA's, in both the PKCS
// and the older OIW numbering.
constexpr NamedAlgorithm kWeakSignatures[] = {
    {"1.2.840.113549.1.1.2", "md2RSA"},        {"1.2.840.113549.1.1.3", "md4RSA"},
    {"1.2.840.113549.1.1.4", "md5RSA"},        {"1.2.840.113549.1.1.5", "sha1RSA"},
    {"1.3.14.3.2.3", "md5RSA"},                {"1.3.14.3.2.29", "sha1RSA"},
    {"1.3.14.3.2.13", "sha1DSA"},              {"1.3.14.3.2.27", "dsaSHA1"},
    {"1.2.840.10040.4.3", "sha1DSA"},          {"1.2.840.10045.4.1", "sha1ECDSA"},
};

// The DER of the OIDs of SHA-1 and MD5, as an RSASSA-PSS parameter names its hash.
constexpr std::string_view kSha1Oid("\x06\x05\x2B\x0E\x03\x02\x1A", 7);
constexpr std::string_view kMd5Oid("\x06\x08\x2A\x86\x48\x86\xF7\x0D\x02\x05", 10);

// Folds ASCII letters only, which is how DNS names compare.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

// Drops one trailing dot only: "host.." keeps one.
std::string_view WithoutFinalDot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Always yields at least one part and keeps empty ones: "a..b" gives "a", "", "b", and "" gives
// one empty part, so callers may take back() safely.
std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Decides whether the last label makes a host an IPv4 literal: all decimal digits, or 0x followed
// by hex digits; "1" and "0x7f" count, "com" does not.
bool IsNumericLabel(std::string_view label) {
    if (label.empty()) return false;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return std::all_of(label.begin() + 2, label.end(), [](char c) { return IsAsciiHexDigit(c); });
    return std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiDigit(c); });
}

// One part of an IPv4 address as name resolution reads it: decimal, 0x hexadecimal or
// 0 octal. Nothing when it is not a number or runs past 32 bits.
std::optional<uint64_t> AddressPart(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // A leading 0 followed by more digits means octal, so "010" is 8; "0" alone stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (IsAsciiDigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && IsAsciiHexDigit(c))
            digit = static_cast<unsigned>(ToLowerAscii(c) - 'a' + 10);
        else
            return std::nullopt;
        // Rejects digits too large for the radix, such as the 8 in "08".
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Checked after every digit, so the value stays far below the limit of uint64_t and an
        // over-long part fails instead of wrapping.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return value;
}

// Joins one to four parts into the four address bytes, most significant first; an empty string
// when a part is malformed, there are more than four, or a part exceeds its room.
std::string IPv4Address(std::string_view host) {
    std::vector<std::string_view> parts = Split(host, '.');
    // A trailing dot, as in "10.0.0.1.", is dropped before counting.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::string();
    uint64_t value = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::optional<uint64_t> part = AddressPart(parts[i]);
        if (!part) return std::string();
        const bool last = i + 1 == parts.size();
        // The last part fills every byte the others left.
        const uint64_t limit = last ? (uint64_t(1) << (8 * (5 - parts.size()))) : 256;
        if (*part >= limit) return std::string();
        value = last ? value + *part : value + (*part << (8 * (3 - i)));
    }
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
    return bytes;
}

// Four dotted decimal parts, as the tail of an IPv6 address writes them.
std::optional<std::string> DottedQuad(std::string_view text) {
    const std::vector<std::string_view> parts = Split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::string bytes;
    for (std::string_view p : parts) {
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return IsAsciiDigit(c); }))
            return std::nullopt;
        if (p.size() > 1 && p[0] == '0') return std::nullopt;
        const int value = std::stoi(std::string(p));
        if (value > 255) return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The groups of one side of "::", appended as bytes; false when one is malformed. An IPv4
// tail is allowed only where the caller says the address ends.
bool AppendGroups(std::string_view side, bool atEnd, std::string& bytes) {
    if (side.empty()) return true;
    const std::vector<std::string_view> groups = Split(side, ':');
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string_view g = groups[i];
        // Only the final group of the side that ends the address may be a dotted quad, which adds
        // 4 bytes instead of 2.
        if (atEnd && i + 1 == groups.size() && g.find('.') != std::string_view::npos) {
            const std::optional<std::string> tail = DottedQuad(g);
            if (!tail) return false;
            bytes += *tail;
            continue;
        }
        // Each group is 1 to 4 hex digits written as 2 big-endian bytes; an empty group from a
        // stray colon fails.
        if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), [](char c) { return IsAsciiHexDigit(c); }))
            return false;
        const unsigned value = static_cast<unsigned>(std::stoul(std::string(g), nullptr, 16));
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xFF);
    }
    return true;
}

// The 16 bytes of an IPv6 literal, or an empty string when it is malformed.
std::string IPv6Address(std::string_view host) {
    const size_t gap = host.find("::");
    std::string head, tail;
    if (gap == std::string_view::npos) {
        if (!AppendGroups(host, true, head) || head.size() != 16) return std::string();
        return head;
    }
    // A second "::" would leave the size of each gap unknown; searching from gap + 1 also catches
    // ":::".
    if (host.find("::", gap + 1) != std::string_view::npos) return std::string();
    if (!AppendGroups(host.substr(0, gap), false, head) || !AppendGroups(host.substr(gap + 2), true, tail))
        return std::string();
    if (head.size() + tail.size() > 14) return std::string();  // "::" stands for one group at least
    // Example: "fe80::1" gives 2 bytes before the gap and 2 after, and 12 zero bytes fill it.
    return head + std::string(16 - head.size() - tail.size(), '\0') + tail;
}

// DER: the tag and length at p, bounds checked; the content's start and size, or false.
bool ReadElement(std::string_view der, size_t& p, unsigned char& tag, std::string_view& content) {
    if (p + 2 > der.size()) return false;
    tag = static_cast<unsigned char>(der[p]);
    size_t length = static_cast<unsigned char>(der[p + 1]);
    p += 2;
    // Long form: the low seven bits count the length bytes that follow; zero (the indefinite form)
    // and more than 3 are refused, so a length never exceeds 24 bits.
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 3 || p + bytes > der.size()) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[p + i]);
        p += bytes;
    }
    // Compared with the bytes left rather than added to p, so a huge length cannot overflow the
    // sum.
    if (length > der.size() - p) return false;
    content = der.substr(p, length);
    p += length;
    return true;
}

// RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0] AlgorithmIdentifier DEFAULT sha1, ... }.
// Parameters that cannot be read count as weak: what they hash with is unknown.
bool PssHashIsWeak(std::string_view parameters) {
    size_t p = 0;
    unsigned char tag;
    std::string_view sequence;
    // Tag 0x30 is a SEQUENCE; p is reset before each further read because each one starts at the
    // beginning of the content just found.
    if (!ReadElement(parameters, p, tag, sequence) || tag != 0x30) return true;
    p = 0;
    std::string_view hash;
    if (sequence.empty()) return true;  // every field at its default: SHA-1
    if (!ReadElement(sequence, p, tag, hash)) return true;
    if (tag != 0xA0) return true;  // the hash left at its default
    p = 0;
    std::string_view algorithm;
    // The hash's AlgorithmIdentifier is a SEQUENCE whose content begins with the algorithm's OID
    // element, so a prefix comparison with the DER OIDs of SHA-1 and MD5 decides.
    if (!ReadElement(hash, p, tag, algorithm) || tag != 0x30) return true;
    return algorithm.substr(0, kSha1Oid.size()) == kSha1Oid || algorithm.substr(0, kMd5Oid.size()) == kMd5Oid;
}

// Keys in either the plain RSA or the PSS-only form are held to kMinRsaBits.
bool IsRsaKey(const TCertificateFacts& c) {
    return c.PublicKeyAlgorithm == kRsaEncryption || c.PublicKeyAlgorithm == kRsaPss;
}

// Without an extended key usage extension nothing is restricted; with one, server authentication
// or any purpose must be listed, so an undecodable extension, which arrives with no usages, is
// refused.
bool AllowsServers(const TCertificateFacts& c) {
    if (!c.HasExtendedKeyUsage) return true;
    for (const std::string& usage : c.ExtendedKeyUsages)
        if (usage == kServerAuth || usage == kAnyUsage) return true;
    return false;
}

String Wide(std::string_view ascii) { return Utf8ToUtf16(std::string(ascii)); }

// Only called for a weak-signature fault, so the PSS case means PssHashIsWeak refused its
// parameters; any other OID prints as its dotted text.
String AlgorithmName(const TCertificateFacts& c) {
    for (const NamedAlgorithm& a : kWeakSignatures)
        if (a.oid == c.SignatureAlgorithm) return Wide(a.name) + L" (" + Wide(a.oid) + L")";
    if (c.SignatureAlgorithm == kRsaPss) return L"RSASSA-PSS com SHA-1 (" + Wide(kRsaPss) + L")";
    return Wide(c.SignatureAlgorithm);
}

String Usages(const TCertificateFacts& c) {
    String out;
    for (const std::string& usage : c.ExtendedKeyUsages) out += (out.empty() ? L"" : L", ") + Wide(usage);
    return out.empty() ? String(L"nenhum") : out;
}

// Lists the DNS and IP alternative names for the wrong-host detail. Four bytes print as dotted
// decimal; any other length prints as hex with a colon every two bytes and no "::" shortening, so
// 16 bytes give eight groups of four digits.
String Names(const TCertificateFacts& c) {
    String out;
    for (const std::string& name : c.DnsNames) out += (out.empty() ? L"" : L", ") + (L"DNS:" + Wide(name));
    for (const std::string& bytes : c.IpAddresses) {
        String ip = L"IP:";
        if (bytes.size() == 4) {
            for (size_t i = 0; i < 4; ++i)
                ip += (i ? L"." : L"") + std::to_wstring(static_cast<unsigned char>(bytes[i]));
        } else {
            static const wchar_t hex[] = L"0123456789abcdef";
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (i && i % 2 == 0) ip += L':';
                ip += hex[static_cast<unsigned char>(bytes[i]) >> 4];
                ip += hex[static_cast<unsigned char>(bytes[i]) & 15];
            }
        }
        out += (out.empty() ? L"" : L", ") + ip;
    }
    return out.empty() ? String(L"nenhum") : out;
}

}  // namespace

std::optional<std::string> HostAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return IPv6Address(host);
    const std::vector<std::string_view> labels = Split(WithoutFinalDot(host), '.');
    if (!IsNumericLabel(labels.back())) return std::nullopt;
    return IPv4Address(host);
}

bool DnsNameMatches(std::string_view pattern, std::string_view host) {
    // A host that looks like an address, valid or not, never matches a DNS pattern.
    if (HostAddress(host)) return false;
    const std::string p = Lower(WithoutFinalDot(pattern));
    const std::string h = Lower(WithoutFinalDot(host));
    if (p.empty() || h.empty()) return false;
    if (p.find('*') == std::string::npos) return p == h;
    // Only "*" as the whole leftmost label, over at least two more labels ("*.com" names
    // no one host).
    if (p.size() < 2 || p[0] != '*' || p[1] != '.') return false;
    const std::string_view rest = std::string_view(p).substr(2);
    if (rest.find('*') != std::string_view::npos || rest.find('.') == std::string_view::npos) return false;
    const size_t dot = h.find('.');
    // The wildcard covers exactly one non-empty label: "*.example.com" matches "a.example.com" but
    // neither "example.com" nor "a.b.example.com".
    return dot != std::string::npos && dot > 0 && std::string_view(h).substr(dot + 1) == rest;
}

// Without subjectAltName nothing matches, and the common name is never consulted; a malformed
// literal is refused outright, and a valid one is compared byte for byte with the certificate's IP
// entries.
bool CertificateNamesHost(const TCertificateFacts& server, std::string_view host) {
    if (!server.HasSubjectAltName) return false;
    if (const std::optional<std::string> address = HostAddress(host)) {
        if (address->empty()) return false;
        return std::find(server.IpAddresses.begin(), server.IpAddresses.end(), *address) != server.IpAddresses.end();
    }
    return std::any_of(server.DnsNames.begin(), server.DnsNames.end(),
                       [&](const std::string& name) { return DnsNameMatches(name, host); });
}

// Listed algorithms are weak whatever their parameters; RSASSA-PSS is weak when the hash its
// parameters name is.
bool IsWeakSignature(std::string_view algorithm, std::string_view parameters) {
    for (const NamedAlgorithm& a : kWeakSignatures)
        if (a.oid == algorithm) return true;
    return algorithm == kRsaPss && PssHashIsWeak(parameters);
}

// Walks from the server's certificate (index 0) toward the anchor and returns the first fault, so
// a weak signature on one certificate is reported before a short key on a later one; the leaf's
// name checks come last and {} means every rule held. An empty chain counts as naming another
// host.
TChainVerdict CheckChain(const std::vector<TCertificateFacts>& chain, std::string_view host) {
    if (chain.empty()) return {TChainFault::OtherName, 0};
    for (size_t i = 0; i < chain.size(); ++i) {
        const TCertificateFacts& c = chain[i];
        // The anchor is trusted as it stands; its own signature proves nothing.
        if (i + 1 < chain.size() && IsWeakSignature(c.SignatureAlgorithm, c.SignatureParameters))
            return {TChainFault::WeakSignature, i};
        // Applies to the anchor too: a trusted root with a short RSA key is still refused.
        if (IsRsaKey(c) && c.PublicKeyBits < kMinRsaBits) return {TChainFault::ShortRsaKey, i};
        if (!AllowsServers(c)) return {TChainFault::NotForServers, i};
    }
    if (!chain[0].HasSubjectAltName) return {TChainFault::NoAltNames, 0};
    if (!CertificateNamesHost(chain[0], host)) return {TChainFault::OtherName, 0};
    return {};
}

// Builds the user's sentence and a detail line that names the certificate by its index and
// subject. An index past the chain's end falls back to empty facts, so text is still produced;
// TChainFault::None gives an empty refusal.
TChainRefusal DescribeChainFault(const TChainVerdict& verdict, const std::vector<TCertificateFacts>& chain,
                                 std::string_view host) {
    const String server = Wide(host);
    const TCertificateFacts none;
    const TCertificateFacts& c = verdict.Index < chain.size() ? chain[verdict.Index] : none;
    const String which = L"regra própria: certificado " + std::to_wstring(verdict.Index) + L" da cadeia (" +
                         Utf8ToUtf16(c.Subject) + L") ";
    switch (verdict.Fault) {
    case TChainFault::WeakSignature:
        return {L"O certificado do servidor " + server + L" tem uma assinatura fraca (MD5 ou SHA-1).",
                which + L"assinado com " + AlgorithmName(c)};
    case TChainFault::ShortRsaKey:
        return {L"O certificado do servidor " + server + L" tem uma chave RSA curta demais (" +
                    std::to_wstring(c.PublicKeyBits) + L" bits; o mínimo é " + std::to_wstring(kMinRsaBits) + L").",
                which + L"com chave RSA de " + std::to_wstring(c.PublicKeyBits) + L" bits"};
    case TChainFault::NotForServers:
        return {L"O certificado do servidor " + server + L" não serve para identificar um servidor.",
                which + L"sem autenticação de servidor no uso estendido da chave: " + Usages(c)};
    case TChainFault::NoAltNames:
        return {L"O certificado do servidor " + server +
                    L" não traz nomes alternativos (subjectAltName); só o nome comum não é aceito.",
                which + L"sem a extensão subjectAltName"};
    case TChainFault::OtherName:
        return {L"O certificado apresentado não é do servidor " + server + L".",
                which + L"não nomeia " + server + L"; nomes alternativos: " + Names(c)};
    case TChainFault::None:
        break;
    }
    return {};
}

}  // namespace tarpelo::http
