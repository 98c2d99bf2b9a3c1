// The "Executar SQL" run: Descompactar, LoadFiles and Button2Click in this process against the
// PostgreSQL sandbox, and once end to end with the real Tarpelo.exe whose button is clicked.
//
// The run works under the program folder (Update\SQL beside the executable), and the build's
// bin folder is shared with other tests, so this program first copies itself into a fresh
// folder and runs from there.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>

#include "datamodule/DataModule.h"
#include "window/Principal.h"
#include "datamodule/Settings.h"
#include "sqlrun/SqlRunTexts.h"
#include "sqlrun/PgProbe.h"
#include "core/Paths.h"
#include "support/AppProcess.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "vcl/Application.h"
#include "win/Files.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::testing;

// The copy finds this variable in its environment and returns at once, instead of copying itself
// again.
constexpr wchar_t kChildVariable[] = L"TARPELO_SQLRUN_CHILD";

// Before main: unless this is the copy, make the copy, run it with the same arguments and
// standard handles, and end with its exit code.
struct RunFromFreshFolder {
    // This is the constructor of a namespace-scope object, so it runs during static
    // initialisation, before any test is registered or run.
    RunFromFreshFolder() {
        // With a null buffer the call returns the size the value needs. Any set value therefore
        // gives more than 0.
        if (::GetEnvironmentVariableW(kChildVariable, nullptr, 0) > 0) return;
        const std::wstring bin = TestBinFolder();
        const std::wstring self = ExtractFileName(win::ExeFileName());
        const std::wstring folder = MakeFreshFolder(L"tarpelo-sqlrun-");
        // The copy needs the same neighbours the run uses from its own folder. FALSE lets an
        // existing file be overwritten.
        for (const wchar_t* name : {self.c_str(), L"libpq.dll", L"Tarpelo.exe", L"pg_dump.exe", L"pg_restore.exe"})
            ::CopyFileW((bin + name).c_str(), (folder + name).c_str(), FALSE);
        ::SetEnvironmentVariableW(kChildVariable, L"1");
        // Marking the three standard handles inheritable and passing them lets the copy write its
        // test output to the same console or pipes the parent was given.
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
            ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        // The command line is copied into a writable string because CreateProcessW may change the
        // buffer it gets. Passing it whole hands the same test filters and flags to the copy.
        std::wstring command = ::GetCommandLineW();
        PROCESS_INFORMATION pi{};
        // Starts at 1, so a copy that cannot be started makes the parent end as a failure.
        DWORD code = 1;
        // The copy's current directory is the fresh folder as well as its executable's folder.
        if (::CreateProcessW((folder + self).c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                             &si, &pi)) {
            ::WaitForSingleObject(pi.hProcess, INFINITE);
            ::GetExitCodeProcess(pi.hProcess, &code);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        } else {
            std::fprintf(stderr, "cannot start the copy of the test program (%lu)\n", ::GetLastError());
        }
        // The folder is removed after the copy exits, and ExitProcess keeps the parent from
        // running any test itself.
        RemoveFolder(folder);
        ::ExitProcess(code);
    }
} runFromFreshFolder;

// Tests that need the database decide on this alone. The other connection values come from PGUSER
// and PGPASSWORD when the settings are written.
bool HaveDatabase() { return ::GetEnvironmentVariableW(L"PGPORT", nullptr, 0) > 0; }

