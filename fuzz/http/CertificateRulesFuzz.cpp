// Arbitrary bytes as a host, a DNS name entry and RSASSA-PSS parameters. Checks what must hold
// whatever they are: an address never matches a DNS entry, an address read from a host has
// 4 or 16 bytes, and a name matches itself unless it holds a wildcard or is an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/CertificateRules.h"

using namespace tarpelo::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string_view host = input.substr(0, cut);
    const std::string_view pattern = cut == std::string_view::npos ? host : input.substr(cut + 1);
    const std::optional<std::string> address = HostAddress(host);
    if (address && !address->empty() && address->size() != 4 && address->size() != 16) std::abort();
    if (address && DnsNameMatches(pattern, host)) std::abort();
    if (!address && !host.empty() && host.back() != '.' && host.find('*') == std::string_view::npos &&
        !DnsNameMatches(host, host))
        std::abort();
    IsWeakSignature("1.2.840.113549.1.1.10", input);
    TCertificateFacts server;
    server.HasSubjectAltName = true;
    server.DnsNames = {std::string(pattern)};
    server.IpAddresses = {std::string(pattern)};
    const TChainVerdict verdict = CheckChain({server}, host);
    if (verdict.Fault != TChainFault::None) DescribeChainFault(verdict, {server}, host);
    return 0;
}
