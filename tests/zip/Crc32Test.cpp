// CRC-32 with folding against zlib's own, over the lengths and alignments where the folded and
// the plain parts meet, and in chained calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "zip/Crc32.h"

namespace {

using tarpelo::zip::UpdateCrc32;

// Wraps zlib's crc32, whose length is a uInt; the longest run passed here, 3 MiB plus 77 bytes in
// the chained test, fits that cast.
uint32_t Zlib(uint32_t crc, const uint8_t* data, size_t count) {
    return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(count)));
}

TEST(Crc32, MatchesZlibForEveryLengthAlignmentAndStart) {
    // A fixed seed makes a failing length, alignment and start repeat from run to run.
    std::mt19937 rng(12345);
    std::vector<uint8_t> data(1024 * 1024 + 200);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    // Every length from 0 to 300 covers each short tail and each point where folded and plain
    // parts meet; the lengths added below sit around the 1 KiB, 64 KiB and 1 MiB marks.
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 4096u + 48u, 65535u, 1024u * 1024u, 1024u * 1024u + 131u})
        lengths.push_back(n);
    // Three start values check that a running CRC passed in is carried on the same way zlib
    // carries it.
    const uint32_t starts[] = {0u, 0xFFFFFFFFu, 0x12345678u};
    for (size_t n : lengths) {
        // Short lengths try all 16 offsets; longer ones step by 5, giving offsets 0, 5, 10 and 15.
        // The buffer's spare bytes cover the worst case: 1 MiB + 131 + 15 = 1 MiB + 146, under 1
        // MiB + 200.
        for (size_t align = 0; align < 16; align += (n > 300 ? 5 : 1)) {
            for (uint32_t start : starts) {
                const uint8_t* p = data.data() + align;
                ASSERT_EQ(UpdateCrc32(start, p, n), Zlib(start, p, n))
                    << "length " << n << ", alignment " << align << ", start " << start;
            }
        }
    }
}

TEST(Crc32, ChainedPiecesGiveTheWholeValue) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(3 * 1024 * 1024 + 77);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = Zlib(0, data.data(), data.size());
    std::uniform_int_distribution<size_t> piece(0, 200000);
    for (int round = 0; round < 5; ++round) {
        uint32_t crc = 0;
        size_t at = 0;
        while (at < data.size()) {
            // Pieces may be zero bytes long, so a call with no data must hand back the value it
            // got; std::min cuts the last piece to what is left, so the pieces cover the data
            // exactly.
            const size_t n = std::min(piece(rng), data.size() - at);
            crc = UpdateCrc32(crc, data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(crc, whole) << "round " << round;
    }
    // The check value every CRC-32 implementation gives for "123456789".
    const char* check = "123456789";
    EXPECT_EQ(UpdateCrc32(0, reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

}  // namespace
