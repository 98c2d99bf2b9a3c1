// The window layer under Wine: real windows read back through the Win32 API, error boxes
// read from a watcher thread while the test's thread sits in their modal loop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/AppProcess.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

using namespace tarpelo;
using namespace tarpelo::vcl;
using namespace tarpelo::testing;

namespace {

// Tests the form layer on real Win32 windows. TTestForm builds a panel-and-button form whose click
// runs a throw the test supplies. BoxWatcher, polling the test thread's top windows from a thread
// of its own, reads and closes each message box while the test thread is blocked in that box's
// modal loop. The tests check how click and startup errors are worded and shown, how the title
// comes from the executable name, and the window styles and control layout. They also cover
// Application::Run, a failing CreateForm and a system menu item. The fixture calls
// Application->Initialize before each test.
TARPELO_EXCEPTION(ETestError, Exception);

// A form of the same layer as the main window: a panel filling it and one button whose
// click raises whatever the test hands it.
class TTestForm : public TForm {
public:
    // Client 490x153, a panel filling it, and a button at (88,56) of 249x41 with a -24 font; the
    // layout test checks these numbers. Handle() at the end creates the windows at once, so tests
    // can message the button right after construction.
    explicit TTestForm(TComponent* owner) : TForm(owner) {
        BorderStyle = TBorderStyle::bsToolWindow;
        Position = TPosition::poScreenCenter;
        SetClientSize(490, 153);
        Panel = new TPanel(this);
        Panel->SetBounds(0, 0, 490, 153);
        Panel->Align = TAlign::alClient;
        Panel->SetParent(this);
        Button = new TButton(this);
        Button->SetBounds(88, 56, 249, 41);
        Button->Caption = L"Executar SQL";
        Button->Font.Height = -24;
        // Clicks is incremented before Raise, so a click is counted even when it throws.
        Button->OnClick = [this](TObject*) {
            ++Clicks;
            if (Raise) Raise();
        };
        Button->SetParent(Panel);
        Handle();
    }
    TPanel* Panel;
    TButton* Button;
    std::function<void()> Raise;
    int Clicks = 0;
};

class TFailingForm : public TForm {
public:
    // Its window exists before the throw, so CreateForm has to undo both the half-built form and
    // its window.
    explicit TFailingForm(TComponent* owner) : TForm(owner) {
        Handle();
        throw ETestError(L"no meio da criação");
    }
};

// Collects and dismisses every message box the test's thread opens.
class BoxWatcher {
public:
    // Empties the list, so each row sees only the boxes its own click opened.
    std::vector<MessageBoxInfo> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(boxes_, {});
    }

private:
    void OnBox(HWND hwnd) {
        // Waits up to 500 ms for that child to exist, so a box still being built is not read with
        // empty text.
        WaitUntil([&] { return GetDlgItem(hwnd, 0xFFFF) != nullptr; }, 500);
        MessageBoxInfo info = ReadMessageBox(hwnd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes_.push_back(info);
        }
        DismissMessageBox(hwnd);
        // Waits for the box to go; there is no seen set, so a later poll must not find the same
        // handle again.
        WaitUntil([&] { return !IsWindow(hwnd); }, 2000);
    }
    // Captured at construction, so the watcher must be built on the thread whose boxes it should
    // catch.
    const DWORD thread_ = GetCurrentThreadId();
    std::mutex mutex_;
    std::vector<MessageBoxInfo> boxes_;
    // Declared last, so polling starts only after the mutex and the list exist.
    MessageBoxPoller poller_{[this] { return TopWindowsOfThread(thread_); }, [this](HWND hwnd) { OnBox(hwnd); }};
};

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override { Application->Initialize(); }
};

RECT ClientRectOf(HWND hwnd) {
    RECT r{};
    GetClientRect(hwnd, &r);
    return r;
}

