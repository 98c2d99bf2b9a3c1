/*
 * Tests the SHA-256 hasher: hex digests of known inputs, incremental Update calls in uneven pieces
 * and at every cut point, Final resetting the object for reuse, and the processor-instruction
 * compression matching the portable one block for block. TSha256 takes bytes through Update and
 * returns the raw digest from Final, which HexLower turns into lowercase hex.
 */
#include "core/Sha256.h"

#include "core/Sha256Blocks.h"

#include <gtest/gtest.h>

using namespace tarpelo;

namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace

// FIPS 180-4 examples, and lengths around the padding's edges (55 bytes still fit the
// length in the same block, 56 do not) checked against coreutils' sha256sum.
TEST(Sha256, KnownVectors) {
    struct Row { std::string input; const char* digest; };
    // 55 + 1 marker byte + 8 length bytes = 64 fills one block exactly, and 119 + 1 + 8 = 128
    // fills two, so each neighbouring length needs one more block and an off-by-one in padding
    // shows here.
    const Row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {Repeat('a', 55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {Repeat('a', 56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {Repeat('a', 63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {Repeat('a', 64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {Repeat('a', 119), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {"Tarpelo \xc3\xa1\n", "bc4fbb46f176f9681e8ee2d0967c7f1ae9f81c999476cd4ee1b856ee2eacb1a1"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Sha256Hex(rows[i].input), rows[i].digest) << "row " << i;
}

TEST(Sha256, AMillionAsInPiecesOfOddSizes) {
    TSha256 hash;
    const std::string piece = Repeat('a', 997);
    size_t left = 1000000;
    while (left > 0) {
        // 997 is not a multiple of 64, so pieces end at shifting places inside blocks; since
        // 1000000 = 1003 × 997 + 9, the last piece is 9 bytes.
        const size_t n = std::min(left, piece.size());
        hash.Update(piece.data(), n);
        left -= n;
    }
    EXPECT_EQ(HexLower(hash.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Cut anywhere, fed in two pieces (including empty ones), the digest is the whole message's.
TEST(Sha256, EverySplitPointGivesTheSameDigest) {
    std::string message;
    for (int i = 0; i < 150; ++i) message.push_back(static_cast<char>(i * 7 + 3));
    const std::string whole = Sha256Hex(message);
    // cut runs up to the size itself, so both an empty first piece and an empty second piece are
    // fed.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        TSha256 hash;
        hash.Update(message.substr(0, cut));
        hash.Update(message.substr(cut));
        ASSERT_EQ(HexLower(hash.Final()), whole) << "cut at " << cut;
    }
}

TEST(Sha256, FinalStartsAfresh) {
    TSha256 hash;
    hash.Update("something else");
    // The first message's digest is thrown away; Final must reset the state so the next Update
    // starts a new message.
    hash.Final();
    hash.Update("abc");
    EXPECT_EQ(HexLower(hash.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The processor's SHA instructions against the portable rounds, from the standard's first
// state and from one already mixed, over blocks of every byte value and of noise.
TEST(Sha256, TheProcessorsInstructionsAgreeWithThePortableRounds) {
    if (!sha256::HasShaExtensions()) GTEST_SKIP() << "this processor has no SHA extensions";
    std::string data(64 * 40, '\0');
    uint32_t seed = 12345;
    for (size_t i = 0; i < data.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Blocks 0 and 1 are all zero, blocks 2 and 3 all 0xFF, and the rest take the top byte of
        // a linear congruential sequence.
        data[i] = static_cast<char>(i < 64 * 4 ? (i < 128 ? 0x00 : 0xFF) : seed >> 24);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const sha256::TState first = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha256::TState mixed = first;
    // Three blocks run through the portable rounds give a second starting state unlike the
    // standard's first.
    sha256::CompressPortable(mixed, bytes + 64 * 7, 3);
    for (const sha256::TState& start : {first, mixed}) {
        for (size_t from = 0; from < 40; from += 3) {
            for (size_t count : {size_t{1}, size_t{2}, size_t{40} - from}) {
                // Starts run 0, 3, …, 39; from 39 a count of 2 would reach block 41, so that case
                // is skipped.
                if (from + count > 40) continue;
                sha256::TState portable = start, instructions = start;
                sha256::CompressPortable(portable, bytes + 64 * from, count);
                sha256::CompressWithShaExtensions(instructions, bytes + 64 * from, count);
                ASSERT_EQ(instructions, portable) << "blocks " << from << " to " << from + count;
            }
        }
    }
}
