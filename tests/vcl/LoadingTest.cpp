// The busy overlay and the worker start, under Wine: the overlay's windows read back through
// the Win32 API.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include <string>
#include <vector>

#include "support/AppProcess.h"
#include "vcl/Application.h"
#include "vcl/Loading.h"

#include <commctrl.h>

using namespace tarpelo;
using namespace tarpelo::vcl;
using namespace tarpelo::testing;

namespace {

// The program is DPI-aware (its manifest says so); these tests run the same way, so on a
// scaled display the overlay is measured as the program draws it.
const bool kDpiAware = SetProcessDPIAware() != FALSE;

// Each test starts with the application initialised and ends with the overlay hidden, so a failed
// assertion does not leave overlay windows for the next test.
class LoadingTest : public ::testing::Test {
protected:
    void SetUp() override { Application->Initialize(); }
    void TearDown() override { TLoading::Hide(); }
};

// If GetWindowRect fails the rect stays zeroed, and RectIs then reports 0,0 0x0.
RECT WindowRectOf(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

::testing::AssertionResult RectIs(const RECT& r, int left, int top, int width, int height) {
    // On failure the message gives what was found as left,top widthxheight.
    if (r.left == left && r.top == top && r.right - r.left == width && r.bottom - r.top == height)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << r.left << "," << r.top << " " << r.right - r.left
                                         << "x" << r.bottom - r.top;
}

// Position in the z-order, top first.
int ZIndex(HWND hwnd) {
    int i = 0;
    // Walks top-level windows from the topmost down; -1 means the window was not found among them.
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT), ++i)
        if (w == hwnd) return i;
    return -1;
}

// The form is shown at once so it has a real on-screen rectangle before the overlay measures it;
// the caller owns it and it is destroyed at the end of its scope.
std::unique_ptr<TForm> MakeForm(int left, int top, int width, int height) {
    auto form = std::make_unique<TForm>(nullptr);
    form->BorderStyle = TBorderStyle::bsToolWindow;
    form->SetBounds(left, top, width, height);
    form->Show();
    return form;
}

// For a form at 100,50 of 501x200 the background takes the form's rectangle, and the carrier is
// inset 8 at the left, right and bottom: 108 = 100+8, 485 = 501-16, 192 = 200-8. The indicator, at
// 226,76 in the carrier, is at 108+226 = 334 and 50+76 = 126 on screen.
TEST_F(LoadingTest, CoversTheFormWithTheInsetsOfTheLayout) {
    auto form = MakeForm(100, 50, 501, 200);
    TLoading::Show(form.get());
    ASSERT_TRUE(TLoading::Fundo && TLoading::Loading && TLoading::Indicator);
    HWND fundo = TLoading::Fundo->Handle(), loading = TLoading::Loading->Handle();
    HWND indicator = TLoading::Indicator->Handle();
    EXPECT_TRUE(RectIs(WindowRectOf(fundo), 100, 50, 501, 200));
    EXPECT_TRUE(RectIs(WindowRectOf(loading), 108, 50, 485, 192));
    EXPECT_EQ(GetParent(indicator), loading);
    EXPECT_TRUE(RectIs(ChildBounds(indicator), 226, 76, 48, 48));
    EXPECT_TRUE(RectIs(WindowRectOf(indicator), 334, 126, 48, 48));
    EXPECT_TRUE(IsWindowVisible(fundo));
    EXPECT_TRUE(IsWindowVisible(loading));
    // The carrier above the background, both above the covered form.
    EXPECT_LT(ZIndex(loading), ZIndex(fundo));
    EXPECT_LT(ZIndex(fundo), ZIndex(form->Handle()));
}

TEST_F(LoadingTest, IndicatorIsPlacedByTheFormsSizeFromTheFirstShowOnAtAnyDpi) {
    // In screen pixels: W div 2 - w div 2 and H div 2 - h div 2, with w and h the indicator's
    // drawn size (48 at 96 DPI, scaled with the display). Rounding may move it by one.
    auto form = MakeForm(100, 50, 501, 200);
    // W and H are the form's outer size, not the carrier's: with a 48 indicator on 501x200, 250-24
    // = 226 and 100-24 = 76, as in the previous test.
    const int W = form->Width(), H = form->Height();
    // The second Show reuses the indicator and must place it as the first did.
    for (int call = 0; call < 2; ++call) {
        TLoading::Show(form.get());
        const RECT r = ChildBounds(TLoading::Indicator->Handle());
        const int w = r.right - r.left, h = r.bottom - r.top;
        EXPECT_NEAR(r.left, W / 2 - w / 2, 1) << "call " << call << " dpi-aware " << kDpiAware;
        EXPECT_NEAR(r.top, H / 2 - h / 2, 1) << "call " << call << " dpi-aware " << kDpiAware;
    }
}

