#include "vcl/Forms.h"

#include <cxxabi.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "core/Paths.h"
#include "threads/Classes.h"
#include "win/Win32Error.h"

namespace tarpelo::vcl {

TApplication* Application = new TApplication();  // lives as long as the process

namespace {

// The window property that leads from a window handle to its control object.
constexpr wchar_t kControlProp[] = L"TarpeloControl";

// Windows 10's per-monitor functions, looked up at run time: Vista to 8.1 lack them.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <typename Fn>
Fn User32Proc(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Fn>(GetProcAddress(user32, name)) : nullptr;
}

int SystemDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96;
}

int WindowDpi(HWND hwnd) {
    static const auto getDpiForWindow = User32Proc<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow && hwnd) {
        if (const UINT dpi = getDpiForWindow(hwnd)) return static_cast<int>(dpi);
    }
    return SystemDpi();
}

RECT OuterRectForClient(int width, int height, DWORD style, DWORD exStyle, int dpi) {
    static const auto adjustForDpi =
        User32Proc<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
    RECT r{0, 0, width, height};
    if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, static_cast<UINT>(dpi)))
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return r;
}

COLORREF ColorToRGB(TColor color) {
    if (color < 0) return GetSysColor(color & 0xFF);
    return static_cast<COLORREF>(color);
}

TWinControl* ControlFromHandle(HWND hwnd) {
    return hwnd ? static_cast<TWinControl*>(GetPropW(hwnd, kControlProp)) : nullptr;
}

void RegisterOwnClass(const wchar_t* name, WNDPROC proc) {
    static std::set<String> registered;
    if (registered.count(name)) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The task-bar button shows the class icon; a tool window's title bar shows none.
    wc.hIcon = LoadIconW(wc.hInstance, L"MAINICON");
    wc.lpszClassName = name;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        win::RaiseLastOSError(L"RegisterClassExW");
    registered.insert(name);
}

// The first control below root that takes the focus with the Tab key.
HWND FirstTabStop(HWND root) {
    for (HWND child = GetWindow(root, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP) return child;
        if (HWND inner = FirstTabStop(child)) return inner;
    }
    return nullptr;
}

// An address as the error box prints it: upper-case hex, two digits per byte of a pointer.
String PointerDigits(uintptr_t value) {
    String digits(2 * sizeof(void*), L'0');
    for (size_t i = digits.size(); i-- > 0; value >>= 4) digits[i] = L"0123456789ABCDEF"[value & 0xF];
    return digits;
}

String DemangledTypeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    String result = Utf8ToUtf16(status == 0 && name ? name : type.name());
    std::free(name);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TControl

TControl::TControl(TComponent* owner) : TComponent(owner) {}
int TControl::Left() const { return left_; }
int TControl::Top() const { return top_; }
int TControl::Width() const { return width_; }
int TControl::Height() const { return height_; }
void TControl::SetBounds(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
}
void TControl::SetParent(TWinControl* parent) { parent_ = parent; }

// ---------------------------------------------------------------------------------------
// TWinControl

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
    // Child windows go with ours; their objects may outlive it (another owner frees them).
    for (TWinControl* child : children_) child->parent_ = nullptr;
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    if (hwnd_) DestroyWindow(hwnd_);  // WM_NCDESTROY forgets the handle
    if (hwnd_) {                      // not ours to destroy (another thread's): just let go
        RemovePropW(hwnd_, kControlProp);
        hwnd_ = nullptr;
    }
}

HWND TWinControl::Handle() {
    if (!hwnd_) CreateHandle();
    return hwnd_;
}

int TWinControl::Left() const { return left_; }
int TWinControl::Top() const { return top_; }
int TWinControl::Width() const { return width_; }
int TWinControl::Height() const { return height_; }

void TWinControl::SetBounds(int left, int top, int width, int height) {
    TControl::SetBounds(left, top, width, height);
    if (hwnd_) PlaceWindow();
}

