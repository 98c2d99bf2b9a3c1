// Our own certificate rules over facts made by hand: host addresses, name matching, weak
// signatures and the chain's verdict.
#include <gtest/gtest.h>

#include "http/CertificateRules.h"

namespace tarpelo::http {
namespace {

// Builds a byte string from integer values, one char per value, so raw addresses and DER can be
// written as numbers. Values 0x80 to 0xFF become the byte of that value, and zero bytes stay
// inside the string.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// HostAddress returns no value for a host name and an empty string for text that reads as a number
// but is no address. The rows cover a trailing dot, short forms where the last part fills the
// remaining bytes (192.168.257 gives 257 = 1*256 + 1, so the last two bytes are 1 and 1), hex and
// octal parts, and one 32-bit number. 4294967296 is refused because it is one past the largest
// 32-bit value. update.1 ends in a number label, so it is read as a number and refused, unlike
// example.1a.
TEST(HostAddress, ReadsAddressesAsResolutionDoes) {
    // A sentinel that differs from every expected address and from "", so a host-name result can
    // be told apart from a refused number.
    const std::string none = "<name>";
    struct Row {
        const char* host;
        std::string address;  // none for a host name, "" for a number that is no address
    } rows[] = {
        {"localhost", none},
        {"update.example", none},
        {"1a.example", none},
        {"example.1a", none},  // ends in a label that is no number
        {"127.0.0.1", Bytes({127, 0, 0, 1})},
        {"127.0.0.1.", Bytes({127, 0, 0, 1})},
        {"127.1", Bytes({127, 0, 0, 1})},
        {"0x7f.0.0.1", Bytes({127, 0, 0, 1})},
        {"0177.0.0.1", Bytes({127, 0, 0, 1})},
        {"2130706433", Bytes({127, 0, 0, 1})},
        {"192.168.257", Bytes({192, 168, 1, 1})},
        {"update.1", ""},
        {"256.0.0.1", ""},
        {"1.2.3.4.5", ""},
        {"09.0.0.1", ""},
        {"4294967296", ""},
        {"::1", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"fe80::1:2", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})},
        {"::ffff:127.0.0.1", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})},
        {"1:2:3:4:5:6:7:8", Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"::", std::string(16, '\0')},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1::2::3", ""},
        {"1:2:3:4:5:6:7::8", ""},
        {"12345::1", ""},
        {"::127.0.0.1.2", ""},
        {"::1.2.3", ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::optional<std::string> got = HostAddress(rows[i].host);
        // value_or turns an empty optional into the sentinel, so one comparison checks both the
        // kind of result and the bytes.
        EXPECT_EQ(got.value_or(none), rows[i].address) << "row " << i << ": " << rows[i].host;
    }
}