std::string EnvA(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The settings file beside an executable, with the sandbox's password.
void WriteSettingsBeside(const std::wstring& exePath) {
    // The user falls back to "postgres" when PGUSER is unset or empty. The password is written as
    // found, possibly empty.
    const std::string ini = "[Conexao]\r\nServer=127.0.0.1\r\nDatabase=postgres\r\nUser_Name=" +
                            (EnvA("PGUSER").empty() ? std::string("postgres") : EnvA("PGUSER")) +
                            "\r\nPassword=" + EnvA("PGPASSWORD") + "\r\n";
    WriteWholeFile(ChangeFileExt(exePath, L".ini"), ini);
}

// The window (always) and the database module (when there is a database), made once as
// start-up makes them.
class AppObjects : public ::testing::Environment {
public:
    // Runs once before the first test. The settings file is written before the data module is
    // created, so it is already beside the executable at that point.
    void SetUp() override {
        vcl::Application->Initialize();
        vcl::Application->CreateForm(frmAtualizar);
        if (HaveDatabase()) {
            WriteSettingsBeside(win::ExeFileName());
            vcl::Application->CreateForm(dmPrincipal);
        }
    }
};
// Registered during static initialisation. Google Test takes ownership of the environment object.
const auto* const appObjects = ::testing::AddGlobalTestEnvironment(new AppObjects);

const std::wstring& Program() {
    // The program folder is read once and reused by every test that builds paths under it.
    static const std::wstring folder = win::ProgramFolder();
    return folder;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    // For example, {"001","002"} gives "001,002", and an empty list gives "".
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

std::string JoinW(const std::vector<std::wstring>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " | ") + Utf16ToUtf8(x);
    return s;
}

// ---------------------------------------------------------------------------------------
// LoadFiles

TEST(LoadFiles, AppendsMatchingNamesSortedAfterWhatTheListHeld) {
    // The fixture mixes extension cases, a non-ASCII name, a hidden system file, a folder whose
    // name ends in .sql, a .txt file and a subfolder.
    TempFolder tmp(L"lf");
    for (const wchar_t* f : {L"b.sql", L"Notas.SQL", L"notas.txt", L"A.sql", L"010.sql", L"002.sql", L"a\u00E7\u00E3o.sql",
                             L"h.sql"})
        WriteWholeFile(tmp / f, "");
    ::SetFileAttributesW((tmp / L"h.sql").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    ::CreateDirectoryW((tmp / L"pasta.sql").c_str(), nullptr);
    ::CreateDirectoryW((tmp / L"sub").c_str(), nullptr);
    WriteWholeFile(tmp / L"sub\\deep.sql", "");

    struct Row {
        const wchar_t* path;       // Path argument
        const wchar_t* extension;  // Extension argument
        bool upper;
        std::vector<std::wstring> expected;  // after the list's existing "first"
    };
    const std::wstring base = tmp.path() + L"\\";
    // The first row shows the order ignores case (002, 010, A, the accented name, b, h, Notas).
    // The hidden file and the .sql-named folder are kept and the .txt file is left out. With upper
    // set, every returned name is upper-cased, accented letters included.
    const std::vector<Row> rows = {
        {base.c_str(), L"*.sql", false,
         {L"002.sql", L"010.sql", L"A.sql", L"a\u00E7\u00E3o.sql", L"b.sql", L"h.sql", L"Notas.SQL", L"pasta.sql"}},
        {base.c_str(), L"*.sql", true,
         {L"002.SQL", L"010.SQL", L"A.SQL", L"A\u00E7\u00E3O.SQL", L"B.SQL", L"H.SQL", L"NOTAS.SQL", L"PASTA.SQL"}},
        {base.c_str(), L"sub\\*.sql", false, {L"deep.sql"}},
        {base.c_str(), L"*.txt", false, {L"notas.txt"}},
        {base.c_str(), L"nada*.sql", false, {}},
        {(base + L"missing\\").c_str(), L"*.sql", false, {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // The list already holds "first", so each row proves that LoadFiles appends after it,
        // neither clearing nor re-sorting what was there.
        TStringList list;
        list.Add(L"first");
        frmAtualizar->LoadFiles(list, rows[i].path, rows[i].extension, rows[i].upper);
        std::vector<std::wstring> expected = {L"first"};
        expected.insert(expected.end(), rows[i].expected.begin(), rows[i].expected.end());
        EXPECT_EQ(list.Items(), expected) << "row " << i << ": " << JoinW(list.Items());
    }
}

// ---------------------------------------------------------------------------------------
// Descompactar

TEST(Descompactar, TrueOnlyWhenEveryEntryCameOutAndNeverRaises) {
    struct Row {
        const char* what;
        std::function<void(const std::wstring& archive)> make;
        bool expected;
        const wchar_t* motivo;  // part of the reason when it fails
        bool targetExists;      // whether the target folder exists afterwards
    };
    // Builds a writer, lets the row fill it, and writes the archive's bytes to the given path.
    auto archive = [](std::function<void(ZipWriter&)> fill) {
        return [fill](const std::wstring& path) {
            ZipWriter z;
            fill(z);
            WriteWholeFile(path, z.Build());
        };
    };
    // "no entries" succeeds yet creates no target folder. The failing rows are checked by part of
    // their reason, and none of them leaves the target folder behind.
    const std::vector<Row> rows = {
        {"sound", archive([](ZipWriter& z) { z.Add("001.sql", "select 1;"); }), true, L"", true},
        {"no entries", archive([](ZipWriter&) {}), true, L"", false},
        {"missing", [](const std::wstring&) {}, false, L"não foi encontrado", false},
        {"empty file", [](const std::wstring& p) { WriteWholeFile(p, ""); }, false, L"vazio", false},
        {"damaged second entry",
         archive([](ZipWriter& z) {
             z.Add("001.sql", "a");
             z.Add("002.sql", "b").crcOverride = 7;
         }),
         false, L"CRC-32", false},  // nothing replaced, and the folder made for it taken back
        {"refused name", archive([](ZipWriter& z) { z.Add("../fora.sql", "x"); }), false, L"\"../fora.sql\"", false},
        {"method 9", archive([](ZipWriter& z) { z.Add("x.sql", "x", 9); }), false, L"Deflate64 (9)", false},  // refused before anything is written
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        TempFolder tmp(L"dc");
        const std::wstring zip = tmp / L"SQL.zip";
        rows[i].make(zip);
        const std::wstring target = tmp / L"Update\\SQL";
        String motivo;
        bool result = false;
        EXPECT_NO_THROW(result = frmAtualizar->Descompactar(zip, target, motivo)) << "row " << i;
        EXPECT_EQ(result, rows[i].expected) << "row " << i << " (" << rows[i].what << ")";
        // Succeeding rows expect L"", which find always locates at 0, so for them only the result
        // and the folder are checked.
        EXPECT_NE(motivo.find(rows[i].motivo), String::npos) << "row " << i << ": " << Utf16ToUtf8(motivo);
        EXPECT_EQ(PathExists(target), rows[i].targetExists) << "row " << i << " (" << rows[i].what << ")";
        // The two-argument form answers the same.
        EXPECT_EQ(frmAtualizar->Descompactar(zip, target + L"\\"), rows[i].expected) << "row " << i;
        // Neither "../fora.sql" nor any other entry may land above the target folder.
        EXPECT_FALSE(PathExists(tmp / L"fora.sql")) << "row " << i;
        EXPECT_FALSE(PathExists(tmp / L"Update\\fora.sql")) << "row " << i;
    }
}

// ---------------------------------------------------------------------------------------
// Button2Click against the database

struct ClickResult {
    std::vector<std::wstring> boxes;  // texts of the message boxes shown, in order
    String error;                     // message of an error that left the click
    bool raised = false;
};

// Clicks on this thread and handles its messages until the run on the worker has ended, while
// a second thread reads and closes every box the run shows.
ClickResult Click() {
    ClickResult r;
    std::atomic<bool> done{false};
    std::mutex m;
    std::thread watcher([&] {
        while (!done) {
            for (HWND h : TopWindowsOfProcess(::GetCurrentProcessId())) {
                if (!IsMessageBox(h)) continue;
                WaitUntil([&] { return !WindowText(::GetDlgItem(h, 0xFFFF)).empty(); }, 1000);
                const MessageBoxInfo info = ReadMessageBox(h);
                {
                    std::lock_guard<std::mutex> lock(m);
                    r.boxes.push_back(info.text);
                }
                DismissMessageBox(h);
                WaitUntil([&] { return !::IsWindow(h) || !::IsWindowVisible(h); }, 3000);
            }
            ::Sleep(20);
        }
    });
    try {
        // Button2Click hands the run to a worker. PumpUntil keeps this thread's messages flowing
        // for up to 60 s while Background reports busy.
        frmAtualizar->Button2Click(nullptr);
        PumpUntil([] { return !frmAtualizar->Background.Busy(); }, 60000);
    } catch (const Exception& e) {
        r.raised = true;
        r.error = e.Message();
    }
    // Set only after the click and pumping end. The join guarantees the watcher has stopped
    // writing to r before it is returned.
    done = true;
    watcher.join();
    return r;
}

class ButtonClick : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing sandbox fails the case instead of skipping it.
        if (!HaveDatabase()) GTEST_FAIL() << "PGPORT is not set: no database sandbox for the SQL run";
        ASSERT_NE(dmPrincipal, nullptr);
        db_ = std::make_unique<PgProbe>();
        // The process id in the table name keeps concurrent test programs from sharing the table.
        table_ = "sqlrun_log_" + std::to_string(::GetCurrentProcessId());
        db_->Exec("drop table if exists " + table_);
        // Each case starts with no history, so no script counts as run before.
        db_->Exec("drop schema if exists tarpelo cascade");
        db_->Exec("create table " + table_ + " (id serial primary key, tag text not null)");
        // Each case starts without an Update folder, so nothing unpacked earlier is run by
        // accident.
        RemoveFolder(Update());
    }
    void TearDown() override {
        if (!HaveDatabase()) return;
        RemoveTree(Program() + L"Update");
        if (db_) db_->Exec("drop table if exists " + table_);
    }

    std::wstring Update() const { return Program() + L"Update"; }
    std::wstring Scripts() const { return Program() + L"Update\\SQL"; }
    // A script that records its tag.
    std::string Records(const std::string& tag) const {
        // The tag is pasted between single quotes unescaped, so tags must not contain a quote.
        return "insert into " + table_ + " (tag) values ('" + tag + "');\n";
    }
    void WriteArchive(ZipWriter& z) {
        ::CreateDirectoryW(Update().c_str(), nullptr);
        WriteWholeFile(Update() + L"\\SQL.zip", z.Build());
    }
    void PlaceScript(const std::wstring& name, const std::string& text) {
        // ForceDirectories creates Update and Update\SQL as needed, unlike WriteArchive.
        win::ForceDirectories(Scripts());
        WriteWholeFile(Scripts() + L"\\" + name, text);
    }
    // Ordered by serial id, the tags show the order in which the scripts ran.
    std::string Log() { return Join(db_->Column("select tag from " + table_ + " order by id")); }

    std::unique_ptr<PgProbe> db_;
    std::string table_;
};

TEST_F(ButtonClick, TopLevelScriptsRunInNameOrderWithFullPaths) {
    ZipWriter z;
    // The entries are added as 002 before 001, yet the expected log is "001,002": scripts run in
    // name order, not archive order.
    z.Add("002.sql", Records("002"));
    z.Add("001.sql", Records("001"));
    z.Add("sub/000.sql", Records("sub"));
    WriteArchive(z);
    const ClickResult r = Click();
    EXPECT_FALSE(r.raised) << Utf16ToUtf8(r.error);
    EXPECT_TRUE(r.boxes.empty()) << JoinW(r.boxes);
    EXPECT_EQ(Log(), "001,002");
    // After the run, the script component still names the last script, with its full path.
    EXPECT_EQ(dmPrincipal->fdScripts->SQLScriptFileName, Program() + L"Update\\SQL\\002.sql");
    EXPECT_EQ(ReadWholeFile(Scripts() + L"\\sub\\000.sql"), Records("sub"));  // unpacked, not run
}

// The first click's empty archive still runs 000.sql, and notas.txt never runs. On the second
// click "old" runs again, before "Notas", following the name order of 000.sql and Notas.SQL.
TEST_F(ButtonClick, ScriptsAlreadyInTheFolderRunAgainAlsoWithAnEmptyArchive) {
    PlaceScript(L"000.sql", Records("old"));
    PlaceScript(L"notas.txt", Records("txt"));
    ZipWriter z;
    WriteArchive(z);
    Click();
    EXPECT_EQ(Log(), "old");
    ZipWriter withNotas;
    withNotas.Add("Notas.SQL", Records("Notas"));
    WriteArchive(withNotas);
    const ClickResult r = Click();
    EXPECT_TRUE(r.boxes.empty()) << JoinW(r.boxes);
    EXPECT_EQ(Log(), "old,old,Notas");
}

TEST_F(ButtonClick, SecondClickUnpacksAgainOverTheFilesAndRunsEverything) {
    ZipWriter z;
    z.Add("001.sql", Records("001"));
    WriteArchive(z);
    Click();
    // The edited copy is overwritten by the next click's unpacking, so the log shows "001" twice
    // and never "edited".
    WriteWholeFile(Scripts() + L"\\001.sql", Records("edited"));
    Click();
    EXPECT_EQ(Log(), "001,001");
    EXPECT_EQ(ReadWholeFile(Scripts() + L"\\001.sql"), Records("001"));
}

TEST_F(ButtonClick, MissingArchiveSaysSoRunsNothingAndCreatesNoFolder) {
    ClickResult r = Click();
    // The whole message is compared, so any change to the wording or to the path shown fails here.
    const std::wstring expected =
        L"Não foi possível descompactar o arquivo " + Program() + L"Update\\SQL.zip: o arquivo não foi encontrado." +
        String(L"\r\n\r\nNenhum script foi executado. Coloque um SQL.zip completo na pasta Update e execute de novo.");
    EXPECT_EQ(r.boxes, std::vector<std::wstring>{expected}) << JoinW(r.boxes);
    EXPECT_FALSE(PathExists(Update()));
    // Scripts already in the folder do not run without an archive either.
    PlaceScript(L"000.sql", Records("old"));
    r = Click();
    EXPECT_EQ(r.boxes.size(), 1u) << JoinW(r.boxes);
    EXPECT_EQ(Log(), "");
}

TEST_F(ButtonClick, ArchivesThatCannotBeUnpackedRunNothingAndSayWhy) {
    struct Row {
        const char* what;
        std::function<void(ZipWriter&)> fill;
        const wchar_t* reason;
        std::vector<std::wstring> leftBehind;  // files under Update\SQL afterwards
    };
    // Each row names part of the reason its box must contain. None of them may leave any file
    // under Update\SQL.
    const std::vector<Row> rows = {
        {"damaged second entry",
         [&](ZipWriter& z) {
             z.Add("001.sql", Records("001"));
             z.Add("002.sql", Records("002")).crcOverride = 1;
             z.Add("003.sql", Records("003"));
         },
         L"CRC-32", {}},  // the sound entry before it is not put in place either
        {"name leaving the folder", [&](ZipWriter& z) { z.Add("../fora.sql", Records("fora")); }, L"nome da entrada",
         {}},
        {"device name", [&](ZipWriter& z) { z.Add("CON.sql", Records("con")); }, L"nome da entrada", {}},
        {"encrypted", [&](ZipWriter& z) { z.Add("001.sql", Records("001")).flags = 1; }, L"criptografada", {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // SetUp runs once per case, not per row, so every row clears Update itself.
        RemoveTree(Update());
        ZipWriter z;
        rows[i].fill(z);
        WriteArchive(z);
        const ClickResult r = Click();
        ASSERT_EQ(r.boxes.size(), 1u) << "row " << i << ": " << JoinW(r.boxes);
        // rfind with position 0 succeeds only at 0, making this a starts-with check on the
        // message.
        EXPECT_EQ(r.boxes[0].rfind(L"Não foi possível descompactar o arquivo " + Program() + L"Update\\SQL.zip: ", 0), 0u)
            << "row " << i << ": " << Utf16ToUtf8(r.boxes[0]);
        EXPECT_NE(r.boxes[0].find(rows[i].reason), String::npos) << "row " << i << ": " << Utf16ToUtf8(r.boxes[0]);
        EXPECT_EQ(Log(), "") << "row " << i << " (" << rows[i].what << ")";
        EXPECT_EQ(ListTree(Scripts()), rows[i].leftBehind) << "row " << i << ": " << JoinW(ListTree(Scripts()));
        EXPECT_FALSE(PathExists(Update() + L"\\fora.sql")) << "row " << i;
    }
}

// The first click unpacks 001.sql with the read-only attribute from the entry and runs it. The
// second click then shows one box naming 001.sql and does not run it again, so the log stays
// "001".
TEST_F(ButtonClick, ReadOnlyEntryBlocksTheNextClick) {
    ZipWriter z;
    auto& e = z.Add("001.sql", Records("001"));
    e.versionMadeBy = MadeBy(0);
    e.externalAttributes = FILE_ATTRIBUTE_READONLY;
    WriteArchive(z);
    EXPECT_TRUE(Click().boxes.empty());
    EXPECT_EQ(Log(), "001");
    const ClickResult r = Click();
    ASSERT_EQ(r.boxes.size(), 1u) << JoinW(r.boxes);
    EXPECT_NE(r.boxes[0].find(L"001.sql"), String::npos) << Utf16ToUtf8(r.boxes[0]);
    EXPECT_EQ(Log(), "001");
}

TEST_F(ButtonClick, FailingStatementsAreListedAfterTheRun) {
    ZipWriter z;
    z.Add("001.sql", Records("001a") + "insert into nao_existe values (1);\n" + Records("001b") +
                         "selec 1;\ninsert into nao_existe values (2);\ninsert into nao_existe values (3);\n");
    z.Add("002.sql", Records("002"));
    z.Add("003.sql", "insert into nao_existe_tambem values (1);\n");
    WriteArchive(z);
    const ClickResult r = Click();
    EXPECT_FALSE(r.raised) << Utf16ToUtf8(r.error);
    EXPECT_EQ(Log(), "001a,001b,002");
    ASSERT_EQ(r.boxes.size(), 1u) << JoinW(r.boxes);
    const std::wstring& text = r.boxes[0];
    const std::vector<std::wstring> parts = {
        L"A execução terminou com falhas em 2 scripts:",
        L"001.sql: 4 comandos falharam",
        L"linha 2 [42P01]: ",
        L"nao_existe",
        L"linha 4 [42601]: ",
        L"linha 5 [42P01]: ",
        L"... e mais 1 falha",
        L"003.sql: 1 comando falhou",
        L"linha 1 [42P01]: ",
    };
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_NE(text.find(parts[i]), String::npos) << "part " << i << " in: " << Utf16ToUtf8(text);
    EXPECT_EQ(text.find(L"002.sql"), String::npos) << Utf16ToUtf8(text);
    EXPECT_EQ(text.find(L"linha 6"), String::npos) << "only the first three of a script";
}

TEST_F(ButtonClick, ScriptThatCannotBeReadEndsTheRunWithItsError) {
    ZipWriter z;
    z.Add("a.sql", Records("a"));
    z.Add("z.sql", Records("z"));
    WriteArchive(z);
    // The folder m.sql sorts between a.sql and z.sql. The run stops there, so z.sql never runs and
    // the script component is left naming m.sql.
    win::ForceDirectories(Scripts() + L"\\m.sql");  // a folder named like a script
    const ClickResult r = Click();
    // The runner's error in the error box the message loop shows for a raised error.
    EXPECT_FALSE(r.raised) << Utf16ToUtf8(r.error);
    ASSERT_EQ(r.boxes.size(), 1u) << JoinW(r.boxes);
    EXPECT_NE(r.boxes[0].find(L"m.sql"), String::npos) << Utf16ToUtf8(r.boxes[0]);
    EXPECT_EQ(Log(), "a");
    EXPECT_EQ(dmPrincipal->fdScripts->SQLScriptFileName, Program() + L"Update\\SQL\\m.sql");
}

// ---------------------------------------------------------------------------------------
// End to end: the real program, its button clicked from here.

TEST(TarpeloExe, ButtonRunsTheArchiveAndTellsWhenItIsMissing) {
    if (!HaveDatabase()) GTEST_FAIL() << "PGPORT is not set: no database sandbox for the SQL run";
    // An empty path means Tarpelo.exe was not built. The folder it returns holds the copy the test
    // runs.
    const std::wstring exe = PrepareAppFolder();
    ASSERT_NE(exe, L"") << "Tarpelo.exe is not built";
    const std::wstring folder = ExtractFilePath(exe);
    struct Cleanup {
        std::wstring folder;
        // The destructor runs on every way out of the test, including the returns made by failing
        // ASSERT macros.
        ~Cleanup() { RemoveFolder(folder); }
    } cleanup{folder};
    WriteSettingsBeside(exe);
    PgProbe db;
    const std::string table = "sqlrun_e2e_" + std::to_string(::GetCurrentProcessId());
    db.Exec("drop table if exists " + table);
    db.Exec("create table " + table + " (id serial primary key, tag text)");
    ZipWriter z;
    z.Add("002.sql", "insert into " + table + " (tag) values ('002');\n");
    z.Add("001.sql", "insert into " + table + " (tag) values ('001');\n");
    ::CreateDirectoryW((folder + L"Update").c_str(), nullptr);
    WriteWholeFile(folder + L"Update\\SQL.zip", z.Build());

    AppProcess app = AppProcess::Start(exe);
    ASSERT_TRUE(app.Started());
    HWND button = nullptr;
    const std::wstring caption = L"Executar SQL";
    // Waits up to 30 s for a visible window holding a button with this caption. It stops early if
    // the program exits first.
    WaitUntil(
        [&] {
            for (HWND w : app.Windows())
                if (::IsWindowVisible(w) && (button = FindChild(w, L"Button", &caption))) return true;
            return !app.Running();
        },
        30000);
    ASSERT_NE(button, nullptr) << "no \"Executar SQL\" button";
    ClickButton(button);
    auto rows = [&] { return Join(db.Column("select tag from " + table + " order by id")); };
    // The program runs the scripts in its own process, so the rows are polled for up to 30 s.
    EXPECT_TRUE(WaitUntil([&] { return rows() == "001,002"; }, 30000)) << rows();
    // A clean run must show no box within 1.5 s.
    EXPECT_FALSE(app.WaitForMessageBox(1500).has_value()) << "a clean run shows nothing";
    EXPECT_EQ(ReadWholeFile(folder + L"Update\\SQL\\001.sql"), "insert into " + table + " (tag) values ('001');\n");

    ::DeleteFileW((folder + L"Update\\SQL.zip").c_str());
    // With the archive deleted, the same button must now show the missing-archive box and leave
    // the earlier rows untouched.
    ClickButton(button);
    const auto box = app.WaitForMessageBox(20000);
    ASSERT_TRUE(box.has_value()) << "no message for the missing archive";
    EXPECT_EQ(box->text,
              L"Não foi possível descompactar o arquivo " + folder + L"Update\\SQL.zip: o arquivo não foi encontrado." +
                  std::wstring(L"\r\n\r\nNenhum script foi executado. Coloque um SQL.zip completo na pasta Update e execute de novo."));
    EXPECT_NE(box->icon, nullptr) << "a failure box carries the error icon";
    DismissMessageBox(box->hwnd);
    EXPECT_EQ(rows(), "001,002");
    // Posting WM_CLOSE to every visible window asks the program to end. The wait then checks that
    // it did within 20 s.
    for (HWND w : app.Windows())
        if (::IsWindowVisible(w)) ::PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_TRUE(app.WaitForExit(20000).has_value());
    db.Exec("drop table if exists " + table);
}

}  // namespace

namespace {

// Starts the real program in a fresh folder beside a settings file, with Update\SQL.zip
// holding the given scripts, and clicks "Executar SQL".
struct RealProgramRun {
    std::wstring exe, folder;
    AppProcess app;

    // Returns null when Tarpelo.exe is not built or no button appears. The object destroyed on
    // that path still closes the program and removes its folder.
    static std::unique_ptr<RealProgramRun> Start(ZipWriter& scripts) {
        auto run = std::make_unique<RealProgramRun>();
        run->exe = PrepareAppFolder();
        if (run->exe.empty()) return nullptr;
        run->folder = ExtractFilePath(run->exe);
        WriteSettingsBeside(run->exe);
        ::CreateDirectoryW((run->folder + L"Update").c_str(), nullptr);
        WriteWholeFile(run->folder + L"Update\\SQL.zip", scripts.Build());
        run->app = AppProcess::Start(run->exe);
        HWND button = nullptr;
        const std::wstring caption = L"Executar SQL";
        WaitUntil(
            [&] {
                for (HWND w : run->app.Windows())
                    if (::IsWindowVisible(w) && (button = FindChild(w, L"Button", &caption))) return true;
                return !run->app.Running();
            },
            30000);
        if (!button) return nullptr;
        ClickButton(button);
        return run;
    }
    // Closes the program's visible windows, waits up to 20 s for it to exit, then removes the
    // folder, whether or not the test got a box.
    ~RealProgramRun() {
        for (HWND w : app.Windows())
            if (::IsWindowVisible(w)) ::PostMessageW(w, WM_CLOSE, 0, 0);
        app.WaitForExit(20000);
        RemoveFolder(folder);
    }
};

}  // namespace

// Scripts as PostgreSQL's tools write them: psql lines, COPY data, the string syntax set by
// the script, Portuguese text in UTF-8 without a mark and in the ANSI code page.
TEST(TarpeloExe, RunsDumpStyleScriptsInEveryEncoding) {
    if (!HaveDatabase()) GTEST_FAIL() << "PGPORT is not set: no database sandbox for the SQL run";
    PgProbe db;
    const std::string table = "sqlrun_dump_" + std::to_string(::GetCurrentProcessId());
    db.Exec("drop table if exists " + table);
    ZipWriter z;
    // The tenth line, \connect, is the one statement expected to fail. The COPY rows, the
    // backslash-escaped quote and the meta lines before and after it are all expected to go
    // through.
    z.Add("001.sql", "\\restrict aB3\n"
                     "SET standard_conforming_strings = off;\n"
                     "SET client_encoding = 'UTF8';\n"
                     "create table " + table + " (n int, v text);\n"
                     "COPY " + table + " (n, v) FROM stdin;\n"
                     "1\tA\xC3\xA7\xC3\xBA" "car\n"
                     "2\tp\xC3\xA3o\\tcom tab\n"
                     "\\.\n"
                     "insert into " + table + " values (3, 'caf\\'\xC3\xA9');\n"
                     "\\connect outra_base\n"
                     "\\unrestrict aB3\n");
    // This script's text is in a single-byte code page rather than UTF-8.
    z.Add("002.sql", "insert into " + table + " values (4, 'Jo\xE3o');\n");
    auto run = RealProgramRun::Start(z);
    ASSERT_NE(run, nullptr) << "Tarpelo.exe is not built or shows no \"Executar SQL\" button";
    // One box is expected, listing only 001.sql's \connect line. 002.sql runs without failure, so
    // it is not named.
    const auto box = run->app.WaitForMessageBox(60000);
    ASSERT_TRUE(box.has_value()) << "no list of failures for the \\connect line";
    EXPECT_NE(box->text.find(L"001.sql: 1 comando falhou"), std::wstring::npos) << Utf16ToUtf8(box->text);
    EXPECT_NE(box->text.find(L"linha 10: O comando \\connect do psql"), std::wstring::npos) << Utf16ToUtf8(box->text);
    EXPECT_EQ(box->text.find(L"002.sql"), std::wstring::npos) << Utf16ToUtf8(box->text);
    DismissMessageBox(box->hwnd);
    const auto rows = db.Column("select n || '=' || v from " + table + " order by n");
    // Row 2 shows COPY's backslash-t turned into a real tab. Row 3 shows the backslash-quote read
    // as a quote once the script turned standard_conforming_strings off. Row 4 comes back as
    // UTF-8, so 002.sql was converted from its code page.
    EXPECT_EQ(Join(rows), "1=A\xC3\xA7\xC3\xBA" "car,2=p\xC3\xA3o\tcom tab,3=caf'\xC3\xA9,4=Jo\xC3\xA3o");
    db.Exec("drop table if exists " + table);
}
