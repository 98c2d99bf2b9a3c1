// The real Tarpelo.exe, started in a fresh folder under Wine and watched from this process:
// start-up failure, the window as the user sees it, closing, and the executable's resources.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <thread>

#include "TarpeloVersion.h"
#include "support/AppProcess.h"
#include "support/CommandRun.h"
#include "support/WinTestFiles.h"

namespace {

using namespace tarpelo::testing;

// Shared limit for waiting for the main window or the first message box of a fresh start.
constexpr int kStartTimeoutMs = 60000;

// A loopback port that nothing listens on: bound once, then let go.
int ClosedPort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // sin_port stays zero, so bind takes any free loopback port, and getsockname reads back which
    // one it took.
    bind(s, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket is closed without ever listening, so a connection to that port finds no listener.
    closesocket(s);
    return ntohs(addr.sin_port);
}

// SizeOfImage from the executable's PE header: every code offset lies below it.
DWORD ImageSize(const std::wstring& exe) {
    // As a data file the image is only mapped for reading, and its handle is not the plain module
    // base.
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Returns 0 on failure, which then makes the offset check against the image size fail.
    if (!image) return 0;
    // A data-file handle carries flag bits in its low two bits, so they are masked off to reach
    // the mapped DOS header.
    auto* base = reinterpret_cast<const BYTE*>(reinterpret_cast<uintptr_t>(image) & ~uintptr_t(3));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew is the DOS header's offset to the NT headers, whose optional header holds
    // SizeOfImage.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const DWORD size = nt->OptionalHeader.SizeOfImage;
    FreeLibrary(image);
    return size;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PrepareAppFolder gives Tarpelo.exe's path in a fresh folder, or an empty string when the
        // program is not built.
        exe_ = PrepareAppFolder();
        if (exe_.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
    }
    void TearDown() override {
        // A test may leave the settings read-only.
        if (!exe_.empty()) SetFileAttributesW((exe_.substr(0, exe_.find_last_of(L'\\') + 1) + L"Tarpelo.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
        // This runs after the attribute reset because a read-only file inside the folder would
        // block its removal.
        if (!exe_.empty()) RemoveFolder(exe_.substr(0, exe_.find_last_of(L'\\') + 1));
    }
    std::wstring exe_;
};

TEST_F(ProgramTest, UnreachableServerEndsStartUpWithTheApplicationErrorBox) {
    // PGHOST and PGPORT point the program at a loopback port with no listener, so its connection
    // fails during start-up.
    const std::wstring port = std::to_wstring(ClosedPort());
    AppProcess app = AppProcess::Start(exe_, {{L"PGPORT", port}, {L"PGHOST", L"127.0.0.1"}});
    ASSERT_TRUE(app.Started());
    // Watches the whole start for a shown main window.
    std::atomic<bool> stop{false}, windowShown{false};
    // Samples the process's windows every 10 ms until the box appears, to prove the main window
    // was never shown before start-up failed.
    std::thread spy([&] {
        while (!stop) {
            for (HWND hwnd : app.Windows())
                if (WindowClass(hwnd) == L"TfrmAtualizar" && IsWindowVisible(hwnd)) windowShown = true;
            Sleep(10);
        }
    });
    const auto box = app.WaitForMessageBox(kStartTimeoutMs);
    stop = true;
    spy.join();
    ASSERT_TRUE(box.has_value()) << "no box; running: " << app.Running();
    EXPECT_FALSE(windowShown.load());
    EXPECT_EQ(box->title, L"Application Error");

    // "Exception <class> in module Tarpelo.exe at <offset>.\r\n<message>.\r\n"
    const std::wstring& text = box->text;
    const std::wstring head = L"Exception ";
    const std::wstring module = L" in module Tarpelo.exe at ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.c_str();
    const size_t moduleAt = text.find(module);
    ASSERT_NE(moduleAt, std::wstring::npos) << text.c_str();
    EXPECT_EQ(text.substr(head.size(), moduleAt - head.size()), L"EPgNativeException") << text.c_str();
    // The offset is read as twice as many hex digits as this test process has pointer bytes: 8 for
    // a 32-bit build, 16 for a 64-bit one.
    const std::wstring offset = text.substr(moduleAt + module.size(), 2 * sizeof(void*));
    for (wchar_t c : offset) EXPECT_TRUE(iswdigit(c) || (c >= L'A' && c <= L'F')) << text.c_str();
    const unsigned long long value = std::wcstoull(offset.c_str(), nullptr, 16);
    // The offset must lie past the first 0x1000 bytes and inside SizeOfImage from the executable's
    // own header.
    EXPECT_GT(value, 0x1000u);
    EXPECT_LT(value, ImageSize(exe_));
    // After the offset come ".\r\n" and then the message, which itself ends with ".\r\n". The size
    // check guards the substr taken at its end.
    const size_t messageAt = moduleAt + module.size() + offset.size();
    ASSERT_EQ(text.compare(messageAt, 3, L".\r\n"), 0) << text.c_str();
    const std::wstring message = text.substr(messageAt + 3);
    ASSERT_GE(message.size(), 4u) << text.c_str();
    EXPECT_EQ(message.substr(message.size() - 3), L".\r\n") << text.c_str();
    // Naming the closed port shows that the environment given at start reached the program's
    // connection.
    EXPECT_NE(message.find(port), std::wstring::npos) << "the connection error names the port: " << text.c_str();
    // No settings file here: the line says which file is missing and where to start from.
    const std::wstring folder = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
    // rfind(x, 0) == 0 is a starts-with test. The message must begin with the missing-settings
    // line for this folder's Tarpelo.ini.
    EXPECT_EQ(message.rfind(L"O arquivo de configuração \"" + folder + L"Tarpelo.ini\" não existe. Copie Tarpelo.ini.example", 0), 0u)
        << text.c_str();

    DismissMessageBox(box->hwnd);
    // Dismissing the box ends the program with code 1, and the reason is written to Tarpelo.log.
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(1));
    const std::string log = ReadWholeFile(folder + L"Tarpelo.log");
    EXPECT_NE(log.find("programa.abertura-falhou motivo=\"O arquivo de configuração"), std::string::npos) << log;
}

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // An unset or empty variable gives the fallback.
    return value && *value ? value : fallback;
}

// The sandbox's settings, with the password given.
std::string SettingsWith(const std::string& password) {
    // Builds [Conexao] from PGUSER, PGPORT and the given password, and turns [Backup] off; every
    // line ends in CRLF.
    return "[Conexao]\r\nServer=127.0.0.1\r\nDatabase=postgres\r\nUser_Name=" + Env("PGUSER", "postgres") +
           "\r\nPassword=" + password + "\r\nPort=" + Env("PGPORT", "5432") + "\r\n[Backup]\r\nAtivo=0\r\n";
}

size_t Occurrences(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    // The next search starts one character past the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::wstring Wide(const std::string& text) {
    // Each UTF-8 byte yields at most one UTF-16 unit, so the buffer is large enough. It is then
    // cut to the count returned, which is zero on failure.
    std::wstring wide(text.size() * 2 + 1, L'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                        wide.data(), static_cast<int>(wide.size()))));
    return wide;
}

TEST_F(ProgramTest, WrongPasswordSaysWhatToCheckInTheWindowAndOnTheCommandLine) {
    if (!std::getenv("PGPORT")) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
    const std::wstring folder = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
    WriteWholeFile(folder + L"Tarpelo.ini", SettingsWith("certamente-errada"));
    // The expected cause names the user from PGUSER, the keys to check and the full path of this
    // folder's Tarpelo.ini.
    const std::wstring cause = L"O servidor recusou o usuário \"" + Wide(Env("PGUSER", "postgres")) +
                               L"\" com a senha informada. Confira User_Name e Password na seção [Conexao] de \"" +
                               folder + L"Tarpelo.ini\"";

    AppProcess app = AppProcess::Start(exe_);
    const auto box = app.WaitForMessageBox(kStartTimeoutMs);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->title, L"Application Error");
    const std::wstring& text = box->text;
    // The box's first line is the "Exception ... at ..." head; the cause must start right after
    // its CRLF.
    const size_t second = text.find(L"\r\n");
    ASSERT_NE(second, std::wstring::npos) << text.c_str();
    EXPECT_EQ(text.compare(second + 2, cause.size(), cause), 0) << text.c_str();
    EXPECT_NE(text.find(L"\r\nDetalhe: Não foi possível conectar ao banco de dados: "), std::wstring::npos) << text.c_str();
    // Besides the program's own detail line, the server's authentication text must stay in the
    // box.
    EXPECT_NE(text.find(L"password authentication failed"), std::wstring::npos) << "the server's own text stays";
    DismissMessageBox(box->hwnd);
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(1));
    EXPECT_NE(ReadWholeFile(folder + L"Tarpelo.log").find("programa.abertura-falhou motivo=\"O servidor recusou"),
              std::string::npos);

