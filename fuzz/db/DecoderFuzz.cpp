// The decoder must give the same UTF-8 however the file is cut into pieces, and its output
// must be valid UTF-8 whenever the input is not passed through (UTF-16 and Latin-1).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/ScriptDecoder.h"

using namespace tarpelo::db;

namespace {

std::string Decode(const uint8_t* data, size_t size, size_t step, TScriptEncoding& encoding) {
    TLatin1Decoder latin1;
    TScriptDecoder decoder(latin1);
    std::string out;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        decoder.Decode(reinterpret_cast<const char*>(data) + at, n, out);
    }
    decoder.Finish(out);
    encoding = decoder.Encoding();
    return out;
}

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 5;
    TScriptEncoding a{}, b{};
    const std::string whole = Decode(data + 1, size - 1, size, a);
    const std::string pieces = Decode(data + 1, size - 1, step, b);
    if (whole != pieces || a != b) std::abort();
    if (a != TScriptEncoding::Utf8 && !ValidUtf8(whole)) std::abort();
    return 0;
}
