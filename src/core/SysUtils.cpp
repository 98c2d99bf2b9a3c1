/*
 * Exceptions that carry a user-facing message with a cached UTF-8 copy, and the text helpers
 * shared by the program. The Exception constructor and SetMessage keep what() in step with
 * Message(). MessageOf turns any caught error into one text, following InnermostMessage through an
 * Exception's chain. The UTF-16 and UTF-8 converters replace what they cannot map with U+FFFD
 * instead of failing. IntToStr feeds GroupThousands.
 */
#include "core/SysUtils.h"

#include "core/Ascii.h"

#include <new>

namespace tarpelo {

// message_ is declared before utf8_, so utf8_ is built from the moved-in text rather than from the
// moved-from parameter.
Exception::Exception(String message)
    : message_(std::move(message)), utf8_(Utf16ToUtf8(message_)),
      address_(__builtin_extract_return_addr(__builtin_return_address(0))) {}

Exception::~Exception() = default;

// Rebuilds utf8_ as well, so what() keeps matching Message() after the text is replaced.
void Exception::SetMessage(String message) {
    message_ = std::move(message);
    utf8_ = Utf16ToUtf8(message_);
}

// Walks the chain to its last link. The outer message is kept when there is no inner error or when
// the innermost message is empty. For example, an outer "A" with an inner "" gives "A".
String InnermostMessage(const Exception& e) {
    const Exception* inner = &e;
    while (inner->InnerException) inner = inner->InnerException.get();
    if (inner != &e && !inner->Message().empty()) return inner->Message();
    return e.Message();
}

// Rethrows so the error can be dispatched on its dynamic type. Exception and bad_alloc both derive
// from std::exception, so they must be caught before it; otherwise the chain and the memory
// wording would be lost.
String MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return InnermostMessage(e);
    } catch (const std::bad_alloc&) {
        return L"memória insuficiente";
    } catch (const std::exception& e) {
        const String what = Utf8ToUtf16(e.what());
        return what.empty() ? L"erro inesperado" : what;
    } catch (...) {
        return L"erro inesperado";
    }
}

String WithFullStop(const String& text) {
    if (!text.empty() && text.back() > L'.') return text + L".";
    return text;
}

// Both units of a valid surrogate pair are consumed together. For example, D83D DE00 gives 0x10000
// + (0x3D << 10) + 0x200 = U+1F600. A high surrogate followed by a non-low unit becomes U+FFFD,
// and that following unit is then read on its own.
void AppendUtf8(std::string& out, const wchar_t* units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint16_t>(units[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            uint32_t low = static_cast<uint16_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendCodePointUtf8(out, c);
    }
}

std::string Utf16ToUtf8(const String& utf16) {
    std::string out;
    // The UTF-16 length is only a lower bound: each unit becomes at least one byte.
    out.reserve(utf16.size());
    AppendUtf8(out, utf16.data(), utf16.size());
    return out;
}

String Utf8ToUtf16(std::string_view s) {
    String out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // C0, C1, F5 to FF and stray continuation bytes get length 0. Because C0 and C1 are
        // excluded here, two-byte forms need no overlong check below.
        int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        // A bad or truncated lead byte advances only one byte, so each continuation byte after it
        // yields its own U+FFFD.
        if (len == 0 || i + len > n) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        uint32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (t & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
        if (!ok || (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Above the BMP the value is split into a surrogate pair. For example, U+1F600 gives
        // 0xF600, then D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += len;
    }
    return out;
}

String UpperAscii(const String& text) {
    String out = text;
    for (auto& c : out) c = ToUpperAscii(c);
    return out;
}

bool SameTextAscii(std::wstring_view a, std::wstring_view b) { return EqualsIgnoreCaseAscii(a, b); }

// std::to_string gives ASCII digits and a minus sign only, so copying the characters one by one
// widens them correctly.
String IntToStr(long long value) {
    const std::string s = std::to_string(value);
    return String(s.begin(), s.end());
}

String GroupThousands(long long value) {
    // The sign is taken off the text, not the number: -LLONG_MIN does not fit.
    const String text = IntToStr(value);
    const size_t first = value < 0 ? 1 : 0;
    String out = text.substr(0, first);
    for (size_t i = first; i < text.size(); ++i) {
        // A dot goes before each digit that has a multiple of three digits left after it. For
        // example, "-1234567" (size 8, first 1) gets dots before index 2 and index 5, giving
        // "-1.234.567".
        if (i > first && (text.size() - i) % 3 == 0) out += L'.';
        out += text[i];
    }
    return out;
}

}  // namespace tarpelo
