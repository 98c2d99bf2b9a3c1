// CRC-32 (the zip and zlib polynomial), as zlib's crc32() computes it. With PCLMULQDQ, which
// every x86 processor since 2010 has, long runs are folded 64 bytes at a time (Intel's "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ", as Chromium's zlib does it), about
// ten times zlib's own speed; elsewhere, and for the short ends, zlib does the work. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarpelo::zip {

// crc is the value so far (0 to begin), as with zlib.
uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t count);

}  // namespace tarpelo::zip