// One row each for the background and the carrier. The background uses alpha 60 of 255 and the
// carrier a colour key, and both must be layered, topmost and have no frame.
TEST_F(LoadingTest, BackgroundDimsAndCarrierIsKeyedBothBorderlessAndOnTop) {
    auto form = MakeForm(40, 30, 300, 160);
    TLoading::Show(form.get());
    const struct {
        HWND hwnd;
        DWORD flags;
        BYTE alpha;
        COLORREF key;
    } rows[] = {
        {TLoading::Fundo->Handle(), LWA_ALPHA, 60, 0},
        {TLoading::Loading->Handle(), LWA_COLORKEY, 0, RGB(115, 115, 115)},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        HWND hwnd = rows[i].hwnd;
        const DWORD style = GetWindowLongW(hwnd, GWL_STYLE), ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
        EXPECT_TRUE(ex & WS_EX_LAYERED) << "row " << i;
        EXPECT_TRUE(ex & WS_EX_TOPMOST) << "row " << i;
        // No caption, sizing frame or border may be set; on failure the style is printed in hex.
        EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER), 0u) << "row " << i << std::hex << style;
        COLORREF key = 0;
        BYTE alpha = 0;
        DWORD flags = 0;
        ASSERT_TRUE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags)) << "row " << i;
        EXPECT_EQ(flags, rows[i].flags) << "row " << i;
        // Alpha and key are compared only when the returned flags say that attribute is in use.
        if (flags & LWA_ALPHA) {
            EXPECT_EQ(alpha, rows[i].alpha) << "row " << i;
        }
        if (flags & LWA_COLORKEY) {
            EXPECT_EQ(key, rows[i].key) << "row " << i << std::hex << key;
        }
    }
    // The carrier's own colour is its key, so only the indicator shows on it.
    EXPECT_EQ(TLoading::Loading->Color, 7566195);
    EXPECT_EQ(TLoading::Fundo->Color, clBlack);
}

TEST_F(LoadingTest, IndicatorIsALargeRotatingSectorTurningOnTheUserInterfaceThread) {
    auto form = MakeForm(40, 30, 300, 160);
    TLoading::Show(form.get());
    TActivityIndicator* indicator = TLoading::Indicator;
    EXPECT_EQ(indicator->IndicatorSize(), TActivityIndicatorSize::aisLarge);
    EXPECT_EQ(indicator->IndicatorType(), TActivityIndicatorType::aitRotatingSector);
    EXPECT_EQ(indicator->IndicatorColor(), TActivityIndicatorColor::aicBlack);
    EXPECT_EQ(indicator->FrameDelay(), 100);
    EXPECT_TRUE(indicator->Animate());
    // The frame is read before the wait; Sleep dispatches no messages, so the frame must not have
    // moved.
    const int first = indicator->FrameIndex();
    // Frames move only while this thread handles messages.
    Sleep(400);
    EXPECT_EQ(indicator->FrameIndex(), first);
    // Only once this thread pumps messages must the frame change, within 2 s.
    EXPECT_TRUE(PumpUntil([&] { return indicator->FrameIndex() != first; }, 2000));
}

