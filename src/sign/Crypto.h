// The two primitives minisign needs, from OpenSSL's libcrypto (linked statically): BLAKE2b-512
// fed in pieces, and Ed25519 verification. OpenSSL's own headers stay in Crypto.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sign/Minisign.h"

namespace tarpelo::sign {

// A library failure (not a wrong signature): out of memory, an algorithm missing from the
// build. The message names the call.
TARPELO_EXCEPTION(ECryptoError, Exception);

class TBlake2b512 {
public:
    using Digest = std::array<uint8_t, 64>;

    TBlake2b512();
    ~TBlake2b512();
    TBlake2b512(const TBlake2b512&) = delete;
    TBlake2b512& operator=(const TBlake2b512&) = delete;

    void Update(const void* data, size_t size);
    Digest Final();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Whether signature is key's Ed25519 signature of message (RFC 8032, pure Ed25519).
bool VerifyEd25519(const TEd25519Key& key, const uint8_t* message, size_t size, const TEd25519Signature& signature);

}  // namespace tarpelo::sign
