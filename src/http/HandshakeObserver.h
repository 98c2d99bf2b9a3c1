// What the server said in the clear during a TLS 1.2 handshake: the version in its
// ServerHello, whether it asked for a client certificate, the first alert it sent. Schannel
// under Wine reports nearly every failed handshake as SEC_E_INTERNAL_ERROR; these facts name
// the cause for the log. Pure: bytes in, as the socket gives them, in any split.
//
// Once the server sends ChangeCipherSpec the rest is encrypted, and nothing more is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/SysUtils.h"

namespace tarpelo::http {

class THandshakeObserver {
public:
    void Feed(const char* data, size_t size);

    std::optional<uint16_t> ServerVersion() const { return serverVersion_; }
    bool AskedForClientCertificate() const { return askedForCertificate_; }
    // The description byte of the server's first alert.
    std::optional<uint8_t> Alert() const { return alert_; }

private:
    void OnRecordByte(uint8_t b);
    void OnHandshakeByte(uint8_t b);

    bool stopped_ = false;  // encrypted from here on, or not TLS at all
    std::string header_;    // the record header being collected
    uint8_t recordType_ = 0;
    size_t recordLeft_ = 0;
    std::string message_;   // the handshake message header (and ServerHello's version)
    size_t messageLeft_ = 0;
    std::string alertBytes_;
    std::optional<uint16_t> serverVersion_;
    bool askedForCertificate_ = false;
    std::optional<uint8_t> alert_;
};

// The alert's name ("protocol_version"), or its number when it is not known.
String TlsAlertName(uint8_t description);

struct THandshakeFailure {
    String Message;  // for the user
    String Detail;   // for the log, after the failing call and status; may be empty
};

// The message for a handshake that failed with status, from Schannel's status where it
// says the cause, else from what the server sent.
THandshakeFailure DescribeHandshakeFailure(uint32_t status, const THandshakeObserver& seen, const String& host);

}  // namespace tarpelo::http
