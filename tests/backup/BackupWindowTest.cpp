// The copy and the restore in the real Tarpelo.exe's window: the overlay while the copy grows
// and its Cancelar, and the title bar's restore command (the list of copies, the question,
// the restore under the overlay, the end box).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "db/PgTools.h"
#include "support/AppProcess.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// Name of the sandbox database that SetUp fills and Tarpelo.ini points the app at; the copies'
// file names start with it, which the renamed copy in the third test imitates.
constexpr wchar_t kDatabase[] = L"tarpelo_backup_window";
// Must equal the value the main window adds to its title-bar menu: if it differs, the posted
// WM_SYSCOMMAND opens no list and the 20 s wait for it fails.
constexpr UINT kRestoreCommandId = 0x0120;  // TfrmAtualizar::kRestoreCommandId
// Control id of the list box inside the choice box, looked up with GetDlgItem on the box's handle.
constexpr int kListId = 100;                // vcl::kListChoiceList

// The overlay is the app's visible TForm (the main window's class is TfrmAtualizar, so it is
// passed over); returns nullptr until one shows the child, which is why callers poll this inside
// WaitUntil.
HWND OverlayChild(const AppProcess& app, const std::wstring& className, const std::wstring* text = nullptr) {
    for (HWND w : app.Windows())
        if (WindowClass(w) == L"TForm" && IsWindowVisible(w))
            if (HWND child = FindChild(w, className, text)) return child;
    return nullptr;
}

// The copies and whatever else a run leaves in the folder, but the note beside each copy of
// the run it preceded.
std::vector<std::wstring> BackupFiles(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const std::wstring& name : ListTree(folder))
        if (name.size() < 9 || name.compare(name.size() - 9, 9, L".execucao") != 0) names.push_back(name);
    // Names carry the stamp as yyyymmdd-hhmmss, so sorting puts the older copy first: the restore
    // test takes copies[0] as the first run's copy.
    std::sort(names.begin(), names.end());
    return names;
}

class BackupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveSandboxServer()) << "PGPORT is not set: start the sandbox (scripts/test-env.sh)";
        // Copies the app into a folder of its own, so its ini, Update folder and log can be
        // written and then removed.
        exe_ = PrepareAppFolder();
        ASSERT_FALSE(exe_.empty()) << "Tarpelo.exe is not built";
        // Keeps the trailing backslash, so paths are built below by plain concatenation.
        folder_ = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
        db_ = OpenSandboxDatabase(kDatabase);
        // One row tagged 'antes': a restore of a copy made before any run must bring back exactly
        // this.
        db_->QueryRows(L"drop table if exists marcas; create table marcas (tag text); insert into marcas values ('antes')");
        WriteWholeFile(folder_ + L"Tarpelo.ini", SandboxSettingsIni(kDatabase, ""));
        CreateDirectoryW((folder_ + L"Update").c_str(), nullptr);
        ZipWriter z;
        // The only script deletes every row and inserts 'depois', so a run that applied it shows
        // up in Tags().
        z.Add("001.sql", "delete from marcas;\ninsert into marcas values ('depois');\n");
        WriteWholeFile(folder_ + L"Update\\SQL.zip", z.Build());
    }
    void TearDown() override {
        // The process is killed before the folder is removed, because Windows does not delete the
        // file of a running exe.
        if (app_.Running()) app_.Kill();
        if (!folder_.empty()) RemoveFolder(folder_);
    }
    void Start() {
        app_ = AppProcess::Start(exe_);
        main_ = app_.WaitForWindow(L"TfrmAtualizar", 60000);
        ASSERT_NE(main_, nullptr) << "no main window";
        const std::wstring caption = L"Executar SQL";
        button_ = FindChild(main_, L"Button", &caption);
        ASSERT_NE(button_, nullptr);
    }
    // Clicks "Executar SQL" and dismisses the end box, if any, when the run is over.
    void RunOnce() {
        ClickButton(button_);
        // Waiting first for the button to go disabled makes sure the run has begun; otherwise the
        // next wait would pass at once.
        ASSERT_TRUE(WaitUntil([&] { return !IsWindowEnabled(button_); }, 10000));
        ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(button_); }, 120000)) << "the run did not end";
        // A run that goes well is expected to show no box, so any text found here is recorded as a
        // failure; the box is still dismissed so later steps are not blocked.
        if (auto box = app_.WaitForMessageBox(1500)) {
            ADD_FAILURE() << "end box: " << Utf16ToUtf8(box->text);
            DismissMessageBox(box->hwnd);
        }
    }
    // Ordered aggregation gives one comparable string, e.g. rows 'segunda' and 'antes' read as
    // "antes,segunda".
    String Tags() { return Column(*db_, L"select string_agg(tag, ',' order by tag) from marcas"); }

    std::wstring exe_, folder_;
    std::unique_ptr<db::TFDConnection> db_;
    AppProcess app_;
    HWND main_ = nullptr, button_ = nullptr;
};

