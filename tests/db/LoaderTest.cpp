// Where the client library is found: the program folder first, then PATH, never the
// current folder; a library that cannot be loaded or lacks entry points raises the
// layer's exception naming it and the system's reason. Each case copies the probe program
// into a fresh folder and runs it as a child with a controlled PATH and current folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/Paths.h"
#include "support/AppProcess.h"
#include "support/WinTestFiles.h"
#include "win/Files.h"

using namespace tarpelo;
using tarpelo::testing::EnvironmentWith;
using tarpelo::testing::RunCapturingOutput;
using tarpelo::testing::TempFolder;

namespace {

const String kBin = win::ProgramFolder();

void Copy(const String& from, const String& to) {
    ASSERT_TRUE(::CopyFileW(from.c_str(), to.c_str(), FALSE)) << "copy " << Utf16ToUtf8(from) << " failed";
}

// Runs the probe with PATH set to path (plus the system folders) in the folder cwd;
// returns its output.
std::string RunProbe(const String& exe, const String& cwd, const String& path) {
    wchar_t system[MAX_PATH];
    ::GetSystemDirectoryW(system, MAX_PATH);
    wchar_t windows[MAX_PATH];
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    const String searchPath = (path.empty() ? String() : path + L";") + system + L";" + windows;
    std::string out = RunCapturingOutput(exe, cwd, EnvironmentWith({{L"PATH", searchPath}}));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(Loader, ProgramFolderThenPathNeverTheCurrentFolder) {
    TempFolder root(L"pq");
    const String app = root / L"app", other = root / L"onpath", cwd = root / L"cwd", bare = root / L"bare";
    for (const String& f : {app, other, cwd, bare}) ::CreateDirectoryW(f.c_str(), nullptr);
    Copy(kBin + L"db_libpq_probe.exe", app + L"\\probe.exe");
    Copy(kBin + L"libpq.dll", app + L"\\libpq.dll");
    Copy(kBin + L"db_libpq_probe.exe", bare + L"\\probe.exe");
    Copy(kBin + L"libpq.dll", other + L"\\libpq.dll");
    Copy(kBin + L"libpq.dll", cwd + L"\\libpq.dll");  // planted where the program is started

    struct Row {
        String exe, cwd, path;
        std::string expected;  // start of the output, compared without regard to case
    };
    const Row rows[] = {
        {app + L"\\probe.exe", cwd, other, "loaded " + Utf16ToUtf8(app) + "\\libpq.dll"},
        {bare + L"\\probe.exe", cwd, other, "loaded " + Utf16ToUtf8(other) + "\\libpq.dll"},
        {bare + L"\\probe.exe", cwd, L"", "efdexception: não foi possível carregar a biblioteca cliente do postgresql \"libpq.dll\": "},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string got = RunProbe(rows[i].exe, rows[i].cwd, rows[i].path);
        EXPECT_EQ(Lower(got).rfind(Lower(rows[i].expected), 0), 0u) << "row " << i << ": " << got;
        EXPECT_GT(got.size(), rows[i].expected.size() - 1) << "row " << i << ": no system reason in " << got;
    }
}

TEST(Loader, BrokenLibrariesNameTheLibraryAndTheReason) {
    TempFolder root(L"pqbad");
    const String garbage = root / L"garbage", fake = root / L"fake";
    for (const String& f : {garbage, fake}) ::CreateDirectoryW(f.c_str(), nullptr);
    Copy(kBin + L"db_libpq_probe.exe", garbage + L"\\probe.exe");
    tarpelo::testing::WriteWholeFile(garbage + L"\\libpq.dll", "MZ this is not a library");
    Copy(kBin + L"db_libpq_probe.exe", fake + L"\\probe.exe");
    Copy(kBin + L"db_fake_libpq.dll", fake + L"\\libpq.dll");

    const std::string bad = RunProbe(garbage + L"\\probe.exe", root.path(), L"");
    EXPECT_EQ(bad.rfind("EFDException: Não foi possível carregar a biblioteca cliente do PostgreSQL \"libpq.dll\": ", 0), 0u)
        << bad;
    const std::string missing = RunProbe(fake + L"\\probe.exe", root.path(), L"");
    EXPECT_EQ(missing.rfind("EFDException: A biblioteca cliente do PostgreSQL \"libpq.dll\" não tem a função \"PQconnectdbParams\": ", 0), 0u)
        << missing;
}

// A client library older than pipeline mode: scripts still run, one statement at a time.
TEST(Loader, WithoutPipelineEntryPointsScriptsRunOneByOne) {
    if (!std::getenv("PGPORT")) GTEST_FAIL() << "PGPORT is not set: no sandbox server";
    TempFolder root(L"pqold");
    Copy(kBin + L"db_libpq_probe.exe", root / L"probe.exe");
    Copy(kBin + L"db_nopipeline_libpq.dll", root / L"libpq.dll");
    Copy(kBin + L"libpq.dll", root / L"libpq_real.dll");
    const String script = root / L"script.sql";
    tarpelo::testing::WriteWholeFile(script,
                                     "drop table if exists tarpelo_nopipe;\ncreate table tarpelo_nopipe(v int);\n"
                                     "insert into tarpelo_nopipe values (1);\nselect 1/0;\n"
                                     "insert into tarpelo_nopipe select count(*) from tarpelo_nopipe;\n"
                                     "drop table tarpelo_nopipe;\n");
    const std::string out =
        RunCapturingOutput(root / L"probe.exe", root.path(), EnvironmentWith({{L"TARPELO_PROBE_SCRIPT", script}}));
    EXPECT_NE(out.find("pipeline entry points: no"), std::string::npos) << out;
    EXPECT_NE(out.find("ExecuteAll false, executed 6, errors 1"), std::string::npos) << out;
}
