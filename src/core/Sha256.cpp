/*
 * Buffers bytes until a 64-byte block is full and hands whole blocks to sha256::Compress; Final
 * pads the message, appends its length in bits and reads the digest out of the state, each word
 * big-endian.
 */
#include "core/Sha256.h"

#include <algorithm>
#include <cstring>

#include "core/Sha256Blocks.h"

namespace tarpelo {

namespace {

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

TSha256::TSha256() : state_(kInitial), block_{} {}

void TSha256::Update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length_ += size;
    // Bytes left by an earlier call are completed first; if this call still leaves the block
    // short, they wait for the next one.
    if (filled_ > 0) {
        const size_t take = std::min(size, block_.size() - filled_);
        std::memcpy(block_.data() + filled_, p, take);
        filled_ += take;
        p += take;
        size -= take;
        if (filled_ < block_.size()) return;
        sha256::Compress(state_, block_.data(), 1);
        filled_ = 0;
    }
    // Whole blocks straight from the caller's buffer, without copying.
    const size_t whole = size / 64;
    sha256::Compress(state_, p, whole);
    p += 64 * whole;
    size -= 64 * whole;
    if (size > 0) {
        std::memcpy(block_.data(), p, size);
        filled_ = size;
    }
}

TSha256::Digest TSha256::Final() {
    // Taken before padding, since the padding's own Update calls also add to length_.
    const uint64_t bits = length_ * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero[64] = {};
    // Room for the 8-byte length at the end of the last block.
    Update(zero, (filled_ <= 56 ? 56 - filled_ : 64 + 56 - filled_));
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(tail, 8);

    Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
    *this = TSha256();
    return digest;
}

std::string HexLower(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return hex;
}

std::string HexLower(const TSha256::Digest& digest) { return HexLower(digest.data(), digest.size()); }

std::string Sha256Hex(std::string_view bytes) {
    TSha256 hash;
    hash.Update(bytes);
    return HexLower(hash.Final());
}

}  // namespace tarpelo
