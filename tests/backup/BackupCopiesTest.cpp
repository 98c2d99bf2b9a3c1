#include "backup/BackupCopies.h"

#include <gtest/gtest.h>

using namespace tarpelo;

TEST(BackupCopies, NameHoldsTheDatabaseAndTheTimeAndReadsBack) {
    struct Row { const wchar_t* database; TBackupStamp stamp; const wchar_t* name; };
    const Row rows[] = {
        {L"loja", {2026, 12, 14, 7, 31, 5}, L"loja-20261214-073105.dump"},
        {L"postgres", {2027, 1, 2, 23, 59, 59}, L"postgres-20270102-235959.dump"},
        {L"a/b:c*d?", {2026, 1, 1, 0, 0, 0}, L"a_b_c_d_-20260101-000000.dump"},  // characters a name cannot hold
        {L"loja. ", {2026, 1, 1, 0, 0, 0}, L"loja__-20260101-000000.dump"},      // Windows would drop these
        {L"", {2026, 1, 1, 0, 0, 0}, L"_-20260101-000000.dump"},
        {L"café-2", {2026, 6, 30, 12, 0, 1}, L"café-2-20260630-120001.dump"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(BackupFileName(rows[i].database, rows[i].stamp), rows[i].name) << "row " << i;
        const auto back = ParseBackupFileName(rows[i].name, rows[i].database);
        ASSERT_TRUE(back.has_value()) << "row " << i;
        EXPECT_EQ(*back, rows[i].stamp) << "row " << i;
    }
}

TEST(BackupCopies, OnlyWholeCopiesOfThisDatabaseAreRecognised) {
    struct Row { const wchar_t* name; bool recognised; };
    const Row rows[] = {
        {L"loja-20261214-073105.dump", true},
        {L"LOJA-20261214-073105.DUMP", true},             // names compare without case, as Windows does
        {L"loja-20261214-073105.dump.parcial", false},    // a copy pg_dump was still writing
        {L"loja-2-20261214-073105.dump", false},          // the copy of database "loja-2"
        {L"lojas-20261214-073105.dump", false},
        {L"loja-20261214-073105.dmp", false},
        {L"loja-2026121-0731055.dump", false},
        {L"loja-20261314-073105.dump", false},            // month 13
        {L"loja-20261214-243105.dump", false},            // hour 24
        {L"loja-2026121x-073105.dump", false},
        {L"loja_20261214_073105.dump", false},
        {L"loja-20261214-073105.dump ", false},
        {L"", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(ParseBackupFileName(rows[i].name, L"loja").has_value(), rows[i].recognised) << "row " << i;
}

TEST(BackupCopies, NewestFirstAndOnlyTheNewestAreKept) {
    const std::vector<TBackupCopy> files = {
        {L"loja-20261214-073105.dump", {}, 10},
        {L"loja-20261213-235959.dump", {}, 20},
        {L"outra-20261215-000000.dump", {}, 30},       // another database: never listed nor removed
        {L"loja-20261215-080000.dump.parcial", {}, 5}, // an unfinished copy
        {L"loja-20251231-120000.dump", {}, 40},
        {L"loja-20261214-073106.dump", {}, 50},
        {L"leiame.txt", {}, 1},
    };
    std::vector<String> listed;
    for (const TBackupCopy& c : CopiesNewestFirst(files, L"loja")) listed.push_back(c.FileName);
    const std::vector<String> expected = {L"loja-20261214-073106.dump", L"loja-20261214-073105.dump",
                                          L"loja-20261213-235959.dump", L"loja-20251231-120000.dump"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(CopiesNewestFirst(files, L"loja")[0].Size, 50u);

    struct Row { int keep; size_t removed; };
    const Row rows[] = {{1, 3}, {3, 1}, {4, 0}, {10, 0}, {0, 3}};  // below 1 keeps one all the same
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::vector<TBackupCopy> beyond = CopiesBeyond(files, L"loja", rows[i].keep);
        ASSERT_EQ(beyond.size(), rows[i].removed) << "row " << i;
        for (size_t j = 0; j < beyond.size(); ++j)
            EXPECT_EQ(beyond[j].FileName, expected[expected.size() - beyond.size() + j]) << "row " << i << " copy " << j;
    }
}

TEST(BackupCopies, SizesAndTimesAsTheUserReadsThem) {
    struct Row { uint64_t bytes; const wchar_t* text; };
    const Row rows[] = {
        {0, L"0 MB"}, {(1u << 20) - 1, L"0 MB"}, {1u << 20, L"1 MB"}, {123ull << 20, L"123 MB"}, {1234ull << 20, L"1.234 MB"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(MegabytesText(rows[i].bytes), rows[i].text) << "row " << i;
    EXPECT_EQ(TextoSalvandoCopia(123ull << 20), L"Salvando cópia de segurança do banco… 123 MB");
    EXPECT_EQ(StampText({2026, 12, 4, 7, 1, 5}), L"04/12/2026 07:01:05");
}
