// The main window in this process: its layout read back through the Win32 API, the end
// handler of the background update, and the command in the system menu. The error boxes are
// read and closed by a watcher thread while this thread sits in their modal loops.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "datamodule/DataModule.h"
#include "window/Principal.h"
#include "datamodule/Settings.h"
#include "http/IdHTTP.h"
#include "support/AppProcess.h"
#include "threads/Thread.h"
#include "vcl/Application.h"
#include "vcl/Loading.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;
using namespace tarpelo::vcl;

// Collects and closes every message box of the test's thread; notes, at the moment each box
// is seen, whether an overlay window is still on the screen.
class BoxWatcher {
public:
    struct Seen {
        MessageBoxInfo box;
        bool overlayVisible;
    };
    void WatchOverlay(std::vector<HWND> windows) {
        std::lock_guard<std::mutex> lock(mutex_);
        overlay_ = std::move(windows);
    }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    void OnBox(HWND hwnd) {
        // A box whose start let a nested box through gets its text only once the nested
        // one has closed: leave a box without text alone for a while (a box meant to be
        // empty costs this wait).
        const DWORD now = GetTickCount();
        const DWORD first = firstSeen_.emplace(hwnd, now).first->second;
        if (WindowText(GetDlgItem(hwnd, 0xFFFF)).empty() && now - first < 1500) return;
        firstSeen_.erase(hwnd);
        std::lock_guard<std::mutex> lock(mutex_);
        bool overlay = false;
        for (HWND w : overlay_) overlay = overlay || (IsWindow(w) && IsWindowVisible(w));
        seen_.push_back({ReadMessageBox(hwnd), overlay});
        DismissMessageBox(hwnd);
    }
    const DWORD thread_ = GetCurrentThreadId();
    std::mutex mutex_;
    std::vector<HWND> overlay_;
    std::vector<Seen> seen_;
    std::map<HWND, DWORD> firstSeen_;
    MessageBoxPoller poller_{[this] { return TopWindowsOfThread(thread_); }, [this](HWND hwnd) { OnBox(hwnd); }};
};

void WriteLinkUpdate(const std::string& link) {
    std::ofstream(Utf16ToUtf8(SettingsFileName()), std::ios::binary | std::ios::trunc)
        << "[Atualizacao]\r\nlinkUpdate=" << link << "\r\n";
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application->Initialize();
        dmPrincipal = nullptr;  // the update then fails at once, with its own message
        DeleteFileW(SettingsFileName().c_str());
        form = new TfrmAtualizar(Application);
    }
    void TearDown() override {
        delete form;
        TLoading::Hide();
        DeleteFileW(SettingsFileName().c_str());
    }
    std::vector<HWND> OverlayWindows() const {
        if (!TLoading::Fundo) return {};
        return {TLoading::Fundo->Handle(), TLoading::Loading->Handle()};
    }
    TfrmAtualizar* form = nullptr;
};

