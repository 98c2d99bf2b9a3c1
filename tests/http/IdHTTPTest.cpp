// The Winsock client against a scripted server on loopback.
#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/StringSink.h"

#include <string>

#include "http/IdHTTP.h"

namespace tarpelo::http {
namespace {

using tarpelo::testing::ExpectedRequest;
using tarpelo::testing::HttpTestServer;
using tarpelo::testing::PatternByte;
using tarpelo::testing::ScriptedReply;

using tarpelo::testing::StringSink;

const char* kPath = "/tramoleia/Bravelo.zip";

String UrlFor(const HttpTestServer& server, const std::string& path = kPath, const char* host = "127.0.0.1") {
    const std::string url = "http://" + std::string(host) + ":" + std::to_string(server.Port()) + path;
    return String(url.begin(), url.end());
}

std::string HostFor(const HttpTestServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

// What Get gave: "ok" or the class name of the error, and the status seen.
struct Result {
    std::string outcome;
    int status;
};

// For an EIdHTTPProtocolException the status comes from its ErrorCode. For any other exception it
// comes from the client's ResponseCode.
Result Fetch(TIdHTTP& http, const String& url, StringSink& sink) {
    try {
        http.Get(url, sink);
        return {"ok", http.ResponseCode()};
    } catch (const Exception& e) {
        const String name = e.ClassName();
        if (auto* p = dynamic_cast<const EIdHTTPProtocolException*>(&e))
            return {std::string(name.begin(), name.end()), p->ErrorCode};
        return {std::string(name.begin(), name.end()), http.ResponseCode()};
    }
}

TEST(IdHTTP, RedirectsAreNotFollowed) {
    for (int status : {301, 302, 307}) {
        // The location points back at the same server, so following it would show up there.
        HttpTestServer server({"", ""});
        const std::string location = "http://127.0.0.1:" + std::to_string(server.Port()) + "/elsewhere";
        // Each redirect carries a 5-byte body. It must not reach the sink, because a 3xx status
        // fails before any body is passed on.
        HttpTestServer redirecting({"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                                    "\r\nContent-Length: 5\r\n\r\n", "moved"});
        TIdHTTP http(nullptr);
        StringSink sink;
        const Result r = Fetch(http, UrlFor(redirecting), sink);
        EXPECT_EQ(r.outcome, "EIdHTTPProtocolException") << "status " << status;
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(sink.body, "") << "status " << status;
        EXPECT_EQ(redirecting.Connections(), 1) << "status " << status;
        EXPECT_EQ(server.Connections(), 0) << "status " << status << ": the location was fetched";
    }
}

TEST(IdHTTP, LargeBodyArrivesInPieces) {
    // 8 MiB + 17 = 8388625 bytes. The third reply field makes the server send that many
    // PatternByte bytes after the head.
    const uint64_t size = 8 * 1024 * 1024 + 17;
    HttpTestServer server({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", "", size});
    TIdHTTP http(nullptr);
    StringSink sink;
    ASSERT_EQ(Fetch(http, UrlFor(server), sink).outcome, "ok");
    ASSERT_EQ(sink.body.size(), size);
    EXPECT_GT(sink.writes, 8) << "the body must be passed on as it arrives";
    // Each byte is compared against the pattern. Only the first mismatch is reported, so that a
    // shifted body does not flood the output with millions of failures.
    for (uint64_t i = 0; i < size; ++i)
        if (sink.body[static_cast<size_t>(i)] != PatternByte(i)) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
}

// Both rows set the fourth reply field. The client must end with EIdReadTimeout, not a close
// error, and keep whatever body bytes did arrive (the 3 of "abc" in row 1).
TEST(IdHTTP, SilentServerTimesOut) {
    struct Row {
        ScriptedReply reply;
        std::string body;
    } rows[] = {
        {{"", "", 0, true}, ""},                                                     // says nothing
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abc", 0, true}, "abc"},  // stops halfway
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        HttpTestServer server(rows[i].reply);
        TIdHTTP http(nullptr);
        http.ReadTimeout = 400;
        StringSink sink;
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_EQ(Fetch(http, UrlFor(server), sink).outcome, "EIdReadTimeout") << "row " << i;
        EXPECT_LT(::GetTickCount64() - start, 10000u) << "row " << i;
        EXPECT_EQ(sink.body, rows[i].body) << "row " << i;
    }
}

TEST(IdHTTP, RefusedConnectionFails) {
    uint16_t port;
    {
        // The server exists only inside this block, so after it is destroyed nothing listens on
        // its port and the connect is refused.
        HttpTestServer gone({"", ""});
        port = gone.Port();
    }
    TIdHTTP http(nullptr);
    StringSink sink;
    EXPECT_EQ(Fetch(http, L"http://127.0.0.1:" + IntToStr(port) + L"/x", sink).outcome, "EIdSocketError");
}

TEST(IdHTTP, ConnectTimesOutWhenTheServerNeverAccepts) {
    // A listener whose backlog is full drops further connection attempts without an answer.
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0 by the value-initialisation, so bind picks a free port; getsockname
    // reads it back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<SOCKET> fillers;
    // Four non-blocking connects against a backlog of 1 fill the queue. The Sleep gives them time
    // to settle before the client tries.
    for (int i = 0; i < 4; ++i) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nb = 1;
        ::ioctlsocket(s, FIONBIO, &nb);
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
        fillers.push_back(s);
    }
    ::Sleep(200);
    TIdHTTP http(nullptr);
    http.ConnectTimeout = 500;
    StringSink sink;
    const ULONGLONG start = ::GetTickCount64();
    const Result r = Fetch(http, L"http://127.0.0.1:" + IntToStr(ntohs(addr.sin_port)) + L"/x", sink);
    const ULONGLONG took = ::GetTickCount64() - start;
    for (SOCKET s : fillers) ::closesocket(s);
    ::closesocket(listener);
    ::WSACleanup();
    // If the client connected after all and then waited for a reply, this system did not drop the
    // extra attempt, so the case cannot be tested here.
    if (r.outcome == "EIdReadTimeout") GTEST_SKIP() << "this system's loopback accepted beyond the backlog";
    EXPECT_EQ(r.outcome, "EIdConnectTimeout");
    EXPECT_LT(took, 5000u);
}

TEST(IdHTTP, IPv6LiteralAndHostNames) {
    {
        std::unique_ptr<HttpTestServer> server;
        // Creating an IPv6 listener may throw where IPv6 is unavailable; the IPv6 half is then
        // skipped rather than failed.
        try {
            server = std::make_unique<HttpTestServer>(ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "v6"}, AF_INET6);
        } catch (const std::exception&) {
        }
        if (server) {
            TIdHTTP http(nullptr);
            StringSink sink;
            EXPECT_EQ(Fetch(http, UrlFor(*server, "/a", "[::1]"), sink).outcome, "ok");
            EXPECT_EQ(sink.body, "v6");
            ASSERT_EQ(server->Requests().size(), 1u);
            // The Host header must keep the brackets around the IPv6 literal, followed by the
            // port.
            EXPECT_EQ(server->Requests()[0], ExpectedRequest("/a", "[::1]:" + std::to_string(server->Port())));
        }
    }
    // "localhost" may resolve to ::1 first; the client must go on to 127.0.0.1.
    HttpTestServer server({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "name"});
    TIdHTTP http(nullptr);
    StringSink sink;
    EXPECT_EQ(Fetch(http, UrlFor(server, "/b", "localhost"), sink).outcome, "ok");
    EXPECT_EQ(sink.body, "name");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], ExpectedRequest("/b", "localhost:" + std::to_string(server.Port())));
}

TEST(IdHTTP, BadAddressesSendNothing) {
    TIdHTTP http(nullptr);
    StringSink sink;
    // A scheme other than http and an empty URL are rejected as address errors. The .invalid name
    // can never resolve, so it ends in a socket error instead.
    EXPECT_EQ(Fetch(http, L"ftp://127.0.0.1/x", sink).outcome, "EIdURIException");
    EXPECT_EQ(Fetch(http, L"", sink).outcome, "EIdURIException");
    EXPECT_EQ(Fetch(http, L"http://no-such-host.invalid/x", sink).outcome, "EIdSocketError");
}

}  // namespace
}  // namespace tarpelo::http