void TWinControl::SetParent(TWinControl* parent) {
    if (parent == parent_) return;
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    parent_ = parent;
    if (!parent_) return;
    parent_->children_.push_back(this);
    if (hwnd_) {
        ::SetParent(hwnd_, parent_->Handle());
        RescaleTree();
    } else if (parent_->HandleAllocated()) {
        Handle();
    }
}

int TWinControl::Dpi() const {
    const TWinControl* top = this;
    while (top->parent_) top = top->parent_;
    return top->dpi_;
}

int TWinControl::Scale(int value96) const { return MulDiv(value96, Dpi(), 96); }

void TWinControl::Invalidate() {
    if (hwnd_) RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TWinControl::CreateHandle() {
    if (hwnd_) return;
    HWND parentWindow = nullptr;
    if (parent_) {
        parentWindow = parent_->Handle();
        if (hwnd_) return;  // the parent created its children, this one among them
    } else {
        dpi_ = SystemDpi();
    }
    TCreateParams params;
    CreateParams(params);
    if (params.RegisterOwnClass) RegisterOwnClass(params.ClassName, &StdWndProc);
    DWORD style = params.Style;
    int x = left_, y = top_, w = width_, h = height_;
    if (parent_) {
        style |= WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
        x = Scale(left_), y = Scale(top_), w = Scale(width_), h = Scale(height_);
    }
    HWND hwnd = CreateWindowExW(params.ExStyle, params.ClassName, params.Text.c_str(), style, x,
                                y, w, h, parentWindow, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd) win::RaiseLastOSError(L"CreateWindowExW");
    if (!params.RegisterOwnClass) {
        // A system control (a button): its class procedure stays the default handler.
        hwnd_ = hwnd;
        SetPropW(hwnd, kControlProp, this);
        classWndProc_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StdWndProc)));
    }
    if (!parent_) dpi_ = WindowDpi(hwnd_);
    RescaleTree();
    for (TWinControl* child : std::vector<TWinControl*>(children_)) child->Handle();
    AlignControls();
}

LRESULT CALLBACK TWinControl::StdWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    TWinControl* self = ControlFromHandle(hwnd);
    if (!self && msg == WM_NCCREATE) {
        self = static_cast<TWinControl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        if (self) {
            self->hwnd_ = hwnd;
            SetPropW(hwnd, kControlProp, self);
        }
    }
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    LRESULT result = 0;
    try {
        result = self->WndProc(msg, wp, lp);
    } catch (...) {
        // No error leaves a window procedure: the application shows it and goes on.
        try {
            if (Application) Application->HandleException(self);
        } catch (...) {
        }
    }
    if (msg == WM_NCDESTROY) {
        RemovePropW(hwnd, kControlProp);
        if (self->hwnd_ == hwnd) self->hwnd_ = nullptr;
    }
    return result;
}

LRESULT TWinControl::DefaultHandler(UINT msg, WPARAM wp, LPARAM lp) {
    if (classWndProc_) return CallWindowProcW(classWndProc_, hwnd_, msg, wp, lp);
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

LRESULT TWinControl::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    const bool ownClass = classWndProc_ == nullptr;
    switch (msg) {
    case WM_COMMAND:
        if (TWinControl* control = ControlFromHandle(reinterpret_cast<HWND>(lp))) {
            control->Command(HIWORD(wp));
            return 0;
        }
        break;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        if (TWinControl* control = ControlFromHandle(reinterpret_cast<HWND>(lp))) {
            SetBkColor(reinterpret_cast<HDC>(wp), ColorToRGB(control->BackgroundColor()));
            return reinterpret_cast<LRESULT>(control->BackgroundBrush());
        }
        break;
    case WM_ERASEBKGND:
        if (ownClass) {
            RECT rc;
            GetClientRect(hwnd_, &rc);
            FillRect(reinterpret_cast<HDC>(wp), &rc, BackgroundBrush());
            return 1;
        }
        break;
    case WM_SIZE:
        if (ownClass) AlignControls();
        break;
    case WM_GETFONT:
        if (ownClass) return reinterpret_cast<LRESULT>(font_.get());
        break;
    default:
        break;
    }
    return DefaultHandler(msg, wp, lp);
}

