// The main window's file and process utilities under Wine, with real folders, files and
// processes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "window/Principal.h"
#include "core/Paths.h"
#include "support/AppProcess.h"
#include "support/WinTestFiles.h"
#include "vcl/Application.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// Narrows to UTF-8 so gtest prints mismatched String values as readable text.
std::string Narrow(const String& s) { return Utf16ToUtf8(s); }

// Each test gets its own TfrmAtualizar with no owner, destroyed in TearDown.
class Utils : public ::testing::Test {
protected:
    void SetUp() override { frm = std::make_unique<TfrmAtualizar>(nullptr); }
    void TearDown() override { frm.reset(); }
    std::unique_ptr<TfrmAtualizar> frm;
};

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const String& value) : name_(name) {
        wchar_t old[4096];
        const DWORD n = ::GetEnvironmentVariableW(name, old, 4096);
        // A value that fits returns its length below 4096; too long a value returns the size it
        // needs, 4096 or more, and an unset or empty one returns 0, so both are later restored as
        // unset. Example: a 5000-unit value gives 5001 and had_ false.
        had_ = n > 0 && n < 4096;
        if (had_) old_ = old;
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    // A null value deletes the variable, so one absent before the test is absent after it.
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

private:
    // Holds the caller's pointer, not a copy; the callers here pass string literals.
    const wchar_t* name_;
    bool had_ = false;
    String old_;
};

// The rows show ExtractName dropping the folder and then the first match of the name's last
// extension: "my.txtfile.txt" loses the ".txt" after "my", "name.tar.gz" loses ".gz", and
// ".profile", whose whole name is the extension, gives empty text.
TEST_F(Utils, ExtractNameRemovesTheFirstOccurrenceOfTheExtension) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } rows[] = {
        {L"C:\\data\\my.txtfile.txt", L"myfile.txt"},
        {L"C:\\data\\archive", L"archive"},
        {L".profile", L""},
        {L"a.b\\c", L"c"},
        {L"C:x.txt", L"x"},
        {L"C:\\d\\name.tar.gz", L"name.tar"},
        {L"C:\\d\\a.TXT.txt", L"a.TXT"},  // case-sensitive: ".TXT" is not ".txt"
        {L"report.", L"report"},
        {L"", L""},
    };
    // The row index in the message tells which row failed.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Narrow(frm->ExtractName(rows[i].in)), Narrow(rows[i].out)) << "row " << i;
}

