// The decoder must give the same UTF-8 however the file is cut into pieces, and its output
// must be valid UTF-8 whenever the input is not passed through (UTF-16 and Latin-1). The
// UTF-8 detector must agree with a plain decoder written here from Unicode's table, in any
// piece layout (UTF-8, mixed, and the line and byte where it first goes wrong), and a file it
// calls UTF-8 must come out unchanged.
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

TUtf8Detector Detect(const uint8_t* data, size_t size, size_t step) {
    TUtf8Detector detector;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        detector.Feed(reinterpret_cast<const char*>(data) + at, n);
    }
    detector.Finish();
    return detector;
}

// The length of the well-formed sequence at s[i], or 0 with `bad` set to how many bytes the
// ill-formed one spans (its maximal subpart: the lead and the continuations that fit).
size_t SequenceAt(const uint8_t* s, size_t size, size_t i, size_t& bad) {
    const uint8_t c = s[i];
    size_t n = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    bad = 1;
    if (n == 0) return 0;
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= size || s[i + k] < low || s[i + k] > high) return 0;
        bad = k + 1;
        low = 0x80, high = 0xBF;
    }
    return n;
}

struct Reference {
    bool invalid = false, multiByte = false;
    bool telling = false;   // a sequence of three or four bytes, or of two whose second is A0-BF
    bool declares = false;  // "client_encoding" in any case
    int line = 0;
    uint8_t byte = 0;
};

Reference Classify(const uint8_t* s, size_t size) {
    Reference r;
    int line = 1;
    for (size_t i = 0; i < size;) {
        size_t bad = 0;
        const size_t n = SequenceAt(s, size, i, bad);
        if (n == 0) {
            if (!r.invalid) r.line = line, r.byte = s[i];
            r.invalid = true;
            i += bad;
            continue;
        }
        if (s[i] == '\n' || (s[i] == '\r' && !(i + 1 < size && s[i + 1] == '\n'))) ++line;
        r.multiByte = r.multiByte || n > 1;
        r.telling = r.telling || n > 2 || (n == 2 && s[i + 1] >= 0xA0);
        i += n;
    }
    std::string lower(reinterpret_cast<const char*>(s), size);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.declares = lower.find("client_encoding") != std::string::npos;
    return r;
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
    const TUtf8Detector whole = Detect(file, fileSize, size);
    const bool utf8 = whole.IsUtf8();
    Check(utf8 == (ValidUtf8(file, fileSize, multiByte) && multiByte));
    const Reference reference = Classify(file, fileSize);
    Check(whole.IsMixed() == (reference.invalid && reference.telling && !reference.declares));
    Check(whole.DeclaresClientEncoding() == reference.declares);
    Check(whole.FirstInvalidLine() == reference.line && whole.FirstInvalidByte() == reference.byte);
    const TUtf8Detector pieces = Detect(file, fileSize, step);
    Check(pieces.IsUtf8() == utf8 && pieces.IsMixed() == whole.IsMixed());
    Check(pieces.FirstInvalidLine() == whole.FirstInvalidLine() && pieces.FirstInvalidByte() == whole.FirstInvalidByte());

    for (bool assume : {false, utf8}) {
        TScriptEncoding a{}, b{};
        const std::string text = Decode(file, fileSize, size, assume, a);
        const std::string textInPieces = Decode(file, fileSize, step, assume, b);
        Check(text == textInPieces && a == b);
        if (a != TScriptEncoding::Utf8 && a != TScriptEncoding::Utf8Bom) Check(ValidUtf8(text));
        if ((a == TScriptEncoding::Utf8 || a == TScriptEncoding::Utf8Bom) && assume && utf8) {
            // Without a mark the file is passed through; with one, only the mark goes.
            const std::string input(reinterpret_cast<const char*>(file), fileSize);
            Check(text == input || "\xEF\xBB\xBF" + text == input);
        }
    }
    return 0;
}
