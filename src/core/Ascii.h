// ASCII-only character classes and case folding. Keywords, header names, zip names and
// switches are compared this way on purpose: a locale's rules must not change what matches.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarpelo {

// Classes take char32_t so char and wchar_t units both fit; a negative char converts to a huge
// value and matches no class.
constexpr bool IsAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiLetter(char32_t c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char32_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
constexpr bool IsAsciiHexDigit(char32_t c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only 'A' to 'Z' move, by the fixed gap between cases: L'Q' gives L'q', while accented capitals
// and non-letters come back unchanged.
template <typename Char>
constexpr Char ToLowerAscii(Char c) {
    return IsAsciiUpper(static_cast<char32_t>(c)) ? static_cast<Char>(c - 'A' + 'a') : c;
}
template <typename Char>
constexpr Char ToUpperAscii(Char c) {
    return IsAsciiLower(static_cast<char32_t>(c)) ? static_cast<Char>(c - 'a' + 'A') : c;
}

// Unequal sizes never match; otherwise each position is folded to lower case, so "Select" matches
// "SELECT" but not "select ".
template <typename Char>
constexpr bool EqualsIgnoreCaseAscii(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    return true;
}
// Plain overloads, so a String or a literal converts to a view without naming Char.
constexpr bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    return EqualsIgnoreCaseAscii<char>(a, b);
}
constexpr bool EqualsIgnoreCaseAscii(std::wstring_view a, std::wstring_view b) {
    return EqualsIgnoreCaseAscii<wchar_t>(a, b);
}

}  // namespace tarpelo
