// Address splitting and the exact request bytes.
#include <gtest/gtest.h>

#include "http/HttpErrors.h"
#include "http/Request.h"
#include "http/Url.h"

namespace tarpelo::http {
namespace {

const String kAccept = L"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const String kAgent = L"Mozilla/3.0 (compatible; Indy Library)";

TEST(ParseUri, SplitsGoodAddresses) {
    struct Row {
        const wchar_t* url;
        const char* host;
        uint16_t port;
        const char* path;
        const char* hostHeader;
        bool secure = false;
    } rows[] = {
        {L"http://update.example/tramoleia/Bravelo.zip", "update.example", 80,
         "/tramoleia/Bravelo.zip", "update.example"},
        {L"HTTP://Host-1.example:8080/x?y=1#frag", "Host-1.example", 8080, "/x?y=1",
         "Host-1.example:8080"},
        {L"http://127.0.0.1:80/a", "127.0.0.1", 80, "/a", "127.0.0.1"},
        {L"http://[::1]:8081/a", "::1", 8081, "/a", "[::1]:8081"},
        {L"http://[fe80::1:2]/", "fe80::1:2", 80, "/", "[fe80::1:2]"},
        {L"http://[::ffff:10.0.0.1]:81", "::ffff:10.0.0.1", 81, "/", "[::ffff:10.0.0.1]:81"},
        {L"http://host", "host", 80, "/", "host"},
        {L"http://host?x=1", "host", 80, "/?x=1", "host"},
        {L"http://host:/a", "host", 80, "/a", "host"},
        {L"http://host:65535/a", "host", 65535, "/a", "host:65535"},
        {L"http://host/a b/\u00e7\u00e3o.zip", "host", 80, "/a%20b/%C3%A7%C3%A3o.zip", "host"},
        {L"http://host/a%20b", "host", 80, "/a%20b", "host"},
        {L"https://update.example/tramoleia/Bravelo.zip", "update.example", 443,
         "/tramoleia/Bravelo.zip", "update.example", true},
        {L"HTTPS://host:443/a", "host", 443, "/a", "host", true},
        {L"https://host:80/a", "host", 80, "/a", "host:80", true},
        {L"https://host:/a", "host", 443, "/a", "host", true},
        {L"https://[::1]:8443", "::1", 8443, "/", "[::1]:8443", true},
        {L"http://host:443/a", "host", 443, "/a", "host:443"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        TUri uri;
        try {
            uri = ParseUri(r.url);
        } catch (const Exception& e) {
            ADD_FAILURE() << "row " << i << ": raised " << e.what();
            continue;
        }
        EXPECT_EQ(uri.Secure, r.secure) << "row " << i;
        EXPECT_EQ(uri.Host, r.host) << "row " << i;
        EXPECT_EQ(uri.Port, r.port) << "row " << i;
        EXPECT_EQ(uri.Path, r.path) << "row " << i;
        EXPECT_EQ(HostHeader(uri), r.hostHeader) << "row " << i;
    }
}

TEST(ParseUri, RefusesBadAddresses) {
    const wchar_t* rows[] = {
        L"",
        L"ftp://host/a",
        L"httpss://host/a",
        L"https:/host/a",
        L"https://",
        L"https://user@host/a",
        L"https://host:0/a",
        L"http:/host/a",
        L"http://",
        L"http:///a",
        L"http://:80/a",
        L"http://user:pass@host/a",   // credentials are never offered
        L"http://host:0/a",
        L"http://host:65536/a",
        L"http://host:123456/a",
        L"http://host:8a/a",
        L"http://host:-1/a",
        L"http://host/a\r\nX-Injected: 1",  // would add a header of its own
        L"http://host/a\nb",
        L"http://host/a\x7f",
        L"http://ho st/a",
        L"http://ho\u00e7t/a",
        L"http://[::1/a",
        L"http://[zz::1]/a",
        L"http://[127.0.0.1]/a",
        L"http://[::1]x/a",
        L"http://[::1]:99999/a",
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        try {
            const TUri uri = ParseUri(rows[i]);
            ADD_FAILURE() << "row " << i << ": accepted, host " << uri.Host << " path " << uri.Path;
        } catch (const EIdURIException&) {
        }
    }
}

TEST(BuildGetRequest, SendsExactlyTheThreeHeaders) {
    struct Row {
        const wchar_t* url;
        const char* request;
    } rows[] = {
        {L"http://update.example/tramoleia/Bravelo.zip",
         "GET /tramoleia/Bravelo.zip HTTP/1.1\r\n"
         "Host: update.example\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n"},
        {L"http://127.0.0.1:8080/tramoleia/Bravelo.zip",
         "GET /tramoleia/Bravelo.zip HTTP/1.1\r\n"
         "Host: 127.0.0.1:8080\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n"},
        {L"http://[::1]:81",
         "GET / HTTP/1.1\r\n"
         "Host: [::1]:81\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n"},
        // Inside TLS the request is the same bytes; only the default port differs.
        {L"https://update.example/tramoleia/Bravelo.zip",
         "GET /tramoleia/Bravelo.zip HTTP/1.1\r\n"
         "Host: update.example\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(BuildGetRequest(ParseUri(rows[i].url), kAccept, kAgent), rows[i].request)
            << "row " << i;
}

TEST(BuildGetRequest, RefusesHeaderValuesThatBreakLines) {
    const TUri uri = ParseUri(L"http://host/a");
    EXPECT_THROW(BuildGetRequest(uri, L"text/html\r\nX-Evil: 1", kAgent), EIdException);
    EXPECT_THROW(BuildGetRequest(uri, kAccept, L"agent\n"), EIdException);
    EXPECT_THROW(BuildGetRequest(uri, kAccept, L"ag\u00e9nt"), EIdException);
}

}  // namespace
}  // namespace tarpelo::http
