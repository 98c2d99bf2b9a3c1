/*
 * Opens a non-blocking TCP connection to a parsed address and moves bytes over it with every wait
 * bounded. The constructor resolves the host, tries each returned address under one shared
 * deadline and keeps the first socket that connects. SendAll and ReceiveSome then loop on send and
 * recv, and wait in select for up to silenceMs_ whenever Winsock answers WSAEWOULDBLOCK. Socket
 * failures become EIdSocketError, and waits that run out become EIdConnectTimeout or
 * EIdReadTimeout. Because winsock_ is declared before socket_, Winsock starts before the connect
 * and the socket is closed before WSACleanup.
 */
#include "http/TcpStream.h"

#include <ws2tcpip.h>

#include <climits>
#include <memory>

#include "http/HttpErrors.h"
#include "win/Win32Error.h"

namespace tarpelo::http {

namespace {

[[noreturn]] void RaiseSocketError(const wchar_t* call, int code) {
    win::RaiseOSErrorAs<EIdSocketError>(call, static_cast<DWORD>(code), L"Erro de comunicação com o servidor:", code);
}

[[noreturn]] void RaiseSilence(DWORD ms, const wchar_t* call) {
    // The message shows whole seconds by integer division, so 1500 ms reads "1 s"; Cause keeps the
    // exact milliseconds.
    EIdReadTimeout error(L"O servidor parou de responder por " + IntToStr(ms / 1000) + L" s.");
    error.Cause = String(call) + L": nenhum progresso em " + IntToStr(ms) + L" ms";
    throw error;
}

// Widens each byte to one UTF-16 unit, which is only right for ASCII; ParseUri admits nothing else
// into a host.
String Wide(const std::string& ascii) { return String(ascii.begin(), ascii.end()); }

struct AddrInfoFree {
    void operator()(ADDRINFOW* p) const { ::FreeAddrInfoW(p); }
};
using unique_addrinfo = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

unique_addrinfo Resolve(const TUri& uri) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A bracketed literal is marked numeric so that no name lookup is tried; AF_UNSPEC lets a name
    // yield both IPv4 and IPv6 addresses.
    if (uri.IPv6Literal) hints.ai_flags = AI_NUMERICHOST;
    const String port = IntToStr(uri.Port);
    ADDRINFOW* found = nullptr;
    const int rc = ::GetAddrInfoW(Wide(uri.Host).c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        win::RaiseOSErrorAs<EIdSocketError>(L"GetAddrInfoW", static_cast<DWORD>(rc),
                                            L"Não foi possível encontrar o servidor " + Wide(uri.Host) + L":", rc);
    return unique_addrinfo(found);
}

// select() on one socket; false when the time ran out.
bool Select(SOCKET s, bool forWrite, DWORD ms, const wchar_t* call) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    // Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives {2, 500000}.
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument. A non-blocking connect that fails is reported in the
    // except set, so a positive result alone does not mean success.
    const int rc = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                            forWrite ? &failed : nullptr, &tv);
    if (rc == SOCKET_ERROR) RaiseSocketError(call, ::WSAGetLastError());
    return rc > 0;
}

// If getsockopt itself fails, its own error is returned instead, so a nonzero result still means
// the connect failed.
int PendingError(SOCKET s) {
    int err = 0;
    int len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return ::WSAGetLastError();
    return err;
}

// Tries each address in turn within one overall time limit; the socket stays non-blocking.
unique_socket Connect(const TUri& uri, DWORD timeoutMs) {
    const unique_addrinfo addresses = Resolve(uri);
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    // Reported only if no address recorded an error of its own.
    int lastError = WSAEHOSTUNREACH;
    for (const ADDRINFOW* ai = addresses.get(); ai; ai = ai->ai_next) {
        unique_socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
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
        // All addresses share one budget. With 10000 ms and a first address that fails after 7000
        // ms, the next gets 3000. Once past the deadline, a zero wait polls once. A time-out
        // throws at once, and later addresses are not tried.
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (!Select(s.get(), true, left, L"connect")) {
            EIdConnectTimeout error(L"O servidor " + Wide(uri.Host) + L" não atendeu em " +
                                    IntToStr(timeoutMs / 1000) + L" s.");
            error.Cause = L"connect: sem resposta em " + IntToStr(timeoutMs) + L" ms";
            throw error;
        }
        // select also wakes for a refused connect, and SO_ERROR tells the two apart.
        const int pending = PendingError(s.get());
        if (pending == 0) return s;
        lastError = pending;
    }
    RaiseSocketError(L"connect", lastError);
}

}  // namespace

TWinsockSession::TWinsockSession() {
    WSADATA data;
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) RaiseSocketError(L"WSAStartup", rc);
}

// Runs only after a successful WSAStartup, because a failing constructor throws and no destructor
// follows.
TWinsockSession::~TWinsockSession() { ::WSACleanup(); }

TTcpStream::TTcpStream(const TUri& uri, DWORD connectTimeoutMs, DWORD silenceMs)
    : socket_(Connect(uri, connectTimeoutMs)), silenceMs_(silenceMs) {}

void TTcpStream::SendAll(const char* data, size_t size) {
    while (size > 0) {
        // send takes an int length, so larger buffers go out in INT_MAX pieces.
        const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        const int n = ::send(socket_.get(), data, piece, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) RaiseSocketError(L"send", err);
        // The wait restarts after every stall, so silenceMs_ bounds each pause and not the whole
        // transfer.
        if (!Select(socket_.get(), true, silenceMs_, L"send")) RaiseSilence(silenceMs_, L"send");
    }
}

size_t TTcpStream::ReceiveSome(char* data, size_t size) {
    const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        const int n = ::recv(socket_.get(), data, want, 0);
        // Zero is the peer's orderly close and is passed through to the caller.
        if (n >= 0) return static_cast<size_t>(n);
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) RaiseSocketError(L"recv", err);
        if (!Select(socket_.get(), false, silenceMs_, L"recv")) RaiseSilence(silenceMs_, L"recv");
    }
}

}  // namespace tarpelo::http
