// The TCP connection to the update server, with every wait bounded: the connect by its own
// time limit, each send and receive by the longest silence allowed.
#pragma once

#include "http/NetHandles.h"
#include "http/Url.h"

namespace tarpelo::http {

// Winsock started for as long as the object lives.
class TWinsockSession {
public:
    TWinsockSession();
    ~TWinsockSession();
    TWinsockSession(const TWinsockSession&) = delete;
    TWinsockSession& operator=(const TWinsockSession&) = delete;
};

class TTcpStream {
public:
    // Connects to the address's host and port, trying each address the name resolves to
    // within connectTimeoutMs in all. Raises EIdSocketError or EIdConnectTimeout.
    TTcpStream(const TUri& uri, DWORD connectTimeoutMs, DWORD silenceMs);

    // Raises EIdSocketError, or EIdReadTimeout after silenceMs without progress.
    void SendAll(const char* data, size_t size);
    // Up to size bytes, as soon as any arrive; 0 once the server has closed its side.
    size_t ReceiveSome(char* data, size_t size);

private:
    TWinsockSession winsock_;
    unique_socket socket_;
    DWORD silenceMs_;
};

}  // namespace tarpelo::http
