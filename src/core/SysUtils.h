// Exceptions and text helpers shared by every layer. Pure C++: builds for Windows and Linux.
//
// Texts are std::wstring holding UTF-16 code units on every platform (on Linux each wchar_t
// simply holds one 16-bit unit), so the same logic and tests run natively and under Windows.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tarpelo {

using String = std::wstring;

// The base of every error the program raises. The message is the text the user sees;
// ClassName() is what the last-resort error box names.
class Exception : public std::exception {
public:
    // Not inlined so that the return address recorded below is the raising code's address.
    __attribute__((noinline)) explicit Exception(String message);
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override;

    virtual const wchar_t* ClassName() const { return L"Exception"; }
    const String& Message() const { return message_; }
    void SetMessage(String message);

    // The code address that raised the error, for the last-resort error box.
    const void* ExceptAddr() const { return address_; }

    // An error raised while handling another keeps it here; the error box shows the innermost.
    std::shared_ptr<const Exception> InnerException;

    // What lies behind the message, for the log and never for a box: the failing call with
    // its code, a library's own text (zlib's msg, libpq's), the error a transfer ended with.
    String Cause;

    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    String message_;
    std::string utf8_;
    const void* address_;
};

// Declares an exception class that only differs from its base by its class name.
#define TARPELO_EXCEPTION(Name, Base)                                    \
    class Name : public Base {                                           \
    public:                                                              \
        using Base::Base;                                                \
        const wchar_t* ClassName() const override { return L## #Name; } \
    }

// The silent abort: the message loop shows nothing for it.
TARPELO_EXCEPTION(EAbort, Exception);
TARPELO_EXCEPTION(EStreamError, Exception);
TARPELO_EXCEPTION(EFOpenError, EStreamError);
TARPELO_EXCEPTION(EFCreateError, EStreamError);
TARPELO_EXCEPTION(EInOutError, Exception);
TARPELO_EXCEPTION(EArgumentException, Exception);

// A failed system call: the message is the system's own text, the code is kept.
class EOSError : public Exception {
public:
    EOSError(String message, uint32_t code) : Exception(std::move(message)), ErrorCode(code) {}
    const wchar_t* ClassName() const override { return L"EOSError"; }
    uint32_t ErrorCode;
};

// The innermost message of an error chain, as the message loop's error box shows it:
// an inner error's message replaces the outer one when it is not empty.
String InnermostMessage(const Exception& e);

// What the user reads for any raised error, in every box, log line and standard output:
// an Exception's innermost message; another error's own text; Portuguese words for memory
// and for an error with nothing to say. The one rule, so the window and the switches never word a failure apart.
String MessageOf(const std::exception_ptr& error);

// Appends a full stop when the last character's code is above that of "." — the rule the
// error boxes follow (so "x" and ":" get one, while ".", "!", ")", "," and " " do not).
String WithFullStop(const String& text);

// UTF-8 <-> UTF-16. Invalid input bytes become U+FFFD; lone surrogates become U+FFFD.
String Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(const String& utf16);
// Appends the UTF-8 form of a UTF-16 text to out (no allocation beyond growth of out).
void AppendUtf8(std::string& out, const wchar_t* units, size_t count);

// Appends the UTF-8 form of one code point (at most U+10FFFF; surrogates are the caller's
// to replace). Inline: the script decoder calls it once a byte on its hot path.
inline void AppendCodePointUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Upper case of the ASCII letters a-z only; every other unit is left as it is.
String UpperAscii(const String& text);
bool SameTextAscii(std::wstring_view a, std::wstring_view b);

// Decimal text of an integer.
String IntToStr(long long value);

// 1234567 as "1.234.567", the way Brazilian Portuguese groups thousands.
String GroupThousands(long long value);

}  // namespace tarpelo