// The work reports far more often than the line is drawn: the line asks for its text on its
// own timer, about ten times a second, whatever happens in between.
TEST_F(LoadingTest, ProgressLineReadsItsTextAtTheOverlaysPaceAndCancelarCallsOnce) {
    auto form = MakeForm(100, 50, 501, 200);
    TLoading::Show(form.get());
    // reads counts each run of the text callback and cancels each run of the cancel handler.
    std::atomic<int> reads{0}, cancels{0};
    TLoading::ShowProgress(
        [&] {
            ++reads;
            return L"Executando 001.sql (1 de 2) \u2014 " + IntToStr(reads.load()) + L" comandos";
        },
        [&](TObject*) { ++cancels; });
    ASSERT_TRUE(TLoading::Status && TLoading::CancelButton);
    HWND line = TLoading::Status->Handle(), button = TLoading::CancelButton->Handle();
    EXPECT_EQ(GetParent(line), TLoading::Loading->Handle());
    EXPECT_EQ(GetParent(button), TLoading::Loading->Handle());
    EXPECT_EQ(WindowText(button), L"Cancelar");
    // Above and below the indicator, inside the carrier.
    const RECT indicator = ChildBounds(TLoading::Indicator->Handle()), l = ChildBounds(line), b = ChildBounds(button);
    // The line must end above the indicator and the button start below it, and the button must end
    // inside the carrier's client area.
    EXPECT_LE(l.bottom, indicator.top);
    EXPECT_GE(b.top, indicator.bottom);
    RECT carrier;
    GetClientRect(TLoading::Loading->Handle(), &carrier);
    EXPECT_LE(b.bottom, carrier.bottom);

    // Reset after setup so that only reads made during the one-second pump below are counted; 5 to
    // 12 brackets about ten a second with room for timer slack.
    reads = 0;
    PumpUntil([] { return false; }, 1000);
    EXPECT_GE(reads.load(), 5) << "the line is not refreshed";
    EXPECT_LE(reads.load(), 12) << "the line is refreshed more than about ten times a second";
    // rfind at position 0 is a prefix test: the count at the end changes with each read.
    EXPECT_EQ(WindowText(line).rfind(L"Executando 001.sql (1 de 2) \u2014 ", 0), 0u);

    // Two clicks: the work hears one cancel; the button says so and takes no more.
    SendMessageW(button, BM_CLICK, 0, 0);
    // The second click must neither reach the cancel handler again nor change the result.
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(WindowText(button), L"Cancelando...");
    EXPECT_FALSE(IsWindowEnabled(button));

    // Hide must also destroy the line and the button and set both pointers to null.
    TLoading::Hide();
    EXPECT_EQ(TLoading::Status, nullptr);
    EXPECT_EQ(TLoading::CancelButton, nullptr);
    EXPECT_FALSE(IsWindow(line));
}

// What a taskbar button was told, in order: "value <done>/<total>" and "state <flags>".
class RecordingTaskbar : public ITaskbarList3 {
public:
    // The log the checks compare, in call order, newest last.
    std::vector<std::string> calls;