// GetTmpDir adds a backslash only when TMP lacks one, and GetWindowsTemp appends ZuriduRidu to it
// without creating that folder.
TEST_F(Utils, TemporaryFolderFollowsTheSystemAndNeverDoublesTheSeparator) {
    TempFolder dir(L"tmp");
    const String folder = dir.path();
    const struct {
        String tmp;
        String expected;  // of GetTmpDir
    } rows[] = {
        {folder, folder + L"\\"},
        {folder + L"\\", folder + L"\\"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The ScopedEnv lives inside the loop body, so TMP is restored after each row before the
        // next row sets it.
        ScopedEnv env(L"TMP", rows[i].tmp);
        EXPECT_EQ(Narrow(frm->GetTmpDir()), Narrow(rows[i].expected)) << "row " << i;
        EXPECT_EQ(Narrow(frm->GetWindowsTemp()), Narrow(rows[i].expected + L"ZuriduRidu\\")) << "row " << i;
        EXPECT_FALSE(PathExists(rows[i].expected + L"ZuriduRidu")) << "row " << i << ": the folder is not created";
    }
}

// "C:\\" plus 300 units gives 303, past the 260 the buffers hold, so each call returns empty text.
TEST_F(Utils, TooLongTemporaryFolderGivesEmptyTexts) {
    // A folder the system reports with more than 260 units does not fit the buffers.
    ScopedEnv env(L"TMP", L"C:\\" + String(300, L'x'));
    EXPECT_EQ(Narrow(frm->GetTmpDir()), "");
    EXPECT_EQ(Narrow(frm->GetWindowsTemp()), "");
    EXPECT_EQ(Narrow(frm->GetTmpFileName(L".xml")), "");
}

// The returned name is the system's temp-file name with its extension replaced: it must start with
// the folder and then "VEV", end in the given extension, and not exist, while the system's own
// .tmp file is the one entry left.
TEST_F(Utils, GetTmpFileNameKeepsTheSystemsFileAndCreatesNoneUnderTheReturnedName) {
    TempFolder dir(L"tmpname");
    ScopedEnv env(L"TMP", dir.path());
    const String name = frm->GetTmpFileName(L".xml");
    const String folder = dir.path() + L"\\";
    ASSERT_EQ(Narrow(name.substr(0, folder.size())), Narrow(folder));
    const String file = name.substr(folder.size());
    EXPECT_EQ(Narrow(file.substr(0, 3)), "VEV");
    // Checked before taking the last 4 units, since file.size() - 4 would wrap around for a
    // shorter name.
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(Narrow(file.substr(file.size() - 4)), ".xml");
    EXPECT_FALSE(PathExists(name));
    const std::vector<std::wstring> left = ListTree(dir.path());
    ASSERT_EQ(left.size(), 1u);
    // The leftover file has the returned name's stem with .tmp.
    EXPECT_EQ(Narrow(left[0]), Narrow(file.substr(0, file.size() - 4) + L".tmp"));
}

TEST_F(Utils, GetTmpFileNameIsEmptyWhenTheSystemCannotCreateItsFile) {
    TempFolder dir(L"tmpmissing");
    // TMP names a folder that does not exist, so the system cannot create its temp file and the
    // name comes back empty.
    ScopedEnv env(L"TMP", dir / L"missing");
    EXPECT_EQ(Narrow(frm->GetTmpFileName(L".xml")), "");
}

// On an existing folder criarDiretorio returns true and leaves an empty folder at the same path,
// with the old contents gone from it.
TEST_F(Utils, CriarDiretorioResetsAnExistingFolder) {
    TempFolder dir(L"reset");
    // A name no earlier run has left in the trash.
    const String target = dir / (L"alvo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
    ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((target + L"\\sub").c_str(), nullptr));
    WriteWholeFile(target + L"\\a.txt", "a");
    WriteWholeFile(target + L"\\sub\\b.txt", "b");
    EXPECT_TRUE(frm->criarDiretorio(target));
    // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit too: a missing folder must fail.
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) << "attributes " << attrs;
    EXPECT_TRUE(ListTree(target).empty()) << "the old contents must be gone";
    // Under Wine the recycle bin is the desktop's trash folder; the old folder lands there.
    wchar_t home[MAX_PATH] = L"";
    // Wine is recognised by the wine_get_version export of ntdll; on Windows, or without HOME, the
    // trash check is skipped.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") &&
        ::GetEnvironmentVariableW(L"HOME", home, MAX_PATH)) {
        // Z: prefixes the Unix home path, and the slashes are turned into backslashes on the next
        // line.
        String trash = L"Z:" + String(home) + L"/.local/share/Trash/files/";
        for (auto& c : trash) if (c == L'/') c = L'\\';
        const String name = target.substr(target.rfind(L'\\') + 1);
        std::vector<String> found;
        WIN32_FIND_DATAW fd;
        // The pattern also matches trash entries whose names carry more after the original name.
        HANDLE h = ::FindFirstFileW((trash + name + L"*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const String entry = trash + fd.cFileName;
                // An entry counts only when both files are there with their old contents.
                if (ReadWholeFile(entry + L"\\a.txt") == "a" && ReadWholeFile(entry + L"\\sub\\b.txt") == "b")
                    found.push_back(entry);
            } while (::FindNextFileW(h, &fd));
            ::FindClose(h);
        }
        // Exactly one match: the old folder was moved to the trash once and was not left out.
        EXPECT_EQ(found.size(), 1u) << "the old folder is not in the trash " << Narrow(trash);
        for (const String& entry : found) RemoveTree(entry);  // best effort: Wine may keep it
    }
}

