#include "core/StringList.h"

#include <algorithm>

#include "core/Ascii.h"

namespace tarpelo {

// Ordinal comparison after folding ASCII letters to upper case, the way NTFS lists names
// (002.sql, 010.sql, 1.sql, A.sql, b.sql, Z.SQL).
void TStringList::Sort() {
    std::stable_sort(items_.begin(), items_.end(), [](const String& a, const String& b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const wchar_t x = ToUpperAscii(a[i]), y = ToUpperAscii(b[i]);
            if (x != y) return static_cast<uint16_t>(x) < static_cast<uint16_t>(y);
        }
        return a.size() < b.size();
    });
}

}  // namespace tarpelo
