#include <cstddef>
#include <cstdint>
#include <string>

#include "core/IniText.h"

// Any text: reading never fails, and a replaced key reads back as the new value while the old
// key is gone from its section.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarpelo;
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    IniValue(text, L"Conexao", L"Server");
    const auto edited = IniWithKeyReplaced(text, L"Conexao", L"Password", L"PasswordProtected", L"AQID");
    if (!edited) {
        if (IniValue(text, L"Conexao", L"Password")) __builtin_trap();
        return 0;
    }
    if (IniValue(*edited, L"Conexao", L"Password")) __builtin_trap();
    if (IniValue(*edited, L"Conexao", L"PasswordProtected") != std::wstring(L"AQID")) __builtin_trap();
    return 0;
}
