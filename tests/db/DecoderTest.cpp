// The script decoder: the byte-order mark decides the encoding (or, without one, the UTF-8
// detector), and the UTF-8 it gives must not depend on where the pieces of the file end (a
// mark, a UTF-16 unit, a surrogate pair or a UTF-8 sequence split between two reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/ScriptDecoder.h"
#include "support/Pieces.h"

using tarpelo::db::TLatin1Decoder;
using tarpelo::db::TScriptDecoder;
using tarpelo::db::TScriptEncoding;
using tarpelo::db::TUtf8Detector;
using tarpelo::testing::InPieces;

namespace {

struct Row {
    std::string bytes;
    std::string utf8;
    TScriptEncoding encoding;
};

// "ação" in each form, plus edge cases of the marks themselves.
const std::vector<Row> kRows = {
    {"a\xE7\xE3o;", "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Ansi},                        // 0 Latin-1
    {"\xEF\xBB\xBF" "a\xC3\xA7\xC3\xA3o;", "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Utf8Bom},   // 1 UTF-8 BOM skipped
    {std::string("\xFF\xFE" "a\0\xE7\0\xE3\0o\0;\0", 12), "a\xC3\xA7\xC3\xA3o;", TScriptEncoding::Utf16LE},  // 2
    {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", TScriptEncoding::Utf16LE},  // 3 surrogate pair
    {std::string("\xFF\xFE\x3D\xD8", 4), "\xEF\xBF\xBD", TScriptEncoding::Utf16LE},  // 4 lone high surrogate at the end
    {std::string("\xFF\xFE\x00\xDE" "a", 5), "\xEF\xBF\xBD\xEF\xBF\xBD", TScriptEncoding::Utf16LE},  // 5 lone low, odd byte
    {"", "", TScriptEncoding::Ansi},                                                       // 6 empty file
    {"\xEF\xBB", "\xC3\xAF\xC2\xBB", TScriptEncoding::Ansi},                               // 7 half a mark is text
    {"\xEF\xBB\xBF", "", TScriptEncoding::Utf8Bom},                                         // 8 only the mark
    {"\xFF", "\xC3\xBF", TScriptEncoding::Ansi},                                            // 9
    {"\xFF\xFE", "", TScriptEncoding::Utf16LE},                                             // 10
    {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80", TScriptEncoding::Utf16BE},  // 11 BE pair
    {std::string("\xFE\xFF\xDE\x00" "a", 5), "\xEF\xBF\xBD\xEF\xBF\xBD", TScriptEncoding::Utf16BE},  // 12
    {"\xFE\xFF", "", TScriptEncoding::Utf16BE},                                             // 13
    {"\xFE", "\xC3\xBE", TScriptEncoding::Ansi},                                            // 14 half a mark
};

std::string DecodeInPieces(TScriptDecoder& decoder, const std::string& bytes, const std::vector<size_t>& cuts,
                           TScriptEncoding& encoding) {
    std::string out;
    InPieces(bytes, cuts, [&](const char* data, size_t size) { decoder.Decode(data, size, out); });
    decoder.Finish(out);
    encoding = decoder.Encoding();
    return out;
}

std::string Decode(const std::string& bytes, const std::vector<size_t>& cuts, TScriptEncoding& encoding) {
    TLatin1Decoder latin1;
    TScriptDecoder decoder(latin1);
    return DecodeInPieces(decoder, bytes, cuts, encoding);
}

// No cut, one cut at every byte, and a cut between every two bytes.
std::vector<std::vector<size_t>> EveryLayout(const std::string& bytes) {
    std::vector<std::vector<size_t>> layouts = {{}};
    for (size_t c = 0; c <= bytes.size(); ++c) layouts.push_back({c});
    std::vector<size_t> bytewise;
    for (size_t c = 1; c < bytes.size(); ++c) bytewise.push_back(c);
    layouts.push_back(bytewise);
    return layouts;
}

// The runner reads a file in pieces of this size.
constexpr size_t kReadPiece = 64 * 1024;

// The bytes after ASCII text that ends the first read piece at their byte `at`, fed in the
// runner's pieces: what the runner meets when a character straddles byte 65,536 of a file.
template <typename Feed>
void FeedAcrossReadPieces(const std::string& bytes, size_t at, Feed feed) {
    const std::string file = std::string(kReadPiece - at, 'a') + bytes;
    for (size_t from = 0; from < file.size(); from += kReadPiece)
        feed(file.data() + from, std::min(kReadPiece, file.size() - from));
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

namespace {

std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// The runner's way: the detector reads the whole file first, then the decoder is told.
std::string DetectAndDecode(const std::string& bytes, const std::vector<size_t>& cuts, TScriptEncoding& encoding) {
    TUtf8Detector detector;
    InPieces(bytes, cuts, [&](const char* data, size_t size) { detector.Feed(data, size); });
    detector.Finish();
    TLatin1Decoder latin1;
    TScriptDecoder decoder(latin1);
    decoder.AssumeUtf8WithoutMark(detector.IsUtf8());
    return DecodeInPieces(decoder, bytes, cuts, encoding);
}

}  // namespace

TEST(Decoder, PortugueseTextInEveryEncoding) {
    const std::string utf8 = "insert into t values ('Caf\xC3\xA9 com a\xC3\xA7\xC3\xA3o; p\xC3\xA3o');";
    const std::string ansi = "insert into t values ('Caf\xE9 com a\xE7\xE3o; p\xE3o');";
    const std::u16string text = u"insert into t values ('Caf\u00E9 com a\u00E7\u00E3o; p\u00E3o');";
    const struct {
        std::string bytes;
        std::string utf8;
        TScriptEncoding encoding;
    } rows[] = {
        {ansi, utf8, TScriptEncoding::Ansi},                                  // 0 Windows-1252 stays ANSI
        {"\xEF\xBB\xBF" + utf8, utf8, TScriptEncoding::Utf8Bom},              // 1 UTF-8 with its mark
        {utf8, utf8, TScriptEncoding::Utf8},                                  // 2 UTF-8 without a mark
        {Utf16(text, false), utf8, TScriptEncoding::Utf16LE},                 // 3
        {Utf16(text, true), utf8, TScriptEncoding::Utf16BE},                  // 4
        // 5: UTF-8 with one ANSI byte is not UTF-8: every byte is read as ANSI, none lost
        {"Caf\xC3\xA9 e p\xE3o", "Caf\xC3\x83\xC2\xA9 e p\xC3\xA3o", TScriptEncoding::Ansi},
        {"select 1;", "select 1;", TScriptEncoding::Ansi},                   // 6 plain ASCII
        {"Caf\xE9", "Caf\xC3\xA9", TScriptEncoding::Ansi},                   // 7 a lead byte at the end
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const auto& cuts : EveryLayout(rows[i].bytes)) {
            TScriptEncoding encoding{};
            const std::string got = DetectAndDecode(rows[i].bytes, cuts, encoding);
            EXPECT_EQ(got, rows[i].utf8) << "row " << i << " with " << cuts.size() << " cuts";
            EXPECT_EQ(static_cast<int>(encoding), static_cast<int>(rows[i].encoding))
                << "row " << i << " with " << cuts.size() << " cuts";
        }
        // The text behind a first read piece of ASCII (after the mark, in the file's own
        // units), that piece ending at each of its bytes.
        const TScriptEncoding enc = rows[i].encoding;
        const bool utf16 = enc == TScriptEncoding::Utf16LE || enc == TScriptEncoding::Utf16BE;
        const size_t mark = utf16 ? 2 : enc == TScriptEncoding::Utf8Bom ? 3 : 0;
        const std::string unit = enc == TScriptEncoding::Utf16LE ? std::string("a\0", 2)
                                 : enc == TScriptEncoding::Utf16BE ? std::string("\0a", 2)
                                                                   : std::string("a");
        for (size_t at = 0; at + mark <= rows[i].bytes.size(); ++at) {
            if ((kReadPiece - at - mark) % unit.size()) continue;  // UTF-16 units cut in two: above
            const size_t units = (kReadPiece - at - mark) / unit.size();
            std::string bytes = rows[i].bytes.substr(0, mark);
            for (size_t u = 0; u < units; ++u) bytes += unit;
            bytes += rows[i].bytes.substr(mark);
            std::vector<size_t> cuts;
            for (size_t c = kReadPiece; c < bytes.size(); c += kReadPiece) cuts.push_back(c);
            TScriptEncoding encoding{};
            const std::string got = DetectAndDecode(bytes, cuts, encoding);
            EXPECT_TRUE(got == std::string(units, 'a') + rows[i].utf8) << "row " << i << " across the read piece at " << at;
            EXPECT_EQ(static_cast<int>(encoding), static_cast<int>(enc)) << "row " << i << " across the read piece at " << at;
        }
    }
}

// A UTF-8 script whose character straddles the end of the first read piece is UTF-8 (a
// 150 KB script of inserts with "ã" starting at byte 65,535 was once called mixed).
TEST(Decoder, Utf8CharacterAcrossTheReadPieceOfALongScript) {
    const std::string row = "insert into cliente values ('Jo\xC3\xA3o da Concei\xC3\xA7\xC3\xA3o');\n";
    for (size_t lead : {kReadPiece - 2, kReadPiece - 1, kReadPiece}) {
        std::string file;
        while (file.size() < lead) file += row;
        file.resize(lead);
        file.replace(lead - 20, 20, std::string(19, '-') + "\n");
        file += "select '\xC3\xA3\xE2\x82\xAC\xF0\x9F\x98\x80';\n";
        while (file.size() < 150 * 1024) file += row;
        std::vector<size_t> cuts;
        for (size_t c = kReadPiece; c < file.size(); c += kReadPiece) cuts.push_back(c);
        TScriptEncoding encoding{};
        const std::string got = DetectAndDecode(file, cuts, encoding);
        EXPECT_EQ(static_cast<int>(encoding), static_cast<int>(TScriptEncoding::Utf8)) << "lead at " << lead;
        EXPECT_TRUE(got == file) << "lead at " << lead;
    }
}

// Bytes that are not UTF-8 beside a few that happen to be: text in a code page when the
// UTF-8 is only what a capital letter and a punctuation mark make there; and a file that
// names its client_encoding is never mixed, since it says how its bytes are meant.
TEST(Decoder, Utf8DetectorWeighsAMixedFile) {
    // EUC_JP: three kanji whose two bytes each also read as UTF-8, then "あ", which does not.
    const std::string eucJp = "insert into t values ('\xC4\xA1\xC4\xA2\xC4\xA3\xA4\xA2');\n";
    const struct {
        std::string bytes;
        bool mixed;
        bool declares;
    } rows[] = {
        {"select '\x93IRM\xC3\x94';", false, false},                     // 0 Notepad's cp1252: C3 94 is "Ô"
        {"\x93JOS\xC9\x94 \xC0\x85 \xCA\x80 \xDF\x9F \xC2\x96", false, false},  // 1 letter and punctuation only
        {"Caf\xC3\xA9 e p\xE3o", true, false},                           // 2 "é" is UTF-8's
        {"\x96 \xE2\x80\x93", true, false},                                // 3 a three-byte dash and a cp1252 one
        {"\xC3\x94 \xF0\x9F\x98\x80 \xE9", true, false},                // 4 four bytes
        {"SET client_encoding = 'EUC_JP';\n" + eucJp, false, true},       // 5 declared: its bytes are meant
        {eucJp, true, false},                                              // 6 the same, undeclared
        {"-- \xC3\xA9 \xE9\nset CLIENT_ENCODING to latin1;", false, true},  // 7 in any case
        {"-- \xC3\xA9 \xE9\nset client_encodin to latin1;", true, false},   // 8 not the word
        {"-- \xC3\xA9 \xE9\nset client encoding to latin1;", true, false},
        {"-- \xC3\xA9 \xE9\nset client_encoding to latin1;", false, true},  // 10
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const auto& cuts : EveryLayout(rows[i].bytes)) {
            TUtf8Detector detector;
            InPieces(rows[i].bytes, cuts, [&](const char* data, size_t size) { detector.Feed(data, size); });
            detector.Finish();
            EXPECT_EQ(detector.IsMixed(), rows[i].mixed) << "row " << i << " with " << cuts.size() << " cuts";
            EXPECT_EQ(detector.DeclaresClientEncoding(), rows[i].declares) << "row " << i << " with " << cuts.size() << " cuts";
            EXPECT_FALSE(detector.IsUtf8()) << "row " << i;
        }
    }
}

TEST(Decoder, Utf8DetectorFollowsTheWellFormedByteTable) {
    const struct {
        std::string bytes;
        bool utf8;
    } rows[] = {
        {"", false},                              // 0 nothing multi-byte: stays ANSI
        {"plain ascii\r\n", false},
        {"\xC3\xA9", true},                       // 2 two bytes
        {"\xE2\x82\xAC", true},                   // 3 three bytes (euro sign)
        {"\xF0\x9F\x98\x80", true},               // 4 four bytes
        {"\xE0\xA0\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF \xF0\x90\x80\x80", true},  // 5 the narrow bounds, inside
        {"\xC0\x80", false},                      // 6 overlong two bytes
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},                  // 8 overlong three bytes
        {"\xED\xA0\x80", false},                  // 9 a surrogate
        {"\xF0\x8F\xBF\xBF", false},              // 10 overlong four bytes
        {"\xF4\x90\x80\x80", false},              // 11 past U+10FFFF
        {"\xF5\x80\x80\x80", false},              // 12 no lead byte
        {"\xFF", false},
        {"\x80", false},                          // 14 a continuation byte alone
        {"\xC3", false},                          // 15 cut off at the end
        {"\xE2\x82", false},
        {"\xC3\xA9\xC3", false},
        {"\xC3 ", false},                         // 18 a lead byte without its continuation
        {"\xE2\x82\xAC\x80", false},              // 19 one continuation too many
        {"\xEF\xBB\xBF", true},                   // 20 a UTF-8 mark is itself UTF-8
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string& bytes = rows[i].bytes;
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            TUtf8Detector detector;
            detector.Feed(bytes.data(), cut);
            detector.Feed(bytes.data() + cut, bytes.size() - cut);
            detector.Finish();
            EXPECT_EQ(detector.IsUtf8(), rows[i].utf8) << "row " << i << " cut at " << cut;
        }
        TUtf8Detector bytewise;
        for (char c : bytes) bytewise.Feed(&c, 1);
        bytewise.Finish();
        EXPECT_EQ(bytewise.IsUtf8(), rows[i].utf8) << "row " << i << " byte by byte";
        for (size_t at = 0; at <= bytes.size(); ++at) {
            TUtf8Detector detector;
            FeedAcrossReadPieces(bytes, at, [&](const char* data, size_t size) { detector.Feed(data, size); });
            detector.Finish();
            EXPECT_EQ(detector.IsUtf8(), rows[i].utf8) << "row " << i << " with the read piece ending at its byte " << at;
        }
    }
}

TEST(Decoder, Utf8DetectorSeesAFaultFarIntoALongFile) {
    // The ASCII fast path must not skip the byte that spoils the file.
    std::string bytes(100000, 'a');
    bytes[5] = '\xC3';
    bytes[6] = '\xA9';
    TUtf8Detector clean;
    clean.Feed(bytes.data(), bytes.size());
    clean.Finish();
    EXPECT_TRUE(clean.IsUtf8());
    for (size_t at : {size_t(7), size_t(4097), size_t(99992), size_t(99999)}) {
        std::string spoiled = bytes;
        spoiled[at] = '\xE9';
        TUtf8Detector detector;
        detector.Feed(spoiled.data(), spoiled.size());
        detector.Finish();
        EXPECT_FALSE(detector.IsUtf8()) << "byte E9 at " << at;
    }
}

// A file with UTF-8 sequences and also bytes that are not UTF-8 is mixed, and the first such
// byte is named with its line, however the file is cut into pieces.
TEST(Decoder, Utf8DetectorNamesTheFirstByteOfAMixedFile) {
    const struct {
        std::string bytes;
        bool mixed;
        int line;  // of the first byte that is not UTF-8, 0 when there is none
        uint8_t byte;
    } rows[] = {
        {"Caf\xC3\xA9 e p\xE3o", true, 1, 0xE3},                        // 0
        {"-- x \x96 y\r\nselect 'a\xC3\xA7\xC3\xA3o';", true, 1, 0x96},  // 1 a cp1252 dash in a comment
        {"a\nb\r\nc\rd \xC3\xA9\n\n\xE9", true, 6, 0xE9},           // 2 LF, CRLF and CR end lines
        {"\xE9 first, then \xC3\xA9", true, 1, 0xE9},                   // 3 the UTF-8 may come later
        {"\xC3\xA9 \xE2\x82", true, 1, 0xE2},                          // 4 cut off at the end
        {"\xC3\xA9\r\r\n\xE2\x28\xA1", true, 3, 0xE2},             // 5 a sequence broken by "("
        {"\xE2\x82\xAC\n\xF0\x9F\x98\n", true, 2, 0xF0},           // 6 broken by a line end
        {"\xC3\xC3\xA9", true, 1, 0xC3},                                // 7 reading starts again at the breaking byte
        {"\xED\xA0\x80 \xC3\xA9", true, 1, 0xED},                     // 8 a surrogate
        {"x\r\xE9\xC3\xA9", true, 2, 0xE9},                            // 9 a CR just before
        {"x\r\n\xE9 \xC3\xA9", true, 2, 0xE9},                        // 10
        {"caf\xE9 \x96 p\xE3o", false, 1, 0xE9},                        // 11 only ANSI: not mixed
        {"plain ascii\n", false, 0, 0},                                   // 12
        {"\xC3\xA9 valid", false, 0, 0},                                 // 13 only UTF-8
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string& bytes = rows[i].bytes;
        auto check = [&](const TUtf8Detector& detector, const std::string& how) {
            EXPECT_EQ(detector.IsMixed(), rows[i].mixed) << how;
            EXPECT_EQ(detector.FirstInvalidLine(), rows[i].line) << how;
            EXPECT_EQ(detector.FirstInvalidByte(), rows[i].byte) << how;
            EXPECT_FALSE(detector.IsMixed() && detector.IsUtf8()) << how;
        };
        for (const auto& cuts : EveryLayout(bytes)) {
            TUtf8Detector detector;
            InPieces(bytes, cuts, [&](const char* data, size_t size) { detector.Feed(data, size); });
            detector.Finish();
            check(detector, "row " + std::to_string(i) + " with " + std::to_string(cuts.size()) + " cuts");
        }
        for (size_t at = 0; at <= bytes.size(); ++at) {
            TUtf8Detector detector;
            FeedAcrossReadPieces(bytes, at, [&](const char* data, size_t size) { detector.Feed(data, size); });
            detector.Finish();
            check(detector, "row " + std::to_string(i) + " with the read piece ending at its byte " + std::to_string(at));
        }
    }
}