    // Offers no interface: the out pointer is cleared and E_NOINTERFACE returned.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count; the object lives on the test's stack, so a count of zero
    // frees nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetProgressValue(HWND, ULONGLONG done, ULONGLONG total) override {
        calls.push_back("value " + std::to_string(done) + "/" + std::to_string(total));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProgressState(HWND, TBPFLAG flags) override {
        calls.push_back("state " + std::to_string(static_cast<int>(flags)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return S_OK; }

    // Starts at 1 for the test's own reference; once the taskbar object is gone the count must be
    // back at 1.
    ULONG refs = 1;
};

// IntersectRect is nonzero only for a non-empty intersection, so rectangles that merely share an
// edge do not count as overlapping.
bool Overlaps(const RECT& a, const RECT& b) {
    RECT both;
    return IntersectRect(&both, &a, &b) != FALSE;
}

// Under the line, the bar and then the time left, all three above the indicator, none over
// another, inside the carrier; the bar follows the share read on the overlay's timer.
TEST_F(LoadingTest, ShareBarSitsUnderTheLineAndFollowsTheShareWithTheTimeLeftAfterAFewSeconds) {
    auto form = MakeForm(100, 50, 496, 176);  // the main window at 96 DPI, with a thin frame
    TLoading::Show(form.get());
    TLoading::ShowProgress([] { return String(L"Executando 001.sql (1 de 2) \u2014 10 comandos"); }, nullptr);
    std::atomic<int> permille{0};
    // The share is permille / 1000, read on the overlay's timer; 400 reads as 0.4.
    TLoading::ShowShare([&] { return permille.load() / 1000.0; });
    ASSERT_TRUE(TLoading::Bar && TLoading::TimeLeft);
    HWND bar = TLoading::Bar->Handle();
    EXPECT_EQ(WindowClass(bar), L"msctls_progress32");
    EXPECT_EQ(GetParent(bar), TLoading::Loading->Handle());
    const RECT line = ChildBounds(TLoading::Status->Handle()), b = ChildBounds(bar),
               left = ChildBounds(TLoading::TimeLeft->Handle()), indicator = ChildBounds(TLoading::Indicator->Handle()),
               cancel = ChildBounds(TLoading::CancelButton->Handle());
    RECT carrier;
    GetClientRect(TLoading::Loading->Handle(), &carrier);
    EXPECT_LE(line.bottom, b.top);
    EXPECT_LE(b.bottom, left.top);
    EXPECT_LE(left.bottom, indicator.top);
    // The five controls are each checked against the carrier's client area, and each pair once,
    // since k starts after i.
    const RECT all[] = {line, b, left, indicator, cancel};
    for (size_t i = 0; i < std::size(all); ++i) {
        EXPECT_GE(all[i].top, carrier.top) << "control " << i;
        EXPECT_LE(all[i].bottom, carrier.bottom) << "control " << i;
        EXPECT_GE(all[i].left, carrier.left) << "control " << i;
        EXPECT_LE(all[i].right, carrier.right) << "control " << i;
        for (size_t k = i + 1; k < std::size(all); ++k) EXPECT_FALSE(Overlaps(all[i], all[k])) << i << " and " << k;
    }

    const auto position = [&] { return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)); };
    // With FALSE, PBM_GETRANGE returns the high limit; at 1000 the position equals the share in
    // per mille.
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_TRUE(PumpUntil([&] { return position() == 0; }, 1000)) << position();
    // No estimate before the share has moved for a few seconds; then one that reads as such.
    const DWORD moved = GetTickCount();
    permille = 100;
    EXPECT_TRUE(PumpUntil([&] { return position() == 100; }, 1000)) << position();
    EXPECT_EQ(WindowText(TLoading::TimeLeft->Handle()), L"");
    // Each check raises the share by one per mille per 100 ms since it first moved, ten per mille
    // a second; from 100, the 900 left take about 90 s, which may read as 1 or 2 minutes.
    EXPECT_TRUE(PumpUntil(
        [&] {
            // One per cent a second from here: about ninety seconds left.
            permille = 100 + static_cast<int>((GetTickCount() - moved) / 100);
            return !WindowText(TLoading::TimeLeft->Handle()).empty();
        },
        8000));
    const String estimate = WindowText(TLoading::TimeLeft->Handle());
    EXPECT_TRUE(estimate == L"faltam cerca de 1 min" || estimate == L"faltam cerca de 2 min") << Utf16ToUtf8(estimate);
    // The estimate must not show before about three seconds after the share first moved; 2900 ms
    // leaves room for the tick count's coarseness.
    EXPECT_GE(GetTickCount() - moved, 2900u);
    permille = 1000;
    EXPECT_TRUE(PumpUntil([&] { return position() == 1000; }, 1000)) << position();
    // The text line is as it was.
    EXPECT_EQ(WindowText(TLoading::Status->Handle()), L"Executando 001.sql (1 de 2) \u2014 10 comandos");
}

