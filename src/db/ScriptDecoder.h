// Turns the bytes of a script file into UTF-8 as they stream past. The encoding comes from
// the byte-order mark: UTF-8 (EF BB BF), UTF-16 little-endian (FF FE) or big-endian (FE FF),
// else the system's ANSI code page, whose conversion is handed in, or UTF-8 when the caller
// found the file to be UTF-8 without a mark (TUtf8Detector). A mark found is skipped. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarpelo::db {

// Utf8: UTF-8 without a byte-order mark; Utf8Bom: with one.
enum class TScriptEncoding { Undecided, Utf8, Utf8Bom, Utf16LE, Utf16BE, Ansi };

// The encoding's name in the log and the report: "utf-8", "utf-8-bom", "utf-16le",
// "utf-16be", "ansi"; empty while undecided.
const char* ScriptEncodingName(TScriptEncoding encoding);

// Decides whether a script without a byte-order mark is UTF-8: every byte forms valid UTF-8
// and at least one multi-byte sequence occurs. Fed the whole file in pieces cut anywhere,
// then Finish. Text in a single-byte code page such as Windows-1252 ("Café" with E9) is
// almost never valid UTF-8, and plain ASCII reads the same either way, so it stays with the
// code page.
//
// A file with valid multi-byte sequences and also bytes that are not UTF-8 is mixed, unless
// its UTF-8 is only two-byte sequences whose second byte is 80-9F or it names its
// client_encoding. Those sequences read in the Windows code pages as a capital letter and a
// punctuation mark (Notepad's "\x93IRM\xC3\x94", where C3 94 would be "Ô"), so they are no
// sign of UTF-8 in a file that is not UTF-8; and a file that names its client_encoding (a
// pg_dump --encoding output) says how its bytes are meant.
class TUtf8Detector {
public:
    void Feed(const char* data, size_t size);
    // The end of the file: a sequence cut off there is not UTF-8.
    void Finish();
    // After Finish.
    bool IsUtf8() const { return !invalid_ && multiByte_; }
    bool IsMixed() const { return invalid_ && telling_ && !declaresEncoding_; }
    // The file names client_encoding somewhere (ASCII, any letter case).
    bool DeclaresClientEncoding() const { return declaresEncoding_; }
    // The 1-based line (lines end at LF, CRLF or CR) of the first byte that is not UTF-8, and
    // that byte: where a sequence goes wrong, its first byte. 0 when every byte is UTF-8.
    int FirstInvalidLine() const { return invalid_ ? invalidLine_ : 0; }
    uint8_t FirstInvalidByte() const { return invalid_ ? invalidByte_ : 0; }

private:
    void CountLineEnds(const char* p, const char* end);
    void NoteInvalid(int line, uint8_t byte);
    void LookForDeclaration(const char* data, size_t size);

    bool invalid_ = false;
    bool multiByte_ = false;  // a whole valid multi-byte sequence was seen
    bool telling_ = false;    // a valid sequence that no Windows code page's text is likely to hold
    uint8_t pending_ = 0;   // continuation bytes still owed by the sequence being read
    uint8_t low_ = 0x80;    // bounds of the next continuation byte: tighter right after
    uint8_t high_ = 0xBF;   // E0, ED, F0 and F4, which rule out overlong forms and surrogates
    // Lines are counted up to the first byte that is not UTF-8.
    int line_ = 1;
    bool lastWasCr_ = false;  // a CR ended the last piece: an LF next belongs to it
    int sequenceLine_ = 0;
    uint8_t sequenceLead_ = 0;
    int invalidLine_ = 0;
    uint8_t invalidByte_ = 0;
    bool declaresEncoding_ = false;
    std::string tail_;  // the last bytes of the pieces so far, lower-cased: a word cut in two
};

// Converts text in a code page to UTF-8.
class IAnsiDecoder {
public:
    virtual ~IAnsiDecoder() = default;
    // Appends the UTF-8 form of a prefix of [data, data+size) to out and returns the
    // prefix's length. Bytes that may begin a character continued in the next piece can
    // be left over; with final set everything must be consumed.
    virtual size_t AppendUtf8(const char* data, size_t size, bool final, std::string& out) = 0;
};

// ISO-8859-1: each byte is the code point of the same value.
class TLatin1Decoder : public IAnsiDecoder {
public:
    size_t AppendUtf8(const char* data, size_t size, bool final, std::string& out) override;
};

class TScriptDecoder {
public:
    explicit TScriptDecoder(IAnsiDecoder& ansi) : ansi_(ansi) {}

    // Before the first Decode: a file with no byte-order mark is read as UTF-8 instead of the
    // ANSI code page (the runner sets it when TUtf8Detector said so).
    void AssumeUtf8WithoutMark(bool on) { assumeUtf8_ = on; }

    // Appends the UTF-8 form of the next piece of the file to out.
    void Decode(const char* data, size_t size, std::string& out);
    // The end of the file: whatever was held back is converted (an odd byte or a lone
    // surrogate becomes U+FFFD).
    void Finish(std::string& out);

    TScriptEncoding Encoding() const { return encoding_; }

private:
    void DecodeKnown(const char* data, size_t size, bool final, std::string& out);
    void DecodeUtf16(const char* data, size_t size, bool final, std::string& out);
    bool DecideEncoding(const char* data, size_t size, bool final, size_t& bomSize);

    IAnsiDecoder& ansi_;
    bool assumeUtf8_ = false;
    TScriptEncoding encoding_ = TScriptEncoding::Undecided;
    std::string pending_;  // bytes held back: the first bytes, an odd byte, a split character
};

}  // namespace tarpelo::db
