// TLS on loopback for the Windows tests: a throwaway test authority trusted in the current
// user's Root store of the test prefix, and TLS fronts (tests/support/tls_front.py, run
// natively with Python's ssl module) that forward each request to a scripted HttpTestServer,
// so the request bytes inside TLS are recorded as in the clear. One Python program serves
// the whole test program. Header-only; Wine only, as it starts a Unix program.
//
// The build gives TARPELO_TLS_FRONT (the script's Unix path) and TARPELO_HOST_PYTHON.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/WinTestFiles.h"

namespace tarpelo::testing {

// The Windows path of a Unix path through Wine's drive Z:.
inline std::wstring UnixToWine(const std::string& unixPath) {
    std::wstring out = L"Z:";
    for (char c : unixPath) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return out;
}

namespace tls_front {

inline bool WaitForFile(const std::string& unixPath, int timeoutMs) {
    const std::wstring path = UnixToWine(unixPath);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A connection to the front program's control port with one command line sent; the caller
// holds Winsock started.
inline SOCKET Command(int port, const std::string& line) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    const std::string text = line + "\n";
    if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size())) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        throw std::runtime_error("cannot reach the TLS front program (error " + std::to_string(::WSAGetLastError()) + ")");
    }
    return s;
}

// Appends what arrives on s to received until it holds a whole line after from, or the
// time runs out; false then.
inline bool ReadLine(SOCKET s, std::string& received, size_t from, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (received.find('\n', from) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 20000};
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
        char buf[512];
        const int n = ::recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        received.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace tls_front

// The front program and its test authority, started once per test program; the authority is
// trusted in the current user's Root store until the program ends.
class TestAuthority {
public:
    static TestAuthority& Get() {
        static TestAuthority authority;
        return authority;
    }
    const std::string& Folder() const { return folder_; }
    int ControlPort() const { return control_; }

    // Wine's Root store neither finds nor deletes a certificate added to it, so the entry is
    // removed where the store keeps it: the registry key named by its SHA-1 thumbprint.
    ~TestAuthority() {
        const std::string failure = ReadWholeFile(UnixToWine(folder_ + "/front.err"));
        if (failure != "<missing>") std::fprintf(stderr, "TLS front failed:\n%s\n", failure.c_str());
        ::closesocket(lifeline_);
        ::WSACleanup();
        RemoveTree(UnixToWine(folder_));
        if (!trusted_) return;
        BYTE hash[20];
        DWORD size = sizeof(hash);
        if (::CertGetCertificateContextProperty(trusted_, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
            std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
            for (DWORD i = 0; i < size; ++i) {
                key += L"0123456789ABCDEF"[hash[i] >> 4];
                key += L"0123456789ABCDEF"[hash[i] & 15];
            }
            ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        }
        ::CertFreeCertificateContext(trusted_);
    }

private:
    TestAuthority() {
        folder_ = "/tmp/tarpelo-tls-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
        const std::string portFile = folder_ + ".port";
        Start(folder_ + " " + portFile);
        if (!tls_front::WaitForFile(portFile, 60000)) throw std::runtime_error("the TLS front program did not start");
        control_ = std::stoi(ReadWholeFile(UnixToWine(portFile)));
        ::DeleteFileW(UnixToWine(portFile).c_str());
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        lifeline_ = tls_front::Command(control_, "hold");
        Trust(ReadWholeFile(UnixToWine(folder_ + "/ca.der")));
    }

    // Wine gives no handle to wait on for a Unix process, so the files it writes tell.
    static void Start(const std::string& arguments) {
        const std::string line = std::string(TARPELO_TLS_FRONT) + " " + arguments;
        std::wstring command = L"\"" + UnixToWine(TARPELO_HOST_PYTHON) + L"\" " + std::wstring(line.begin(), line.end());
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            throw std::runtime_error("cannot start the TLS front program (python3)");
        if (pi.hThread) ::CloseHandle(pi.hThread);
        if (pi.hProcess) ::CloseHandle(pi.hProcess);
    }

    void Trust(const std::string& der) {
        HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (!root ||
            !::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                &trusted_))
            throw std::runtime_error("cannot trust the test authority");
        // Written to the registry now, where the chain engine and the clean-up look for it.
        ::CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        ::CertCloseStore(root, 0);
    }

    std::string folder_;
    int control_ = 0;
    SOCKET lifeline_ = INVALID_SOCKET;
    PCCERT_CONTEXT trusted_ = nullptr;
};

// The certificate the front presents.
enum class TlsCertificate { Trusted, Expired, OtherHost, SelfSigned, UnknownIssuer };
// How it speaks: TLS 1.2 or later, TLS 1.0 only, TLS 1.3 only, with no cipher a Windows
// client offers, asking for a client certificate, ending without TLS's closing alert, or half
// a handshake and then silence.
enum class TlsMode { Tls12, Tls10Only, Tls13Only, NoSharedCipher, ClientCertificate, NoClosingAlert, StallHandshake };

class TlsFront {
public:
    TlsFront(uint16_t backendPort, TlsCertificate certificate = TlsCertificate::Trusted, TlsMode mode = TlsMode::Tls12)
        : TlsFront(backendPort, CertificateName(certificate), mode) {}
    // chain: one of the hand-made chains that tls_front.py lists (CHAINS), made on first use.
    TlsFront(uint16_t backendPort, const std::string& chain, TlsMode mode = TlsMode::Tls12) {
        static const char* const modes[] = {"tls12", "tls10", "tls13", "nocipher", "clientcert", "noalert", "stall"};
        const TestAuthority& authority = TestAuthority::Get();
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        control_ = tls_front::Command(authority.ControlPort(), "serve " + chain + " " + modes[static_cast<int>(mode)] +
                                                                   " " + std::to_string(backendPort));
        // A chain is made (keys and all) by the first front that presents it.
        if (!tls_front::ReadLine(control_, received_, 0, 60000) || received_.rfind("port ", 0) != 0) {
            ::closesocket(control_);
            ::WSACleanup();
            throw std::runtime_error("the TLS front did not start");
        }
        port_ = std::stoi(received_.substr(5));
        namesFrom_ = received_.find('\n') + 1;
    }
    // Closing the control connection stops the front.
    ~TlsFront() {
        ::closesocket(control_);
        ::WSACleanup();
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t Port() const { return static_cast<uint16_t>(port_); }

    // The server names the client sent in its handshakes so far ("-" for none); waits up
    // to timeoutMs for at least one.
    std::vector<std::string> ServerNames(int timeoutMs = 2000) {
        tls_front::ReadLine(control_, received_, namesFrom_, timeoutMs);
        std::vector<std::string> names;
        std::istringstream lines(received_.substr(namesFrom_));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("sni ", 0) == 0) names.push_back(line.substr(4));
        return names;
    }

private:
    static std::string CertificateName(TlsCertificate certificate) {
        static const char* const names[] = {"trusted", "expired", "otherhost", "selfsigned", "unknownissuer"};
        return names[static_cast<int>(certificate)];
    }

    SOCKET control_ = INVALID_SOCKET;
    int port_ = 0;
    std::string received_;
    size_t namesFrom_ = 0;
};

}  // namespace tarpelo::testing
