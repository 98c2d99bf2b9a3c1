// http:// and https:// addresses as the client sends them. Pure: no sockets.
#pragma once

#include <cstdint>
#include <string>

#include "core/SysUtils.h"

namespace tarpelo::http {

struct TUri {
    bool Secure = false;  // https: TLS inside the connection
    std::string Host;     // a name or an address; an IPv6 literal without its brackets
    bool IPv6Literal = false;
    uint16_t Port = 80;
    std::string Path;  // path and query as they go on the request line; starts with "/"
};

// Splits an absolute http:// or https:// address (default port 80 or 443). Raises
// EIdURIException for another scheme, a missing
// or malformed host, a bad port, credentials in the address, or control characters (which
// would let the address change the request itself). Non-ASCII and spaces in the path are
// sent percent-encoded as UTF-8; a fragment is not sent.
TUri ParseUri(const String& url);

// The "Host" header's value: the host (IPv6 in brackets), with ":port" only when it is not
// the scheme's default.
std::string HostHeader(const TUri& uri);

}  // namespace tarpelo::http
