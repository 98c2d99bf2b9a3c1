// SHA-256 (FIPS 180-4), fed in pieces of any size. Pure: the log records archives and scripts
// by their digest, and the same digest is checked natively against the standard's vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarpelo {

class TSha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    TSha256();
    void Update(const void* data, size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // Ends the message; the object starts afresh afterwards.
    Digest Final();

private:
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> block_;
    size_t filled_ = 0;    // bytes waiting in block_
    uint64_t length_ = 0;  // bytes fed so far
};

// Lower-case hexadecimal, two digits a byte.
std::string HexLower(const uint8_t* bytes, size_t size);
std::string HexLower(const TSha256::Digest& digest);
// The digest of bytes, in lower-case hexadecimal.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tarpelo
