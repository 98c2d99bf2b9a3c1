#include "db/ScriptDecoder.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/SysUtils.h"

namespace tarpelo::db {

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr char kUtf16LeBom[] = "\xFF\xFE";
constexpr char kUtf16BeBom[] = "\xFE\xFF";

bool StartsWith(const char* data, size_t size, const char* mark) {
    const size_t n = std::strlen(mark);
    return size >= n && std::memcmp(data, mark, n) == 0;
}

// The bytes seen so far could still grow into the mark.
bool CouldBecome(const char* data, size_t size, const char* mark) {
    const size_t n = std::strlen(mark);
    return size < n && std::memcmp(data, mark, size) == 0;
}

uint32_t UnitAt(const char* p, bool bigEndian) {
    const uint32_t first = static_cast<uint8_t>(p[0]);
    const uint32_t second = static_cast<uint8_t>(p[1]);
    return bigEndian ? (first << 8) | second : first | (second << 8);
}

const char* Find(const char* p, const char* end, char c) {
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

// Skips plain ASCII eight bytes at a time: most of a script is ASCII.
const char* SkipAscii(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < end && static_cast<uint8_t>(*p) < 0x80) ++p;
    return p;
}

}  // namespace

const char* ScriptEncodingName(TScriptEncoding encoding) {
    switch (encoding) {
    case TScriptEncoding::Utf8: return "utf-8";
    case TScriptEncoding::Utf8Bom: return "utf-8-bom";
    case TScriptEncoding::Utf16LE: return "utf-16le";
    case TScriptEncoding::Utf16BE: return "utf-16be";
    case TScriptEncoding::Ansi: return "ansi";
    case TScriptEncoding::Undecided: break;
    }
    return "";
}

// Every LF ends a line, and every CR that no LF follows; a CR at the end of a piece waits
// for the next byte.
void TUtf8Detector::CountLineEnds(const char* p, const char* end) {
    if (p == end) return;
    if (lastWasCr_ && *p != '\n') ++line_;
    lastWasCr_ = false;
    for (const char* lf = Find(p, end, '\n'); lf < end; lf = Find(lf + 1, end, '\n')) ++line_;
    for (const char* cr = Find(p, end, '\r'); cr < end; cr = Find(cr + 1, end, '\r')) {
        if (cr + 1 == end) lastWasCr_ = true;
        else if (cr[1] != '\n') ++line_;
    }
}

void TUtf8Detector::NoteInvalid(int line, uint8_t byte) {
    if (invalid_) return;
    invalid_ = true;
    invalidLine_ = line;
    invalidByte_ = byte;
}

// The word is looked for in the bytes as they are: every encoding a script may declare
// itself in keeps ASCII as ASCII.
void TUtf8Detector::LookForDeclaration(const char* data, size_t size) {
    constexpr std::string_view kWord = "client_encoding";
    if (declaresEncoding_) return;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Across the cut: the tail of the pieces before joined with the head of this one.
    std::string joined = tail_;
    for (size_t i = 0; i < size && i < kWord.size(); ++i) joined.push_back(lower(data[i]));
    if (joined.find(kWord) != std::string::npos) {
        declaresEncoding_ = true;
        return;
    }
    for (const char* c = data; (c = static_cast<const char*>(std::memchr(c, '_', static_cast<size_t>(data + size - c))));
         ++c) {
        constexpr size_t kBefore = 6;  // "client"
        if (static_cast<size_t>(c - data) < kBefore || static_cast<size_t>(data + size - c) < kWord.size() - kBefore)
            continue;  // a word cut by either end of the piece is met with the tail
        size_t k = 0;
        while (k < kWord.size() && lower((c - kBefore)[k]) == kWord[k]) ++k;
        if (k == kWord.size()) {
            declaresEncoding_ = true;
            return;
        }
    }
    joined = tail_;
    const size_t keep = std::min(size, kWord.size() - 1);
    for (size_t i = size - keep; i < size; ++i) joined.push_back(lower(data[i]));
    tail_ = joined.substr(joined.size() - std::min(joined.size(), kWord.size() - 1));
}

// After a sequence goes wrong, reading starts again at the byte that broke it, as Unicode's
// "maximal subpart" rule has it, so a valid sequence right after a stray byte still counts.
void TUtf8Detector::Feed(const char* data, size_t size) {
    LookForDeclaration(data, size);
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (pending_ == 0) {
            const char* ascii = SkipAscii(p, end);
            if (!invalid_) CountLineEnds(p, ascii);
            p = ascii;
            if (p == end) break;
            if (!invalid_) CountLineEnds(p, p + 1);  // a CR waiting before this byte
            // The lead bytes of well-formed UTF-8, as Unicode's table of them lists:
            // C0, C1 and F5-FF begin nothing, and four values narrow the byte after them.
            const uint8_t lead = static_cast<uint8_t>(*p++);
            sequenceLine_ = line_;
            sequenceLead_ = lead;
            low_ = 0x80;
            high_ = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF) {
                pending_ = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                pending_ = 2;
                if (lead == 0xE0) low_ = 0xA0;   // overlong
                if (lead == 0xED) high_ = 0x9F;  // surrogates
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                pending_ = 3;
                if (lead == 0xF0) low_ = 0x90;   // overlong
                if (lead == 0xF4) high_ = 0x8F;  // past U+10FFFF
            } else {
                NoteInvalid(line_, lead);
            }
            continue;
        }
        const uint8_t next = static_cast<uint8_t>(*p);
        if (next < low_ || next > high_) {
            NoteInvalid(sequenceLine_, sequenceLead_);
            pending_ = 0;
            continue;  // the byte is read again as the start of whatever comes next
        }
        ++p;
        low_ = 0x80;
        high_ = 0xBF;
        if (--pending_ == 0) {
            multiByte_ = true;
            if (sequenceLead_ >= 0xE0 || next >= 0xA0) telling_ = true;
        }
    }
}

