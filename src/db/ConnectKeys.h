// The keyword/value pairs handed to the client library's connect call. Pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::db {

struct TPgConnectSettings {
    String Server;
    String Database;
    String User_Name;
    String Password;
};

using TConnectKeywords = std::vector<std::pair<std::string, std::string>>;

// "hostaddr" for a dotted IPv4 literal, else "host"; then "dbname", "user" and, only when
// set, "password". Empty settings are left out so the library's own defaults apply. No
// port and no time-out: PGPORT and the library's defaults decide those. Each value is a
// separate array entry, so no value can bring in another key.
TConnectKeywords PgConnectKeywords(const TPgConnectSettings& settings);

// Four decimal numbers of 0 to 255 separated by dots, as inet_aton's strict form.
bool IsDottedIPv4(const String& text);

}  // namespace tarpelo::db
