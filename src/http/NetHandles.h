// Owners of what the client holds while it talks to the server: the socket, Schannel's
// credentials and security context, a buffer Schannel allocated, the server's certificate
// and its chain. Each closes its handle once and keeps the thread's last error as it was
// (Winsock's error is the same value), so a code read after a failed call survives the
// clean-up. Kept here, in the shape of win::UniqueAny, until one owner template serves all.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <utility>

namespace tarpelo::http {

template <typename T, void (*close)(T), T invalid>
class UniqueNet {
public:
    UniqueNet() = default;
    explicit UniqueNet(T value) : value_(value) {}
    UniqueNet(const UniqueNet&) = delete;
    UniqueNet& operator=(const UniqueNet&) = delete;
    UniqueNet(UniqueNet&& other) noexcept : value_(other.release()) {}
    UniqueNet& operator=(UniqueNet&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueNet() { reset(); }

    T get() const { return value_; }
    explicit operator bool() const { return value_ != invalid; }
    T release() { return std::exchange(value_, invalid); }
    void reset(T value = invalid) {
        T old = std::exchange(value_, value);
        if (old != invalid) {
            const DWORD saved = ::GetLastError();
            close(old);
            ::SetLastError(saved);
        }
    }

private:
    T value_ = invalid;
};

inline void CloseSocket(SOCKET s) { ::closesocket(s); }
// These call through the functions SecurityApi() loads (SecurityApi.cpp).
void FreeCertificate(PCCERT_CONTEXT c);
void FreeCertificateChain(PCCERT_CHAIN_CONTEXT c);
void FreeSspiBuffer(void* p);
void FreeCredentials(SecHandle* h);
void DeleteContext(SecHandle* h);

using unique_socket = UniqueNet<SOCKET, CloseSocket, INVALID_SOCKET>;
using unique_certificate = UniqueNet<PCCERT_CONTEXT, FreeCertificate, nullptr>;
using unique_certificate_chain = UniqueNet<PCCERT_CHAIN_CONTEXT, FreeCertificateChain, nullptr>;
using unique_sspi_buffer = UniqueNet<void*, FreeSspiBuffer, nullptr>;  // ISC_REQ_ALLOCATE_MEMORY

// SSPI handles are two-word structures with no invalid value, so the owner keeps a flag.
template <void (*release)(SecHandle*)>
class UniqueSecHandle {
public:
    UniqueSecHandle() = default;
    explicit UniqueSecHandle(const SecHandle& handle) : handle_(handle), owned_(true) {}
    UniqueSecHandle(const UniqueSecHandle&) = delete;
    UniqueSecHandle& operator=(const UniqueSecHandle&) = delete;
    UniqueSecHandle(UniqueSecHandle&& other) noexcept
        : handle_(other.handle_), owned_(std::exchange(other.owned_, false)) {}
    UniqueSecHandle& operator=(UniqueSecHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    ~UniqueSecHandle() { reset(); }

    // SSPI takes its handles by non-const pointer even where it only reads them.
    SecHandle* get() { return owned_ ? &handle_ : nullptr; }
    explicit operator bool() const { return owned_; }
    void reset() {
        if (!std::exchange(owned_, false)) return;
        const DWORD saved = ::GetLastError();
        release(&handle_);
        ::SetLastError(saved);
    }
    void reset(const SecHandle& handle) {
        reset();
        handle_ = handle;
        owned_ = true;
    }

private:
    SecHandle handle_{};
    bool owned_ = false;
};

using unique_credentials = UniqueSecHandle<FreeCredentials>;
using unique_security_context = UniqueSecHandle<DeleteContext>;

}  // namespace tarpelo::http
