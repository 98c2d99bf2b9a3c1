#include "backup/ArchiveHeader.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarpelo;

namespace {

// An integer as the archive writes it: a sign byte, then size bytes, least significant first.
std::string Int(long long value, int size = 4) {
    std::string bytes(1, value < 0 ? '\1' : '\0');
    unsigned long long magnitude = value < 0 ? static_cast<unsigned long long>(-value) : static_cast<unsigned long long>(value);
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((magnitude >> (8 * i)) & 0xff);
    return bytes;
}
std::string Str(const std::string& text) { return Int(static_cast<long long>(text.size())) + text; }

// The header pg_dump writes: version, sizes, format 1 (custom), compression, the time as
// struct tm's fields (seconds first), the database, the server's and pg_dump's versions.
// compression: as that version writes it (its default: gzip at zlib's default level).
std::string Header(int minor, const std::string& database, int format = 1, std::string compression = "") {
    if (compression.empty()) compression = minor >= 15 ? std::string(1, '\1') : Int(-1);
    std::string h = "PGDMP";
    h += static_cast<char>(1);
    h += static_cast<char>(minor);
    h += static_cast<char>(0);
    h += static_cast<char>(4);
    h += static_cast<char>(8);
    h += static_cast<char>(format);
    h += compression;
    for (long long v : {5, 31, 7, 14, 11, 126, 0}) h += Int(v);
    h += Str(database) + Str("15.18") + Str("15.18");
    return h;
}

}  // namespace

TEST(ArchiveHeader, ReadsTheDatabaseAndTheTimeOfEveryKnownVersion) {
    for (int minor : {7, 14, 15, 16}) {
        const auto header = ReadArchiveHeader(Header(minor, "café_loja"));
        ASSERT_TRUE(header.has_value()) << "1." << minor;
        EXPECT_EQ(header->Database, "café_loja") << "1." << minor;
        EXPECT_EQ(header->VersionMinor, minor);
        EXPECT_EQ(header->Year, 2026);
        EXPECT_EQ(header->Month, 12);
        EXPECT_EQ(header->Day, 14);
        EXPECT_EQ(header->Hour, 7);
        EXPECT_EQ(header->Minute, 31);
        EXPECT_EQ(header->Second, 5);
    }
}

// The program's copies are uncompressed (level 0); copies made before, or by hand, have any
// level or method: the fields after it are read the same.
TEST(ArchiveHeader, ReadsTheDatabaseWhateverTheCompression) {
    struct Row { int minor; std::string compression; };
    const Row rows[] = {
        {14, Int(0)}, {14, Int(1)}, {14, Int(9)}, {14, Int(-1)}, {7, Int(0)},
        {15, std::string(1, '\0')}, {15, std::string(1, '\2')}, {16, std::string(1, '\3')},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto header = ReadArchiveHeader(Header(rows[i].minor, "loja_2", 1, rows[i].compression));
        ASSERT_TRUE(header.has_value()) << "row " << i;
        EXPECT_EQ(header->Database, "loja_2") << "row " << i;
        EXPECT_EQ(header->Day, 14) << "row " << i;
        EXPECT_EQ(header->Second, 5) << "row " << i;
    }
}

TEST(ArchiveHeader, RefusesWhatIsNoCustomArchive) {
    const std::string whole = Header(14, "loja");
    struct Row { const char* name; std::string bytes; };
    const Row rows[] = {
        {"text", "isto não é uma cópia"},
        {"empty", ""},
        {"tar format", Header(14, "loja", 3)},
        {"version 1.6", Header(6, "loja")},
        {"version 1.17", Header(17, "loja")},
        {"name longer than the file", whole.substr(0, 45) + Int(1 << 30) + "loja"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_FALSE(ReadArchiveHeader(rows[i].bytes).has_value()) << rows[i].name;
    // Cut anywhere before the end of the database's name: never read past the bytes given.
    const size_t nameEnd = whole.size() - 2 * (5 + 5);
    for (size_t cut = 0; cut < nameEnd; ++cut)
        EXPECT_FALSE(ReadArchiveHeader(whole.substr(0, cut)).has_value()) << "cut at " << cut;
    EXPECT_TRUE(ReadArchiveHeader(whole.substr(0, nameEnd)).has_value());
}