const TFont& TWinControl::EffectiveFont() const {
    for (const TWinControl* c = this; c; c = c->parent_) {
        if (const TFont* font = c->ControlFont()) return *font;
    }
    static const TFont defaultFont;
    return defaultFont;
}

TColor TWinControl::BackgroundColor() const {
    return parent_ ? parent_->BackgroundColor() : clBtnFace;
}

HBRUSH TWinControl::BackgroundBrush() {
    const TColor color = BackgroundColor();
    if (!brush_ || brushColor_ != color) {
        brush_.reset(CreateSolidBrush(ColorToRGB(color)));
        brushColor_ = color;
    }
    return static_cast<HBRUSH>(brush_.get());
}

void TWinControl::RescaleTree() {
    if (!hwnd_) return;
    const TFont& font = EffectiveFont();
    win::unique_hfont newFont(CreateFontW(MulDiv(font.Height, Dpi(), 96), 0, 0, 0, FW_NORMAL,
                                          FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                          DEFAULT_PITCH | FF_DONTCARE, font.Name.c_str()));
    // The old font is released only after the window holds the new one.
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(newFont.get()), FALSE);
    font_ = std::move(newFont);
    if (parent_) PlaceWindow();
    for (TWinControl* child : children_) child->RescaleTree();
    AlignControls();
    Invalidate();
}