TEST_F(FormsTest, ClickErrorsAreShownWithTheFullStopRuleAndTheWindowGoesOn) {
    struct Row {
        std::function<void()> raise;
        bool boxExpected;
        String text;
    };
    // The outer message is replaced by the inner one when the inner is non-empty; an empty inner
    // falls back to the outer.
    auto withInner = [](String outer, String inner) {
        return [outer, inner] {
            ETestError e(outer);
            e.InnerException = std::make_shared<Exception>(inner);
            throw e;
        };
    };
    auto raise = [](String m) { return [m] { throw ETestError(m); }; };
    // A full stop is added only after a letter, digit or colon. Text ending in '.', '!', ')', ','
    // or a space, or empty text, is shown as it is. EAbort shows nothing.
    const Row rows[] = {
        {raise(L"Falha no banco"), true, L"Falha no banco."},    // letter
        {raise(L"Linha 12"), true, L"Linha 12."},                // digit
        {raise(L"Erro:"), true, L"Erro:."},                      // colon
        {raise(L"Pronto."), true, L"Pronto."},
        {raise(L"Não foi possivel baixar o arquivo !"), true, L"Não foi possivel baixar o arquivo !"},
        {raise(L"(ver servidor)"), true, L"(ver servidor)"},
        {raise(L"um, dois,"), true, L"um, dois,"},
        {raise(L"fim "), true, L"fim "},
        {raise(L""), true, L""},
        {withInner(L"externo", L"interno"), true, L"interno."},
        {withInner(L"externo", L""), true, L"externo."},
        {[] { throw std::runtime_error("bad thing"); }, true, L"bad thing."},
        {[] { throw EAbort(L"silencioso"); }, false, L""},
    };
    TTestForm form(nullptr);
    form.Show();
    BoxWatcher watcher;
    for (size_t i = 0; i < std::size(rows); ++i) {
        form.Raise = rows[i].raise;
        const int clicksBefore = form.Clicks;
        SendMessageW(form.Button->Handle(), BM_CLICK, 0, 0);  // returns once the box is closed
        EXPECT_EQ(form.Clicks, clicksBefore + 1) << "row " << i;
        const auto boxes = watcher.Take();
        if (!rows[i].boxExpected) {
            EXPECT_TRUE(boxes.empty()) << "row " << i << ": " << boxes.size() << " boxes";
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u) << "row " << i;
        EXPECT_EQ(boxes[0].text, rows[i].text) << "row " << i;
        // The box title is the application title, derived from this test program's name.
        EXPECT_EQ(boxes[0].title, L"vcl_tests") << "row " << i;
        EXPECT_EQ(boxes[0].icon, LoadIconW(nullptr, IDI_ERROR)) << "row " << i;
        // The window answers again.
        DWORD_PTR ignored = 0;
        // A WM_NULL round trip within 2 s shows the form's message loop answers again after the
        // box.
        EXPECT_TRUE(SendMessageTimeoutW(form.Handle(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored)) << i;
        EXPECT_TRUE(IsWindowEnabled(form.Handle())) << "row " << i;
    }
}

TEST_F(FormsTest, TitleIsTheExeNameCutAtTheFirstDotWithTheRestInLowerCase) {
    const struct {
        String exe, title;
    } rows[] = {
        {L"C:\\Programas\\Tarpelo.exe", L"Tarpelo"},
        {L"C:\\a.b\\TARPELO.EXE", L"Tarpelo"},
        {L"C:\\x\\my.App.exe", L"my"},
        {L"C:\\x\\ÉRRO DE Teste.exe", L"Érro de teste"},
        {L"D:\\semponto", L"semponto"},
        {L"C:\\x\\.oculto.exe", L""},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(TApplication::TitleFromExeName(rows[i].exe), rows[i].title) << "row " << i;
    EXPECT_EQ(Application->Title(), L"vcl_tests");
}

// Kept out of line, so the throw has a call site of its own inside this program's module.
[[gnu::noinline]] void RaiseForStartup(const String& message) { throw ETestError(message); }

TEST_F(FormsTest, FatalStartupErrorBoxNamesClassModuleOffsetAndMessage) {
    const struct {
        String message, shown;
    } rows[] = {
        {L"could not connect to server", L"could not connect to server."},
        {L"já termina.", L"já termina."},
        {L"Erro!", L"Erro!."},  // this box only checks for a full stop
        {L"", L""},
    };
    BoxWatcher watcher;
    // The load address of the executable; the box states the throw address relative to it.
    const auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    for (size_t i = 0; i < std::size(rows); ++i) {
        int code = 0;
        uintptr_t address = 0;
        try {
            RaiseForStartup(rows[i].message);
        } catch (const Exception& e) {
            address = reinterpret_cast<uintptr_t>(e.ExceptAddr());
            // The function returns the exit code to use, expected to be 1.
            code = ShowFatalStartupError(std::current_exception());
        }
        EXPECT_EQ(code, 1) << "row " << i;
        const auto boxes = watcher.Take();
        ASSERT_EQ(boxes.size(), 1u) << "row " << i;
        wchar_t offset[32];
        // Sixteen uppercase hex digits; a throw 0x1A2B bytes past the base shows as
        // 0000000000001A2B.
        swprintf(offset, 32, L"%016llX", static_cast<unsigned long long>(address - base));
        EXPECT_EQ(boxes[0].title, L"Application Error") << "row " << i;
        EXPECT_EQ(boxes[0].text, L"Exception ETestError in module vcl_tests.exe at " + String(offset) +
                                     L".\r\n" + rows[i].shown + L"\r\n")
            << "row " << i;
        EXPECT_EQ(boxes[0].icon, LoadIconW(nullptr, IDI_HAND)) << "row " << i;
    }
    try {
        // A non-Exception type is named by its C++ class, and its what() text gets the same
        // full-stop rule.
        throw std::runtime_error("sem memória");
    } catch (...) {
        ShowFatalStartupError(std::current_exception());
    }
    const auto boxes = watcher.Take();
    ASSERT_EQ(boxes.size(), 1u);
    // 38 characters is the length of "Exception std::runtime_error in module".
    EXPECT_EQ(boxes[0].text.substr(0, 38), L"Exception std::runtime_error in module");
    EXPECT_NE(boxes[0].text.find(L"\r\nsem memória.\r\n"), String::npos) << boxes[0].text.c_str();
}

TEST_F(FormsTest, BorderStylesGiveTheirWindowStyles) {
    const struct {
        TBorderStyle border;
        DWORD on, off, exOn, exOff;
    } rows[] = {
        {TBorderStyle::bsToolWindow, WS_CAPTION | WS_SYSMENU, WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_POPUP,
         WS_EX_TOOLWINDOW, WS_EX_LAYERED | WS_EX_TOPMOST},
        {TBorderStyle::bsNone, WS_POPUP, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, WS_EX_TOOLWINDOW},
        {TBorderStyle::bsSizeable, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, WS_POPUP,
         0, WS_EX_TOOLWINDOW},
        {TBorderStyle::bsSingle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, WS_THICKFRAME, 0, WS_EX_TOOLWINDOW},
        {TBorderStyle::bsSizeToolWin, WS_CAPTION | WS_THICKFRAME, WS_MINIMIZEBOX, WS_EX_TOOLWINDOW, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TForm form(nullptr);
        form.BorderStyle = rows[i].border;
        form.SetClientSize(200, 100);
        HWND hwnd = form.Handle();
        const DWORD style = GetWindowLongW(hwnd, GWL_STYLE);
        const DWORD ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
        EXPECT_EQ(style & rows[i].on, rows[i].on) << "row " << i << " style " << std::hex << style;
        EXPECT_EQ(style & rows[i].off, 0u) << "row " << i << " style " << std::hex << style;
        EXPECT_EQ(ex & rows[i].exOn, rows[i].exOn) << "row " << i << " ex " << std::hex << ex;
        EXPECT_EQ(ex & rows[i].exOff, 0u) << "row " << i << " ex " << std::hex << ex;
        const RECT client = ClientRectOf(hwnd);
        EXPECT_EQ(client.right, 200) << "row " << i;
        EXPECT_EQ(client.bottom, 100) << "row " << i;
        // Changing a setting of the existing window and applying it again.
        form.FormStyle = TFormStyle::fsStayOnTop;
        form.ApplySettings();
        EXPECT_TRUE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) << "row " << i;
        form.FormStyle = TFormStyle::fsNormal;
        form.ApplySettings();
        EXPECT_FALSE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) << "row " << i;
        // Reapplying the settings keeps the 200-pixel client width.
        EXPECT_EQ(ClientRectOf(hwnd).right, 200) << "row " << i;
    }
}

TEST_F(FormsTest, ControlsLieWhereTheLayoutPutsThemWithTheirFonts) {
    TTestForm form(nullptr);
    const RECT client = ClientRectOf(form.Handle());
    EXPECT_EQ(client.right, 490);
    EXPECT_EQ(client.bottom, 153);
    const RECT panel = ChildBounds(form.Panel->Handle());
    EXPECT_EQ(panel.left, 0);
    EXPECT_EQ(panel.top, 0);
    EXPECT_EQ(panel.right, 490);
    EXPECT_EQ(panel.bottom, 153);
    const RECT button = ChildBounds(form.Button->Handle());
    EXPECT_EQ(button.left, 88);
    EXPECT_EQ(button.top, 56);
    EXPECT_EQ(button.right - button.left, 249);
    EXPECT_EQ(button.bottom - button.top, 41);
    EXPECT_EQ(GetParent(form.Button->Handle()), form.Panel->Handle());
    EXPECT_EQ(WindowText(form.Button->Handle()), L"Executar SQL");

    const struct {
        HWND hwnd;
        LONG height;
    } fonts[] = {{form.Handle(), -11}, {form.Panel->Handle(), -11}, {form.Button->Handle(), -24}};
    for (size_t i = 0; i < std::size(fonts); ++i) {
        const LOGFONTW lf = FontOf(fonts[i].hwnd);
        EXPECT_EQ(lf.lfHeight, fonts[i].height) << "row " << i;
        EXPECT_STREQ(lf.lfFaceName, L"Tahoma") << "row " << i;
        EXPECT_EQ(lf.lfWeight, FW_NORMAL) << "row " << i;
    }
    // The panel follows the client area.
    form.SetClientSize(300, 120);
    const RECT grown = ChildBounds(form.Panel->Handle());
    EXPECT_EQ(grown.right, 300);
    EXPECT_EQ(grown.bottom, 120);
}

TEST_F(FormsTest, RunShowsTheMainFormCentredAndEndsWhenItIsClosed) {
    TTestForm* form = nullptr;
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(form);
    ASSERT_EQ(Application->MainForm(), form);
    int asked = 0;
    // Refuses the first close and accepts the second, so asked ends at 2.
    form->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = ++asked > 1; };
    EXPECT_FALSE(IsWindowVisible(form->Handle()));
    // Both messages are posted before Run, so its loop handles them in order.
    PostMessageW(form->Handle(), WM_CLOSE, 0, 0);  // refused
    PostMessageW(form->Handle(), WM_CLOSE, 0, 0);  // accepted: the loop ends
    Application->Run();
    EXPECT_EQ(asked, 2);
    // Run showed the hidden main form before entering its loop.
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    RECT r;
    GetWindowRect(form->Handle(), &r);
    // poScreenCenter puts the window at half of the screen minus its own size, on each axis.
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2);
    EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top)) / 2);
    // MainFormOnTaskBar gives the main window WS_EX_APPWINDOW.
    EXPECT_TRUE(GetWindowLongW(form->Handle(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    const HWND hwnd = form->Handle();
    // Deleting the form clears MainForm and destroys its window.
    delete form;
    EXPECT_EQ(Application->MainForm(), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    // Reset, so forms in later tests are not affected.
    Application->MainFormOnTaskBar = false;
}

TEST_F(FormsTest, CreateFormLeavesTheReferenceEmptyWhenConstructionFails) {
    // Non-null on purpose, so the check below proves CreateForm wrote nullptr.
    TFailingForm* form = reinterpret_cast<TFailingForm*>(this);  // anything but null
    const int before = Application->ComponentCount();
    EXPECT_THROW(Application->CreateForm(form), ETestError);
    EXPECT_EQ(form, nullptr);
    EXPECT_EQ(Application->MainForm(), nullptr);
    // The failed form is no longer counted among Application's components.
    EXPECT_EQ(Application->ComponentCount(), before);
    for (HWND hwnd : TopWindowsOfThread(GetCurrentThreadId()))
        EXPECT_NE(WindowClass(hwnd), L"TFailingForm") << "a window of the failed form is left";
}

TEST_F(FormsTest, SystemMenuItemRunsOnlyWhileEnabled) {
    TTestForm form(nullptr);
    // The command id of the added system menu item.
    constexpr UINT kId = 0x0120;
    bool enabled = false;
    int runs = 0;
    form.AddSystemMenuItem(kId, L"Atualizar programa", [&](TObject*) { ++runs; }, [&] { return enabled; });
    HMENU menu = GetSystemMenu(form.Handle(), FALSE);
    wchar_t caption[64] = L"";
    GetMenuStringW(menu, kId, caption, 64, MF_BYCOMMAND);
    EXPECT_STREQ(caption, L"Atualizar programa");
    // false, true, false changes the state in both directions, so a stale grayed flag would show.
    for (bool on : {false, true, false}) {
        enabled = on;
        // A system-menu WM_INITMENUPOPUP (high word TRUE) makes the form ask the enabled callback
        // again and gray or enable the item.
        SendMessageW(form.Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, TRUE));
        EXPECT_EQ((GetMenuState(menu, kId, MF_BYCOMMAND) & MF_GRAYED) != 0, !on) << "enabled " << on;
        const int before = runs;
        // The command runs the handler only while the item is enabled.
        SendMessageW(form.Handle(), WM_SYSCOMMAND, kId, 0);
        EXPECT_EQ(runs, before + (on ? 1 : 0)) << "enabled " << on;
    }
}

}  // namespace