void TUtf8Detector::Finish() {
    if (pending_ == 0) return;
    NoteInvalid(sequenceLine_, sequenceLead_);
    pending_ = 0;
}

size_t TLatin1Decoder::AppendUtf8(const char* data, size_t size, bool, std::string& out) {
    for (size_t i = 0; i < size; ++i) AppendCodePointUtf8(out, static_cast<uint8_t>(data[i]));
    return size;
}

bool TScriptDecoder::DecideEncoding(const char* data, size_t size, bool final, size_t& bomSize) {
    bomSize = 0;
    if (!final && (CouldBecome(data, size, kUtf8Bom) || CouldBecome(data, size, kUtf16LeBom) ||
                   CouldBecome(data, size, kUtf16BeBom)))
        return false;
    if (StartsWith(data, size, kUtf8Bom)) {
        encoding_ = TScriptEncoding::Utf8Bom;
        bomSize = 3;
    } else if (StartsWith(data, size, kUtf16LeBom)) {
        encoding_ = TScriptEncoding::Utf16LE;
        bomSize = 2;
    } else if (StartsWith(data, size, kUtf16BeBom)) {
        encoding_ = TScriptEncoding::Utf16BE;
        bomSize = 2;
    } else {
        encoding_ = assumeUtf8_ ? TScriptEncoding::Utf8 : TScriptEncoding::Ansi;
    }
    return true;
}

void TScriptDecoder::Decode(const char* data, size_t size, std::string& out) {
    if (encoding_ == TScriptEncoding::Undecided) {
        size_t bom = 0;
        if (pending_.empty() && DecideEncoding(data, size, false, bom)) {
            DecodeKnown(data + bom, size - bom, false, out);
            return;
        }
        pending_.append(data, size);
        if (!DecideEncoding(pending_.data(), pending_.size(), false, bom)) return;
        std::string head;
        head.swap(pending_);
        DecodeKnown(head.data() + bom, head.size() - bom, false, out);
        return;
    }
    DecodeKnown(data, size, false, out);
}

void TScriptDecoder::Finish(std::string& out) {
    if (encoding_ == TScriptEncoding::Undecided) {
        size_t bom = 0;
        DecideEncoding(pending_.data(), pending_.size(), true, bom);
        std::string head;
        head.swap(pending_);
        DecodeKnown(head.data() + bom, head.size() - bom, true, out);
        return;
    }
    DecodeKnown(nullptr, 0, true, out);
}

void TScriptDecoder::DecodeKnown(const char* data, size_t size, bool final, std::string& out) {
    std::string joined;
    if (!pending_.empty()) {
        // Only a few bytes are ever held back, so joining them to the next piece is cheap.
        joined.swap(pending_);
        if (size) joined.append(data, size);
        data = joined.data();
        size = joined.size();
    }
    if (size == 0) return;
    switch (encoding_) {
    case TScriptEncoding::Utf8:
    case TScriptEncoding::Utf8Bom:
        out.append(data, size);  // invalid sequences are the server's to reject
        break;
    case TScriptEncoding::Utf16LE:
    case TScriptEncoding::Utf16BE:
        DecodeUtf16(data, size, final, out);
        break;
    default: {
        const size_t used = ansi_.AppendUtf8(data, size, final, out);
        if (used < size) pending_.assign(data + used, size - used);
        break;
    }
    }
}

void TScriptDecoder::DecodeUtf16(const char* data, size_t size, bool final, std::string& out) {
    const bool bigEndian = encoding_ == TScriptEncoding::Utf16BE;
    size_t i = 0;
    while (i + 2 <= size) {
        uint32_t unit = UnitAt(data + i, bigEndian);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 4 <= size) {
                const uint32_t low = UnitAt(data + i + 2, bigEndian);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    AppendCodePointUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    i += 4;
                    continue;
                }
            } else if (!final) {
                break;  // the low half may come with the next piece
            }
            unit = 0xFFFD;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        AppendCodePointUtf8(out, unit);
        i += 2;
    }
    if (i < size) {
        if (final) AppendCodePointUtf8(out, 0xFFFD);  // an odd byte at the very end
        else pending_.assign(data + i, size - i);
    }
}

}  // namespace tarpelo::db
