#include "zip/WindowsNameCase.h"

#include <windows.h>

#include "zip/ZipArchive.h"
#include "win/Win32Error.h"

namespace tarpelo::zip {

// The invariant locale's upper-casing is the one CompareStringOrdinal's ignore-case and the
// file systems use: one unit for one unit, no linguistic rules (no Turkish i).
String WindowsNameCase::Upper(std::wstring_view name) const {
    String upper(name.size(), L'\0');
    if (name.empty()) return upper;
    const int size = static_cast<int>(name.size());
    const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), size, upper.data(), size,
                                    nullptr, nullptr, 0);
    if (got != size)
        win::RaiseOSErrorAs<EZipException>(L"LCMapStringEx", ::GetLastError(),
                                           L"o nome da entrada " + Quoted(name) + L" não pôde ser comparado com os outros.");
    return upper;
}

}  // namespace tarpelo::zip
