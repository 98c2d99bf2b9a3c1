// Feeds arbitrary bytes as a reply, split where the first byte says, and checks that the
// sink never receives more than the parser claims to have consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/SysUtils.h"
#include "http/ReplyParser.h"
#include "http/Url.h"

namespace {

class CountingSink : public tarpelo::http::TBodySink {
public:
    void Write(const char*, size_t size) override { bytes += size; }
    uint64_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = (data[0] % 64) + 1;
    ++data;
    --size;
    CountingSink sink;
    tarpelo::http::TReplyParser parser(sink);
    size_t consumed = 0;
    try {
        for (size_t at = 0; at < size && !parser.Done(); at += step) {
            const size_t n = size - at < step ? size - at : step;
            consumed += parser.Feed(reinterpret_cast<const char*>(data) + at, n);
        }
        parser.Close();
    } catch (const tarpelo::Exception&) {
    }
    if (sink.bytes > consumed + step) abort();
    if (sink.bytes != parser.BodyBytes()) abort();

    // The same bytes as an address (two bytes per UTF-16 unit).
    tarpelo::String url;
    for (size_t i = 0; i + 1 < size; i += 2) url += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    try {
        const tarpelo::http::TUri uri = tarpelo::http::ParseUri(L"http://" + url);
        for (char c : uri.Path)
            if (c <= 0x20 || c >= 0x7F) abort();  // the request line must stay one line
        for (char c : tarpelo::http::HostHeader(uri))
            if (c <= 0x20 || c >= 0x7F) abort();
    } catch (const tarpelo::Exception&) {
    }
    return 0;
}
