// The client over https:// against a TLS front on loopback (Python's ssl module) that forwards
// to a scripted HTTP server: the trusted server gets exactly the request sent in the clear,
// every refused server gets nothing at all.
#include <gtest/gtest.h>

#include "support/ChainTable.h"
#include "support/HttpTestServer.h"
#include "support/StringSink.h"
#include "support/TlsTestServer.h"

#include <string>

#include "http/IdHTTP.h"

namespace tarpelo::http {
namespace {

using tarpelo::testing::ChainRow;
using tarpelo::testing::ExpectedRequest;
using tarpelo::testing::kAccepted;
using tarpelo::testing::kChainRows;
using tarpelo::testing::HttpTestServer;
using tarpelo::testing::PatternByte;
using tarpelo::testing::ScriptedReply;
using tarpelo::testing::TlsCertificate;
using tarpelo::testing::TlsFront;
using tarpelo::testing::TlsMode;

const char* kPath = "/tramoleia/Bravelo.zip";

using tarpelo::testing::StringSink;

String HttpsUrl(uint16_t port, const char* host = "localhost") {
    const std::string url = "https://" + std::string(host) + ":" + std::to_string(port) + kPath;
    return String(url.begin(), url.end());
}

struct Result {
    std::string outcome;  // "ok" or the error's class
    std::string message;
    std::string cause;
};

Result Fetch(TIdHTTP& http, const String& url, StringSink& sink) {
    try {
        http.Get(url, sink);
        return {"ok", "", ""};
    } catch (const Exception& e) {
        return {Utf16ToUtf8(e.ClassName()), Utf16ToUtf8(e.Message()), Utf16ToUtf8(e.Cause)};
    }
}

TEST(IdHTTPOverTls, RefusedServersGetNoRequest) {
    struct Row {
        TlsCertificate certificate;
        TlsMode mode;
        const char* messagePart;
        const char* causePart;
    } rows[] = {
        {TlsCertificate::SelfSigned, TlsMode::Tls12, "autoridade confiável", "CERT_E_UNTRUSTEDROOT"},
        // Wine's SSL policy passes this chain; only its own trust status refuses it.
        {TlsCertificate::UnknownIssuer, TlsMode::Tls12, "autoridade confiável", "CERT_E_CHAINING"},
        {TlsCertificate::Expired, TlsMode::Tls12, "vencido", "CERT_E_EXPIRED"},
        {TlsCertificate::OtherHost, TlsMode::Tls12, "não é do servidor localhost", "CERT_E_CN_NO_MATCH"},
        // The handshake's cause, in Schannel's status or else in the server's own words.
        {TlsCertificate::Trusted, TlsMode::Tls10Only, "não oferece TLS 1.2", "o servidor respondeu em TLS 1.0"},
        {TlsCertificate::Trusted, TlsMode::Tls13Only, "não oferece TLS 1.2", "protocol_version (70)"},
        {TlsCertificate::Trusted, TlsMode::NoSharedCipher, "nenhuma cifra em comum", "handshake_failure (40)"},
        {TlsCertificate::Trusted, TlsMode::ClientCertificate, "exige um certificado do cliente", "CertificateRequest"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        HttpTestServer backend({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"});
        TlsFront front(backend.Port(), rows[i].certificate, rows[i].mode);
        TIdHTTP http(nullptr);
        http.ReadTimeout = 10000;
        StringSink sink;
        const Result r = Fetch(http, HttpsUrl(front.Port()), sink);
        EXPECT_EQ(r.outcome, "EIdTLSError") << "row " << i << ": " << r.message;
        EXPECT_NE(r.message.find(rows[i].messagePart), std::string::npos) << "row " << i << ": " << r.message;
        EXPECT_NE(r.cause.find(rows[i].causePart), std::string::npos) << "row " << i << ": " << r.cause;
        EXPECT_EQ(sink.body, "") << "row " << i;
        EXPECT_EQ(http.ResponseCode(), 0) << "row " << i;
        EXPECT_EQ(backend.Connections(), 0) << "row " << i << ": the request went out";
    }
}

// Hand-made chains (tls_front.py's CHAINS) under the test authority: the platform's chain
// policy first, then our own rules. The server must get the request exactly when the chain
// is accepted; an address sends no server name.
TEST(IdHTTPOverTls, HandMadeChainsTable) {
    const auto& rows = kChainRows;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const ChainRow& r = rows[i];
        HttpTestServer backend({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"});
        TlsFront front(backend.Port(), r.chain);
        TIdHTTP http(nullptr);
        http.ReadTimeout = 10000;
        StringSink sink;
        const Result result = Fetch(http, HttpsUrl(front.Port(), r.host), sink);
        const std::string name = std::string(r.host) == "127.0.0.1" ? "-" : r.host;
        EXPECT_EQ(front.ServerNames(), std::vector<std::string>{name}) << "row " << i << " (" << r.chain << "): SNI";
        if (r.messagePart == kAccepted) {
            EXPECT_EQ(result.outcome, "ok") << "row " << i << " (" << r.chain << "): " << result.message << " / "
                                            << result.cause;
            EXPECT_EQ(sink.body, "ok") << "row " << i;
            EXPECT_EQ(backend.Requests().size(), 1u) << "row " << i;
            continue;
        }
        EXPECT_EQ(result.outcome, "EIdTLSError") << "row " << i << " (" << r.chain << ")";
        EXPECT_NE(result.message.find(r.messagePart), std::string::npos) << "row " << i << ": " << result.message;
        EXPECT_NE(result.cause.find(r.causePart), std::string::npos) << "row " << i << ": " << result.cause;
        EXPECT_EQ(backend.Connections(), 0) << "row " << i << " (" << r.chain << "): the request went out";
    }
}

// Without TLS's closing alert only a reply framed by its length or its chunks is complete.
TEST(IdHTTPOverTls, CutWithoutClosingAlert) {
    struct Row {
        ScriptedReply reply;
        const char* outcome;
        const char* messagePart;
    } rows[] = {
        {{"HTTP/1.0 200 OK\r\n\r\n", "until the close"}, "EIdConnClosedGracefully", "sem o aviso de fim do TLS"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world"}, "ok", ""},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"}, "ok", ""},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only part"}, "EIdConnClosedGracefully",
         "antes do fim da resposta"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        HttpTestServer backend(rows[i].reply);
        TlsFront front(backend.Port(), TlsCertificate::Trusted, TlsMode::NoClosingAlert);
        TIdHTTP http(nullptr);
        http.ReadTimeout = 10000;
        StringSink sink;
        const Result r = Fetch(http, HttpsUrl(front.Port()), sink);
        EXPECT_EQ(r.outcome, rows[i].outcome) << "row " << i << ": " << r.message << " / " << r.cause;
        EXPECT_NE(r.message.find(rows[i].messagePart), std::string::npos) << "row " << i << ": " << r.message;
        EXPECT_EQ(http.BytesReceived(), sink.body.size()) << "row " << i;
    }
}

TEST(IdHTTPOverTls, StalledHandshakeTimesOut) {
    HttpTestServer backend({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"});
    TlsFront front(backend.Port(), TlsCertificate::Trusted, TlsMode::StallHandshake);
    TIdHTTP http(nullptr);
    http.ReadTimeout = 500;
    StringSink sink;
    const ULONGLONG start = ::GetTickCount64();
    const Result r = Fetch(http, HttpsUrl(front.Port()), sink);
    EXPECT_EQ(r.outcome, "EIdReadTimeout") << r.message << " / " << r.cause;
    EXPECT_LT(::GetTickCount64() - start, 10000u);
    EXPECT_EQ(backend.Connections(), 0);
}

// A server that answers in plain HTTP behind an https:// address ends with a clear error,
// not a wait for a handshake that never comes.
TEST(IdHTTPOverTls, PlainHttpServerIsNotTls) {
    HttpTestServer plain({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"});
    TIdHTTP http(nullptr);
    http.ReadTimeout = 10000;
    StringSink sink;
    const Result r = Fetch(http, HttpsUrl(plain.Port(), "127.0.0.1"), sink);
    EXPECT_EQ(r.outcome, "EIdTLSError") << r.message;
    EXPECT_NE(r.message.find("não respondeu em TLS"), std::string::npos) << r.message;
    EXPECT_NE(r.cause.find("tipo 72"), std::string::npos) << r.cause;  // 'H'
    EXPECT_EQ(sink.body, "");
}

}  // namespace
}  // namespace tarpelo::http