// Matching ignores case and a trailing dot on either side. A wildcard must be the whole leftmost
// label and stands for exactly one label. It also needs at least two labels after it, so *.com and
// * match nothing. A host that is an address, or an empty pattern or host, never matches.
TEST(DnsNameMatches, WildcardsCoverOneWholeLabelOfANameOnly) {
    struct Row {
        const char* pattern;
        const char* host;
        bool matches;
    } rows[] = {
        {"localhost", "localhost", true},
        {"Update.Example", "update.example", true},
        {"update.example.", "update.example", true},
        {"update.example", "update.example.", true},
        {"update.example", "other.example", false},
        {"update.example", "a.update.example", false},
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "A.EXAMPLE.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", ".example.com", false},
        {"*.com", "example.com", false},
        {"*", "localhost", false},
        {"a*.example.com", "ab.example.com", false},
        {"*a.example.com", "ba.example.com", false},
        {"*.*.example.com", "a.b.example.com", false},
        {"www.*.com", "www.a.com", false},
        // An address never matches a DNS entry, a wildcard least of all.
        {"*.0.0.1", "127.0.0.1", false},
        {"*.0.1", "127.0.1", false},
        {"127.0.0.1", "127.0.0.1", false},
        {"", "localhost", false},
        {"localhost", "", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(DnsNameMatches(rows[i].pattern, rows[i].host), rows[i].matches)
            << "row " << i << ": " << rows[i].pattern << " / " << rows[i].host;
}

TEST(IsWeakSignature, NamesMd5AndSha1InEveryForm) {
    // Every PSS row uses this same algorithm, so only the parameters decide the verdict.
    const std::string pss = "1.2.840.113549.1.1.10";
    // RSASSA-PSS parameters: the hash as [0] { SEQUENCE { OID } }, or left at SHA-1.
    const std::string pssSha256 = Bytes({0x30, 0x34, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                         0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0xA1, 0x1C, 0x30, 0x1A, 0x06, 0x09, 0x2A,
                                         0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                         0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0xA2, 0x03, 0x02,
                                         0x01, 0x20});
    const std::string pssSha1 = Bytes({0x30, 0x0B, 0xA0, 0x09, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A});
    const std::string pssMd5 =
        Bytes({0x30, 0x0E, 0xA0, 0x0C, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05});
    // The hash field is left out, so the hash falls to the default named above and counts as weak.
    const std::string pssDefaultHash = Bytes({0x30, 0x05, 0xA2, 0x03, 0x02, 0x01, 0x20});
    // The fields are std::string rather than const char* because the DER parameters hold zero
    // bytes, which a C string would cut off.
    struct Row {
        std::string algorithm;
        std::string parameters;
        bool weak;
    } rows[] = {
        {"1.2.840.113549.1.1.11", "", false},  // sha256RSA
        {"1.2.840.113549.1.1.12", "", false},
        {"1.2.840.113549.1.1.13", "", false},
        {"1.2.840.10045.4.3.2", "", false},  // sha256ECDSA
        {"1.3.101.112", "", false},          // Ed25519
        {"1.2.840.113549.1.1.4", "", true},  // md5RSA
        {"1.2.840.113549.1.1.5", "", true},  // sha1RSA
        {"1.2.840.113549.1.1.2", "", true},
        {"1.3.14.3.2.29", "", true},
        {"1.3.14.3.2.3", "", true},
        {"1.2.840.10040.4.3", "", true},
        {"1.2.840.10045.4.1", "", true},
        {pss, pssSha256, false},
        {pss, pssSha1, true},
        {pss, pssMd5, true},
        {pss, pssDefaultHash, true},
        {pss, Bytes({0x30, 0x00}), true},
        {pss, "", true},
        {pss, pssSha256.substr(0, 10), true},  // cut short
        {pss, Bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}), true},
    };
    // Any PSS parameters that cannot be read in full count as weak: empty, an empty sequence, cut
    // short, or unreadable.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(IsWeakSignature(rows[i].algorithm, rows[i].parameters), rows[i].weak) << "row " << i;
}

