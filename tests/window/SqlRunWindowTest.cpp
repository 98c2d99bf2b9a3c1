// "Executar SQL" in the real Tarpelo.exe: the run on a worker thread under the overlay while
// the window keeps answering, its progress and "Cancelar" on the overlay, closing refused,
// the end box once on the window's own thread, the status line and the log.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <fstream>

#include "core/SysUtils.h"
#include "support/AppProcess.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// The database name used both to open the test's own connection and to build the program's
// Tarpelo.ini, so the program and the test see the same marcas table.
constexpr wchar_t kDatabase[] = L"tarpelo_window";

// Searches each visible top-level TForm of the program for a child of the given class, and of the
// given text when one is passed, and returns the first match; null means no visible TForm has such
// a child, which the test reads as the overlay being gone.
HWND OverlayChild(const AppProcess& app, const std::wstring& className, const std::wstring* text = nullptr) {
    for (HWND w : app.Windows())
        if (WindowClass(w) == L"TForm" && IsWindowVisible(w))
            if (HWND child = FindChild(w, className, text)) return child;
    return nullptr;
}

// Whether the window handles a no-op message within the time given.
bool Answers(HWND hwnd, UINT timeoutMs) {
    DWORD_PTR ignored = 0;
    // SMTO_ABORTIFHUNG gives up at once on a window the system already deems hung, and a zero
    // result means timeout or failure, so a thread busy with the run answers false.
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &ignored) != 0;
}

// Each test gets a fresh program folder with its own Tarpelo.ini and an emptied marcas table; the
// tests write the archive before calling Start.
class SqlRunWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing sandbox fails the test instead of skipping it, so an unconfigured run cannot
        // pass silently.
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
        exe_ = PrepareAppFolder();
        ASSERT_FALSE(exe_.empty()) << "Tarpelo.exe is not built";
        // The +1 keeps the separator, so folder_ ends with a backslash: L"C:\\t\\Tarpelo.exe"
        // gives L"C:\\t\\", and folder_ + L"Tarpelo.ini" names a file inside it.
        folder_ = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
        db_ = OpenSandboxDatabase(kDatabase);
        // Recreating the table means tags from an earlier test cannot show up in Tags().
        db_->QueryRows(L"drop table if exists marcas; create table marcas (tag text)");
        // Binary mode writes the settings bytes as given, with no newline translation.
        std::ofstream(Utf16ToUtf8(folder_ + L"Tarpelo.ini"), std::ios::binary) << SandboxSettingsIni(kDatabase, "");
    }
    void TearDown() override {
        // folder_ stays empty when SetUp stopped before preparing the folder, and then nothing is
        // removed.
        if (!folder_.empty()) RemoveFolder(folder_);
    }
    void WriteArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
        ZipWriter z;
        for (const auto& [name, text] : entries) z.Add(name, text);
        // CreateDirectoryW fails harmlessly when Update already exists, so a second call only
        // overwrites SQL.zip.
        CreateDirectoryW((folder_ + L"Update").c_str(), nullptr);
        WriteWholeFile(folder_ + L"Update\\SQL.zip", z.Build());
    }
    // The main window and its button once the program is up.
    void Start(const AppProcess::Env& env = {}) {
        app_ = AppProcess::Start(exe_, env);
        main_ = app_.WaitForWindow(L"TfrmAtualizar", 60000);
        ASSERT_NE(main_, nullptr) << "no main window";
        const std::wstring caption = L"Executar SQL";
        // The button is matched by class and caption; status_ below is the first TLabel FindChild
        // returns, with no caption to match.
        button_ = FindChild(main_, L"Button", &caption);
        ASSERT_NE(button_, nullptr);
        status_ = FindChild(main_, L"TLabel");
        ASSERT_NE(status_, nullptr) << "no status line";
    }
    // Reads marcas through the test's connection, not the program's; with the single row 'a' the
    // result is L"a".
    String Tags() { return Column(*db_, L"select tag from marcas"); }

    std::wstring exe_, folder_;
    std::unique_ptr<db::TFDConnection> db_;
    AppProcess app_;
    HWND main_ = nullptr, button_ = nullptr, status_ = nullptr;
};

