// The keyword/value pairs handed to the client library's connect call, the checks of the
// connection settings that are not plain text, and advice for the failures a wrong setting
// causes. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::db {

struct TPgConnectSettings {
    String Server;
    String Database;
    String User_Name;
    String Password;
    int Port = 0;        // 0: not set, so PGPORT or the library's default decides
    String SSLMode;      // one of SslModes(), or empty for the library's default (prefer)
    String SSLRootCert;  // the authority's certificate file, or empty for the library's default
};

using TConnectKeywords = std::vector<std::pair<std::string, std::string>>;

// "hostaddr" for a dotted IPv4 literal, else "host"; then "port" when set, "dbname", "user",
// "password", "sslmode" and "sslrootcert", each only when set, so the library's own
// defaults (and PGPORT, PGSSLMODE) apply to what is left out; then "client_encoding" UTF8
// (not PGCLIENTENCODING) and last "application_name" "Tarpelo". No time-out. With
// verify-full a dotted address also goes as "host", the name the certificate is checked
// against (the library refuses to verify a bare hostaddr). Each value is a separate array
// entry, so no value can bring in another key.
TConnectKeywords PgConnectKeywords(const TPgConnectSettings& settings);

// The same keywords but the password as one connection string ("host='x' port='5432' ..."),
// every value quoted, for PostgreSQL's own programs (pg_dump, pg_restore), whose command line
// other users of the machine can read: the password goes to them through their environment.
std::string PgToolConnInfo(const TPgConnectSettings& settings);

// Four decimal numbers of 0 to 255 separated by dots, as inet_aton's strict form.
bool IsDottedIPv4(const String& text);

// A port written as 1 to 65535 in decimal digits only; nothing otherwise.
std::optional<int> ParsePort(const String& text);

// The library's name for an SSL mode given in any letter case; nothing for an unknown one.
std::optional<String> ParseSslMode(const String& text);

// The SSL modes the library knows, weakest first, as a message lists them:
// "disable, allow, prefer, require, verify-ca, verify-full".
String SslModeList();

// Portuguese advice for a connect failure whose cause a setting can fix (TLS, port), from
// the library's own text; empty when the text says nothing the settings could change.
String ConnectFailureAdvice(std::string_view libraryMessage);

}  // namespace tarpelo::db
