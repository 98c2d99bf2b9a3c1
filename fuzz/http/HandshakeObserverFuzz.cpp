// Feeds arbitrary bytes to the handshake observer whole and in pieces whose size the first
// byte picks: both readings must agree, whatever the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/HandshakeObserver.h"

using namespace tarpelo::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 17;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    THandshakeObserver whole, pieces;
    whole.Feed(bytes, n);
    for (size_t at = 0; at < n; at += step) pieces.Feed(bytes + at, n - at < step ? n - at : step);
    if (whole.ServerVersion() != pieces.ServerVersion() || whole.Alert() != pieces.Alert() ||
        whole.AskedForClientCertificate() != pieces.AskedForClientCertificate())
        std::abort();
    DescribeHandshakeFailure(0x80090304u, whole, L"servidor");
    return 0;
}
