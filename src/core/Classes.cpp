#include "core/Classes.h"

#include <algorithm>

namespace tarpelo {

namespace {
// Ordinal comparison after folding ASCII letters, the way NTFS lists names
// (002.sql, 010.sql, 1.sql, A.sql, b.sql, Z.SQL).
wchar_t Fold(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }
}  // namespace

void TStringList::Sort() {
    std::stable_sort(items_.begin(), items_.end(), [](const String& a, const String& b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const wchar_t x = Fold(a[i]), y = Fold(b[i]);
            if (x != y) return static_cast<uint16_t>(x) < static_cast<uint16_t>(y);
        }
        return a.size() < b.size();
    });
}

}  // namespace tarpelo
