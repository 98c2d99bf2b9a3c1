// The script decoder: the byte-order mark decides the encoding, and the UTF-8 it gives must
// not depend on where the pieces of the file end (a mark, a UTF-16 unit or a surrogate
// pair split between two reads).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/ScriptDecoder.h"

using tarpelo::db::TLatin1Decoder;
using tarpelo::db::TScriptDecoder;
using tarpelo::db::TScriptEncoding;

namespace {

struct Row {
    std::string bytes;
    std::string utf8;
    TScriptEncoding encoding;
};

// "ação" in each form, plus edge cases of the marks themselves.
const std::vector<Row> kRows = {
    {"a\xE7\xE3o;", "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Ansi},                        // 0 Latin-1
    {"\xEF\xBB\xBF" "a\xC3\xA7\xC3\xA3o;", "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Utf8},   // 1 UTF-8 BOM skipped
    {std::string("\xFF\xFE" "a\0\xE7\0\xE3\0o\0;\0", 12), "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Utf16LE},  // 2
    {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", TScriptEncoding::Utf16LE},  // 3 surrogate pair
    {std::string("\xFF\xFE\x3D\xD8", 4), "\xEF\xBF\xBD", TScriptEncoding::Utf16LE},  // 4 lone high surrogate at the end
    {std::string("\xFF\xFE\x00\xDE" "a", 5), "\xEF\xBF\xBD\xEF\xBF\xBD", TScriptEncoding::Utf16LE},  // 5 lone low, odd byte
    {"", "", TScriptEncoding::Ansi},                                                       // 6 empty file
    {"\xEF\xBB", "\xC3\xAF\xC2\xBB", TScriptEncoding::Ansi},                               // 7 half a mark is text
    {"\xEF\xBB\xBF", "", TScriptEncoding::Utf8},                                            // 8 only the mark
    {"\xFF", "\xC3\xBF", TScriptEncoding::Ansi},                                            // 9
    {"\xFF\xFE", "", TScriptEncoding::Utf16LE},                                             // 10
};

std::string Decode(const std::string& bytes, const std::vector<size_t>& cuts, TScriptEncoding& encoding) {
    TLatin1Decoder latin1;
    TScriptDecoder decoder(latin1);
    std::string out;
    size_t from = 0;
    for (size_t cut : cuts) {
        decoder.Decode(bytes.data() + from, cut - from, out);
        from = cut;
    }
    decoder.Decode(bytes.data() + from, bytes.size() - from, out);
    decoder.Finish(out);
    encoding = decoder.Encoding();
    return out;
}

}  // namespace

TEST(Decoder, TableInEveryPieceLayout) {
    for (size_t i = 0; i < kRows.size(); ++i) {
        const Row& row = kRows[i];
        std::vector<std::vector<size_t>> layouts = {{}};
        for (size_t c = 0; c <= row.bytes.size(); ++c) layouts.push_back({c});
        std::vector<size_t> bytewise;
        for (size_t c = 1; c < row.bytes.size(); ++c) bytewise.push_back(c);
        layouts.push_back(bytewise);
        for (const auto& cuts : layouts) {
            TScriptEncoding encoding{};
            const std::string got = Decode(row.bytes, cuts, encoding);
            EXPECT_EQ(got, row.utf8) << "row " << i << " with " << cuts.size() << " cuts"
                                     << (cuts.empty() ? 0 : cuts[0]);
            EXPECT_EQ(static_cast<int>(encoding), static_cast<int>(row.encoding)) << "row " << i;
        }
    }
}

// An ANSI converter that, like a double-byte code page, leaves a lead byte for the next
// piece: the decoder must hand it back joined with what follows.
struct PairDecoder : tarpelo::db::IAnsiDecoder {
    size_t AppendUtf8(const char* data, size_t size, bool final, std::string& out) override {
        size_t i = 0;
        while (i < size) {
            if (data[i] == '\x81') {
                if (i + 1 == size && !final) break;
                out += "<" + std::string(data + i + 1, i + 1 < size ? 1 : 0) + ">";
                i += 2;
            } else {
                out.push_back(data[i++]);
            }
        }
        return std::min(i, size);
    }
};

TEST(Decoder, LeadByteLeftOverIsJoinedWithTheNextPiece) {
    const std::string bytes = "a\x81" "b\x81" "cd\x81";
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        PairDecoder pairs;
        TScriptDecoder decoder(pairs);
        std::string out;
        decoder.Decode(bytes.data(), cut, out);
        decoder.Decode(bytes.data() + cut, bytes.size() - cut, out);
        decoder.Finish(out);
        EXPECT_EQ(out, "a<b><c>d<>") << "cut at " << cut;
    }
}
