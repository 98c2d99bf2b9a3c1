// The background update command in the real Tarpelo.exe: started from the system menu with
// the transfer held by a stalling HTTP server, the overlay over the window, closing refused,
// then the failed transfer's own box and no second one.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/SysUtils.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/PgTestDb.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

constexpr UINT kUpdateCommand = 0x0110;  // the system-menu item "Atualizar programa"
constexpr wchar_t kDatabase[] = L"tarpelo_shell";

std::vector<HWND> VisibleOverlay(const AppProcess& app) {
    std::vector<HWND> found;
    for (HWND hwnd : app.Windows())
        if (WindowClass(hwnd) == L"TForm" && IsWindowVisible(hwnd)) found.push_back(hwnd);
    return found;
}

TEST(BackgroundUpdateTest, HeldTransferKeepsTheOverlayAndTheWindowOpen) {
    if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
    const std::wstring exe = PrepareAppFolder();
    if (exe.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);

    const std::wstring location = folder + L"Bravelo.exe";
    CreateDirectoryW(location.c_str(), nullptr);
    CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
    {
        auto c = OpenSandboxDatabase(kDatabase);
        c->QueryRows(kCreateEmpresa);
        c->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + location + L"')");
    }
    auto server = std::make_unique<HttpTestServer>(ScriptedReply{"", "", 0, true});
    std::ofstream(Utf16ToUtf8(folder + L"Tarpelo.ini"), std::ios::binary) << SandboxSettingsIni(
        kDatabase, "http://127.0.0.1:" + std::to_string(server->Port()) + "/Bravelo.zip");

    AppProcess app = AppProcess::Start(exe);
    HWND main = app.WaitForWindow(L"TfrmAtualizar", 60000);
    ASSERT_NE(main, nullptr) << "no main window";

    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    ASSERT_TRUE(WaitUntil([&] { return VisibleOverlay(app).size() == 2 && !server->Requests().empty(); }, 20000))
        << "overlay windows: " << VisibleOverlay(app).size() << ", requests: " << server->Requests().size();
    RECT mainRect, covered{};
    GetWindowRect(main, &mainRect);
    bool covers = false;
    for (HWND w : VisibleOverlay(app)) {
        GetWindowRect(w, &covered);
        covers = covers || EqualRect(&covered, &mainRect);
        EXPECT_TRUE(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    }
    EXPECT_TRUE(covers) << "no overlay window covers the main window";

    // Closing while the transfer is held is refused with a box; the program goes on.
    PostMessageW(main, WM_CLOSE, 0, 0);
    auto refusal = app.WaitForMessageBox(10000);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->text, L"Aguarde o fim da atualização do programa.");
    EXPECT_EQ(refusal->title, L"Tarpelo");
    DismissMessageBox(refusal->hwnd);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(refusal->hwnd); }, 5000));
    EXPECT_TRUE(app.Running());
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_EQ(VisibleOverlay(app).size(), 2u);
    // A second start while it runs does nothing.
    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    Sleep(500);
    EXPECT_EQ(server->Requests().size(), 1u);

    // The server goes away: the transfer fails, its own box shows while the worker waits,
    // and the silent end shows nothing more.
    server.reset();
    auto failure = app.WaitForMessageBox(30000);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, L"Não foi possivel baixar o arquivo !");
    DismissMessageBox(failure->hwnd);
    EXPECT_TRUE(WaitUntil([&] { return VisibleOverlay(app).empty(); }, 10000));
    EXPECT_FALSE(app.WaitForMessageBox(1500).has_value()) << "a box after the failed transfer";

    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(0));
    RemoveFolder(folder);
}

}  // namespace
}  // namespace tarpelo