TEST_F(MainWindowTest, LayoutIsTheOneTheWindowWasDrawnWith) {
    HWND hwnd = form->Handle();
    EXPECT_FALSE(IsWindowVisible(hwnd));  // created at once, shown only by the loop
    EXPECT_EQ(WindowClass(hwnd), L"TfrmAtualizar");
    EXPECT_EQ(WindowText(hwnd), L"");
    const DWORD style = GetWindowLongW(hwnd, GWL_STYLE), ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), static_cast<DWORD>(WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 490);
    EXPECT_EQ(client.bottom, 153);

    ASSERT_TRUE(form->Panel1 && form->Button2 && form->IdHTTP1);
    const struct {
        HWND hwnd;
        HWND parent;
        RECT bounds;
        LONG fontHeight;
    } rows[] = {
        {form->Panel1->Handle(), hwnd, {0, 0, 490, 153}, -11},
        {form->Button2->Handle(), form->Panel1->Handle(), {88, 56, 88 + 249, 56 + 41}, -24},
        // The status line under the button, inside the window's unchanged client area.
        {form->lblUltimaExecucao->Handle(), form->Panel1->Handle(), {8, 110, 8 + 474, 110 + 17}, -11},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(GetParent(rows[i].hwnd), rows[i].parent) << "row " << i;
        const RECT r = ChildBounds(rows[i].hwnd);
        EXPECT_TRUE(EqualRect(&r, &rows[i].bounds)) << "row " << i << ": " << r.left << "," << r.top << ","
                                                   << r.right << "," << r.bottom;
        const LOGFONTW lf = FontOf(rows[i].hwnd);
        EXPECT_EQ(lf.lfHeight, rows[i].fontHeight) << "row " << i;
        EXPECT_STREQ(lf.lfFaceName, L"Tahoma") << "row " << i;
    }
    EXPECT_EQ(FontOf(hwnd).lfHeight, -11);
    EXPECT_EQ(WindowText(form->Button2->Handle()), L"Executar SQL");
    EXPECT_EQ(WindowClass(form->Panel1->Handle()), L"TPanel");
    // Read from whatever log this machine holds; its words are the status line's.
    const std::wstring status = WindowText(form->lblUltimaExecucao->Handle());
    EXPECT_TRUE(status == L"Nenhuma execução registrada" || status.rfind(L"Última execução: ", 0) == 0)
        << Utf16ToUtf8(status);
    // The four components belong to the window and go with it.
    EXPECT_EQ(form->ComponentCount(), 4);
    EXPECT_EQ(form->Panel1->Owner(), form);
    EXPECT_EQ(form->IdHTTP1->Owner(), form);
}

TEST_F(MainWindowTest, TerminateHidesTheOverlayFirstThenTellsHowTheUpdateEnded) {
    struct Row {
        const char* name;
        std::function<std::exception_ptr()> error;  // null: the sender is no thread
        bool senderIsThread;
        bool boxExpected;
        String text;
    };
    const Row rows[] = {
        {"normal end", [] { return std::exception_ptr(); }, true, true, L"Altualização concluida"},
        {"update raised", [] { return std::make_exception_ptr(Exception(L"Falha ao copiar")); }, true, true,
         L"Falha ao copiar"},
        {"empty message", [] { return std::make_exception_ptr(Exception(L"")); }, true, true, L""},
        {"failed transfer, already reported",
         [] { return std::make_exception_ptr(EAbort(L"Não foi possivel baixar o arquivo !")); }, true, false, L""},
        {"sender is not a thread", nullptr, false, false, L""},
    };
    BoxWatcher watcher;
    for (size_t i = 0; i < std::size(rows); ++i) {
        TLoading::Show(form);
        const auto overlay = OverlayWindows();
        watcher.WatchOverlay(overlay);
        std::unique_ptr<threads::TThread> thread;
        if (rows[i].senderIsThread) {
            thread.reset(threads::TThread::CreateAnonymousThread([] {}));
            thread->FatalException = rows[i].error();
        }
        form->Terminate(thread ? static_cast<TObject*>(thread.get()) : static_cast<TObject*>(form));
        EXPECT_EQ(TLoading::Fundo, nullptr) << "row " << i;
        for (HWND w : overlay) EXPECT_FALSE(IsWindow(w)) << "row " << i;
        const auto seen = watcher.Take();
        ASSERT_EQ(seen.size(), rows[i].boxExpected ? 1u : 0u) << "row " << i << " " << rows[i].name;
        if (seen.empty()) continue;
        EXPECT_EQ(seen[0].box.text, rows[i].text) << "row " << i;
        EXPECT_EQ(seen[0].box.title, Application->Title()) << "row " << i;
        EXPECT_FALSE(seen[0].overlayVisible) << "row " << i;
    }
    form->Terminate(nullptr);  // an empty sender: nothing at all
    EXPECT_TRUE(watcher.Take().empty());
}

