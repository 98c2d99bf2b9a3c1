// Owners of what the client holds while it talks to the server: the socket, Schannel's
// credentials and security context, a buffer Schannel allocated, the server's certificate
// and its chain. Each closes its handle once and keeps the thread's last error as it was
// (Winsock's error is the same value), so a code read after a failed call survives the
// clean-up. All but the two-word SSPI handles use the layer's one owner template.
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

#include "win/Handles.h"

namespace tarpelo::http {

inline void CloseSocket(SOCKET s) { ::closesocket(s); }
// These call through the functions SecurityApi() loads (SecurityApi.cpp).
void FreeCertificate(PCCERT_CONTEXT c);
void FreeCertificateChain(PCCERT_CHAIN_CONTEXT c);
void FreeSspiBuffer(void* p);
void FreeCredentials(SecHandle* h);
void DeleteContext(SecHandle* h);

using unique_socket = win::UniqueAny<SOCKET, CloseSocket, win::ConstantIsInvalid<SOCKET, INVALID_SOCKET>>;
using unique_certificate = win::UniqueAny<PCCERT_CONTEXT, FreeCertificate>;
using unique_certificate_chain = win::UniqueAny<PCCERT_CHAIN_CONTEXT, FreeCertificateChain>;
using unique_sspi_buffer = win::UniqueAny<void*, FreeSspiBuffer>;  // ISC_REQ_ALLOCATE_MEMORY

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