void TWinControl::PlaceWindow() {
    if (!hwnd_ || !parent_) return;
    SetWindowPos(hwnd_, nullptr, Scale(left_), Scale(top_), Scale(width_), Scale(height_),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWinControl::AlignControls() {
    if (!hwnd_) return;
    RECT rc;
    GetClientRect(hwnd_, &rc);
    const int dpi = Dpi();
    for (TWinControl* child : children_) {
        if (child->Align != TAlign::alClient) continue;
        child->left_ = 0;
        child->top_ = 0;
        child->width_ = MulDiv(rc.right, 96, dpi);
        child->height_ = MulDiv(rc.bottom, 96, dpi);
        if (child->hwnd_)
            SetWindowPos(child->hwnd_, nullptr, 0, 0, rc.right, rc.bottom,
                         SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// ---------------------------------------------------------------------------------------
// TForm

TForm::TForm(TComponent* owner) : TWinControl(owner) {
    width_ = 320;
    height_ = 240;
}

TForm::~TForm() {
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
    // Destroyed here, while the object is still a form, so its own handler sees the end.
    if (hwnd_) DestroyWindow(hwnd_);
}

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
    if (hwnd_)
        SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetClientSize(int width, int height) {
    clientWidth96_ = width;
    clientHeight96_ = height;
    hasClientSize_ = true;
    if (hwnd_) {
        ResizeToClient();
        return;
    }
    const int dpi = SystemDpi();
    const RECT r = OuterRectForClient(MulDiv(width, dpi, 96), MulDiv(height, dpi, 96),
                                      FormStyleBits(), FormExStyleBits(), dpi);
    width_ = r.right - r.left;
    height_ = r.bottom - r.top;
}

DWORD TForm::FormStyleBits() const {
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
    if (AlphaBlend || TransparentColor) ex |= WS_EX_LAYERED;
    // The main window carries the task-bar button itself, tool window or not.
    if (Application && Application->MainFormOnTaskBar && Application->MainForm() == this)
        ex |= WS_EX_APPWINDOW;
    return ex;
}

void TForm::CreateParams(TCreateParams& params) {
    params.ClassName = ClassName();
    params.Style = FormStyleBits();
    params.ExStyle = FormExStyleBits();
    params.Text = Caption;
}

void TForm::CreateHandle() {
    TWinControl::CreateHandle();
    ApplySettings();
    InstallSystemMenuItems();
}

void TForm::ApplySettings() {
    HWND hwnd = Handle();
    const LONG_PTR kept = GetWindowLongPtrW(hwnd, GWL_STYLE) &
                          (WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE | WS_DISABLED);
    SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(FormStyleBits()) | kept);
    const DWORD ex = FormExStyleBits();
    const bool wasTopmost = GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST;
    // The topmost bit moves only through SetWindowPos.
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, (ex & ~WS_EX_TOPMOST) | (wasTopmost ? WS_EX_TOPMOST : 0));
    const bool topmost = FormStyle == TFormStyle::fsStayOnTop;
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
    if (Caption != current) SetWindowTextW(hwnd, Caption.c_str());
    if (hasClientSize_) ResizeToClient();
    RescaleTree();
}

void TForm::ResizeToClient() {
    const int dpi = Dpi();
    const RECT r = OuterRectForClient(MulDiv(clientWidth96_, dpi, 96), MulDiv(clientHeight96_, dpi, 96),
                                      static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)),
                                      static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), dpi);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::CenterOnScreen() {
    const int width = Width(), height = Height();
    left_ = (ScreenWidth() - width) / 2;
    top_ = (ScreenHeight() - height) / 2;
    SetWindowPos(hwnd_, nullptr, left_, top_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
    HWND hwnd = Handle();
    ApplySettings();
    if (Position == TPosition::poScreenCenter && !centred_) {
        CenterOnScreen();
        centred_ = true;
    }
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
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    if (!canClose) return;
    if (Application && Application->MainForm() == this)
        Application->Terminate();
    else
        Hide();
}

bool TForm::Visible() const { return hwnd_ && IsWindowVisible(hwnd_); }

void TForm::AddSystemMenuItem(UINT id, const String& caption, TNotifyEvent onClick,
                              std::function<bool()> enabled) {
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
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    for (const auto& item : systemMenuItems_) AppendMenuW(menu, MF_STRING, item.id, item.caption.c_str());
}

void TForm::UpdateSystemMenuItems() {
    HMENU menu = GetSystemMenu(hwnd_, FALSE);
    if (!menu) return;
    for (const auto& item : systemMenuItems_) {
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
        return true;
    }
    return false;
}

LRESULT TForm::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        Close();
        return 0;
    case WM_SETFOCUS:
        if (HWND first = FirstTabStop(hwnd_)) {
            SetFocus(first);
            return 0;
        }
        break;
    case WM_INITMENUPOPUP:
        if (HIWORD(lp)) UpdateSystemMenuItems();
        break;
    case WM_SYSCOMMAND:
        if (HandleSystemCommand(wp)) return 0;
        break;
    case 0x02E0: {  // WM_DPICHANGED: the window moved to a monitor of another DPI
        dpi_ = HIWORD(wp);
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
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

// ---------------------------------------------------------------------------------------
// TPanel and TButton

TPanel::TPanel(TComponent* owner) : TWinControl(owner) {
    width_ = 185;
    height_ = 41;
}

void TPanel::CreateParams(TCreateParams& params) {
    params.ClassName = L"TPanel";
    params.Style = WS_CLIPCHILDREN;
    params.Text = Caption;
}

LRESULT TPanel::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_PAINT && msg != WM_PRINTCLIENT) return TWinControl::WndProc(msg, wp, lp);
    PAINTSTRUCT ps{};
    HDC dc = msg == WM_PAINT ? BeginPaint(hwnd_, &ps) : reinterpret_cast<HDC>(wp);
    RECT rc;
    GetClientRect(hwnd_, &rc);
    if (msg == WM_PRINTCLIENT) FillRect(dc, &rc, BackgroundBrush());
    // The raised bevel of width 1: light at the top and left, shadow at the bottom and right.
    DrawEdge(dc, &rc, BDR_RAISEDINNER, BF_RECT);
    if (!Caption.empty()) {
        HGDIOBJ old = SelectObject(dc, font_.get());
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, ColorToRGB(EffectiveFont().Color));
        DrawTextW(dc, Caption.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, old);
    }
    if (msg == WM_PAINT) EndPaint(hwnd_, &ps);
    return 0;
}