// The sleep of 60 s sits between two inserts, so only a cancel that cuts the statement short ends
// the run quickly, and 002.sql must never start.
TEST_F(SqlRunWindow, CancelarStopsTheLongStatementAndTheEndSaysWhere) {
    WriteArchive({{"001.sql", "insert into marcas values ('a');\nselect pg_sleep(60);\ninsert into marcas values ('b');\n"},
                  {"002.sql", "insert into marcas values ('c');\n"}});
    Start();
    EXPECT_EQ(WindowText(status_), L"Nenhuma execução registrada");
    ClickButton(button_);

    // The overlay tells what runs; the window keeps answering meanwhile.
    HWND line = nullptr;
    // Waits up to 30 s for the exact progress text with 1 comando done; the failure message shows
    // the label's last text, or that no label was found.
    ASSERT_TRUE(WaitUntil([&] {
        line = OverlayChild(app_, L"TLabel");
        return line && WindowText(line) == L"Executando 001.sql (1 de 2) \u2014 1 comando";
    }, 30000)) << (line ? Utf16ToUtf8(WindowText(line)) : "no progress line");
    // 2 s is far below the 60 s sleep, so a run on the window's own thread would fail here.
    EXPECT_TRUE(Answers(main_, 2000)) << "the window does not answer during the run";
    EXPECT_FALSE(IsWindowEnabled(button_)) << "the button takes a second click during the run";

    // Closing is refused with a box, and the run goes on.
    PostMessageW(main_, WM_CLOSE, 0, 0);
    // WM_CLOSE is posted rather than sent, so the test thread does not block on the modal box it
    // then waits for.
    auto refusal = app_.WaitForMessageBox(10000);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->text, L"Aguarde o fim da execução dos scripts SQL.");
    EXPECT_EQ(refusal->icon, nullptr) << "a plain note has no icon";
    DismissMessageBox(refusal->hwnd);
    // Waiting for the refusal box to be gone keeps it from being mistaken for the end box awaited
    // below.
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(refusal->hwnd); }, 5000));
    EXPECT_TRUE(app_.Running());

    const std::wstring cancelar = L"Cancelar";
    HWND cancel = OverlayChild(app_, L"Button", &cancelar);
    ASSERT_NE(cancel, nullptr) << "no Cancelar on the overlay";
    // The click time feeds the check below: 20 s is a third of the 60 s sleep, so an end box that
    // only came after the sleep finished fails it.
    const ULONGLONG clicked = GetTickCount64();
    ClickButton(cancel);
    auto end = app_.WaitForMessageBox(30000);
    ASSERT_TRUE(end.has_value()) << "no end box";
    EXPECT_LT(GetTickCount64() - clicked, 20000u) << "the cancel took as long as the statement";
    EXPECT_EQ(end->text, L"A execução foi cancelada em 001.sql, após 1 comando.");
    EXPECT_NE(end->icon, nullptr) << "cut short: the warning icon";
    // Comparing owning thread ids shows the box was raised on the window's thread, not on the
    // worker.
    EXPECT_EQ(GetWindowThreadProcessId(end->hwnd, nullptr), GetWindowThreadProcessId(main_, nullptr))
        << "the end box is not on the window's thread";
    // Only 'a' means the cancelled sleep stopped the run before 'b' and before 002.sql's 'c'.
    EXPECT_EQ(Tags(), L"a") << "a statement after the cancelled one was sent";
    DismissMessageBox(end->hwnd);
    // 1.5 s with no further box shows the end box was raised once.
    EXPECT_FALSE(app_.WaitForMessageBox(1500).has_value()) << "a second box after the end";
    EXPECT_EQ(OverlayChild(app_, L"TLabel"), nullptr) << "the overlay stayed";
    EXPECT_TRUE(IsWindowEnabled(button_));
    const std::wstring summary = WindowText(status_);
    // rfind with position 0 only looks for the prefix at the start, so it returns 0 just when the
    // summary begins with it.
    EXPECT_EQ(summary.rfind(L"Última execução: ", 0), 0u) << Utf16ToUtf8(summary);
    // The text between the prefix and the counts is not checked; only the tail with one script,
    // one command and the cancel is.
    EXPECT_NE(summary.find(L" \u2014 1 script, 1 comando, cancelada"), std::wstring::npos) << Utf16ToUtf8(summary);

    const std::string log = ReadWholeFile(folder_ + L"Tarpelo.log");
    // Each run event must appear somewhere in the log; the log is printed whole on failure.
    for (const char* event : {"execucao.inicio", "execucao.arquivo", "execucao.cancelada", "execucao.fim"})
        EXPECT_NE(log.find(event), std::string::npos) << event << " missing from the log:\n" << log;

    // The next start reads the same line back from the log.
    PostMessageW(main_, WM_CLOSE, 0, 0);
    // Exit code 0 within 20 s: with the run over, closing is now accepted.
    ASSERT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
    Start();
    // The new process's status line must equal the one shown before, read back from the log.
    EXPECT_EQ(WindowText(status_), summary);
    PostMessageW(main_, WM_CLOSE, 0, 0);
    EXPECT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
}

