/*
 * Turns a form's settings into Win32 window styles and keeps an existing window in step with them.
 * Until a window exists, position and size live in left_, top_, width_ and height_; after that,
 * the getters read the window's own rectangle. A client size is stored at 96 DPI and turned into
 * an outer size at the window's DPI by ResizeToClient, which runs when the size is set, when
 * settings are re-applied and on WM_DPICHANGED. System menu items wait in a vector, are appended
 * once the handle exists, are enabled or greyed when the menu opens, and are run from
 * WM_SYSCOMMAND.
 */
#include "vcl/Forms.h"

#include "vcl/Application.h"
#include "vcl/Dpi.h"

namespace tarpelo::vcl {

namespace {

// The first control below root that takes the focus with the Tab key.
HWND FirstTabStop(HWND root) {
    // Depth first in z order: a child is tested before its own descendants, so a tab-stop
    // container wins over its inner controls, and a container without WS_TABSTOP is searched
    // inside. Null when no control in the tree has the style.
    for (HWND child = GetWindow(root, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP) return child;
        if (HWND inner = FirstTabStop(child)) return inner;
    }
    return nullptr;
}

}  // namespace

TForm::TForm(TComponent* owner) : TWinControl(owner) {
    width_ = 320;
    height_ = 240;
}

TForm::~TForm() {
    // Keeps the application from naming a destroyed form as its main form.
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
    // Destroyed here, while the object is still a form, so its own handler sees the end.
    if (hwnd_) DestroyWindow(hwnd_);
}

// With a window, the outer rectangle in screen coordinates, frame included; without one, or if the
// rectangle cannot be read, the stored values.
int TForm::Left() const {
    RECT r;
    return hwnd_ && GetWindowRect(hwnd_, &r) ? r.left : left_;
}
int TForm::Top() const {
    RECT r;
    return hwnd_ && GetWindowRect(hwnd_, &r) ? r.top : top_;
}
int TForm::Width() const {
    RECT r;
    return hwnd_ && GetWindowRect(hwnd_, &r) ? r.right - r.left : width_;
}
int TForm::Height() const {
    RECT r;
    return hwnd_ && GetWindowRect(hwnd_, &r) ? r.bottom - r.top : height_;
}

void TForm::SetBounds(int left, int top, int width, int height) {
    // An explicit outer size replaces a client size given earlier.
    if (width != Width() || height != Height()) hasClientSize_ = false;
    TControl::SetBounds(left, top, width, height);
    // The window, when there is one, is moved and sized at once, without changing the z order or
    // activating it.
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The 96-DPI size is kept, and hasClientSize_ is set, so later re-applied settings and DPI changes
// recompute the outer size from it.
void TForm::SetClientSize(int width, int height) {
    clientWidth96_ = width;
    clientHeight96_ = height;
    hasClientSize_ = true;
    if (hwnd_) {
        ResizeToClient();
        return;
    }
    // No window means no per-window DPI, so the system DPI stands in. For example, at 144 DPI a
    // 400 × 300 client becomes 600 × 450 pixels, and width_ and height_ get that plus the frame of
    // the current style bits.
    const int dpi = SystemDpi();
    const RECT r = OuterRectForClient(MulDiv(width, dpi, 96), MulDiv(height, dpi, 96),
                                      FormStyleBits(), FormExStyleBits(), dpi);
    width_ = r.right - r.left;
    height_ = r.bottom - r.top;
}

DWORD TForm::FormStyleBits() const {
    // WS_CLIPCHILDREN keeps the form's background painting off its child controls. bsSingle has a
    // caption but no thick frame, so it cannot be resized by dragging; WS_OVERLAPPEDWINDOW
    // includes the thick frame.
    DWORD style = WS_CLIPCHILDREN;
    switch (BorderStyle) {
    case TBorderStyle::bsNone: style |= WS_POPUP; break;
    case TBorderStyle::bsSingle: style |= WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX; break;
    case TBorderStyle::bsSizeable: style |= WS_OVERLAPPEDWINDOW; break;
    case TBorderStyle::bsDialog: style |= WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME; break;
    case TBorderStyle::bsToolWindow: style |= WS_CAPTION | WS_SYSMENU; break;
    case TBorderStyle::bsSizeToolWin: style |= WS_CAPTION | WS_SYSMENU | WS_THICKFRAME; break;
    }
    return style;
}

DWORD TForm::FormExStyleBits() const {
    DWORD ex = 0;
    if (BorderStyle == TBorderStyle::bsToolWindow || BorderStyle == TBorderStyle::bsSizeToolWin)
        ex |= WS_EX_TOOLWINDOW;
    if (BorderStyle == TBorderStyle::bsDialog) ex |= WS_EX_DLGMODALFRAME;
    if (FormStyle == TFormStyle::fsStayOnTop) ex |= WS_EX_TOPMOST;
    // A layered window is needed both for whole-window alpha and for a colour key.
    if (AlphaBlend || TransparentColor) ex |= WS_EX_LAYERED;
    // The main window carries the task-bar button itself, tool window or not.
    if (Application && Application->MainFormOnTaskBar && Application->MainForm() == this)
        ex |= WS_EX_APPWINDOW;
    return ex;
}

void TForm::CreateParams(TCreateParams& params) {
    // The style bits come from the same two methods as ApplySettings, so a new window and a
    // re-applied one match.
    params.ClassName = ClassName();
    params.Style = FormStyleBits();
    params.ExStyle = FormExStyleBits();
    params.Text = Caption;
}

void TForm::CreateHandle() {
    // Settings are applied once the window exists, because the layered attributes, the topmost
    // order and the system menu all need the handle.
    TWinControl::CreateHandle();
    ApplySettings();
    InstallSystemMenuItems();
}

void TForm::ApplySettings() {
    HWND hwnd = Handle();
    // Visible, maximised, minimised and disabled are state rather than settings; they are carried
    // over so that re-applying styles neither hides nor restores the window.
    const LONG_PTR kept = GetWindowLongPtrW(hwnd, GWL_STYLE) &
                          (WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE | WS_DISABLED);
    SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(FormStyleBits()) | kept);
    const DWORD ex = FormExStyleBits();
    const bool wasTopmost = GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST;
    // The topmost bit moves only through SetWindowPos.
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, (ex & ~WS_EX_TOPMOST) | (wasTopmost ? WS_EX_TOPMOST : 0));
    const bool topmost = FormStyle == TFormStyle::fsStayOnTop;
    // fsStayOnTop gives HWND_TOPMOST; a window that was topmost and no longer should be gets
    // HWND_NOTOPMOST; otherwise null together with SWP_NOZORDER leaves the order alone.
    HWND insertAfter = topmost ? HWND_TOPMOST : wasTopmost ? HWND_NOTOPMOST : nullptr;
    SetWindowPos(hwnd, insertAfter, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED |
                     (insertAfter ? 0 : SWP_NOZORDER));
    if (AlphaBlend || TransparentColor) {
        // A layered window stays invisible until its attributes are set.
        SetLayeredWindowAttributes(hwnd, ColorToRGB(TransparentColorValue),
                                   AlphaBlend ? AlphaBlendValue : 255,
                                   (AlphaBlend ? LWA_ALPHA : 0) | (TransparentColor ? LWA_COLORKEY : 0));
    }
    wchar_t current[512] = L"";
    GetWindowTextW(hwnd, current, 512);
    // The caption is compared first, so an unchanged caption is not set again.
    if (Caption != current) SetWindowTextW(hwnd, Caption.c_str());
    // Recomputed after the frame change, because the outer size depends on the new styles.
    if (hasClientSize_) ResizeToClient();
    RescaleTree();
}