// The fake list is attached after ShowShare. The normal state comes first, Cancelar pauses, values
// still follow while paused, Hide sets no progress, and there are exactly three state calls in
// all.
TEST_F(LoadingTest, TaskbarButtonRunsPausesOnCancelarAndIsClearedByHide) {
    auto form = MakeForm(100, 50, 496, 182);
    TLoading::Show(form.get());
    TLoading::ShowProgress([] { return String(L"Executando"); }, nullptr);
    std::atomic<int> permille{0};
    TLoading::ShowShare([&] { return permille.load() / 1000.0; });
    RecordingTaskbar list;
    // The fake is handed over by pointer and the test keeps it; the overlay's timer then sends it
    // the share.
    TLoading::Taskbar = std::make_unique<TTaskbarProgress>(form->Handle(), &list);
    permille = 400;
    ASSERT_TRUE(PumpUntil([&] { return !list.calls.empty() && list.calls.back() == "value 400/1000"; }, 1000));
    EXPECT_EQ(list.calls.front(), "state " + std::to_string(TBPF_NORMAL));
    SendMessageW(TLoading::CancelButton->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(list.calls.back(), "state " + std::to_string(TBPF_PAUSED));
    // Still paused while the share moves on.
    permille = 500;
    ASSERT_TRUE(PumpUntil([&] { return list.calls.back() == "value 500/1000"; }, 1000));
    TLoading::Hide();
    EXPECT_EQ(list.calls.back(), "state " + std::to_string(TBPF_NOPROGRESS));
    int states = 0;
    // rfind at 0 counts only the entries that begin with "state ".
    for (const std::string& call : list.calls) states += call.rfind("state ", 0) == 0;
    EXPECT_EQ(states, 3);
    EXPECT_EQ(list.refs, 1u) << "the reference taken is given back";
}

// Out-of-range shares are clamped: 1.5 is sent as 1000/1000 and -1 as 0/1000. The whole scope must
// yield exactly these five calls, with the normal state before any value.
TEST_F(LoadingTest, TaskbarStatesMapToTheListsFlags) {
    auto form = MakeForm(100, 50, 300, 160);
    RecordingTaskbar list;
    {
        TTaskbarProgress taskbar(form->Handle(), &list);
        EXPECT_TRUE(taskbar.Available());
        taskbar.SetShare(1.5);  // beyond the end: full
        taskbar.SetState(TTaskbarState::Error);
        taskbar.SetShare(-1);
        taskbar.SetState(TTaskbarState::None);
    }
    const std::vector<std::string> expected = {
        "state " + std::to_string(TBPF_NORMAL), "value 1000/1000", "state " + std::to_string(TBPF_ERROR),
        "value 0/1000", "state " + std::to_string(TBPF_NOPROGRESS)};
    EXPECT_EQ(list.calls, expected);
    EXPECT_EQ(list.refs, 1u);
    // The system's own list, or none where the system has none: either way nothing breaks.
    TTaskbarProgress system(form->Handle());
    system.SetShare(0.5);
    system.SetState(TTaskbarState::Paused);
    EXPECT_EQ(system.State(), TTaskbarState::Paused);
}

// With no form the background is maximised, and the carrier covers the primary screen with no
// inset. The indicator is centred on the screen: on 1920x1080 it would be at 960-24 = 936, 540-24
// = 516.
TEST_F(LoadingTest, WithoutAFormTheOverlayCoversTheScreen) {
    TLoading::Show(nullptr);
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_TRUE(IsZoomed(TLoading::Fundo->Handle()));
    EXPECT_TRUE(RectIs(WindowRectOf(TLoading::Loading->Handle()), 0, 0, sw, sh));
    EXPECT_TRUE(RectIs(ChildBounds(TLoading::Indicator->Handle()), sw / 2 - 24, sh / 2 - 24, 48, 48));
}

// A second Show keeps the same three objects and windows but moves them. Form 300,200 at 400x300
// gives a carrier at 308 = 300+8 of 384 = 400-16 by 292 = 300-8, and an indicator at 200-24 = 176,
// 150-24 = 126.
TEST_F(LoadingTest, ASecondShowReusesAndReplacesTheSameObjects) {
    auto first = MakeForm(100, 50, 501, 200);
    auto second = MakeForm(300, 200, 400, 300);
    TLoading::Show(first.get());
    TForm* fundo = TLoading::Fundo;
    TForm* loading = TLoading::Loading;
    TActivityIndicator* indicator = TLoading::Indicator;
    const HWND fundoWindow = fundo->Handle();
    TLoading::Show(second.get());
    EXPECT_EQ(TLoading::Fundo, fundo);
    EXPECT_EQ(TLoading::Loading, loading);
    EXPECT_EQ(TLoading::Indicator, indicator);
    EXPECT_EQ(TLoading::Fundo->Handle(), fundoWindow);
    EXPECT_TRUE(RectIs(WindowRectOf(fundoWindow), 300, 200, 400, 300));
    EXPECT_TRUE(RectIs(WindowRectOf(loading->Handle()), 308, 200, 384, 292));
    EXPECT_TRUE(RectIs(ChildBounds(indicator->Handle()), 176, 126, 48, 48));
    // The overlay does not follow the form.
    second->SetBounds(10, 10, 400, 300);
    EXPECT_TRUE(RectIs(WindowRectOf(fundoWindow), 300, 200, 400, 300));
    // A background maximised by a call without a form stays maximised.
    TLoading::Show(nullptr);
    TLoading::Show(first.get());
    EXPECT_TRUE(IsZoomed(fundoWindow));
    // While maximised, the background does not take the form's rectangle, but the carrier still
    // does, with the same insets as in the first test.
    EXPECT_TRUE(RectIs(WindowRectOf(loading->Handle()), 108, 50, 485, 192));
}

TEST_F(LoadingTest, HideFreesAllThreeAndASecondHideDoesNothing) {
    // With nothing shown, Hide leaves the pointers null.
    TLoading::Hide();  // nothing shown: nothing happens
    EXPECT_EQ(TLoading::Fundo, nullptr);
    auto form = MakeForm(100, 50, 501, 200);
    TLoading::Show(form.get());
    // The handles are saved first, so IsWindow can show that the windows themselves were
    // destroyed, not only the pointers cleared.
    const HWND windows[] = {TLoading::Fundo->Handle(), TLoading::Loading->Handle(),
                            TLoading::Indicator->Handle()};
    TLoading::Hide();
    EXPECT_EQ(TLoading::Fundo, nullptr);
    EXPECT_EQ(TLoading::Loading, nullptr);
    EXPECT_EQ(TLoading::Indicator, nullptr);
    for (size_t i = 0; i < std::size(windows); ++i) EXPECT_FALSE(IsWindow(windows[i])) << "window " << i;
    // A second Hide must change nothing, and the covered form must stay visible.
    TLoading::Hide();
    EXPECT_EQ(TLoading::Fundo, nullptr);
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
}

TEST_F(LoadingTest, OverlayWindowsIgnoreACloseRequest) {
    auto form = MakeForm(100, 50, 501, 200);
    TLoading::Show(form.get());
    for (HWND hwnd : {TLoading::Fundo->Handle(), TLoading::Loading->Handle()}) {
        // Sent, not posted, so the close request has been handled before visibility is checked;
        // the windows stay up.
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(IsWindowVisible(hwnd));
    }
}

// The rows cover every mix of work that throws or not, with or without an end handler. The handler
// must run once, on this thread, after the work, with the thread as Sender.
TEST_F(LoadingTest, ExecuteThreadReportsTheEndOnceOnTheUserInterfaceThread) {
    const struct {
        bool raises;
        bool withHandler;
    } rows[] = {{false, true}, {true, true}, {true, false}, {false, false}};
    const DWORD mainId = GetCurrentThreadId();
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::atomic<bool> workDone{false};
        int calls = 0;
        bool onMain = false, afterWork = false, isThread = false, hadError = false;
        // The work copies alive and the local copy is dropped, so watch expires only when the work
        // closure is destroyed; waiting for that shows the thread has let go of it.
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = alive;
        const bool raises = rows[i].raises;
        threads::TProc work = [alive, raises, &workDone] {
            workDone = true;
            if (raises) throw Exception(L"falhou");
        };
        alive.reset();
        TMyThreadMethod handler;
        if (rows[i].withHandler) {
            handler = [&](TObject* Sender) {
                ++calls;
                onMain = GetCurrentThreadId() == mainId;
                afterWork = workDone.load();
                auto* thread = dynamic_cast<threads::TThread*>(Sender);
                isThread = thread != nullptr;
                // FatalException on the thread marks whether the work threw.
                hadError = thread && thread->FatalException;
            };
        }
        TLoading::ExecuteThread(std::move(work), handler);
        EXPECT_TRUE(PumpUntil([&] { return workDone && watch.expired(); }, 5000)) << "row " << i;
        // Another 100 ms of pumping lets a repeated end notice arrive before calls is checked.
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(calls, rows[i].withHandler ? 1 : 0) << "row " << i;
        if (!rows[i].withHandler) continue;
        EXPECT_TRUE(onMain) << "row " << i;
        EXPECT_TRUE(afterWork) << "row " << i;
        EXPECT_TRUE(isThread) << "row " << i;
        EXPECT_EQ(hadError, rows[i].raises) << "row " << i;
    }
}

}  // namespace