// pg_dump waits for a table another session holds: the overlay says the copy is being saved,
// and Cancelar ends the run before any script, with no copy left behind.
TEST_F(BackupWindow, OverlayShowsTheCopyAndCancelarStopsIt) {
    // A second session keeps an access exclusive lock inside an open transaction, so pg_dump
    // blocks on the table and the copy cannot grow.
    auto locker = OpenSandboxDatabase(kDatabase);
    locker->QueryRows(L"begin; lock table marcas in access exclusive mode");
    Start();
    ClickButton(button_);
    HWND line = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        line = OverlayChild(app_, L"TLabel");
        // The exact text is expected, with 0 KB, since the blocked pg_dump is expected to have
        // written nothing yet.
        return line && WindowText(line) == L"Salvando cópia de segurança do banco… 0 KB";
    }, 60000)) << (line ? Utf16ToUtf8(WindowText(line)) : "no progress line");
    const std::wstring cancelar = L"Cancelar";
    HWND cancel = OverlayChild(app_, L"Button", &cancelar);
    ASSERT_NE(cancel, nullptr) << "no Cancelar on the overlay";
    ClickButton(cancel);
    auto end = app_.WaitForMessageBox(30000);
    ASSERT_TRUE(end.has_value()) << "no end box";
    EXPECT_EQ(end->text, L"A execução foi cancelada antes de qualquer script.");
    DismissMessageBox(end->hwnd);
    // The lock is released only after the end box, so the dump cannot finish before Cancelar has
    // taken effect.
    locker->QueryRows(L"rollback");
    EXPECT_EQ(Tags(), L"antes");
    // Empty means neither a finished nor a partial copy stayed; the .execucao notes are left out
    // by BackupFiles.
    EXPECT_TRUE(BackupFiles(folder_ + L"Update\\Backup").empty());
    PostMessageW(main_, WM_CLOSE, 0, 0);
    // The app must close on WM_CLOSE and exit with code 0.
    EXPECT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
}

