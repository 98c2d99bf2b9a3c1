// SHA-256's compression of whole 64-byte blocks: portable, and with the processor's SHA
// extensions where it has them (five to six times as fast: a run hashes every copy of the
// database it makes, and the user waits for that). Both are here so they can be checked
// against each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarpelo::sha256 {

using TState = std::array<uint32_t, 8>;

void CompressPortable(TState& state, const uint8_t* blocks, size_t count);

// Whether this processor has the SHA extensions (and the SSE4.1 they are used with).
bool HasShaExtensions();
// Only where HasShaExtensions().
void CompressWithShaExtensions(TState& state, const uint8_t* blocks, size_t count);

// The fastest of the two this processor runs.
void Compress(TState& state, const uint8_t* blocks, size_t count);

}  // namespace tarpelo::sha256
