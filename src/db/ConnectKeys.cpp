#include "db/ConnectKeys.h"

namespace tarpelo::db {

bool IsDottedIPv4(const String& text) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && digits < 4) {
            value = value * 10 + (text[i] - L'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != L'.' || parts == 4) return false;
        ++i;
    }
}

TConnectKeywords PgConnectKeywords(const TPgConnectSettings& s) {
    TConnectKeywords keys;
    auto add = [&](const char* key, const String& value) {
        if (!value.empty()) keys.emplace_back(key, Utf16ToUtf8(value));
    };
    add(IsDottedIPv4(s.Server) ? "hostaddr" : "host", s.Server);
    add("dbname", s.Database);
    add("user", s.User_Name);
    add("password", s.Password);
    return keys;
}

}  // namespace tarpelo::db