// A file held open without sharing makes the deletion fail on Windows; criarDiretorio must then
// return false and leave the folder in place.
TEST_F(Utils, CriarDiretorioIsFalseWhenTheDeletionFails) {
    TempFolder dir(L"busy");
    const String target = dir / L"ocupado";
    ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
    WriteWholeFile(target + L"\\aberto.txt", "x");
    // Share mode 0 denies every other open of the file, deletion included.
    HANDLE held = ::CreateFileW((target + L"\\aberto.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Wine moves the folder to the trash by renaming it, which no open file prevents.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        ::CloseHandle(held);
        GTEST_SKIP() << "under Wine an open file does not stop the deletion";
    }
    // The handle is closed only after the call so it is held during the deletion, and before the
    // checks so TempFolder can remove the folder.
    const bool result = frm->criarDiretorio(target);
    ::CloseHandle(held);
    EXPECT_FALSE(result);
    EXPECT_TRUE(PathExists(target));
}

// Rows: a missing folder with an existing parent is created; one whose parent is missing is not
// created, yet the call still returns true; the empty path also returns true.
TEST_F(Utils, CriarDiretorioOnMissingFoldersIsTrueAndCreatesOneLevelOnly) {
    TempFolder dir(L"missing");
    const struct {
        String path;
        bool existsAfter;
    } rows[] = {
        {dir / L"novo", true},
        {dir / L"sem-pai\\novo", false},
        {L"", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_TRUE(frm->criarDiretorio(rows[i].path)) << "row " << i;
        // The empty path has nothing to look up, so only the return value is checked for it.
        if (!rows[i].path.empty()) {
            EXPECT_EQ(PathExists(rows[i].path), rows[i].existsAfter) << "row " << i;
        }
    }
    // A single entry shows the missing parent "sem-pai" was not created either.
    EXPECT_EQ(ListTree(dir.path()).size(), 1u) << "only \"novo\" was created";
}

TEST_F(Utils, CriarDiretorioRefusesAPathThatDoesNotFitAndDeletesNothing) {
    TempFolder dir(L"long");
    // Build an existing folder whose path has exactly 255 units, with a file in it and one
    // beside it in the parent (which a cut-down path would name).
    const String prefix = L"\\\\?\\";
    String parent = dir.path() + L"\\p";
    ASSERT_TRUE(::CreateDirectoryW((prefix + parent).c_str(), nullptr));
    // target is parent, a backslash and the child, so the child gets 255 minus parent's length
    // minus 1 units; with a 40-unit parent that is 214.
    const size_t childLength = 255 - parent.size() - 1;
    const String target = parent + L"\\" + String(childLength, L'c');
    ASSERT_EQ(target.size(), 255u);
    ASSERT_TRUE(::CreateDirectoryW((prefix + target).c_str(), nullptr));
    WriteWholeFile(prefix + target + L"\\keep.txt", "k");
    WriteWholeFile(prefix + parent + L"\\beside.txt", "b");
    EXPECT_FALSE(frm->criarDiretorio(prefix + target));
    EXPECT_FALSE(frm->criarDiretorio(target));
    EXPECT_TRUE(PathExists(prefix + target + L"\\keep.txt"));
    EXPECT_TRUE(PathExists(prefix + parent + L"\\beside.txt"));
    // One unit shorter fits and is reset.
    const String fits = parent + L"\\" + String(childLength - 1, L'd');
    ASSERT_EQ(fits.size(), 254u);
    ASSERT_TRUE(::CreateDirectoryW((prefix + fits).c_str(), nullptr));
    WriteWholeFile(prefix + fits + L"\\gone.txt", "g");
    EXPECT_TRUE(frm->criarDiretorio(fits));
    EXPECT_FALSE(PathExists(prefix + fits + L"\\gone.txt"));
    EXPECT_TRUE(PathExists(prefix + parent + L"\\beside.txt"));
    // TempFolder cannot remove paths this long by itself.
    ::DeleteFileW((prefix + target + L"\\keep.txt").c_str());
    ::RemoveDirectoryW((prefix + target).c_str());
    ::RemoveDirectoryW((prefix + fits).c_str());
}

// Each row holds a zero unit inside the path; criarDiretorio must return false and both folders
// must keep their files.
TEST_F(Utils, CriarDiretorioRefusesAPathHoldingAZeroUnitAndDeletesNothing) {
    // The shell's list ends at two zero units: a zero inside the path would end the first
    // name there and make the rest a second name to delete.
    TempFolder dir(L"nul");
    const String stamp = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    const String first = dir / (L"alvo-" + stamp), second = dir / (L"outra-" + stamp);
    const struct {
        String path;
    } rows[] = {
        {first + String(1, L'\0') + second},  // both named folders exist
        {first + String(1, L'\0')},           // only the part before the zero names one
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The folders are made again each row; CreateDirectoryW fails harmlessly when a folder
        // already exists, and keep.txt is rewritten.
        for (const String& folder : {first, second}) {
            ::CreateDirectoryW(folder.c_str(), nullptr);
            WriteWholeFile(folder + L"\\keep.txt", "k");
        }
        EXPECT_FALSE(frm->criarDiretorio(rows[i].path)) << "row " << i;
        EXPECT_TRUE(PathExists(first + L"\\keep.txt")) << "row " << i;
        EXPECT_TRUE(PathExists(second + L"\\keep.txt")) << "row " << i;
    }
}

// A window of the test's own thread that notes the messages posted to it.
class MessageCounter {
public:
    // Registers the class and makes a message-only window; a pointer to count goes into the
    // window's user data, where the procedure finds it.
    MessageCounter() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = CountPosted;
        wc.lpszClassName = L"TarpeloUtilsMessageCounter";
        ::RegisterClassW(&wc);
        // HWND_MESSAGE gives a window that is never shown and receives no broadcasts, only
        // messages sent or posted to it.
        hwnd_ = ::CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&count));
    }
    ~MessageCounter() { ::DestroyWindow(hwnd_); }
    // The WM_APP is counted only when something on this thread dispatches it.
    void Post() { ::PostMessageW(hwnd_, WM_APP, 0, 0); }
    int count = 0;

