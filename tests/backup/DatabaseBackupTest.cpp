// The copy itself, in this process, with the real pg_dump.exe beside the test program: what
// the caller is told while it grows, and the checks made before pg_dump starts.
#include "backup/DatabaseBackup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "core/Paths.h"
#include "support/AppProcess.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "win/ChildProcess.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

constexpr wchar_t kDatabase[] = L"tarpelo_backup_unit";

db::TPgConnectSettings Connection() {
    const db::TFDConnectionParams p = SandboxParams(kDatabase);
    // The password from PGPASSWORD, which the child inherits; Port from PGPORT likewise.
    return {p.Server, p.Database, p.User_Name, EnvText("PGPASSWORD", L""), 0, L"", L""};
}

class DatabaseBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveSandboxServer()) << "PGPORT is not set: start the sandbox (scripts/test-env.sh)";
        ASSERT_TRUE(PathExists(TestBinFolder() + L"pg_dump.exe")) << "pg_dump.exe is not in the bin folder";
        auto db = OpenSandboxDatabase(kDatabase);
        // Enough rows that the copy is written in several pieces.
        db->QueryRows(L"drop table if exists item; create table item as "
                      L"select g as id, md5(g::text) || md5((g * 7)::text) as texto from generate_series(1, 200000) g");
    }
    TempFolder dir{L"backup"};
};

TEST_F(DatabaseBackupTest, CopyIsWholeUnderItsFinalNameAndItsGrowthIsSeen) {
    TDatabaseBackup backup(Connection(), {true, 2, dir.path()}, TestBinFolder());
    std::vector<uint64_t> sizes;
    std::atomic<bool> cancel{false};
    const TBackupRun run = backup.Make(cancel, [&](uint64_t size) { sizes.push_back(size); });
    ASSERT_EQ(run.Outcome, TBackupOutcome::Made) << Utf16ToUtf8(run.Reason);
    EXPECT_EQ(ExtractFileName(run.Path).rfind(L"tarpelo_backup_unit-", 0), 0u) << Utf16ToUtf8(run.Path);
    EXPECT_EQ(ReadWholeFile(run.Path).substr(0, 5), "PGDMP");
    EXPECT_EQ(win::CurrentFileSize(run.Path), std::optional<uint64_t>(run.Size));
    EXPECT_EQ(run.Sha256.size(), 64u);
    EXPECT_GT(run.Seconds, 0.0);
    // Only the copy: the partial name is gone.
    EXPECT_EQ(ListTree(dir.path()), (std::vector<std::wstring>{ExtractFileName(run.Path)}));
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i - 1], sizes[i]) << "poll " << i;
    EXPECT_LE(sizes.back(), run.Size);
    const std::vector<TBackupCopy> copies = backup.Copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].Size, run.Size);
}

TEST_F(DatabaseBackupTest, ChecksBeforePgDumpStarts) {
    struct Row {
        const char* name;
        uint64_t databaseSize;
        std::wstring folder;   // relative to the test folder
        const char* reason;
    };
    WriteWholeFile(dir / L"arquivo", "x");
    const Row rows[] = {
        {"less free space than the database", uint64_t{1} << 60, L"copias", "Espaço livre insuficiente na pasta"},
        {"folder under a file", 0, L"arquivo\\copias", "não pôde ser criada"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TDatabaseBackup backup(Connection(), {true, 3, dir / rows[i].folder}, TestBinFolder());
        backup.DatabaseSize = [&] { return rows[i].databaseSize; };
        std::atomic<bool> cancel{false};
        bool progressed = false;
        const TBackupRun run = backup.Make(cancel, [&](uint64_t) { progressed = true; });
        EXPECT_EQ(run.Outcome, TBackupOutcome::Failed) << "row " << i;
        EXPECT_NE(Utf16ToUtf8(run.Reason).find(rows[i].reason), std::string::npos) << "row " << i << ": " << Utf16ToUtf8(run.Reason);
        EXPECT_FALSE(progressed) << "row " << i << ": pg_dump ran";
    }
    // Nothing was written: the file made for the second row and the first row's empty folder.
    EXPECT_EQ(ListTree(dir.path()), (std::vector<std::wstring>{L"arquivo", L"copias"}));
}

TEST_F(DatabaseBackupTest, OffMakesNothing) {
    TDatabaseBackup backup(Connection(), {false, 3, dir / L"copias"}, TestBinFolder());
    std::atomic<bool> cancel{false};
    EXPECT_EQ(backup.Make(cancel, nullptr).Outcome, TBackupOutcome::Off);
    EXPECT_FALSE(PathExists(dir / L"copias"));
}

}  // namespace
}  // namespace tarpelo