// Folders named like the log, beside the program and in the fallback: no line can be written.
TEST_F(SqlRunWindow, ALogThatCannotBeWrittenStopsNothingAndTheEndSaysSo) {
    // The second insert targets a table that does not exist, so the script ends with one command
    // written and one failed.
    WriteArchive({{"001.sql", "insert into marcas values ('a');\ninsert into nao_existe values (1);\n"}});
    // A folder named Tarpelo.log beside the program, and another under LOCALAPPDATA\Tarpelo, leave
    // no path where the log file can be created.
    CreateDirectoryW((folder_ + L"Tarpelo.log").c_str(), nullptr);
    const std::wstring local = folder_ + L"local";
    CreateDirectoryW(local.c_str(), nullptr);
    CreateDirectoryW((local + L"\\Tarpelo").c_str(), nullptr);
    CreateDirectoryW((local + L"\\Tarpelo\\Tarpelo.log").c_str(), nullptr);
    Start({{L"LOCALAPPDATA", local}});
    ClickButton(button_);
    auto end = app_.WaitForMessageBox(30000);
    ASSERT_TRUE(end.has_value());
    // The box the run has always ended with, then the note about the log.
    EXPECT_EQ(end->text.rfind(L"A execução terminou com falhas em 1 script:\r\n\r\n001.sql: 1 comando falhou", 0), 0u)
        << Utf16ToUtf8(end->text);
    EXPECT_NE(end->text.find(L"\r\n\r\nOs demais comandos foram gravados. Corrija o script e execute de novo; "
                             L"detalhes em Tarpelo.log."),
              std::wstring::npos)
        << Utf16ToUtf8(end->text);
    // The log note only has its start checked; the reason after the colon is not.
    EXPECT_NE(end->text.find(L"\r\n\r\nO registro desta execução não pôde ser gravado: "), std::wstring::npos)
        << Utf16ToUtf8(end->text);
    EXPECT_NE(end->icon, nullptr) << "a failure box carries the error icon";
    DismissMessageBox(end->hwnd);
    EXPECT_FALSE(app_.WaitForMessageBox(1500).has_value());
    // The failed command does not undo the insert before it.
    EXPECT_EQ(Tags(), L"a");
    // The status line counts 2 comandos: both attempted statements, the failed one included.
    EXPECT_NE(WindowText(status_).find(L"1 script, 2 comandos, 1 falha"), std::wstring::npos)
        << Utf16ToUtf8(WindowText(status_));
    PostMessageW(main_, WM_CLOSE, 0, 0);
    EXPECT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tarpelo