TButton::TButton(TComponent* owner) : TWinControl(owner) {
    width_ = 75;
    height_ = 25;
}

void TButton::CreateParams(TCreateParams& params) {
    params.ClassName = L"BUTTON";
    params.RegisterOwnClass = false;
    params.Style = WS_TABSTOP | BS_PUSHBUTTON;
    params.Text = Caption;
}

void TButton::Command(WORD code) {
    if (code == BN_CLICKED) Click();
}

void TButton::Click() {
    if (OnClick) OnClick(this);
}

int ScreenWidth() { return GetSystemMetrics(SM_CXSCREEN); }
int ScreenHeight() { return GetSystemMetrics(SM_CYSCREEN); }

// ---------------------------------------------------------------------------------------
// TApplication

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() { DestroyComponents(); }

void TApplication::Initialize() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    threads::TThread::InitMainThread();
}

void TApplication::Run() {
    if (mainForm_) mainForm_->Show();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Left for the loop in Run, which ends on it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TApplication::Terminate() { PostQuitMessage(0); }

void TApplication::HandleException(TObject*) {
    try {
        throw;
    } catch (const EAbort&) {
        // The silent abort: the operation has already told the user, or has nothing to say.
    } catch (const Exception& e) {
        ShowException(e);
    } catch (const std::exception& e) {
        ShowErrorBox(WithFullStop(Utf8ToUtf16(e.what())));
    } catch (...) {
        ShowErrorBox(L"Unknown error.");
    }
}

void TApplication::ShowException(const Exception& e) {
    ShowErrorBox(WithFullStop(InnermostMessage(e)));
}

void TApplication::ShowErrorBox(const String& text) {
    MessageBoxW(GetActiveWindow(), text.c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

String TApplication::ExeName() const { return win::ExeFileName(); }

String TApplication::Title() const { return TitleFromExeName(ExeName()); }

String TApplication::TitleFromExeName(const String& exeName) {
    String title = ExtractFileName(exeName);
    const size_t dot = title.find(L'.');
    if (dot != String::npos) title.resize(dot);
    if (title.size() > 1) CharLowerBuffW(&title[1], static_cast<DWORD>(title.size() - 1));
    return title;
}

void ShowMessage(const String& text) {
    HWND owner = GetActiveWindow();
    // Without a window of ours to own it the box is modal to all of them.
    MessageBoxW(owner, text.c_str(), Application->Title().c_str(),
                MB_OK | (owner ? 0 : MB_TASKMODAL));
}

int ShowFatalStartupError(std::exception_ptr error) {
    String className = L"Exception";
    String message;
    const void* address = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        className = e.ClassName();
        message = e.Message();
        address = e.ExceptAddr();
    } catch (const std::exception& e) {
        className = DemangledTypeName(typeid(e));
        message = Utf8ToUtf16(e.what());
    } catch (...) {
    }

    HMODULE module = nullptr;
    if (!address ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        module = GetModuleHandleW(nullptr);
    }
    wchar_t modulePath[MAX_PATH] = L"";
    GetModuleFileNameW(module, modulePath, MAX_PATH);
    const uintptr_t offset =
        address ? reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module) : 0;

    // This box's own rule: a full stop unless the message is empty or ends in one.
    if (!message.empty() && message.back() != L'.') message += L'.';
    const String text = L"Exception " + className + L" in module " + ExtractFileName(modulePath) +
                        L" at " + PointerDigits(offset) + L".\r\n" + message + L"\r\n";
    MessageBoxW(nullptr, text.c_str(), L"Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    return 1;
}

}  // namespace tarpelo::vcl