// Two runs make two copies; the menu lists them newest first, and the older one, chosen and
// confirmed, brings back the table as it was before the first run.
TEST_F(BackupWindow, RestoreCommandListsAsksAndRestores) {
    Start();
    RunOnce();
    ASSERT_EQ(Tags(), L"depois");
    // Added between the runs: the second copy holds it, the older copy does not.
    db_->QueryRows(L"insert into marcas values ('segunda')");
    // The stamp resolves to seconds, so two copies within one second could share a name.
    Sleep(1100);  // the second copy's name is one second later at least
    RunOnce();
    const std::vector<std::wstring> copies = BackupFiles(folder_ + L"Update\\Backup");
    // One copy per run, so exactly two.
    ASSERT_EQ(copies.size(), 2u);

    PostMessageW(main_, WM_SYSCOMMAND, kRestoreCommandId, 0);
    auto list = app_.WaitForMessageBox(20000);
    ASSERT_TRUE(list.has_value()) << "no list of copies";
    EXPECT_EQ(list->title, L"Restaurar cópia de segurança");
    HWND listBox = GetDlgItem(list->hwnd, kListId);
    ASSERT_NE(listBox, nullptr);
    ASSERT_EQ(SendMessageW(listBox, LB_GETCOUNT, 0, 0), 2);
    // Newest first: "dd/mm/aaaa hh:mm:ss — 3 KB — antes de SQL.zip de dd/mm/aaaa hh:mm:ss",
    // the second run's copy on top.
    std::vector<std::wstring> lines;
    for (int i = 0; i < 2; ++i) {
        // One extra character leaves room for the terminator; the resize then trims the string to
        // the length LB_GETTEXT returns.
        std::wstring text(static_cast<size_t>(SendMessageW(listBox, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
        text.resize(static_cast<size_t>(SendMessageW(listBox, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()))));
        lines.push_back(text);
    }
    // From "...-yyyymmdd-hhmmss-n.dump" the date is the eight characters starting 15 before the
    // last '-', and the time the six starting 6 before it. The size is rounded up to whole KB:
    // 2049 bytes give (2049+1023)/1024 = 3 KB and 1024 bytes give 1 KB.
    const auto stampOf = [&](const std::wstring& name) {  // "...-yyyymmdd-hhmmss-n.dump" as the list writes it
        const size_t number = name.find_last_of(L'-');
        const std::wstring d = name.substr(number - 15, 8), t = name.substr(number - 6, 6);
        const uint64_t size = ReadWholeFile(folder_ + L"Update\\Backup\\" + name).size();
        return d.substr(6, 2) + L"/" + d.substr(4, 2) + L"/" + d.substr(0, 4) + L" " + t.substr(0, 2) + L":" +
               t.substr(2, 2) + L":" + t.substr(4, 2) + L" \u2014 " + std::to_wstring((size + 1023) / 1024) +
               L" KB \u2014 antes de SQL.zip de ";
    };
    ASSERT_EQ(lines.size(), 2u);
    // Newest first: the top line belongs to copies[1], the later name. Only the prefix is compared
    // because the tail carries the date of SQL.zip.
    EXPECT_EQ(lines[0].substr(0, stampOf(copies[1]).size()), stampOf(copies[1])) << Utf16ToUtf8(lines[0]);
    EXPECT_EQ(lines[1].substr(0, stampOf(copies[0]).size()), stampOf(copies[0])) << Utf16ToUtf8(lines[1]);
    // Index 1 is the older copy. OK goes through SendMessageTimeoutW so a hung box cannot stall
    // the test past 5 s.
    SendMessageW(listBox, LB_SETCURSEL, 1, 0);
    SendMessageTimeoutW(list->hwnd, WM_COMMAND, IDOK, 0, SMTO_ABORTIFHUNG, 5000, nullptr);

    auto question = app_.WaitForMessageBox(10000);
    ASSERT_TRUE(question.has_value()) << "no confirmation";
    // The first 19 characters of the prefix are just "dd/mm/aaaa hh:mm:ss".
    EXPECT_NE(question->text.find(L"Restaurar o banco tarpelo_backup_window com a cópia de " +
                                  stampOf(copies[0]).substr(0, 19) + L"?"),
              std::wstring::npos)
        << Utf16ToUtf8(question->text);
    EXPECT_NE(question->text.find(L"depois dessa cópia (dados, tabelas, visões, funções, esquemas) será apagado"),
              std::wstring::npos)
        << Utf16ToUtf8(question->text);
    SendMessageTimeoutW(question->hwnd, WM_COMMAND, IDYES, 0, SMTO_ABORTIFHUNG, 5000, nullptr);

    auto end = app_.WaitForMessageBox(120000);
    ASSERT_TRUE(end.has_value()) << "no end box";
    EXPECT_EQ(end->text, L"O banco tarpelo_backup_window foi restaurado a partir da cópia \"" + folder_ +
                             L"Update\\Backup\\" + copies[0] + L"\".");
    DismissMessageBox(end->hwnd);
    // Both 'depois' and 'segunda' must be gone.
    EXPECT_EQ(Tags(), L"antes");
    const std::string log = ReadWholeFile(folder_ + L"Tarpelo.log");
    EXPECT_NE(log.find("restauracao.fim resultado=restaurado"), std::string::npos) << log;
    PostMessageW(main_, WM_CLOSE, 0, 0);
    EXPECT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
}

// A copy made of another database, under this database's name: the window asks a second
// time, naming both; "Não" restores nothing, "Sim" restores it.
TEST_F(BackupWindow, ACopyOfAnotherDatabaseIsConfirmedTwice) {
    const String other = L"tarpelo_backup_window_outra";
    // A second database tagged 'outra', whose copy is made next and disguised.
    MakeFreshDatabase(other);
    OpenSandboxDatabase(other)->QueryRows(L"create table marcas (tag text); insert into marcas values ('outra')");
    // For now the ini names the other database, so the /executar run below copies that one.
    WriteWholeFile(folder_ + L"Tarpelo.ini", SandboxSettingsIni(other, ""));
    std::wstring command = L"\"" + exe_ + L"\" /executar";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A run with no window, in the app folder; its exit code is not checked, only that one copy
    // resulted.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               folder_.c_str(), &si, &pi));
    WaitForSingleObject(pi.hProcess, 120000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    const std::vector<std::wstring> made = BackupFiles(folder_ + L"Update\\Backup");
    ASSERT_EQ(made.size(), 1u);
    // The new name gives the copy this database's name and a stamp, so only its contents still say
    // which database it came from.
    const std::wstring disguised = folder_ + L"Update\\Backup\\tarpelo_backup_window-20200101-000000-1.dump";
    ASSERT_TRUE(MoveFileW((folder_ + L"Update\\Backup\\" + made[0]).c_str(), disguised.c_str()));
    WriteWholeFile(folder_ + L"Tarpelo.ini", SandboxSettingsIni(kDatabase, ""));
    Start();

    // The first pass answers Não to the second question and the second pass answers Sim, reopening
    // the list each time.
    for (const bool yes : {false, true}) {
        PostMessageW(main_, WM_SYSCOMMAND, kRestoreCommandId, 0);
        auto list = app_.WaitForMessageBox(20000);
        ASSERT_TRUE(list.has_value()) << "no list of copies";
        HWND listBox = GetDlgItem(list->hwnd, kListId);
        ASSERT_NE(listBox, nullptr);
        ASSERT_EQ(SendMessageW(listBox, LB_GETCOUNT, 0, 0), 1);
        SendMessageW(listBox, LB_SETCURSEL, 0, 0);
        SendMessageTimeoutW(list->hwnd, WM_COMMAND, IDOK, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
        auto first = app_.WaitForMessageBox(10000);
        ASSERT_TRUE(first.has_value()) << "no confirmation";
        SendMessageTimeoutW(first->hwnd, WM_COMMAND, IDYES, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
        auto second = app_.WaitForMessageBox(10000);
        ASSERT_TRUE(second.has_value()) << "no second confirmation";
        EXPECT_NE(second->text.find(L"Esta cópia foi feita do banco tarpelo_backup_window_outra, e não do banco "
                                    L"tarpelo_backup_window."),
                  std::wstring::npos)
            << Utf16ToUtf8(second->text);
        SendMessageTimeoutW(second->hwnd, WM_COMMAND, yes ? IDYES : IDNO, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
        if (!yes) {
            // Three seconds with no box shows that Não ended the restore silently.
            EXPECT_FALSE(app_.WaitForMessageBox(3000).has_value()) << "a box after Não";
            EXPECT_EQ(Tags(), L"antes");
            continue;
        }
        auto end = app_.WaitForMessageBox(120000);
        ASSERT_TRUE(end.has_value()) << "no end box";
        EXPECT_EQ(end->text, L"O banco tarpelo_backup_window foi restaurado a partir da cópia \"" + disguised + L"\".");
        DismissMessageBox(end->hwnd);
        // The restore replaced this database's table with the other database's row.
        EXPECT_EQ(Tags(), L"outra");
    }
    PostMessageW(main_, WM_CLOSE, 0, 0);
    EXPECT_EQ(app_.WaitForExit(20000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tarpelo