private:
    // A named function: on 32-bit Windows a window procedure must be __stdcall.
    static LRESULT CALLBACK CountPosted(HWND h, UINT m, WPARAM w, LPARAM l) {
        // Only WM_APP is counted, and it is posted only after the constructor has stored the
        // counter pointer.
        if (m == WM_APP) ++*reinterpret_cast<int*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        return DefWindowProcW(h, m, w, l);
    }
    HWND hwnd_;
};

// Each row posts one WM_APP and then makes the call: an operation that pumps messages dispatches
// it, giving a count of 1, and one that does not leaves 0.
TEST_F(Utils, OnlyTheFourPumpingOperationsLetPendingMessagesThrough) {
    TempFolder dir(L"pump");
    const struct {
        const char* name;
        std::function<void()> call;
        bool pumps;
    } rows[] = {
        {"criarDiretorio", [&] { frm->criarDiretorio(dir / L"x"); }, true},
        {"ExtractName", [&] { frm->ExtractName(L"a.txt"); }, true},
        {"GetTmpDir", [&] { frm->GetTmpDir(); }, true},
        {"GetTmpFileName", [&] { ::DeleteFileW(ChangeFileExt(frm->GetTmpFileName(L".x"), L".tmp").c_str()); }, true},
        {"GetWindowsTemp", [&] { frm->GetWindowsTemp(); }, false},
        {"KillProcess", [&] { frm->KillProcess(nullptr, L"C:\\nothing.exe"); }, false},
    };
    MessageCounter counter;
    for (size_t i = 0; i < std::size(rows); ++i) {
        counter.count = 0;
        counter.Post();
        rows[i].call();
        EXPECT_EQ(counter.count, rows[i].pumps ? 1 : 0) << "row " << i << " " << rows[i].name;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    }
}

