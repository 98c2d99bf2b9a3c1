/*
 * Turns an http or https address into the pieces a request needs and builds the Host header value.
 * ParseUri matches the scheme without regard to case, drops any fragment and splits the rest at
 * the first '/' or '?'. ParseAuthority validates a bracketed IPv6 literal or a name, then the
 * port. EncodePath produces the request-line target. Each rejection goes through Bad as an
 * EIdURIException naming the reason and the whole address.
 */
#include "http/Url.h"

#include "core/Ascii.h"
#include "http/HttpErrors.h"

namespace tarpelo::http {

namespace {

[[noreturn]] void Bad(const String& url, const wchar_t* why) {
    throw EIdURIException(L"Endereço inválido (" + String(why) + L"): " + url);
}

// Copies each unit into one byte, which is right only for text already limited to ASCII
// characters.
std::string Narrow(const String& ascii) { return std::string(ascii.begin(), ascii.end()); }

uint16_t DefaultPort(const TUri& uri) { return uri.Secure ? 443 : 80; }

uint16_t ParsePort(const String& url, const String& text, uint16_t defaultPort) {
    if (text.empty()) return defaultPort;  // "host:" means the default port
    // More than five digits can never be 65535 or less, and the limit also keeps value from
    // overflowing; "08080" still passes as 8080.
    if (text.size() > 5) Bad(url, L"porta");
    unsigned value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') Bad(url, L"porta");
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    // Port 0 is refused like one out of range.
    if (value == 0 || value > 65535) Bad(url, L"porta");
    return static_cast<uint16_t>(value);
}

void ParseAuthority(const String& url, const String& authority, TUri& uri) {
    // An '@' anywhere in the authority counts as credentials.
    if (authority.find(L'@') != String::npos) Bad(url, L"credenciais no endereço");
    String port;
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        if (close == String::npos) Bad(url, L"endereço IPv6");
        // For "[::1]:8443", close is 4, the literal is "::1", rest is ":8443" and the port text is
        // "8443".
        const String literal = authority.substr(1, close - 1);
        // Requiring a colon keeps a bracketed name or IPv4 address out.
        if (literal.find(L':') == String::npos) Bad(url, L"endereço IPv6");
        for (wchar_t c : literal)
            if (!IsAsciiHexDigit(c) && c != L':' && c != L'.') Bad(url, L"endereço IPv6");
        const String rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != L':') Bad(url, L"endereço IPv6");
            port = rest.substr(1);
        }
        uri.Host = Narrow(literal);
        uri.IPv6Literal = true;
    } else {
        // Splits at the first colon, so "host:1:2" leaves "1:2" as the port text, which fails the
        // digit check.
        const size_t colon = authority.find(L':');
        const String host = authority.substr(0, colon);
        if (colon != String::npos) port = authority.substr(colon + 1);
        if (host.empty()) Bad(url, L"servidor ausente");
        for (wchar_t c : host)
            if (!IsAsciiAlnum(c) && c != L'-' && c != L'.' && c != L'_') Bad(url, L"nome do servidor");
        uri.Host = Narrow(host);
    }
    // The default port depends on Secure, which ParseUri sets before calling this.
    uri.Port = ParsePort(url, port, DefaultPort(uri));
}

// Path and query for the request line: printable ASCII stays, spaces and non-ASCII are
// percent-encoded as UTF-8, control characters are refused.
std::string EncodePath(const String& url, const String& path) {
    static const char hex[] = "0123456789ABCDEF";
    for (wchar_t c : path)
        if (c < 0x20 || c == 0x7F) Bad(url, L"caractere de controle");
    const std::string utf8 = Utf16ToUtf8(path);
    std::string out;
    out.reserve(utf8.size() + 1);
    // "?q=1" becomes "/?q=1", and an empty path becomes "/".
    if (utf8.empty() || utf8[0] != '/') out += '/';
    for (unsigned char b : utf8) {
        // Space and every byte from 0x80 up are encoded, so "é" (UTF-8 C3 A9) becomes "%C3%A9". A
        // '%' stays as it is, so text that is already encoded passes through unchanged.
        if (b > 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

bool HasScheme(const String& url, std::wstring_view scheme) {
    return url.size() >= scheme.size() &&
           EqualsIgnoreCaseAscii(std::wstring_view(url).substr(0, scheme.size()), scheme);
}

}  // namespace

TUri ParseUri(const String& url) {
    TUri uri;
    size_t schemeLength;
    if (HasScheme(url, L"http://")) {
        schemeLength = 7;
    } else if (HasScheme(url, L"https://")) {
        uri.Secure = true;
        schemeLength = 8;
    } else {
        Bad(url, L"só http:// e https:// são aceitos");
    }
    String rest = url.substr(schemeLength);
    const size_t hash = rest.find(L'#');
    if (hash != String::npos) rest.resize(hash);
    // Also splits "host?x", a query with no path.
    const size_t pathStart = rest.find_first_of(L"/?");
    ParseAuthority(url, rest.substr(0, pathStart), uri);
    uri.Path = EncodePath(url, pathStart == String::npos ? String() : rest.substr(pathStart));
    return uri;
}

std::string HostHeader(const TUri& uri) {
    std::string host = uri.IPv6Literal ? "[" + uri.Host + "]" : uri.Host;
    // An https address on 8443 gives "host:8443", while http on port 80 with "::1" gives just
    // "[::1]".
    if (uri.Port != DefaultPort(uri)) host += ":" + std::to_string(uri.Port);
    return host;
}

}  // namespace tarpelo::http
