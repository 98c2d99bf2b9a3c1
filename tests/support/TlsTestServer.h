// TLS on loopback for the Windows tests: a throwaway test authority trusted in the current
// user's Root store of the test prefix, and a TLS front (tests/support/tls_front.py, run
// natively by Python's ssl module) that forwards each request to a scripted HttpTestServer,
// so the request bytes inside TLS are recorded as in the clear. Header-only; Wine only, as
// it starts a Unix program.
//
// The build gives TARPELO_TLS_FRONT (the script's Unix path) and TARPELO_HOST_PYTHON.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>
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

inline bool WaitForFile(const std::string& unixPath, int timeoutMs) {
    const std::wstring path = UnixToWine(unixPath);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts python with the front script and the given arguments. Wine gives no handle to
// wait on for a Unix process, so callers wait for the files it writes.
inline void StartFront(const std::string& arguments) {
    const std::string line = std::string(TARPELO_TLS_FRONT) + " " + arguments;
    std::wstring command = L"\"" + UnixToWine(TARPELO_HOST_PYTHON) + L"\" " + std::wstring(line.begin(), line.end());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw std::runtime_error("cannot start the TLS front (python3)");
    if (pi.hThread) ::CloseHandle(pi.hThread);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
}

// The test authority's folder, made once per test program, and its certificate trusted in
// the current user's Root store until the program ends.
class TestAuthority {
public:
    static TestAuthority& Get() {
        static TestAuthority authority;
        return authority;
    }
    const std::string& Folder() const { return folder_; }

    // Wine's Root store neither finds nor deletes a certificate added to it, so the entry is
    // removed where the store keeps it: the registry key named by its SHA-1 thumbprint.
    ~TestAuthority() {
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
        StartFront("certs " + folder_);
        if (!WaitForFile(folder_ + "/ready", 60000)) throw std::runtime_error("the test certificates were not made");
        const std::string bytes = ReadWholeFile(UnixToWine(folder_ + "/ca.der"));
        HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (!root ||
            !::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
                                                static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                &trusted_))
            throw std::runtime_error("cannot trust the test authority");
        // Written to the registry now, where the chain engine and the clean-up look for it.
        ::CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        ::CertCloseStore(root, 0);
    }

    std::string folder_;
    PCCERT_CONTEXT trusted_ = nullptr;
};

// The certificate the front presents, as made by "tls_front.py certs".
enum class TlsCertificate { Trusted, Expired, OtherHost, SelfSigned };
// How it speaks: TLS 1.2 or later, TLS 1.0 only, or half a handshake and then silence.
enum class TlsMode { Tls12, Tls10Only, StallHandshake };

class TlsFront {
public:
    TlsFront(uint16_t backendPort, TlsCertificate certificate = TlsCertificate::Trusted, TlsMode mode = TlsMode::Tls12) {
        static const char* const certs[] = {"trusted", "expired", "otherhost", "selfsigned"};
        static const char* const modes[] = {"tls12", "tls10", "stall"};
        const TestAuthority& authority = TestAuthority::Get();
        static int serial = 0;
        const std::string portFile = authority.Folder() + "/front" + std::to_string(++serial) + ".port";
        StartFront("serve " + authority.Folder() + " " + certs[static_cast<int>(certificate)] + " " +
                   modes[static_cast<int>(mode)] + " " + std::to_string(backendPort) + " " + portFile);
        if (!WaitForFile(portFile, 30000)) throw std::runtime_error("the TLS front did not start");
        std::istringstream ports(ReadWholeFile(UnixToWine(portFile)));
        int control = 0;
        ports >> port_ >> control;
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        control_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(control));
        if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot reach the TLS front's control port");
    }
    // Closing the control connection ends the front.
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
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(control_, &set);
            timeval tv{0, 20000};
            if (::select(0, &set, nullptr, nullptr, &tv) > 0) {
                char buf[512];
                const int n = ::recv(control_, buf, sizeof(buf), 0);
                if (n > 0) received_.append(buf, static_cast<size_t>(n));
            }
            if (received_.find('\n') != std::string::npos || std::chrono::steady_clock::now() >= end) break;
        }
        std::vector<std::string> names;
        std::istringstream lines(received_);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("sni ", 0) == 0) names.push_back(line.substr(4));
        return names;
    }

private:
    int port_ = 0;
    SOCKET control_ = INVALID_SOCKET;
    std::string received_;
};

}  // namespace tarpelo::testing
