// Two connected loopback sockets, for tests of what is done with libpq's socket.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace tarpelo::testing {

struct TWinsock {
    TWinsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~TWinsock() { ::WSACleanup(); }
};

// Two connected loopback sockets; the writer is non-blocking, as libpq's are.
struct TSocketPair {
    SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
    TSocketPair() {
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        reader = ::accept(listener, nullptr, nullptr);
        ::closesocket(listener);
        u_long on = 1;
        ::ioctlsocket(writer, FIONBIO, &on);
    }
    ~TSocketPair() {
        if (writer != INVALID_SOCKET) ::closesocket(writer);
        if (reader != INVALID_SOCKET) ::closesocket(reader);
    }
    unsigned long long Key() const { return static_cast<unsigned long long>(writer); }
    // What the reader can take within a short while (nothing when nothing came).
    std::string Available() const {
        std::string got;
        char buffer[65536];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(reader, &set);
            timeval wait{0, 200 * 1000};
            if (::select(0, &set, nullptr, nullptr, &wait) != 1) return got;
            const int n = ::recv(reader, buffer, sizeof buffer, 0);
            if (n <= 0) return got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
};

}  // namespace tarpelo::testing
