/*
 * Checks connection values read from settings, turns them into the client library's connection
 * keywords, and explains its failure messages in Portuguese. PgConnectKeywords leaves out every
 * empty value, so the library's own defaults apply. It also fixes the session's client encoding
 * and application name. PgToolConnInfo reuses that list to build a quoted keyword string for
 * external tools, with no password. ConnectFailureAdvice maps the library's English error text to
 * advice that names the settings keys.
 */
#include "db/ConnectKeys.h"

#include <array>

#include "core/Ascii.h"

namespace tarpelo::db {

namespace {

// libpq's names, weakest first.
constexpr std::array<const wchar_t*, 6> kSslModes = {L"disable", L"allow", L"prefer", L"require", L"verify-ca",
                                                     L"verify-full"};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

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

std::optional<int> ParsePort(const String& text) {
    // Five characters at most keeps the value within int before the range check. "65536" and "0"
    // are refused, while "08080" gives 8080.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (wchar_t c : text) {
        if (!IsAsciiDigit(c)) return std::nullopt;
        value = value * 10 + (c - L'0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// Matches in any letter case and returns the table's lowercase spelling, so "Verify-CA" gives
// "verify-ca".
std::optional<String> ParseSslMode(const String& text) {
    for (const wchar_t* mode : kSslModes)
        if (EqualsIgnoreCaseAscii(std::wstring_view(text), std::wstring_view(mode))) return String(mode);
    return std::nullopt;
}

// Lists the accepted modes weakest first, comma-separated, for messages that say what SSLMode
// accepts.
String SslModeList() {
    String list;
    for (const wchar_t* mode : kSslModes) list += (list.empty() ? L"" : L", ") + String(mode);
    return list;
}

TConnectKeywords PgConnectKeywords(const TPgConnectSettings& s) {
    TConnectKeywords keys;
    auto add = [&](const char* key, const String& value) {
        if (!value.empty()) keys.emplace_back(key, Utf16ToUtf8(value));
    };
    // A dotted address goes in as hostaddr, so no name lookup is made.
    const bool dotted = IsDottedIPv4(s.Server);
    add(dotted ? "hostaddr" : "host", s.Server);
    // verify-full checks the certificate against a host name, so the address is also passed as
    // host.
    if (dotted && s.SSLMode == L"verify-full") add("host", s.Server);
    if (s.Port > 0) add("port", IntToStr(s.Port));
    add("dbname", s.Database);
    add("user", s.User_Name);
    add("password", s.Password);
    add("sslmode", s.SSLMode);
    add("sslrootcert", s.SSLRootCert);
    // The server converts to the database's encoding, and refuses what it cannot hold.
    keys.emplace_back("client_encoding", "UTF8");
    // How the sessions show in pg_stat_activity: a run waiting for another names its holder.
    keys.emplace_back("application_name", "Tarpelo");
    return keys;
}

std::string PgToolConnInfo(const TPgConnectSettings& s) {
    // The password is cleared before the keywords are built, so it never appears in the returned
    // string.
    TPgConnectSettings withoutPassword = s;
    withoutPassword.Password.clear();
    std::string info;
    for (const auto& [key, value] : PgConnectKeywords(withoutPassword)) {
        // The tools choose their own: pg_dump keeps the database's encoding in the copy.
        if (key == "client_encoding" || key == "application_name") continue;
        if (!info.empty()) info += ' ';
        info += key + "='";
        // Inside quotes, the library reads a backslash as escaping the next character.
        for (char c : value) {
            // For example, the user O'Brien becomes user='O\'Brien'.
            if (c == '\\' || c == '\'') info += '\\';
            info += c;
        }
        info += '\'';
    }
    return info;
}

// Returns empty when no known text matches.
String ConnectFailureAdvice(std::string_view m) {
    // The library's texts are English and fixed (no translations are built in).
    if (Contains(m, "does not match host name"))
        return L"O certificado do servidor não foi emitido para o nome indicado em Server. Use em Server o nome "
               L"que consta no certificado, ou SSLMode=verify-ca para conferir só a autoridade.";
    if (Contains(m, "certificate verify failed"))
        return L"O certificado do servidor não foi emitido pela autoridade do arquivo indicado em SSLRootCert "
               L"(sem essa chave, %APPDATA%\\postgresql\\root.crt). Indique em SSLRootCert o certificado da "
               L"autoridade que emitiu o do servidor.";
    // This must stay above the broader "root certificate file" test, which would otherwise catch
    // an unreadable file as a missing one.
    if (Contains(m, "could not read root certificate file"))
        return L"O arquivo indicado em SSLRootCert não pôde ser lido como certificado (formato PEM).";
    if (Contains(m, "root certificate file"))
        return L"Com SSLMode=verify-ca ou verify-full é preciso o certificado da autoridade que emitiu o do "
               L"servidor: indique o arquivo em SSLRootCert.";
    if (Contains(m, "server does not support SSL, but SSL was required"))
        return L"O servidor não aceita conexões criptografadas, e SSLMode=require, verify-ca ou verify-full as "
               L"exige. Ative o SSL no servidor ou mude SSLMode.";
    if (Contains(m, "pg_hba.conf") && Contains(m, "no encryption"))
        return L"O servidor só aceita conexões criptografadas, e a conexão foi tentada sem criptografia "
               L"(SSLMode=disable). Use SSLMode=prefer, require, verify-ca ou verify-full.";
    if (Contains(m, "Connection refused"))
        return L"Nenhum servidor aceitou a conexão no endereço e na porta indicados. Confira Server e Port na "
               L"seção [Conexao] (sem Port, vale a variável PGPORT ou a porta padrão 5432).";
    return String();
}

}  // namespace tarpelo::db