// A server certificate for localhost and 127.0.0.1 under an intermediate and a root, all
// sound; each row spoils one fact.
TEST(CheckChain, RefusesEachRuleAndNamesTheCertificate) {
    // A sound baseline. Each row of the table below changes one fact on a fresh copy of the chain.
    TCertificateFacts server;
    server.Subject = "CN=localhost";
    server.SignatureAlgorithm = "1.2.840.113549.1.1.11";
    server.PublicKeyAlgorithm = "1.2.840.113549.1.1.1";
    server.PublicKeyBits = 2048;
    server.HasExtendedKeyUsage = true;
    server.ExtendedKeyUsages = {"1.3.6.1.5.5.7.3.1"};
    server.HasSubjectAltName = true;
    server.DnsNames = {"localhost"};
    server.IpAddresses = {Bytes({127, 0, 0, 1})};
    TCertificateFacts intermediate;
    intermediate.Subject = "CN=Intermediaria";
    intermediate.SignatureAlgorithm = "1.2.840.113549.1.1.11";
    intermediate.PublicKeyAlgorithm = "1.2.840.10045.2.1";  // EC
    intermediate.PublicKeyBits = 256;
    // The root is copied from the intermediate, so it keeps the same signature algorithm; only its
    // subject and key differ.
    TCertificateFacts root = intermediate;
    root.Subject = "CN=Raiz";
    root.PublicKeyAlgorithm = "1.2.840.113549.1.1.1";
    root.PublicKeyBits = 4096;

    using F = TChainFault;
    struct Row {
        const char* host;
        void (*spoil)(std::vector<TCertificateFacts>&);
        TChainFault fault;
        size_t index;
        const char* causePart;
    } rows[] = {
        {"localhost", [](auto&) {}, F::None, 0, ""},
        {"LOCALHOST", [](auto&) {}, F::None, 0, ""},
        {"127.0.0.1", [](auto&) {}, F::None, 0, ""},
        {"127.1", [](auto&) {}, F::None, 0, ""},
        {"localhost", [](auto& c) { c[0].SignatureAlgorithm = "1.2.840.113549.1.1.4"; }, F::WeakSignature, 0, "md5RSA"},
        {"localhost", [](auto& c) { c[1].SignatureAlgorithm = "1.2.840.113549.1.1.5"; }, F::WeakSignature, 1, "sha1RSA"},
        // The anchor's own signature is not looked at.
        {"localhost", [](auto& c) { c[2].SignatureAlgorithm = "1.2.840.113549.1.1.5"; }, F::None, 0, ""},
        {"localhost", [](auto& c) { c[0].PublicKeyBits = 1024; }, F::ShortRsaKey, 0, "1024 bits"},
        {"localhost", [](auto& c) { c[0].PublicKeyBits = 2047; }, F::ShortRsaKey, 0, "2047 bits"},
        {"localhost", [](auto& c) { c[2].PublicKeyBits = 1024; }, F::ShortRsaKey, 2, "CN=Raiz"},
        {"localhost", [](auto& c) { c[0].PublicKeyAlgorithm = "1.2.840.113549.1.1.10"; c[0].PublicKeyBits = 1024; },
         F::ShortRsaKey, 0, "1024"},
        {"localhost", [](auto& c) { c[1].PublicKeyBits = 256; }, F::None, 0, ""},  // EC keys are not RSA
        {"localhost", [](auto& c) { c[0].ExtendedKeyUsages = {"1.3.6.1.5.5.7.3.2"}; }, F::NotForServers, 0,
         "1.3.6.1.5.5.7.3.2"},
        {"localhost", [](auto& c) { c[0].ExtendedKeyUsages = {}; }, F::NotForServers, 0, "nenhum"},
        {"localhost", [](auto& c) { c[0].ExtendedKeyUsages = {"1.3.6.1.5.5.7.3.2", "2.5.29.37.0"}; }, F::None, 0, ""},
        {"localhost",
         [](auto& c) { c[1].HasExtendedKeyUsage = true; c[1].ExtendedKeyUsages = {"1.3.6.1.5.5.7.3.2"}; },
         F::NotForServers, 1, "CN=Intermediaria"},
        {"localhost", [](auto& c) { c[2].HasExtendedKeyUsage = true; c[2].ExtendedKeyUsages = {"1.3.6.1.5.5.7.3.3"}; },
         F::NotForServers, 2, "1.3.6.1.5.5.7.3.3"},
        {"localhost", [](auto& c) { c[0].HasExtendedKeyUsage = false; c[0].ExtendedKeyUsages = {}; }, F::None, 0, ""},
        {"localhost", [](auto& c) { c[0].HasSubjectAltName = false; c[0].DnsNames = {}; c[0].IpAddresses = {}; },
         F::NoAltNames, 0, "subjectAltName"},
        {"other.example", [](auto&) {}, F::OtherName, 0, "DNS:localhost, IP:127.0.0.1"},
        {"127.0.0.2", [](auto&) {}, F::OtherName, 0, "não nomeia 127.0.0.2"},
        {"::1", [](auto&) {}, F::OtherName, 0, "IP:127.0.0.1"},
        {"127.0.0.1", [](auto& c) { c[0].IpAddresses = {}; c[0].DnsNames = {"*.0.0.1", "127.0.0.1"}; },
         F::OtherName, 0, "DNS:*.0.0.1"},
        {"::1", [](auto& c) { c[0].IpAddresses = {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}; },
         F::None, 0, ""},
        {"127.0.0.1", [](auto& c) { c[0].IpAddresses = {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})}; },
         F::OtherName, 0, "IP:0000:0000:0000:0000:0000:ffff:7f00:0001"},
        {"www.localhost", [](auto& c) { c[0].DnsNames = {"*.localhost"}; }, F::OtherName, 0, "DNS:*.localhost"},
        {"www.update.example", [](auto& c) { c[0].DnsNames = {"*.update.example"}; }, F::None, 0, ""},
        {"update.1", [](auto& c) { c[0].DnsNames = {"update.1"}; }, F::OtherName, 0, "DNS:update.1"},
    };
    // A new chain for each row keeps one row's spoil from reaching the next.
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::vector<TCertificateFacts> chain{server, intermediate, root};
        rows[i].spoil(chain);
        const TChainVerdict verdict = CheckChain(chain, rows[i].host);
        // Both sides are cast to int so a mismatch prints as plain numbers.
        EXPECT_EQ(static_cast<int>(verdict.Fault), static_cast<int>(rows[i].fault)) << "row " << i;
        // Index and text are checked only for refusals that came out as expected; otherwise they
        // would add misleading failures.
        if (rows[i].fault == F::None || verdict.Fault != rows[i].fault) continue;
        EXPECT_EQ(verdict.Index, rows[i].index) << "row " << i;
        // DescribeChainFault turns the verdict into UTF-16 Cause and Message texts, built from the
        // faulting certificate and the host.
        const TChainRefusal refusal = DescribeChainFault(verdict, chain, rows[i].host);
        const std::string cause = Utf16ToUtf8(refusal.Cause);
        EXPECT_NE(cause.find(rows[i].causePart), std::string::npos) << "row " << i << ": " << cause;
        // The Cause must also name the subject of the certificate at the faulting index, besides
        // the row's own part.
        EXPECT_NE(cause.find(chain[verdict.Index].Subject), std::string::npos) << "row " << i << ": " << cause;
        EXPECT_NE(Utf16ToUtf8(refusal.Message).find(rows[i].host), std::string::npos)
            << "row " << i << ": " << Utf16ToUtf8(refusal.Message);
    }
}

// A self-signed server certificate trusted as it stands is its own anchor.
TEST(CheckChain, ALoneCertificateIsItsOwnAnchor) {
    // No Subject is set, and the signature is one the table treats as weak. It still passes
    // because a lone certificate is the anchor, whose own signature is not looked at.
    TCertificateFacts alone;
    alone.SignatureAlgorithm = "1.2.840.113549.1.1.5";
    alone.PublicKeyAlgorithm = "1.2.840.113549.1.1.1";
    alone.PublicKeyBits = 2048;
    alone.HasSubjectAltName = true;
    alone.DnsNames = {"localhost"};
    EXPECT_EQ(CheckChain({alone}, "localhost").Fault, TChainFault::None);
    alone.PublicKeyBits = 1024;
    // Key length is still checked on the anchor, so 1024 bits is refused here just as it was for
    // the root in the table.
    EXPECT_EQ(CheckChain({alone}, "localhost").Fault, TChainFault::ShortRsaKey);
    // An empty chain names no host at all, so it is refused as OtherName rather than passing.
    EXPECT_EQ(CheckChain({}, "localhost").Fault, TChainFault::OtherName);
}

}  // namespace
}  // namespace tarpelo::http
