// One table of replies, read by the client over both transports: in the clear from a scripted
// server, and over https:// through a TLS front (Python's ssl module) before the same server.
// What reaches the sink, the status and the error must not depend on the transport.
#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/StringSink.h"
#include "support/TlsTestServer.h"

#include <memory>
#include <string>

#include "http/IdHTTP.h"

namespace tarpelo::http {
namespace {

using tarpelo::testing::ExpectedRequest;
using tarpelo::testing::HttpTestServer;
using tarpelo::testing::PatternByte;
using tarpelo::testing::ScriptedReply;
using tarpelo::testing::StringSink;
using tarpelo::testing::TlsFront;

const char* kPath = "/tramoleia/Bravelo.zip";

enum class Transport { Plain, Tls };

// The address the client is given, and the Host header it must send for it.
struct Endpoint {
    String url;
    std::string host;
};

Endpoint EndpointFor(Transport transport, uint16_t port) {
    const std::string host = (transport == Transport::Tls ? "localhost:" : "127.0.0.1:") + std::to_string(port);
    const std::string url = (transport == Transport::Tls ? "https://" : "http://") + host + kPath;
    return {String(url.begin(), url.end()), host};
}

// "ok" or the class name of the error, and the status seen.
struct Result {
    std::string outcome;
    int status;
    std::string message;
};

Result Fetch(TIdHTTP& http, const String& url, StringSink& sink) {
    try {
        http.Get(url, sink);
        return {"ok", http.ResponseCode(), ""};
    } catch (const Exception& e) {
        const int status = dynamic_cast<const EIdHTTPProtocolException*>(&e)
                               ? dynamic_cast<const EIdHTTPProtocolException*>(&e)->ErrorCode
                               : http.ResponseCode();
        return {Utf16ToUtf8(e.ClassName()), status, Utf16ToUtf8(e.Message() + L" / " + e.Cause)};
    }
}

TEST(IdHTTP, RepliesTableOverBothTransports) {
    const uint64_t large = 3 * 1024 * 1024 + 5;
    std::string largeBody;
    for (uint64_t i = 0; i < large; ++i) largeBody += PatternByte(i);
    struct Row {
        ScriptedReply reply;
        const char* outcome;
        int status;
        std::string body;  // what must reach the sink
    } rows[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world"}, "ok", 200, "hello world"},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n"},
         "ok", 200, "hello world"},
        // No length: only the end of the connection (over TLS, its closing alert) ends the body.
        {{"HTTP/1.0 200 OK\r\n\r\n", "until the close"}, "ok", 200, "until the close"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""}, "ok", 200, ""},
        {{"HTTP/1.1 200 OK\r\n\r\n", ""}, "ok", 200, ""},
        {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"}, "ok", 200, "ok"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large) + "\r\n\r\n", "", large}, "ok", 200,
         largeBody},
        {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", "not found"}, "EIdHTTPProtocolException", 404, ""},
        {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\n", "deny"},
         "EIdHTTPProtocolException", 401, ""},
        {{"HTTP/1.1 500 Internal Server Error\r\n\r\n", "oops"}, "EIdHTTPProtocolException", 500, ""},
        {{"HTTP/1.1 302 Found\r\nLocation: https://localhost/x\r\nContent-Length: 0\r\n\r\n", ""},
         "EIdHTTPProtocolException", 302, ""},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only part"}, "EIdConnClosedGracefully", 200, "only part"},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\nffffffffffffffffff\r\nx"},
         "EIdReplyError", 200, "hello"},
        {{"", ""}, "EIdConnClosedGracefully", 0, ""},
    };
    for (Transport transport : {Transport::Plain, Transport::Tls}) {
        const char* name = transport == Transport::Tls ? "https" : "http";
        for (size_t i = 0; i < std::size(rows); ++i) {
            HttpTestServer backend(rows[i].reply);
            std::unique_ptr<TlsFront> front;
            if (transport == Transport::Tls) front = std::make_unique<TlsFront>(backend.Port());
            const Endpoint endpoint = EndpointFor(transport, front ? front->Port() : backend.Port());
            TIdHTTP http(nullptr);
            http.ReadTimeout = 10000;
            StringSink sink;
            const Result r = Fetch(http, endpoint.url, sink);
            EXPECT_EQ(r.outcome, rows[i].outcome) << name << " row " << i << ": " << r.message;
            EXPECT_EQ(r.status, rows[i].status) << name << " row " << i;
            EXPECT_TRUE(sink.body == rows[i].body) << name << " row " << i << ": " << sink.body.size() << " bytes arrived";
            EXPECT_EQ(http.BytesReceived(), sink.body.size()) << name << " row " << i;
            const auto requests = backend.Requests();
            ASSERT_EQ(requests.size(), 1u) << name << " row " << i;
            EXPECT_EQ(requests[0], ExpectedRequest(kPath, endpoint.host)) << name << " row " << i;
            if (front) EXPECT_EQ(front->ServerNames(), std::vector<std::string>{"localhost"}) << name << " row " << i;
        }
    }
}

}  // namespace
}  // namespace tarpelo::http
