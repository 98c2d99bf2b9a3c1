#include "db/ClientText.h"

#include <windows.h>

#include <cstdio>

#include "db/ClientEncoding.h"

namespace tarpelo::db {

namespace {

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::wstring WideOf(std::string_view text, UINT codePage) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0) ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), n);
    return out;
}

// WideCharToMultiByte refuses the default-character check for these (GB18030 and the
// Unicode forms hold every character anyway).
bool TakesDefaultCharCheck(UINT codePage) { return codePage != 54936 && codePage != 65000 && codePage != 65001; }

// The text in the code page, or false when a character of it has no exact form there.
// Windows is told not to use look-alikes, and the result is read back as well, since a
// converter that substitutes anyway shows it there.
bool Encode(const std::wstring& wide, UINT codePage, std::string& out) {
    out.clear();
    if (wide.empty()) return true;
    const bool check = TakesDefaultCharCheck(codePage);
    const DWORD flags = check ? WC_NO_BEST_FIT_CHARS : 0;
    const int size = static_cast<int>(wide.size());
    BOOL usedDefault = FALSE;
    const int n = ::WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr,
                                        check ? &usedDefault : nullptr);
    if (n <= 0 || usedDefault) return false;
    out.resize(static_cast<size_t>(n));
    ::WideCharToMultiByte(codePage, flags, wide.data(), size, out.data(), n, nullptr, check ? &usedDefault : nullptr);
    return !usedDefault && WideOf(out, codePage) == wide;
}

// The first character of the text that the code page cannot carry, as "ł" (U+0142).
String FirstUnrepresentable(const std::wstring& wide, UINT codePage) {
    std::string scratch;
    for (size_t i = 0; i < wide.size(); ++i) {
        const bool pair = i + 1 < wide.size() && wide[i] >= 0xD800 && wide[i] <= 0xDBFF && wide[i + 1] >= 0xDC00 &&
                          wide[i + 1] <= 0xDFFF;
        const std::wstring character = wide.substr(i, pair ? 2 : 1);
        if (!Encode(character, codePage, scratch)) {
            const uint32_t code = pair ? 0x10000 + ((character[0] - 0xD800u) << 10) + (character[1] - 0xDC00u) : character[0];
            wchar_t hex[16];
            std::swprintf(hex, 16, L"U+%04X", static_cast<unsigned>(code));
            return L"\"" + character + L"\" (" + hex + L")";
        }
        if (pair) ++i;
    }
    return L"do texto";  // no single character fails: the sequence as a whole does
}

}  // namespace

void TClientEncoding::Set(std::string_view name) {
    name_ = std::string(name);
    codePage_ = CodePageOfClientEncoding(name);
    if (IsSqlAsciiClientEncoding(name)) codePage_ = ::GetACP();
}

bool TClientEncoding::FromUtf8(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const {
    // Every client encoding the server knows is a superset of ASCII.
    if (IsUtf8() || IsAscii(utf8)) {
        out.assign(utf8);
        return true;
    }
    const UINT codePage = fromAnsiFile ? ::GetACP() : codePage_;
    if (codePage == 0 || !::IsValidCodePage(codePage)) {
        failure = L"O texto não pode ser convertido para a codificação " + Utf8ToUtf16(name_) +
                  L", definida por client_encoding: este programa não conhece essa codificação. O comando não foi enviado.";
        return false;
    }
    const std::wstring wide = Utf8ToUtf16(utf8);
    if (Encode(wide, codePage, out)) return true;
    if (fromAnsiFile) {
        // Only a byte sequence the code page does not define comes here.
        failure = L"O caractere " + FirstUnrepresentable(wide, codePage) + L" não pode voltar aos bytes do arquivo, "
                  L"lido na página de código ANSI " + std::to_wstring(codePage) + L". O comando não foi enviado.";
        return false;
    }
    failure = L"O caractere " + FirstUnrepresentable(wide, codePage) + L" não existe na codificação " +
              Utf8ToUtf16(name_) + L", definida por client_encoding. O comando não foi enviado.";
    return false;
}

String TClientEncoding::ToUtf16(std::string_view text) const {
    if (IsUtf8()) return Utf8ToUtf16(text);
    const UINT codePage = codePage_ && ::IsValidCodePage(codePage_) ? codePage_ : ::GetACP();
    return WideOf(text, codePage);
}

}  // namespace tarpelo::db