    // The same program is run with /executar in its folder. It must end with code 2, and its
    // output must begin with a fixed prefix followed by the same cause.
    const CommandOutcome run = RunCommand(exe_, L"\"" + exe_ + L"\" /executar", folder);
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    const std::wstring output = Wide(run.output);
    EXPECT_EQ(output.rfind(L"Nenhum script foi executado. " + cause, 0), 0u) << run.output;
    // "Não foi possível" may occur only once, in the detail, so the cause's wording is not
    // repeated.
    EXPECT_EQ(Occurrences(output, L"Não foi possível"), 1u) << "said once, in the detail: " << run.output;
}

// Windows refuses to replace a read-only file: the clear password that logged in stays, and
// the technician hears of it once, with the system's reason, and in the log.
TEST_F(ProgramTest, ReadOnlySettingsKeepTheClearPasswordAndSaySoOnce) {
    if (!std::getenv("PGPORT")) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
    const std::wstring folder = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
    const std::wstring ini = folder + L"Tarpelo.ini";
    // PGPASSWORD holds the working password, so both starts below log in before the settings file
    // is touched.
    const std::string settings = SettingsWith(Env("PGPASSWORD", ""));
    WriteWholeFile(ini, settings);
    ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::wstring note = L"A senha continua em texto claro em \"" + ini + L"\": o arquivo não pôde ser regravado (";

    // No SQL.zip: the run ends at once, after the connection was made.
    const CommandOutcome run = RunCommand(exe_, L"\"" + exe_ + L"\" /executar", folder);
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_EQ(Wide(run.output).rfind(note, 0), 0u) << run.output;
    EXPECT_EQ(Occurrences(Wide(run.output), L"texto claro"), 1u) << run.output;

    AppProcess app = AppProcess::Start(exe_);
    HWND main = app.WaitForWindow(L"TfrmAtualizar", kStartTimeoutMs);
    ASSERT_NE(main, nullptr);
    // The note must arrive as a box only after the main window is visible, and only once.
    const auto box = app.WaitForMessageBox(20000);
    ASSERT_TRUE(box.has_value()) << "no note in the window";
    EXPECT_EQ(box->text.rfind(note, 0), 0u) << box->text.c_str();
    EXPECT_TRUE(IsWindowVisible(main)) << "the note came before the window";
    DismissMessageBox(box->hwnd);
    EXPECT_FALSE(app.WaitForMessageBox(1500).has_value()) << "said twice";
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(0));

    SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
    // With the attribute cleared, the file must still hold exactly the settings written, clear
    // password included.
    EXPECT_EQ(ReadWholeFile(ini), settings);
    const std::string log = ReadWholeFile(folder + L"Tarpelo.log");
    // Two starts ran, the command-line one and the windowed one, so exactly two log lines are
    // expected.
    size_t lines = 0;
    for (size_t at = log.find("senha.nao-protegida motivo="); at != std::string::npos;
         at = log.find("senha.nao-protegida motivo=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << "one line per start: " << log;
}

TEST_F(ProgramTest, WindowOpensCentredWithItsLayoutAndClosingEndsWithCodeZero) {
    if (!std::getenv("PGPORT")) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
    AppProcess app = AppProcess::Start(exe_);
    ASSERT_TRUE(app.Started());
    HWND hwnd = app.WaitForWindow(L"TfrmAtualizar", kStartTimeoutMs);
    if (!hwnd) {
        if (auto box = app.WaitForMessageBox(1000)) FAIL() << "start-up failed: " << box->text.c_str();
        FAIL() << "no main window";
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    // Scales a 96-dpi length to the screen's dpi: at 144 dpi, px(490) is MulDiv(490, 144, 96) =
    // 735.
    auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };

    EXPECT_EQ(WindowText(hwnd), L"");
    const DWORD style = GetWindowLongW(hwnd, GWL_STYLE), ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), static_cast<DWORD>(WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(ex & WS_EX_APPWINDOW) << "its own task-bar button";
    EXPECT_EQ(GetWindow(hwnd, GW_OWNER), nullptr);
    RECT client, outer;
    GetClientRect(hwnd, &client);
    GetWindowRect(hwnd, &outer);
    EXPECT_EQ(client.right, px(490));
    EXPECT_EQ(client.bottom, px(153));
    // Centring uses integer halving of the free space: a 1920-wide screen and a 506-wide window
    // give left (1920 - 506) / 2 = 707.
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2);

    const std::wstring caption = L"Executar SQL";
    HWND button = FindChild(hwnd, L"Button", &caption);
    ASSERT_NE(button, nullptr);
    HWND panel = GetParent(button);
    EXPECT_EQ(WindowClass(panel), L"TPanel");
    RECT p, b;
    GetWindowRect(panel, &p);
    // A RECT is two POINTs, so MapWindowPoints turns both screen corners into client coordinates
    // of the target window.
    MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&p), 2);
    EXPECT_TRUE(p.left == 0 && p.top == 0 && p.right == px(490) && p.bottom == px(153));
    GetWindowRect(button, &b);
    MapWindowPoints(nullptr, panel, reinterpret_cast<POINT*>(&b), 2);
    EXPECT_EQ(b.left, px(88));
    EXPECT_EQ(b.top, px(56));
    EXPECT_EQ(b.right - b.left, px(249));
    EXPECT_EQ(b.bottom - b.top, px(41));

    // Without an update address the system-menu command does nothing.
    SendMessageTimeoutW(hwnd, WM_SYSCOMMAND, 0x0110, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    Sleep(300);
    // No visible TForm window means the command opened no overlay.
    for (HWND w : app.Windows()) EXPECT_FALSE(WindowClass(w) == L"TForm" && IsWindowVisible(w));

    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(0));
}

