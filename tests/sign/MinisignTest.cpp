/*
 * Tests the parsing layer under signature checking: DecodeBase64's strict acceptance,
 * ParsePublicKey on a key line, and ParseSignatureFile on the four-line signature file, all on
 * fixed text made by the minisign tool. Each parser returns false and fills a reason, and the
 * refusal tests match that reason by a fragment of its Portuguese wording. On success they fill a
 * key id, key bytes, algorithm, trusted comment and global signature, which the tests compare
 * through KeyIdText and Hex. Nothing here checks a signature against data.
 */
#include "sign/Minisign.h"

#include <gtest/gtest.h>

#include "sign/Base64.h"

using namespace tarpelo;
using namespace tarpelo::sign;

namespace {

// A key pair made by `minisign -G -W`, and the files `minisign -S -t "versao 1"` and
// `minisign -S -l` wrote for the six bytes "hello\n" with it.
constexpr char kKeyLine[] = "RWQRzZ/sP/KLXpDq0gtaCZeiiRurl0bXqPbmpGBuniVTKog7LpaEtMTR";
constexpr char kKeyIdText[] = "5E8BF23FEC9FCD11";  // as minisign.pub's comment names it
constexpr char kUntrusted[] = "untrusted comment: signature from minisign secret key";
constexpr char kPrehashed[] =
    "RUQRzZ/sP/KLXnRFoL5oN17Vki+6U+0KK1/a9PspEOweLSEo/HiE0Upwh0mguAJoLIqXTdCRvvHfY5XETuUO3tkjxvpZDa1sPgA=";
constexpr char kTrusted[] = "trusted comment: versao 1";
constexpr char kGlobal[] = "6RWdexaewMmhVDKS7uBFX6QhCEC4aqdnnXLFbHSo2NAZ89wp0xzn7BvzVtXR/i0lb1O9XflZPHP7H6IT0BJEDQ==";
constexpr char kLegacy[] =
    "RWQRzZ/sP/KLXroZe+ZURFnRNEug5ocPrDRBsbu5E9XTM6xk8h2cCLoGu1Es8Q4GUCH4Z/0z+IZz7pySTDcqN5vQc49+7KtGFww=";

// Every line, the last included, is followed by end, so passing "\r\n" builds a CRLF file.
std::string Lines(std::initializer_list<std::string> lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// Lower-case hex, high nibble first, two digits per byte: 0x90 then 0xea gives "90ea".
std::string Hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

// Only standard-alphabet, padded, canonical text is accepted. A length that is not a multiple of
// four, padding anywhere but the end, nonzero unused bits, URL-alphabet characters, whitespace and
// non-ASCII are all refused, and empty text decodes to no bytes.
TEST(Base64, DecodesOnlyCanonicalText) {
    struct Row {
        const char* text;
        const char* hex;  // nullptr: refused
    };
    const Row rows[] = {
        {"", ""},
        {"AA==", "00"},
        {"AAE=", "0001"},
        {"AAEC", "000102"},
        {"+/+/", "fbffbf"},
        {"aGVsbG8K", "68656c6c6f0a"},
        {"AB==", nullptr},     // padding bits not zero
        {"AAF=", nullptr},     // padding bits not zero
        {"AA", nullptr},       // padding missing
        {"AAA", nullptr},
        {"A===", nullptr},
        {"====", nullptr},
        {"AA=A", nullptr},     // padding inside
        {"AA==AAAA", nullptr}, // padding before the end
        {"AA-_", nullptr},     // the URL alphabet
        {"AA A", nullptr},
        {"AAA\n", nullptr},
        {"AA\xc3\xa1", nullptr},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto bytes = DecodeBase64(rows[i].text);
        if (!rows[i].hex) {
            // The text after << is evaluated only when the expectation fails, that is when bytes
            // holds a value, so the dereference never touches an empty result.
            EXPECT_FALSE(bytes) << "row " << i << ": decoded " << Hex(bytes->data(), bytes->size());
            continue;
        }
        // ASSERT ends the test here so the next line never dereferences an empty result.
        ASSERT_TRUE(bytes) << "row " << i << ": refused";
        EXPECT_EQ(Hex(bytes->data(), bytes->size()), rows[i].hex) << "row " << i;
    }
}

// Leading spaces and a trailing CRLF around the key line are tolerated.
TEST(MinisignPublicKey, ReadsTheLineMinisignPrints) {
    TPublicKey key;
    String reason;
    ASSERT_TRUE(ParsePublicKey(std::string("  ") + kKeyLine + "\r\n", key, reason)) << Utf16ToUtf8(reason);
    EXPECT_EQ(Utf16ToUtf8(KeyIdText(key.KeyId)), kKeyIdText);
    EXPECT_EQ(Hex(key.Key.data(), 4), "90ead20b");  // the first bytes after the key id
}

// The decoded key must be 42 bytes. Dropping the last 4 base64 digits removes 3 bytes and leaves
// 39, and appending "AAAA" adds 3 to make 45, both of which the reason quotes.
TEST(MinisignPublicKey, RefusesWhatIsNotAKey) {
    struct Row {
        std::string line;
        const char* reasonHas;
    };
    const std::string key = kKeyLine;
    const Row rows[] = {
        {"", "vazia"},
        {"   ", "vazia"},
        {key.substr(0, key.size() - 4), "42 bytes, tem 39"},
        {key + "AAAA", "42 bytes, tem 45"},
        {"untrusted comment: minisign public key 5E8BF23FEC9FCD11", "base64"},
        {"RWQRzZ/sP/KLXpDq0gtaCZeiiRurl0bXqPbmpGBuniVTKog7LpaEtMT", "base64"},
        // The same bytes with "ED" for the algorithm: a signature's tag, not a key's.
        {"RUQRzZ/sP/KLXpDq0gtaCZeiiRurl0bXqPbmpGBuniVTKog7LpaEtMTR", "Ed25519"},
        {"minisign -Vm <file> -P " + key, "base64"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TPublicKey parsed;
        String reason;
        EXPECT_FALSE(ParsePublicKey(rows[i].line, parsed, reason)) << "row " << i;
        EXPECT_NE(Utf16ToUtf8(reason).find(rows[i].reasonHas), std::string::npos)
            << "row " << i << ": " << Utf16ToUtf8(reason);
    }
}

// Line endings, a missing final newline, trailing blank lines and empty comments must not change
// what is parsed. Only the prefix "trusted comment: " with its single space is removed, so
// "trusted comment:  a\tb " yields " a\tb ".
TEST(MinisignSignatureFile, ReadsBothAlgorithmsAndTheTrustedComment) {
    struct Row {
        std::string text;
        TSignatureAlgorithm algorithm;
        const char* trustedComment;
    };
    const Row rows[] = {
        {Lines({kUntrusted, kPrehashed, kTrusted, kGlobal}), TSignatureAlgorithm::Prehashed, "versao 1"},
        {Lines({kUntrusted, kLegacy, kTrusted, kGlobal}), TSignatureAlgorithm::Legacy, "versao 1"},
        {Lines({kUntrusted, kPrehashed, kTrusted, kGlobal}, "\r\n"), TSignatureAlgorithm::Prehashed, "versao 1"},
        {std::string(kUntrusted) + "\n" + kPrehashed + "\n" + kTrusted + "\n" + kGlobal,  // no final line end
         TSignatureAlgorithm::Prehashed, "versao 1"},
        {Lines({kUntrusted, kPrehashed, kTrusted, kGlobal, "", ""}), TSignatureAlgorithm::Prehashed, "versao 1"},
        {Lines({"untrusted comment: ", kPrehashed, "trusted comment: ", kGlobal}), TSignatureAlgorithm::Prehashed, ""},
        // Spaces and tabs in the comment are signed, so they are kept.
        {Lines({kUntrusted, kPrehashed, "trusted comment:  a\tb ", kGlobal}), TSignatureAlgorithm::Prehashed,
         " a\tb "},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TSignatureFile signature;
        String reason;
        ASSERT_TRUE(ParseSignatureFile(rows[i].text, signature, reason)) << "row " << i << ": " << Utf16ToUtf8(reason);
        EXPECT_EQ(signature.Algorithm, rows[i].algorithm) << "row " << i;
        EXPECT_EQ(signature.TrustedComment, rows[i].trustedComment) << "row " << i;
        EXPECT_EQ(Utf16ToUtf8(KeyIdText(signature.KeyId)), kKeyIdText) << "row " << i;
        // Two bytes are enough to tie the parsed global signature to kGlobal's line.
        EXPECT_EQ(Hex(signature.GlobalSignature.data(), 2), "e915") << "row " << i;
    }
}

// Each row damages one thing, and the reason must name the line at fault or say the file is
// incomplete, has extra lines or is too large.
TEST(MinisignSignatureFile, RefusesDamagedFiles) {
    struct Row {
        std::string text;
        const char* reasonHas;
    };
    const std::string prehashed = kPrehashed;
    // A wrongly sized second line is refused: 96 digits is too short, appending "AAAA" too long,
    // and "R" plus everything from the third digit drops one digit. A trusted comment of
    // kMaxSignatureFileSize characters alone pushes the file past the limit.
    const Row rows[] = {
        {"", "incompleto"},
        {Lines({kUntrusted, kPrehashed, kTrusted}), "incompleto"},
        {Lines({kUntrusted, kPrehashed, kTrusted, kGlobal, "x"}), "linhas a mais"},
        {Lines({"comment: x", kPrehashed, kTrusted, kGlobal}), "primeira linha"},
        {Lines({kUntrusted, prehashed.substr(0, 96), kTrusted, kGlobal}), "segunda linha"},
        {Lines({kUntrusted, prehashed + "AAAA", kTrusted, kGlobal}), "segunda linha"},
        {Lines({kUntrusted, "R" + prehashed.substr(2), kTrusted, kGlobal}), "segunda linha"},
        // "EX" and "ed" in place of the algorithm, the rest as it was.
        {Lines({kUntrusted, "RVgR" + prehashed.substr(4), kTrusted, kGlobal}), "algoritmo"},
        {Lines({kUntrusted, "ZWQR" + prehashed.substr(4), kTrusted, kGlobal}), "algoritmo"},
        {Lines({kUntrusted, kPrehashed, "comment: versao 1", kGlobal}), "terceira linha"},
        {Lines({kUntrusted, kPrehashed, "Trusted comment: versao 1", kGlobal}), "terceira linha"},
        {Lines({kUntrusted, kPrehashed, kTrusted, std::string(kGlobal).substr(4)}), "quarta linha"},
        {Lines({kUntrusted, kPrehashed, kTrusted, kPrehashed}), "quarta linha"},
        {Lines({kUntrusted, kPrehashed, "trusted comment: " + std::string(kMaxSignatureFileSize, 'x'), kGlobal}),
         "grande demais"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TSignatureFile signature;
        String reason;
        EXPECT_FALSE(ParseSignatureFile(rows[i].text, signature, reason)) << "row " << i;
        EXPECT_NE(Utf16ToUtf8(reason).find(rows[i].reasonHas), std::string::npos)
            << "row " << i << ": " << Utf16ToUtf8(reason);
    }
}