void TForm::ResizeToClient() {
    // Uses the window's actual styles and its own DPI, not FormStyleBits, so the frame measured is
    // the one the window has. At 120 DPI, a client width of 320 becomes 400 pixels plus the frame.
    const int dpi = Dpi();
    const RECT r = OuterRectForClient(MulDiv(clientWidth96_, dpi, 96), MulDiv(clientHeight96_, dpi, 96),
                                      static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)),
                                      static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), dpi);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::CenterOnScreen() {
    const int width = Width(), height = Height();
    // Centres on the primary monitor. For example, a form 800 wide on a screen 1920 wide gets left
    // 560. A form wider than the screen gets a negative left.
    left_ = (ScreenWidth() - width) / 2;
    top_ = (ScreenHeight() - height) / 2;
    SetWindowPos(hwnd_, nullptr, left_, top_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
    HWND hwnd = Handle();
    ApplySettings();
    // centred_ limits centring to the first Show, so a form the user has moved keeps its place on
    // later Shows.
    if (Position == TPosition::poScreenCenter && !centred_) {
        CenterOnScreen();
        centred_ = true;
    }
    // wsNormal maps to SW_SHOW, which also activates the window.
    const int command = WindowState == TWindowState::wsMaximized   ? SW_SHOWMAXIMIZED
                        : WindowState == TWindowState::wsMinimized ? SW_SHOWMINIMIZED
                                                                   : SW_SHOW;
    ShowWindow(hwnd, command);
}

void TForm::Hide() {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
}

void TForm::BringToFront() {
    if (hwnd_) SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void TForm::Close() {
    bool canClose = true;
    // The handler can veto by clearing canClose. The main form ends the application; any other
    // form is only hidden, and its window is kept.
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    if (!canClose) return;
    if (Application && Application->MainForm() == this)
        Application->Terminate();
    else
        Hide();
}

void TForm::AddSystemMenuItem(UINT id, const String& caption, TNotifyEvent onClick,
                              std::function<bool()> enabled) {
    // Items added before the handle exists wait here for InstallSystemMenuItems. Later ones are
    // appended at once, with no separator, and get their enabled state only when the menu next
    // opens.
    systemMenuItems_.push_back({id, caption, std::move(onClick), std::move(enabled)});
    if (hwnd_) {
        HMENU menu = GetSystemMenu(hwnd_, FALSE);
        if (menu) AppendMenuW(menu, MF_STRING, id, caption.c_str());
    }
}

void TForm::InstallSystemMenuItems() {
    if (systemMenuItems_.empty()) return;
    HMENU menu = GetSystemMenu(hwnd_, FALSE);
    if (!menu) return;
    // A single separator sets the form's own items apart from the system's.
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    for (const auto& item : systemMenuItems_) AppendMenuW(menu, MF_STRING, item.id, item.caption.c_str());
    // Right from the start, should a menu open without telling the window.
    UpdateSystemMenuItems();
}

void TForm::UpdateSystemMenuItems() {
    HMENU menu = GetSystemMenu(hwnd_, FALSE);
    if (!menu) return;
    for (const auto& item : systemMenuItems_) {
        // An empty enabled function means the item is always enabled.
        const bool on = !item.enabled || item.enabled();
        EnableMenuItem(menu, item.id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
    }
}

bool TForm::HandleSystemCommand(WPARAM wp) {
    // The system keeps the low four bits of a system command for itself.
    const UINT id = static_cast<UINT>(wp & 0xFFF0);
    for (const auto& item : systemMenuItems_) {
        if (item.id != id) continue;
        // Checked again here: the command can arrive without the menu (a sent message).
        if ((!item.enabled || item.enabled()) && item.onClick) item.onClick(this);
        // A matching id is swallowed even when its item is disabled, so it never reaches default
        // processing. With duplicate ids, the first item wins.
        return true;
    }
    return false;
}

LRESULT TForm::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        // Returning 0 keeps default processing from destroying the window, so Close alone decides
        // what happens.
        Close();
        return 0;
    case WM_SETFOCUS:
        // Focus given to the form passes to its first tab stop; with none, the base class handles
        // the message.
        if (HWND first = FirstTabStop(hwnd_)) {
            SetFocus(first);
            return 0;
        }
        break;
    case WM_INITMENU:
    case WM_INITMENUPOPUP:
        // The title bar's menu however it opens: Alt+Space marks it in the high word, while a
        // right click on the title bar under Wine names only the menu's handle.
        if ((msg == WM_INITMENUPOPUP && HIWORD(lp)) || reinterpret_cast<HMENU>(wp) == GetSystemMenu(hwnd_, FALSE))
            UpdateSystemMenuItems();
        break;
    case WM_SYSCOMMAND:
        // System commands not matched here, such as move or close, go on to the base class.
        if (HandleSystemCommand(wp)) return 0;
        break;
    case WM_DPICHANGED: {  // the window moved to a monitor of another DPI
        // The high word is the Y DPI; the low word holds the X DPI.
        dpi_ = HIWORD(wp);
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
        // The rectangle the system suggests for the new DPI is applied first. A fixed client size
        // then overrides the size and keeps the position, because ResizeToClient uses SWP_NOMOVE.
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        if (hasClientSize_) ResizeToClient();
        RescaleTree();
        return 0;
    }
    default:
        break;
    }
    return TWinControl::WndProc(msg, wp, lp);
}

// Primary monitor only, not the whole virtual screen.
int ScreenWidth() { return GetSystemMetrics(SM_CXSCREEN); }
int ScreenHeight() { return GetSystemMetrics(SM_CYSCREEN); }

}  // namespace tarpelo::vcl