// Reads a version string through the first entry of the translation table.
std::wstring VersionString(const BYTE* info, const wchar_t* name) {
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    UINT size = 0;
    // Distinct marker texts show in the failure output which lookup failed.
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &size) ||
        size < sizeof(Translation))
        return L"<no translation>";
    wchar_t path[128];
    // The key joins language and code page as four hex digits each: language 0x0409 and code page
    // 0x04b0 give \StringFileInfo\040904b0\FileVersion.
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(info, path, reinterpret_cast<void**>(&value), &size)) return L"<missing>";
    return value;
}

TEST_F(ProgramTest, ExecutableCarriesVersionManifestAndIcon) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe_.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe_.c_str(), 0, size, info.data()));
    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } rows[] = {{L"FileVersion", TARPELO_VERSION_W},
                {L"ProductVersion", TARPELO_VERSION_W},
                {L"FileDescription", L"Tarpelo"},
                {L"ProductName", L"Tarpelo"}};
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(VersionString(info.data(), rows[i].name), rows[i].value) << "row " << i;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    // The fixed block packs major and minor into the high DWORD, and patch into the high word of
    // the low DWORD with the fourth part zero.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(TARPELO_VERSION_MAJOR << 16 | TARPELO_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(TARPELO_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

    HMODULE image = LoadLibraryExW(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    // The manifest must be resource 1 of type RT_MANIFEST; each needed fragment is then searched
    // for as plain text.
    HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(res, nullptr);
    const char* data = static_cast<const char*>(LockResource(LoadResource(image, res)));
    const std::string manifest(data, SizeofResource(image, res));
    const char* needed[] = {
        R"(level="asInvoker" uiAccess="false")",
        ">true/pm</dpiAware>",
        ">PerMonitorV2</dpiAwareness>",
        R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
    };
    for (size_t i = 0; i < std::size(needed); ++i)
        EXPECT_NE(manifest.find(needed[i]), std::string::npos) << "row " << i << ": " << needed[i];
    // The icon group must carry the name MAINICON.
    EXPECT_NE(FindResourceW(image, L"MAINICON", RT_GROUP_ICON), nullptr);
    FreeLibrary(image);
}

}  // namespace
