// A scripted HTTP server on loopback for the Windows tests: it accepts connections on a
// thread, records each request's bytes, sends one scripted reply and then closes, or stalls
// until the test ends. Header-only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarpelo::testing {

// Sent in this order: head, body, the generated bytes, and then either a stall or a close. A
// default reply sends nothing and just closes.
struct ScriptedReply {
    std::string head;              // status line and headers, with the empty line
    std::string body;              // sent after the head
    uint64_t generatedBytes = 0;   // then this many pattern bytes (see PatternByte)
    bool stall = false;            // keep the connection open and silent until the server ends
};

// Each byte depends on its position, so a client can check a long download at any offset. Byte 0
// is 0 and byte 1 is 7. Byte 251 is (1757 + 1) % 251 = 1 rather than 0, because the i/251 term
// shifts the sequence so it does not repeat every 251 bytes.
inline char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 251) % 251); }

// A single thread serves connections one after another. A stalled reply therefore holds back every
// later connection until the server is destroyed.
class HttpTestServer {
public:
    // family picks the loopback address the server listens on: AF_INET6 gives ::1, and anything
    // else gives 127.0.0.1.
    explicit HttpTestServer(ScriptedReply reply, int family = AF_INET) : HttpTestServer(std::move(reply), {}, family) {}
    // Answers each request with the reply for its path, or 404 for a path not listed.
    struct ByPath {
        // Keys are compared with the request target exactly as sent, query string included.
        std::map<std::string, ScriptedReply> replies;
    };
    // A server built from a path table always listens on IPv4.
    explicit HttpTestServer(ByPath byPath) : HttpTestServer(ScriptedReply{}, std::move(byPath.replies), AF_INET) {}

private:
    HttpTestServer(ScriptedReply reply, std::map<std::string, ScriptedReply> byPath, int family)
        : reply_(std::move(reply)), byPath_(std::move(byPath)) {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
        // Manual-reset, so once set it stays set for every Stopping check and for a stalled
        // reply's wait.
        stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        listen_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (listen_ == INVALID_SOCKET) throw std::runtime_error("socket");
        // The port is left at zero so the system picks a free one. getsockname then reads it back
        // into addr.
        sockaddr_storage addr{};
        int len = 0;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        }
        // Any of the three failing closes the socket and throws, so no thread is started.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::closesocket(listen_);
            throw std::runtime_error("bind/listen");
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        // The thread starts last, once port_ is known.
        thread_ = ::CreateThread(nullptr, 0, &HttpTestServer::Main, this, 0, nullptr);
    }

public:
    // The thread sees the event within one 50 ms select timeout, or at once if it is stalled. The
    // listening socket is closed only after the thread has ended, so the thread never uses a
    // closed socket.
    ~HttpTestServer() {
        ::SetEvent(stop_);
        ::WaitForSingleObject(thread_, INFINITE);
        ::CloseHandle(thread_);
        ::closesocket(listen_);
        ::CloseHandle(stop_);
        ::WSACleanup();
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t Port() const { return port_; }
    // Returns a copy under the lock, because the server thread may be appending at the same time.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Counted when a connection is accepted, before its request is read.
    int Connections() const { return connections_; }

private:
    static DWORD WINAPI Main(void* self) {
        static_cast<HttpTestServer*>(self)->Serve();
        return 0;
    }

    bool Stopping() const { return ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

    void Serve() {
        while (!Stopping()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listen_, &set);
            timeval tv{0, 50000};
            // The 50 ms timeout keeps the loop checking for stop instead of blocking in accept.
            if (::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
            const SOCKET s = ::accept(listen_, nullptr, nullptr);
            if (s == INVALID_SOCKET) continue;
            ++connections_;
            Answer(s);
            ::closesocket(s);
        }
    }

    // Reading stops at the empty line, at 64 KiB, on close, or after 5 s without data. Whatever
    // was read is recorded, even if partial or empty.
    void Answer(SOCKET s) {
        // The request ends with its empty line: the client sends no body.
        std::string request;
        char buf[4096];
        DWORD timeout = 5000;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof(timeout));
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = ::recv(s, buf, sizeof(buf), 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const ScriptedReply& reply = ReplyFor(request);
        if (!SendAll(s, reply.head) || !SendAll(s, reply.body)) return;
        std::string block;
        // Sends in blocks of at most 64 KiB, and at + i keeps the pattern continuous across
        // blocks. For example, 100000 bytes go out as 65536 then 34464.
        for (uint64_t at = 0; at < reply.generatedBytes;) {
            const uint64_t n = reply.generatedBytes - at < 65536 ? reply.generatedBytes - at : 65536;
            block.resize(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = PatternByte(at + i);
            if (!SendAll(s, block)) return;
            at += n;
        }
        // Blocks this thread until the destructor sets the event.
        if (reply.stall) {
            ::WaitForSingleObject(stop_, INFINITE);
            return;
        }
        ::shutdown(s, SD_SEND);
        // Let the client read to the end before the socket goes away.
        timeout = 2000;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof(timeout));
        // The drain ends when the client closes (recv returns 0) or after 2 s.
        while (::recv(s, buf, sizeof(buf), 0) > 0) {
        }
    }

    // The path is the text between the first two spaces of the request line. An empty request
    // yields an empty path and so gets the 404 reply.
    const ScriptedReply& ReplyFor(const std::string& request) const {
        if (byPath_.empty()) return reply_;
        static const ScriptedReply notFound{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ""};
        const size_t start = request.find(' ') + 1;
        const auto found = byPath_.find(request.substr(start, request.find(' ', start) - start));
        return found == byPath_.end() ? notFound : found->second;
    }

    // send may take only part of the bytes, so it loops. It returns false on an error or a
    // zero-byte send.
    static bool SendAll(SOCKET s, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    ScriptedReply reply_;
    std::map<std::string, ScriptedReply> byPath_;
    SOCKET listen_ = INVALID_SOCKET;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Atomic because the test thread reads it while the server thread increments it.
    std::atomic<int> connections_{0};
};

// The exact request the client must send for a path on this server.
inline std::string ExpectedRequest(const std::string& path, const std::string& hostHeader) {
    // These are the exact bytes: headers in this order, ending with the empty line and no body.
    // This is the shape Answer reads up to.
    return "GET " + path + " HTTP/1.1\r\n"
           "Host: " + hostHeader + "\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
           "\r\n";
}

}  // namespace tarpelo::testing
