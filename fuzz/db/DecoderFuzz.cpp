// The decoder must give the same UTF-8 however the file is cut into pieces, and its output
// must be valid UTF-8 whenever the input is not passed through (UTF-16 and Latin-1). The
// UTF-8 detector must agree with a plain decoder written here from Unicode's table, in any
// piece layout, and a file it calls UTF-8 must come out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/ScriptDecoder.h"

using namespace tarpelo::db;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Decode(const uint8_t* data, size_t size, size_t step, bool assumeUtf8, TScriptEncoding& encoding) {
    TLatin1Decoder latin1;
    TScriptDecoder decoder(latin1);
    decoder.AssumeUtf8WithoutMark(assumeUtf8);
    std::string out;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        decoder.Decode(reinterpret_cast<const char*>(data) + at, n, out);
    }
    decoder.Finish(out);
    encoding = decoder.Encoding();
    return out;
}

bool Detect(const uint8_t* data, size_t size, size_t step) {
    TUtf8Detector detector;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        detector.Feed(reinterpret_cast<const char*>(data) + at, n);
    }
    return detector.IsUtf8();
}

// Well-formed UTF-8: shortest form, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(const uint8_t* s, size_t size, bool& multiByte) {
    multiByte = false;
    size_t i = 0;
    while (i < size) {
        const uint8_t c = s[i];
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > size) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        multiByte = multiByte || n > 1;
        i += n;
    }
    return true;
}

bool ValidUtf8(const std::string& s) {
    bool multiByte = false;
    return ValidUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size(), multiByte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 5;
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;

    bool multiByte = false;
    const bool utf8 = Detect(file, fileSize, size);
    Check(utf8 == (ValidUtf8(file, fileSize, multiByte) && multiByte));
    Check(Detect(file, fileSize, step) == utf8);

    for (bool assume : {false, utf8}) {
        TScriptEncoding a{}, b{};
        const std::string whole = Decode(file, fileSize, size, assume, a);
        const std::string pieces = Decode(file, fileSize, step, assume, b);
        Check(whole == pieces && a == b);
        if (a != TScriptEncoding::Utf8) Check(ValidUtf8(whole));
        if (a == TScriptEncoding::Utf8 && assume && utf8) {
            // Without a mark the file is passed through; with one, only the mark goes.
            const std::string input(reinterpret_cast<const char*>(file), fileSize);
            Check(whole == input || "\xEF\xBB\xBF" + whole == input);
        }
    }
    return 0;
}
