#include "http/IdHTTP.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <vector>

#include "http/ReplyParser.h"
#include "http/Request.h"
#include "http/Url.h"
#include "win/Win32Error.h"

namespace tarpelo::http {

namespace {

// Big enough that a fast local transfer costs few system calls, small enough to keep the
// process far below the memory the download is allowed.
constexpr size_t kReceiveBuffer = 1024 * 1024;

[[noreturn]] void RaiseSocketError(const wchar_t* call, int code) {
    throw EIdSocketError(L"Erro de comunicação com o servidor (" + String(call) + L", " +
                             IntToStr(code) + L"): " + win::SysErrorMessage(static_cast<DWORD>(code)),
                         code);
}

class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) RaiseSocketError(L"WSAStartup", rc);
    }
    ~WinsockSession() { ::WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET s) : s_(s) {}
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    UniqueSocket(UniqueSocket&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
    UniqueSocket& operator=(UniqueSocket&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = o.s_;
            o.s_ = INVALID_SOCKET;
        }
        return *this;
    }
    ~UniqueSocket() { reset(); }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    void reset() {
        if (s_ != INVALID_SOCKET) {
            const int saved = ::WSAGetLastError();
            ::closesocket(s_);
            ::WSASetLastError(saved);
            s_ = INVALID_SOCKET;
        }
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

struct AddrInfoFree {
    void operator()(ADDRINFOW* p) const { ::FreeAddrInfoW(p); }
};
using unique_addrinfo = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

unique_addrinfo Resolve(const TUri& uri) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (uri.IPv6Literal) hints.ai_flags = AI_NUMERICHOST;
    const String host(uri.Host.begin(), uri.Host.end());
    const String port = IntToStr(uri.Port);
    ADDRINFOW* found = nullptr;
    const int rc = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw EIdSocketError(L"Não foi possível encontrar o servidor " + host + L": " +
                                 win::SysErrorMessage(static_cast<DWORD>(rc)),
                             rc);
    return unique_addrinfo(found);
}

// select() on one socket; false when the time ran out.
bool WaitFor(SOCKET s, bool forWrite, DWORD ms, const wchar_t* call) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int rc = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                            forWrite ? &failed : nullptr, &tv);
    if (rc == SOCKET_ERROR) RaiseSocketError(call, ::WSAGetLastError());
    return rc > 0;
}

int PendingError(SOCKET s) {
    int err = 0;
    int len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return ::WSAGetLastError();
    return err;
}

// Tries each address in turn within one overall time limit; the socket stays non-blocking.
UniqueSocket Connect(const TUri& uri, DWORD timeoutMs) {
    const unique_addrinfo addresses = Resolve(uri);
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    int lastError = WSAEHOSTUNREACH;
    for (const ADDRINFOW* ai = addresses.get(); ai; ai = ai->ai_next) {
        UniqueSocket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!s) {
            lastError = ::WSAGetLastError();
            continue;
        }
        u_long nonBlocking = 1;
        if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) RaiseSocketError(L"ioctlsocket", ::WSAGetLastError());
        if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            lastError = err;
            continue;
        }
        const ULONGLONG now = ::GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (!WaitFor(s.get(), true, left, L"connect")) {
            throw EIdConnectTimeout(L"O servidor " + String(uri.Host.begin(), uri.Host.end()) +
                                    L" não atendeu em " + IntToStr(timeoutMs / 1000) + L" s.");
        }
        const int pending = PendingError(s.get());
        if (pending == 0) return s;
        lastError = pending;
    }
    RaiseSocketError(L"connect", lastError);
}

[[noreturn]] void RaiseSilence(DWORD ms) {
    throw EIdReadTimeout(L"O servidor parou de responder por " + IntToStr(ms / 1000) + L" s.");
}

void SendAll(SOCKET s, const std::string& bytes, DWORD timeoutMs) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) RaiseSocketError(L"send", err);
        if (!WaitFor(s, true, timeoutMs, L"send")) RaiseSilence(timeoutMs);
    }
}

void ReceiveReply(SOCKET s, TReplyParser& parser, DWORD timeoutMs) {
    std::vector<char> buffer(kReceiveBuffer);
    while (!parser.Done()) {
        const int n = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n > 0) {
            parser.Feed(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            parser.Close();
        } else {
            const int err = ::WSAGetLastError();
            if (err != WSAEWOULDBLOCK) RaiseSocketError(L"recv", err);
            if (!WaitFor(s, false, timeoutMs, L"recv")) RaiseSilence(timeoutMs);
        }
    }
}

}  // namespace

void THandleSink::Write(const char* data, size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file_, data, piece, &written, nullptr) || written == 0)
            win::RaiseLastOSError(L"WriteFile");
        data += written;
        size -= written;
    }
}

TIdHTTP::TIdHTTP(TComponent* owner) : TComponent(owner) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::Get(const String& url, TBodySink& dest) {
    responseCode_ = 0;
    // Only the stored settings are supported; anything else would be silently ignored.
    if (HandleRedirects || Request.BasicAuthentication || Request.ContentLength != -1 ||
        Request.ContentRangeStart != -1 || Request.ContentRangeEnd != -1 ||
        Request.ContentRangeInstanceLength != -1 || Request.Ranges.Count != 0 ||
        !ProxyParams.ProxyServer.empty() || ProxyParams.BasicAuthentication)
        throw EIdException(L"Configuração do cliente HTTP não suportada.");

    const TUri uri = ParseUri(url);
    const std::string request = BuildGetRequest(uri, Request.Accept, Request.UserAgent);
    WinsockSession winsock;
    const UniqueSocket s = Connect(uri, ConnectTimeout);
    SendAll(s.get(), request, ReadTimeout);
    TReplyParser parser(dest);
    try {
        ReceiveReply(s.get(), parser, ReadTimeout);
    } catch (...) {
        responseCode_ = parser.Status();
        throw;
    }
    responseCode_ = parser.Status();
}

}  // namespace tarpelo::http
