// TLS through Schannel inside the TCP connection: the handshake (with the host name sent for
// SNI; none for an address), the server's certificate checked, then the request encrypted and the reply decrypted.
// TLS 1.2 is the only version offered: Schannel's SCHANNEL_CRED cannot negotiate 1.3, and
// anything older is refused.
#pragma once

#include <string_view>
#include <vector>

#include "http/HandshakeObserver.h"
#include "http/NetHandles.h"
#include "http/TcpStream.h"
#include "http/TlsRecords.h"

namespace tarpelo::http {

class TTlsStream {
public:
    // Shakes hands with the server at the other end of tcp and verifies its certificate for
    // host. Raises EIdTLSError (or the TCP stream's own errors, time-outs included).
    TTlsStream(TTcpStream& tcp, const String& host);

    void SendAll(const char* data, size_t size);
    // The next plaintext, as soon as some arrives; empty once the server has closed the
    // connection (with or without TLS's own closing alert). Valid until the next call.
    std::string_view Receive();
    // Whether the server ended with TLS's closing alert (once Receive has come back empty);
    // without it the end may have been forged by whoever sits on the line.
    bool EndedWithAlert() const { return closedWithAlert_; }

private:
    void Handshake();
    void ReceiveHandshakeBytes();
    void SendToken(const void* token, size_t size, bool failing);
    [[noreturn]] void RaiseHandshakeFailure(SECURITY_STATUS status);
    void CheckProtocol();
    void DecryptWholeRecords();

    TTcpStream& tcp_;
    const String host_;
    const bool sendServerName_;  // host_ goes out for SNI unless it is an address
    unique_credentials credentials_;
    unique_security_context context_;
    SecPkgContext_StreamSizes sizes_{};
    TTlsRecordBuffer in_;
    std::vector<char> out_;
    THandshakeObserver observer_;
    bool closed_ = false;
    bool closedWithAlert_ = false;
};

}  // namespace tarpelo::http
