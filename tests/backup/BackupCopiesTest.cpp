/*
 * Tests the naming and selection of backup copies. BackupFileName builds a name from a database, a
 * time stamp and a copy number, and ParseBackupFileName reads a name back only for the database it
 * is given. CopiesNewestFirst orders one database's copies from a folder listing,
 * NextBackupSequence picks the next number, and CopiesBeyond picks the copies to remove. SizeText,
 * TextoSalvandoCopia and StampText format sizes and times for display. Each test is a table of
 * rows, and each row is checked separately with its index in the message.
 */
#include "backup/BackupCopies.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarpelo;

namespace {
// Only the name and size are filled in, because those are the only fields the functions under test
// are checked on here.
TBackupCopy File(const wchar_t* name, uint64_t size) {
    TBackupCopy file;
    file.FileName = name;
    file.Size = size;
    return file;
}
}  // namespace

// The database part is escaped in the name. An upper-case letter becomes '^' plus the lower-case
// letter ("LOJA" gives "^l^o^j^a"), some characters become '%' plus four hex digits of their code
// ('/' gives %002f), and an empty name gives a lone '%'.
TEST(BackupCopies, NameHoldsTheDatabaseTheTimeAndTheNumberAndReadsBack) {
    struct Row { const wchar_t* database; TBackupStamp stamp; uint64_t sequence; const wchar_t* name; };
    const Row rows[] = {
        {L"loja", {2026, 12, 14, 7, 31, 5}, 1, L"loja-20261214-073105-1.dump"},
        {L"postgres", {2027, 1, 2, 23, 59, 59}, 123456, L"postgres-20270102-235959-123456.dump"},
        {L"LOJA", {2026, 1, 1, 0, 0, 0}, 2, L"^l^o^j^a-20260101-000000-2.dump"},     // upper case marked
        {L"a/b:c*d?", {2026, 1, 1, 0, 0, 0}, 3, L"a%002fb%003ac%002ad%003f-20260101-000000-3.dump"},
        {L"loja. ", {2026, 1, 1, 0, 0, 0}, 4, L"loja%002e%0020-20260101-000000-4.dump"},
        {L"", {2026, 1, 1, 0, 0, 0}, 5, L"%-20260101-000000-5.dump"},
        {L"Café-2", {2026, 6, 30, 12, 0, 1}, 6, L"^caf%00e9-2-20260630-120001-6.dump"},
        {L"loja-20261214-073105", {2026, 6, 30, 12, 0, 1}, 7, L"loja-20261214-073105-20260630-120001-7.dump"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(BackupFileName(rows[i].database, rows[i].stamp, rows[i].sequence), rows[i].name) << "row " << i;
        // Parsing is given the expected database, so the last row still reads back stamp
        // 20260630-120001 and number 7, even though its database name itself looks like a stamp.
        const auto back = ParseBackupFileName(rows[i].name, rows[i].database);
        ASSERT_TRUE(back.has_value()) << "row " << i;
        EXPECT_EQ(back->Stamp, rows[i].stamp) << "row " << i;
        EXPECT_EQ(back->Sequence, rows[i].sequence) << "row " << i;
    }
}

// Names that a folder ignoring case would take for one must never come from two databases.
TEST(BackupCopies, TwoDatabasesNeverShareANameNorEachOthersCopies) {
    // The list has tricky pairs. "caf%00e9" is exactly the escaped spelling of "café", and "loja"
    // appears twice, which the set below removes.
    const wchar_t* databases[] = {L"loja", L"LOJA", L"Loja", L"loja\"q", L"loja_q", L"loja?q", L"café", L"CAFÉ",
                                  L"caf%00e9", L"loja.", L"loja", L"^loja", L"loja-1", L"loja%", L""};
    std::set<String> parts;
    std::set<String> distinct(std::begin(databases), std::end(databases));
    for (const String& d : distinct) {
        String folded = BackupNamePart(d);
        // Each part is folded to lower case before it is inserted, as a folder that ignores case
        // would compare it, so two parts differing only in case count as a collision.
        for (wchar_t& c : folded) c = static_cast<wchar_t>(towlower(c));
        EXPECT_TRUE(parts.insert(folded).second) << "two names give " << Utf16ToUtf8(folded);
    }
    // Every ordered pair is tried: a name made for a must parse as a copy of b exactly when a
    // equals b.
    for (const String& a : distinct)
        for (const String& b : distinct) {
            const String name = BackupFileName(a, {2026, 12, 14, 7, 31, 5}, 9);
            EXPECT_EQ(ParseBackupFileName(name, b).has_value(), a == b)
                << Utf16ToUtf8(name) << " read as a copy of " << Utf16ToUtf8(b);
        }
}

TEST(BackupCopies, OnlyWholeCopiesOfThisDatabaseAreRecognised) {
    struct Row { const wchar_t* name; bool recognised; };
    const Row rows[] = {
        {L"loja-20261214-073105-1.dump", true},
        {L"loja-20261214-073105-1.DUMP", true},
        {L"loja-20261214-073105.dump", true},             // named before copies were numbered
        {L"LOJA-20261214-073105.dump", false},            // ... of database LOJA
        {L"loja-20261214-073105-1.dump.parcial", false},  // a copy pg_dump was still writing
        {L"loja-2-20261214-073105-1.dump", false},        // the copy of database "loja-2"
        {L"lojas-20261214-073105-1.dump", false},
        {L"loja-20261214-073105-0.dump", false},
        {L"loja-20261214-073105-07.dump", false},         // a second spelling of copy 7
        {L"loja-20261214-073105-x.dump", false},
        {L"loja-20261214-073105-1.dmp", false},
        {L"loja-2026121-0731055-1.dump", false},
        {L"loja-20261314-073105-1.dump", false},          // month 13
        {L"loja-20261214-243105-1.dump", false},          // hour 24
        {L"loja_20261214_073105.dump", false},
        {L"loja-20261214-073105-1.dump ", false},
        {L".dump", false},
        {L"", false},
    };
    // Every row is parsed against the database "loja", so the rows test the name's shape, its
    // case, its suffix and the ranges of its fields.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(ParseBackupFileName(rows[i].name, L"loja").has_value(), rows[i].recognised) << "row " << i;
}

// The number orders the copies, not the time in their names: a clock set back, or one that
// ran ahead, must not make the newest copy look old.
TEST(BackupCopies, NewestByNumberAndTheCurrentCopyIsAlwaysKept) {
    const std::vector<TBackupCopy> files = {
        File(L"loja-20270101-090000.dump", 10),        // the clock ran ahead, before numbers
        File(L"loja-20261213-235959.dump", 20),
        File(L"outra-20261215-000000-9.dump", 30),      // another database: never listed nor removed
        File(L"loja-20261215-080000-4.dump.parcial", 5),// an unfinished copy
        File(L"loja-20261214-073105-2.dump", 40),
        File(L"loja-20251231-120000-3.dump", 50),       // the clock set back
        File(L"leiame.txt", 1),
    };
    std::vector<String> listed;
    // Numbered copies come first, highest number first (3, then 2). The unnumbered ones follow by
    // the time in their names, so 20270101 comes before 20261213. The other database, the partial
    // copy and the text file are left out.
    for (const TBackupCopy& c : CopiesNewestFirst(files, L"loja")) listed.push_back(c.FileName);
    const std::vector<String> expected = {L"loja-20251231-120000-3.dump", L"loja-20261214-073105-2.dump",
                                          L"loja-20270101-090000.dump", L"loja-20261213-235959.dump"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(CopiesNewestFirst(files, L"loja")[0].Size, 50u);
    // The next number is 5 because it is one above the partial copy's 4, even though that copy is
    // not listed. "outra" continues at 10 after its 9, and a database with no copies starts at 1.
    EXPECT_EQ(NextBackupSequence(files, L"loja"), 5u);   // above the partial copy's number too
    EXPECT_EQ(NextBackupSequence(files, L"outra"), 10u);
    EXPECT_EQ(NextBackupSequence(files, L"nova"), 1u);

    // Each row gives how many copies to keep, the copy just made, and the copies expected for
    // removal, in newest-first order.
    struct Row { int keep; const wchar_t* current; std::vector<String> removed; };
    const Row rows[] = {
        {1, L"loja-20251231-120000-3.dump", {expected[1], expected[2], expected[3]}},
        {3, L"loja-20251231-120000-3.dump", {expected[3]}},
        {4, L"loja-20251231-120000-3.dump", {}},
        {10, L"loja-20251231-120000-3.dump", {}},
        {0, L"loja-20251231-120000-3.dump", {expected[1], expected[2], expected[3]}},  // below 1 keeps one all the same
        // Whatever its name says, the copy just made stays.
        {1, L"loja-20261213-235959.dump", {expected[0], expected[1], expected[2]}},
        {2, L"LOJA-20261213-235959.DUMP", {expected[1], expected[2]}},
    };
    // The current copy takes one of the kept places. In the row with keep 1 and current
    // expected[3], the newest copy expected[0] is removed and expected[3] stays. In the row with
    // keep 2, current "LOJA-…DUMP" matches expected[3] ignoring case, so expected[0] and
    // expected[3] stay.
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::vector<String> removed;
        for (const TBackupCopy& c : CopiesBeyond(files, L"loja", rows[i].keep, rows[i].current)) removed.push_back(c.FileName);
        EXPECT_EQ(removed, rows[i].removed) << "row " << i;
    }
}

TEST(BackupCopies, SizesAndTimesAsTheUserReadsThem) {
    struct Row { uint64_t bytes; const wchar_t* text; };
    const Row rows[] = {
        {0, L"0 KB"},
        {1, L"1 KB"},
        {1024, L"1 KB"},
        {1025, L"2 KB"},
        {(1u << 20) - 1, L"1024 KB"},
        {1u << 20, L"1,0 MB"},
        {(1u << 20) + (1u << 20) / 20 - 1, L"1,0 MB"},
        {(1u << 20) + (1u << 20) / 20 + 1, L"1,1 MB"},
        {(123ull << 20) + (1ull << 19), L"123,5 MB"},
        {(1234ull << 20) + (1ull << 20) * 99 / 100, L"1.235,0 MB"},
    };
    // Below 1 MiB the size is shown in KB rounded up, so 1 byte gives 1 KB and 1025 bytes give 2
    // KB. From 1 MiB it is shown in MB with one decimal, a comma as the decimal mark and a dot
    // between thousands. The rows 1 MiB + 1/20 MiB ± 1 byte fall on either side of rounding up to
    // 1,1.
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(SizeText(rows[i].bytes), rows[i].text) << "row " << i;
    // The progress text ends with the size as SizeText would format it, so 123 MiB shows "123,0
    // MB".
    EXPECT_EQ(TextoSalvandoCopia(123ull << 20), L"Salvando cópia de segurança do banco… 123,0 MB");
    // The stamp is shown day first, with every field zero-padded to two digits.
    EXPECT_EQ(StampText({2026, 12, 4, 7, 1, 5}), L"04/12/2026 07:01:05");
}
