// Turns the bytes of a script file into UTF-8 as they stream past. The encoding comes from
// the byte-order mark: UTF-8 (EF BB BF), UTF-16 little-endian (FF FE), else the system's
// ANSI code page, whose conversion is handed in. A mark found is skipped. Pure.
#pragma once

#include <cstddef>
#include <string>

namespace tarpelo::db {

enum class TScriptEncoding { Undecided, Utf8, Utf16LE, Ansi };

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
    TScriptEncoding encoding_ = TScriptEncoding::Undecided;
    std::string pending_;  // bytes held back: the first bytes, an odd byte, a split character
};

}  // namespace tarpelo::db
