/*
 * Builds the bytes of the GET request, refusing any Accept or User-Agent character outside
 * printable ASCII.
 */
#include "http/Request.h"

#include "http/HttpErrors.h"

namespace tarpelo::http {

namespace {

std::string HeaderValue(const wchar_t* name, const String& value) {
    std::string out;
    out.reserve(value.size());
    for (wchar_t c : value) {
        // Only 0x20..0x7E is accepted, so CR, LF and any non-ASCII character are refused before
        // the narrowing cast below.
        if (c < 0x20 || c > 0x7E)
            throw EIdException(L"Valor inválido no cabeçalho " + String(name) + L": " + value);
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string BuildGetRequest(const TUri& uri, const String& accept, const String& userAgent) {
    // The path goes into the request line as given, without checking.
    std::string request = "GET " + uri.Path + " HTTP/1.1\r\n";
    request += "Host: " + HostHeader(uri) + "\r\n";
    request += "Accept: " + HeaderValue(L"Accept", accept) + "\r\n";
    request += "User-Agent: " + HeaderValue(L"User-Agent", userAgent) + "\r\n";
    request += "\r\n";
    return request;
}

}  // namespace tarpelo::http
