// What the server said in the clear during the handshake, read from hand-made flights whole,
// cut at every byte and byte by byte, and the message a failed handshake gets from it.
#include <gtest/gtest.h>

#include "http/HandshakeObserver.h"

namespace tarpelo::http {
namespace {

// Builds a TLS record: content type, major version 3, the given minor, then the body length as two
// big-endian bytes. For example, a 49-byte handshake body gives the header 22, 3, 3, 0, 49. Only
// rows that pass a minor of 1 make the record header differ from 3.3.
std::string Record(int type, const std::string& body, int minor = 3) {
    std::string r{static_cast<char>(type), 3, static_cast<char>(minor), static_cast<char>(body.size() >> 8),
                  static_cast<char>(body.size() & 0xFF)};
    return r + body;
}

// Builds a handshake message: one type byte, then the body length in three big-endian bytes. For
// the 20000-byte certificate body the length bytes are 0x00, 0x4E, 0x20.
std::string Message(int type, const std::string& body) {
    return std::string{static_cast<char>(type), static_cast<char>(body.size() >> 16),
                       static_cast<char>((body.size() >> 8) & 0xFF), static_cast<char>(body.size() & 0xFF)} +
           body;
}

// A ServerHello body starts with the version bytes 3 and minor, followed by 38 filler bytes. Minor
// 3 is read as 0x0303 and minor 1 as 0x0301. Inside a record, the version ends at byte 11: 5
// header bytes, then 4 message-header bytes, then 2 version bytes.
std::string ServerHello(int minor) { return Message(2, std::string{3, static_cast<char>(minor)} + std::string(38, 'r')); }
// An alert record has level 2 (fatal) followed by the description byte. The observer reports that
// description byte.
std::string Alert(int description) { return Record(21, std::string{2, static_cast<char>(description)}); }

constexpr uint32_t kInternalError = 0x80090304u;

// The expected view after feeding: the ServerHello version, whether a CertificateRequest (message
// type 13) was seen, and the first alert's description.
struct Seen {
    std::optional<uint16_t> version;
    bool asked;
    std::optional<uint8_t> alert;
};

// `where` names the row and the way it was fed, so that a failure shows which split broke it.
void ExpectSeen(const THandshakeObserver& o, const Seen& want, const std::string& where) {
    EXPECT_EQ(o.ServerVersion(), want.version) << where;
    EXPECT_EQ(o.AskedForClientCertificate(), want.asked) << where;
    EXPECT_EQ(o.Alert(), want.alert) << where;
}

TEST(HandshakeObserver, ReadsTheServersFlightInAnySplit) {
    const std::string certificate = Message(11, std::string(20000, 'c'));  // spans two records
    // The flight is 20004 + 7 + 4 = 20015 bytes. Row 3 carries it as a 16384-byte record followed
    // by a 3631-byte record, so messages straddle record boundaries.
    const std::string flight = certificate + Message(13, "req") + Message(14, "");
    // Rows 8 and 9 cut the same record at 11 and 10 bytes. Eleven bytes reach the end of the
    // version, so it is reported; ten stop one byte short, so nothing is.
    struct Row {
        std::string bytes;
        Seen seen;
    } rows[] = {
        {Record(22, ServerHello(3)), {0x0303, false, std::nullopt}},
        {Record(22, ServerHello(1)) + Alert(70), {0x0301, false, 70}},
        {Alert(40), {std::nullopt, false, 40}},
        {Record(22, ServerHello(3)) + Record(22, flight.substr(0, 16384)) + Record(22, flight.substr(16384)),
         {0x0303, true, std::nullopt}},
        // A record header may carry any minor version; only the first alert counts.
        {Record(22, ServerHello(3) + Message(13, "")) + Alert(40) + Alert(70), {0x0303, true, 40}},
        // After the server's ChangeCipherSpec everything is encrypted: nothing more is read.
        {Record(22, ServerHello(3)) + Record(20, "\x01") + Record(22, Message(13, "x")) + Alert(70),
         {0x0303, false, std::nullopt}},
        // Not TLS at all (a plain HTTP reply): nothing is read.
        {"HTTP/1.1 200 OK\r\n\r\n" + Alert(70), {std::nullopt, false, std::nullopt}},
        {Record(22, ServerHello(3), 1), {0x0303, false, std::nullopt}},
        {Record(22, ServerHello(3)).substr(0, 11), {0x0303, false, std::nullopt}},
        {Record(22, ServerHello(3)).substr(0, 10), {std::nullopt, false, std::nullopt}},
        {"", {std::nullopt, false, std::nullopt}},
    };
    // Every row must give the same view whole, byte by byte and split in two at each cut. Rows
    // longer than 200 bytes step the cut by 97, which keeps the 24074-byte row to about 250 cuts
    // instead of 24073.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string& b = rows[i].bytes;
        THandshakeObserver whole;
        whole.Feed(b.data(), b.size());
        ExpectSeen(whole, rows[i].seen, "row " + std::to_string(i) + " whole");
        THandshakeObserver single;
        for (char c : b) single.Feed(&c, 1);
        ExpectSeen(single, rows[i].seen, "row " + std::to_string(i) + " byte by byte");
        for (size_t cut = 1; cut < b.size(); cut += (b.size() > 200 ? 97 : 1)) {
            THandshakeObserver two;
            two.Feed(b.data(), cut);
            two.Feed(b.data() + cut, b.size() - cut);
            ExpectSeen(two, rows[i].seen, "row " + std::to_string(i) + " cut at " + std::to_string(cut));
        }
    }
}

// Each row feeds the bytes into an observer, then describes the failure for the given status. The
// message must contain the expected part and the host name, and Detail must match exactly; an
// empty detail means nothing was added.
TEST(DescribeHandshakeFailure, NamesTheCauseWhereAnyoneSaysIt) {
    struct Row {
        uint32_t status;
        std::string bytes;
        const char* messagePart;
        const char* detail;
    } rows[] = {
        // Schannel names it itself (on Windows).
        {0x00090320u, "", "exige um certificado do cliente", ""},
        {0x80090302u, "", "não oferece TLS 1.2", ""},
        {0x80090331u, "", "nenhuma cifra em comum", ""},
        // Wine says SEC_E_INTERNAL_ERROR; the server's words name it.
        {kInternalError, Record(22, ServerHello(3) + Message(13, "")) + Alert(40), "exige um certificado do cliente",
         "o servidor pediu um certificado do cliente (CertificateRequest)"},
        {kInternalError, Alert(116), "exige um certificado do cliente", "alerta TLS do servidor: certificate_required (116)"},
        {kInternalError, Alert(70), "não oferece TLS 1.2", "alerta TLS do servidor: protocol_version (70)"},
        {kInternalError, Record(22, ServerHello(1)), "não oferece TLS 1.2", "o servidor respondeu em TLS 1.0"},
        {kInternalError, Record(22, ServerHello(0)), "não oferece TLS 1.2", "o servidor respondeu em SSL 3.0"},
        {kInternalError, Alert(40), "nenhuma cifra em comum", "alerta TLS do servidor: handshake_failure (40)"},
        {kInternalError, Alert(71), "nenhuma cifra em comum", "alerta TLS do servidor: insufficient_security (71)"},
        {kInternalError, Alert(112), "Não foi possível estabelecer uma conexão segura",
         "alerta TLS do servidor: unrecognized_name (112)"},
        {kInternalError, Alert(200), "Não foi possível estabelecer uma conexão segura", "alerta TLS do servidor: alerta 200 (200)"},
        {kInternalError, Record(22, ServerHello(3)), "Não foi possível estabelecer uma conexão segura", ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        THandshakeObserver seen;
        seen.Feed(rows[i].bytes.data(), rows[i].bytes.size());
        const THandshakeFailure f = DescribeHandshakeFailure(rows[i].status, seen, L"servidor.exemplo");
        // Message and Detail are UTF-16 and are converted to UTF-8 so they can be compared with
        // the narrow literals.
        const std::string message = Utf16ToUtf8(f.Message);
        EXPECT_NE(message.find(rows[i].messagePart), std::string::npos) << "row " << i << ": " << message;
        EXPECT_NE(message.find("servidor.exemplo"), std::string::npos) << "row " << i << ": " << message;
        EXPECT_EQ(Utf16ToUtf8(f.Detail), rows[i].detail) << "row " << i;
    }
}

}  // namespace
}  // namespace tarpelo::http