TEST_F(MainWindowTest, UpdateRunsOnceUnderTheOverlayAndEndsWithItsMessage) {
    WriteLinkUpdate("http://127.0.0.1:9/Bravelo.zip");  // the update then stops at the module
    form->Show();
    BoxWatcher watcher;
    form->Button1Click(form);
    ASSERT_NE(TLoading::Fundo, nullptr);
    const auto overlay = OverlayWindows();
    watcher.WatchOverlay(overlay);
    RECT covered, formRect;
    GetWindowRect(overlay[0], &covered);
    GetWindowRect(form->Handle(), &formRect);
    EXPECT_TRUE(EqualRect(&covered, &formRect));
    EXPECT_TRUE(form->Background.Busy());
    form->Button1Click(form);  // a second start while the first runs: nothing new
    EXPECT_EQ(OverlayWindows(), overlay);
    // The SQL run shares the overlay: its button is off and its click starts nothing.
    EXPECT_FALSE(IsWindowEnabled(form->Button2->Handle()));
    form->Button2Click(form);
    EXPECT_EQ(form->Background.Running(), TBackgroundJob::ProgramUpdate);

    EXPECT_TRUE(PumpUntil([this] { return !form->Background.Busy(); }, 10000));
    const auto seen = watcher.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].box.text, L"O módulo de dados não está disponível para ler o cadastro da empresa.");
    EXPECT_NE(seen[0].box.icon, nullptr) << "a failed update ends with the error icon";
    EXPECT_FALSE(seen[0].overlayVisible);
    EXPECT_EQ(TLoading::Fundo, nullptr);
    EXPECT_TRUE(IsWindowEnabled(form->Button2->Handle()));

    // Once it has ended the window closes (hides: it is not the application's main form here).
    SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(form->Handle()));
    EXPECT_TRUE(watcher.Take().empty());
}

TEST_F(MainWindowTest, SystemMenuOffersTheUpdateOnlyWhenAnAddressIsSet) {
    HMENU menu = GetSystemMenu(form->Handle(), FALSE);
    wchar_t caption[64] = L"";
    GetMenuStringW(menu, TfrmAtualizar::kUpdateCommandId, caption, 64, MF_BYCOMMAND);
    EXPECT_STREQ(caption, L"Atualizar programa");
    EXPECT_TRUE(GetMenuState(menu, TfrmAtualizar::kUpdateCommandId, MF_BYCOMMAND) & MF_GRAYED) << "grey from the start";
    // How the menu announces itself: Alt+Space (the high word set), a right click on the title
    // bar (only the menu's handle), and the menu bar's own notice.
    const struct {
        UINT msg;
        LPARAM lp;
    } opens[] = {{WM_INITMENUPOPUP, MAKELPARAM(0, TRUE)}, {WM_INITMENUPOPUP, 0}, {WM_INITMENU, 0}};
    BoxWatcher watcher;
    for (const bool configured : {false, true}) {
        WriteLinkUpdate(configured ? "http://127.0.0.1:9/Bravelo.zip" : "");
        for (size_t i = 0; i < std::size(opens); ++i) {
            WriteLinkUpdate(configured ? "" : "http://127.0.0.1:9/Bravelo.zip");
            SendMessageW(form->Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, TRUE));
            WriteLinkUpdate(configured ? "http://127.0.0.1:9/Bravelo.zip" : "");
            SendMessageW(form->Handle(), opens[i].msg, reinterpret_cast<WPARAM>(menu), opens[i].lp);
            EXPECT_EQ((GetMenuState(menu, TfrmAtualizar::kUpdateCommandId, MF_BYCOMMAND) & MF_GRAYED) == 0, configured)
                << "open " << i << ", configured " << configured;
        }
        SendMessageW(form->Handle(), WM_SYSCOMMAND, TfrmAtualizar::kUpdateCommandId, 0);
        EXPECT_EQ(TLoading::Fundo != nullptr, configured) << "configured " << configured;
        EXPECT_EQ(form->Background.Busy(), configured);
        if (!configured) continue;
        // While it runs the item is off.
        SendMessageW(form->Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, TRUE));
        EXPECT_TRUE(GetMenuState(menu, TfrmAtualizar::kUpdateCommandId, MF_BYCOMMAND) & MF_GRAYED);
        EXPECT_TRUE(PumpUntil([this] { return !form->Background.Busy(); }, 10000));
        const auto seen = watcher.Take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].overlayVisible);
    }
}

}  // namespace
}  // namespace tarpelo