// Copies the probe into its own folder and points TARPELO_PROBE_LOG at probe.log, so any probe
// that starts writes its working folder and show command there.
class KillProcessTest : public Utils {
protected:
    void SetUp() override {
        Utils::SetUp();
        folder = std::make_unique<TempFolder>(L"kill");
        probeFolder = folder->path() + L"\\programa\\";
        ASSERT_TRUE(::CreateDirectoryW(probeFolder.c_str(), nullptr));
        ASSERT_TRUE(::CopyFileW((TestBinFolder() + L"utils_started_probe.exe").c_str(),
                                (probeFolder + L"Probe.exe").c_str(), FALSE));
        log = folder->path() + L"\\probe.log";
        // Kept in a unique_ptr so TearDown restores the variable before Utils::TearDown.
        env = std::make_unique<ScopedEnv>(L"TARPELO_PROBE_LOG", log);
    }
    void TearDown() override {
        env.reset();
        Utils::TearDown();
    }
    AppProcess StartTarget(const wchar_t* mode) {
        // TARPELO_KILL_MODE chooses the target's behaviour: "closes" or "refuses".
        return AppProcess::Start(TestBinFolder() + L"utils_kill_target.exe", {{L"TARPELO_KILL_MODE", mode}});
    }

    std::unique_ptr<TempFolder> folder;
    String probeFolder;
    String log;
    std::unique_ptr<ScopedEnv> env;
};

// A target that ends on its own must exit with its own code 7, and KillProcess must start nothing.
TEST_F(KillProcessTest, AWindowThatClosesStartsNothingAndTerminatesNothing) {
    AppProcess target = StartTarget(L"closes");
    ASSERT_TRUE(target.Started());
    HWND hwnd = target.WaitForWindow(L"TarpeloKillTarget", 10000, false);
    ASSERT_NE(hwnd, nullptr);
    frm->KillProcess(hwnd, probeFolder + L"Probe.exe");
    const auto code = target.WaitForExit(10000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 7u) << "the program must have ended by itself";
    ::Sleep(1000);
    EXPECT_FALSE(PathExists(log)) << "nothing may be started";
}

TEST_F(KillProcessTest, AWindowThatStaysIsReplacedByTheGivenProgram) {
    AppProcess target = StartTarget(L"refuses");
    ASSERT_TRUE(target.Started());
    HWND hwnd = target.WaitForWindow(L"TarpeloKillTarget", 10000, false);
    ASSERT_NE(hwnd, nullptr);
    frm->KillProcess(hwnd, probeFolder + L"Probe.exe");
    const auto code = target.WaitForExit(10000);
    ASSERT_TRUE(code.has_value()) << "the old process must be terminated";
    EXPECT_EQ(*code, 0u);
    // Waits for the log to exist and hold a newline; the test takes "<missing>" from ReadWholeFile
    // as no file. The sleep below gives the second line time to be written.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(log) != "<missing>" && ReadWholeFile(log).find('\n') != std::string::npos; }, 10000))
        << "the given program was not started";
    ::Sleep(200);
    const std::string text = ReadWholeFile(log);
    const size_t nl = text.find('\n');
    String cwd = Utf8ToUtf16(text.substr(0, nl));
    // The folder read back may lack a final backslash, which probeFolder has; upper-casing ASCII
    // makes the comparison ignore case.
    if (cwd.empty() || cwd.back() != L'\\') cwd += L'\\';
    EXPECT_EQ(Narrow(UpperAscii(cwd)), Narrow(UpperAscii(probeFolder))) << "started from its own folder";
    // The probe writes the show command it was given, so SW_HIDE means KillProcess started it
    // hidden.
    EXPECT_EQ(text.substr(nl + 1), std::to_string(SW_HIDE) + "\n") << "started hidden";
}

// A destroyed window, a null handle and a handle value no window was created with must each start
// nothing and leave an unrelated target running.
TEST_F(KillProcessTest, AHandleThatIsNoWindowDoesNothing) {
    HWND gone = ::CreateWindowW(L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    ::DestroyWindow(gone);
    AppProcess bystander = StartTarget(L"refuses");
    ASSERT_NE(bystander.WaitForWindow(L"TarpeloKillTarget", 10000, false), nullptr);
    const HWND rows[] = {gone, nullptr, reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7ffe1234))};
    for (size_t i = 0; i < std::size(rows); ++i) frm->KillProcess(rows[i], probeFolder + L"Probe.exe");
    ::Sleep(1000);
    EXPECT_FALSE(PathExists(log)) << "nothing may be started";
    EXPECT_TRUE(bystander.Running());
}

}  // namespace
}  // namespace tarpelo
