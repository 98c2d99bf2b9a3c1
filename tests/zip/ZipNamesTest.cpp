// Entry names: code page 437, UTF-8, the Unicode Path field, the refusal rules, DOS times.
#include <gtest/gtest.h>

#include <array>

#include "support/ZipWriter.h"
#include "zip/ZipArchive.h"
#include "zip/ZipNames.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// Prints each UTF-16 unit as four hex digits and a space, so 'A' gives "0041 ". With a 16-bit
// wchar_t one unit needs six bytes including the terminator, which fits in buf.
std::string Hex(const String& s) {
    std::string out;
    char buf[8];
    for (wchar_t c : s) {
        snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Rows spot-check points across the table; the loop at the end then covers every byte.
TEST(ZipNames, Cp437CoversTheWholeTable) {
    struct Row {
        uint8_t byte;
        wchar_t expected;
    };
    const Row rows[] = {
        {0x41, L'A'},    {0x7E, L'~'},    {0x80, 0x00C7},  {0x87, 0x00E7},  {0x9E, 0x20A7},
        {0xA4, 0x00F1},  {0xA9, 0x2310},  {0xB0, 0x2591},  {0xC5, 0x253C},  {0xDB, 0x2588},
        {0xE1, 0x00DF},  {0xE6, 0x00B5},  {0xEE, 0x03B5},  {0xF8, 0x00B0},  {0xFD, 0x00B2},
        {0xFE, 0x25A0},  {0xFF, 0x00A0},  {0x82, 0x00E9},  {0xC6, 0x255E},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // One byte at a time, so each row checks exactly one code point.
        const String got = DecodeCp437(std::string(1, static_cast<char>(rows[i].byte)));
        EXPECT_EQ(got, String(1, rows[i].expected)) << "row " << i << ": " << Hex(got);
    }
    // Every byte gives exactly one unit, and no byte above 0x7F gives an ASCII unit.
    std::string all;
    // All 256 byte values in order, so decoded[b] is the unit for byte b.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const String decoded = DecodeCp437(all);
    ASSERT_EQ(decoded.size(), 256u);
    // A floor of 0xA0 keeps every high byte out of ASCII and out of the C1 control range 0x80 to
    // 0x9F.
    for (int b = 0x80; b < 256; ++b) EXPECT_GE(decoded[b], 0xA0) << "byte " << b;
}

// The name the reader settles on for one entry, through its local header.
String NameOf(ZipWriter& z) {
    // The name comes from the local header of the first central-directory entry, so extras kept
    // only in the central header cannot affect it. at(0) throws if the archive has no entries.
    const std::string bytes = z.Build();
    MemoryReader reader(bytes.data(), bytes.size());
    ZipArchive archive(reader);
    return archive.ReadLocalHeader(archive.Entries().at(0)).name;
}

TEST(ZipNames, NameSourceFollowsUnicodePathThenFlagThenCp437) {
    const std::string cp437 = "A\x87\xC6o.sql";              // Açãoo in CP437 would be "Aç╞o.sql"
    const std::string utf8 = "A\xC3\xA7\xC3\xA3o.sql";       // Ação.sql
    const String acao = L"A\u00E7\u00E3o.sql";
    struct Row {
        const char* what;
        std::string stored;
        uint16_t flags;
        std::string localExtra;
        std::string centralExtra;
        String expected;
    };
    // A Unicode Path block in the local extra area wins only if its version is accepted and its
    // checksum matches the stored bytes. Otherwise the 0x0800 flag decodes the bytes as UTF-8, and
    // otherwise they are read as code page 437. A truncated extra area must not make reading fail.
    const std::vector<Row> rows = {
        {"plain CP437", cp437, 0, "", "", L"A\u00E7\u255Eo.sql"},
        {"UTF-8 flag", utf8, 0x0800, "", "", acao},
        {"UTF-8 bytes without the flag read as CP437", utf8, 0, "", "", DecodeCp437(utf8)},
        {"Unicode Path with matching checksum", cp437, 0, UnicodePathExtra(cp437, utf8), "", acao},
        {"Unicode Path wins over the UTF-8 flag", "x.sql", 0x0800, UnicodePathExtra("x.sql", utf8), "", acao},
        {"Unicode Path with a stale checksum is ignored", cp437, 0,
         UnicodePathExtra(cp437, utf8, Crc32(cp437) ^ 1), "", L"A\u00E7\u255Eo.sql"},
        {"Unicode Path of an unknown version is ignored", cp437, 0, UnicodePathExtra(cp437, utf8, std::nullopt, 2),
         "", L"A\u00E7\u255Eo.sql"},
        {"Unicode Path only in the central header is not used", cp437, 0, "", UnicodePathExtra(cp437, utf8),
         L"A\u00E7\u255Eo.sql"},
        {"Unicode Path after another extra block", cp437, 0,
         ExtraBlock(0x5455, std::string(5, '\1')) + UnicodePathExtra(cp437, utf8), "", acao},
        {"truncated extra area does not fail", cp437, 0, std::string("\x75\x70\xFF\x00\x01", 5), "",
         L"A\u00E7\u255Eo.sql"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ZipWriter z;
        // Each row sets the flags and both extra areas; an empty string adds no extra block.
        auto& e = z.Add(rows[i].stored, "x");
        e.flags = rows[i].flags;
        e.localExtra = rows[i].localExtra;
        e.centralExtra = rows[i].centralExtra;
        // NameOf builds a fresh archive per row, so no row sees another's entries.
        const String got = NameOf(z);
        EXPECT_EQ(got, rows[i].expected) << "row " << i << " (" << rows[i].what << "): " << Hex(got);
    }
}

// Each stored name and where it lands: its path relative to the target, or refused (nullptr).
TEST(ZipNames, TargetsOfAcceptedAndRefusedNames) {
    struct Row {
        const wchar_t* name;      // as stored ("/" separators allowed)
        const wchar_t* path;      // nullptr: refused
        bool folder;
    };
    // Windows stores at most 255 characters in one segment.
    const std::wstring longest(255, L'a'), tooLong(256, L'b');
    const std::wstring longestStored = L"dir/" + longest, longestInFolder = L"dir\\" + longest;
    const std::wstring tooLongFolder = tooLong + L"/x.sql";
    // "./" maps to an empty path that is a folder, the target itself, while "." alone is refused.
    // Device names count only as the whole base before a dot or trailing spaces, so "console.sql",
    // "COM10.sql", "LPT0" and "nul_x.sql" pass while "con.sql" and "NUL .txt" do not.
    const Row rows[] = {
        {longest.c_str(), longest.c_str(), false},
        {longestStored.c_str(), longestInFolder.c_str(), false},
        {tooLong.c_str(), nullptr, false},
        {tooLongFolder.c_str(), nullptr, false},
        {L"001.sql", L"001.sql", false},
        {L"sub/002.sql", L"sub\\002.sql", false},
        {L"sub/", L"sub", true},
        {L"a/b/", L"a\\b", true},
        {L"a b/c d.sql", L"a b\\c d.sql", false},
        {L"A\u00E7\u00E3o.sql", L"A\u00E7\u00E3o.sql", false},
        {L".hidden", L".hidden", false},
        {L"a..b.sql", L"a..b.sql", false},
        {L"...x", L"...x", false},
        {L"console.sql", L"console.sql", false},
        {L"COM10.sql", L"COM10.sql", false},
        {L"LPT0", L"LPT0", false},
        {L"nul_x.sql", L"nul_x.sql", false},
        // "." and empty segments are dropped, as bsdtar writes them and other unpackers read them.
        {L"./x.sql", L"x.sql", false},
        {L"./", L"", true},
        {L".", nullptr, false},
        {L"./dir/", L"dir", true},
        {L"./dir/./y.sql", L"dir\\y.sql", false},
        {L"dir/./x.sql", L"dir\\x.sql", false},
        {L"dir//x.sql", L"dir\\x.sql", false},
        {L"dir\\\\x.sql", L"dir\\x.sql", false},
        {L"dir/.//./x.sql", L"dir\\x.sql", false},
        {L"dir//", L"dir", true},
        // What stays refused after that.
        {L"", nullptr, false},
        {L"/etc/passwd", nullptr, false},
        {L"//x.sql", nullptr, false},
        {L"\\x.sql", nullptr, false},
        {L"\\\\server\\share\\x", nullptr, false},
        {L"C:x.sql", nullptr, false},
        {L"C:\\x.sql", nullptr, false},
        {L"c:/x.sql", nullptr, false},
        {L"./C:x.sql", nullptr, false},
        {L"..", nullptr, false},
        {L"../x.sql", nullptr, false},
        {L"./../x.sql", nullptr, false},
        {L"..\\x.sql", nullptr, false},
        {L"sub/../../x.sql", nullptr, false},
        {L"sub/..", nullptr, false},
        {L"sub/./../x.sql", nullptr, false},
        {L"x<y", nullptr, false},
        {L"x>y", nullptr, false},
        {L"x:stream", nullptr, false},
        {L"x\"y", nullptr, false},
        {L"x|y", nullptr, false},
        {L"x?y", nullptr, false},
        {L"x*y", nullptr, false},
        {L"x\ty", nullptr, false},
        {L"x\x01y", nullptr, false},
        {L"CON", nullptr, false},
        {L"con.sql", nullptr, false},
        {L"sub/Nul.txt", nullptr, false},
        {L"aux/x.sql", nullptr, false},
        {L"prn", nullptr, false},
        {L"COM1", nullptr, false},
        {L"com9.log", nullptr, false},
        {L"LPT1.sql", nullptr, false},
        {L"lpt9", nullptr, false},
        {L"COM\u00B9", nullptr, false},
        {L"NUL .txt", nullptr, false},
        {L"CONIN$", nullptr, false},
        {L"conout$.x", nullptr, false},
        {L"x.sql.", nullptr, false},
        {L"x.sql ", nullptr, false},
        {L"sub./x.sql", nullptr, false},
        {L"sub /x.sql", nullptr, false},
        {L"./ /", nullptr, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        String why;
        EntryTarget target{L"<none>", false};
        try {
            // TargetOf either returns the path and folder flag or throws EZipException with the
            // reason.
            target = TargetOf(rows[i].name);
        } catch (const EZipException& e) {
            why = e.Message();
        }
        const std::string shown = Utf16ToUtf8(Quoted(rows[i].name));
        if (!rows[i].path) {
            EXPECT_NE(why, L"") << "row " << i << " " << shown << " landed at " << Utf16ToUtf8(target.path);
            // rfind from position 0 works as a prefix check. The message must start with "o nome
            // da entrada ", then the quoted name, then a space.
            EXPECT_EQ(why.rfind(L"o nome da entrada " + Quoted(rows[i].name) + L" ", 0), 0u)
                << "row " << i << ": " << Utf16ToUtf8(why);
            // Refused rows have no path or folder flag to compare.
            continue;
        }
        EXPECT_EQ(why, L"") << "row " << i << " " << shown;
        // Accepted paths use "\" and carry no leading or trailing separator, even for folders.
        EXPECT_EQ(target.path, rows[i].path) << "row " << i << " " << shown;
        EXPECT_EQ(target.isFolder, rows[i].folder) << "row " << i << " " << shown;
    }
}

TEST(ZipNames, QuotedNamesShowNoControlCharacters) {
    struct Row {
        String name;
        String shown;
    };
    const std::vector<Row> rows = {
        {L"001.sql", L"\"001.sql\""},
        {L"A\u00E7\u00E3o/x.sql", L"\"A\u00E7\u00E3o/x.sql\""},
        {String(L"a\0b", 3), L"\"a\\x00b\""},
        {L"tab\there", L"\"tab\\x09here\""},
        {L"line\r\nbreak", L"\"line\\x0D\\x0Abreak\""},
        {L"esc\x1B[31m", L"\"esc\\x1B[31m\""},
        {L"del\x7F", L"\"del\\x7F\""},
        {L"c1\x85", L"\"c1\\x85\""},
        {L"invoice\u202Elqs.exe", L"\"invoice\\u202Elqs.exe\""},
        {L"bom\uFEFF", L"\"bom\\uFEFF\""},
        {String(300, L'n'), L"\"" + String(200, L'n') + L"...\""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const String got = Quoted(rows[i].name);
        EXPECT_EQ(got, rows[i].shown) << "row " << i << ": " << Utf16ToUtf8(got);
        // Every unit of the shown form is at least 0x20, so a quoted name cannot break a line or
        // inject a terminal sequence into a message.
        for (wchar_t c : got) EXPECT_GE(c, 0x20) << "row " << i;
    }
}

TEST(ZipNames, DosDateTimeValidity) {
    struct Row {
        uint16_t date, time;
        bool valid;
        std::array<int, 6> fields;  // year, month, day, hour, minute, second
    };
    // DOS dates run from 1980-01-01 to 2107-12-31, and 23:59:58 is the last valid time; 1:02:03
    // reads back as 1:02:02. Leap days follow the Gregorian rule: 2024 and 2000 have 29 February,
    // 2100 and 2023 do not. A zero date has month and day 0 and is invalid.
    const Row rows[] = {
        {DosDate(2020, 6, 15), DosTime(12, 34, 56), true, {2020, 6, 15, 12, 34, 56}},
        {DosDate(1980, 1, 1), DosTime(0, 0, 0), true, {1980, 1, 1, 0, 0, 0}},
        {DosDate(2107, 12, 31), DosTime(23, 59, 58), true, {2107, 12, 31, 23, 59, 58}},
        {DosDate(2024, 2, 29), DosTime(1, 2, 3), true, {2024, 2, 29, 1, 2, 2}},
        {DosDate(2000, 2, 29), 0, true, {2000, 2, 29, 0, 0, 0}},
        {DosDate(2100, 2, 29), 0, false, {}},
        {DosDate(2023, 2, 29), 0, false, {}},
        {DosDate(2023, 4, 31), 0, false, {}},
        {DosDate(2023, 0, 1), 0, false, {}},
        {DosDate(2023, 13, 1), 0, false, {}},
        {DosDate(2023, 1, 0), 0, false, {}},
        {0, 0, false, {}},
        {DosDate(2023, 1, 1), DosTime(24, 0, 0), false, {}},
        {DosDate(2023, 1, 1), DosTime(0, 60, 0), false, {}},
        {DosDate(2023, 1, 1), static_cast<uint16_t>(30), false, {}},  // 60 seconds
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // An empty optional means some field was out of range.
        const auto t = DecodeDosDateTime(rows[i].date, rows[i].time);
        // ASSERT ends the test at the first mismatch in validity, before any field comparison.
        ASSERT_EQ(t.has_value(), rows[i].valid) << "row " << i;
        if (!t) continue;
        const std::array<int, 6> got = {t->Year, t->Month, t->Day, t->Hour, t->Minute, t->Second};
        EXPECT_EQ(got, rows[i].fields) << "row " << i;
    }
}

}  // namespace
