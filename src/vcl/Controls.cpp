/*
 * Binds each Win32 window to its control object through a window property, so one static procedure
 * routes every message to the object's virtual WndProc. Errors a handler raises go to the
 * application instead of out of the procedure. Creating a handle asks the subclass for class,
 * style and text, then either registers the class once or subclasses a system control. It then
 * applies the DPI-scaled font and bounds down the tree and creates the children's windows.
 * SetParent and the destructor keep each parent's child list, and client-aligned children are
 * stretched over the parent's client area on resize and rescale.
 */
#include "vcl/Controls.h"

#include <algorithm>
#include <set>

#include "vcl/Application.h"
#include "vcl/Dpi.h"
#include "win/Win32Error.h"

namespace tarpelo::vcl {

namespace {

// The window property that leads from a window handle to its control object.
constexpr wchar_t kControlProp[] = L"TarpeloControl";

TWinControl* ControlFromHandle(HWND hwnd) {
    return hwnd ? static_cast<TWinControl*>(GetPropW(hwnd, kControlProp)) : nullptr;
}

void RegisterOwnClass(const wchar_t* name, WNDPROC proc) {
    // Names this process registered, so each class is registered at most once. A class that
    // already exists counts as registered.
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
        // Removes this object from its parent's list, so the parent never reaches a destroyed
        // child.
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
    // Setting the same parent again does nothing, so a child is never listed twice.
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
        // An existing window moves under the new parent's window and takes the new tree's DPI and
        // font.
        RescaleTree();
    } else if (parent_->HandleAllocated()) {
        // The window is made now only if the parent already has one. Otherwise the parent's
        // CreateHandle creates it with its other children.
        Handle();
    }
}

int TWinControl::Dpi() const {
    const TWinControl* top = this;
    while (top->parent_) top = top->parent_;
    return top->dpi_;
}

// MulDiv rounds. At 144 DPI, 17 becomes 17*144/96 = 25.5, which rounds to 26.
int TWinControl::Scale(int value96) const { return MulDiv(value96, Dpi(), 96); }

void TWinControl::SetEnabled(bool on) {
    enabled_ = on;
    if (hwnd_) EnableWindow(hwnd_, on);
}

void TWinControl::Invalidate() {
    // RDW_ERASE sends WM_ERASEBKGND before painting, and RDW_ALLCHILDREN repaints child windows
    // too.
    if (hwnd_) RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TWinControl::CreateHandle() {
    if (hwnd_) return;
    HWND parentWindow = nullptr;
    if (parent_) {
        parentWindow = parent_->Handle();
        if (hwnd_) return;  // the parent created its children, this one among them
    } else {
        // The top-level window is created at the system DPI. Once it exists, WindowDpi replaces
        // this with the window's own DPI.
        dpi_ = SystemDpi();
    }
    TCreateParams params;
    CreateParams(params);
    // An own class reaches StdWndProc from WM_NCCREATE on. A system class is subclassed only after
    // creation.
    if (params.RegisterOwnClass) RegisterOwnClass(params.ClassName, &StdWndProc);
    HWND hwnd = CreateWindowFor(params, parentWindow);
    if (!params.RegisterOwnClass) SubclassSystemControl(hwnd);
    // hwnd_ is set by now, either by StdWndProc on WM_NCCREATE or by SubclassSystemControl.
    if (!parent_) dpi_ = WindowDpi(hwnd_);
    RescaleTree();
    // Iterates over a copy, so the loop is not disturbed if creating a child changes this list.
    for (TWinControl* child : std::vector<TWinControl*>(children_)) child->Handle();
    AlignControls();
}

HWND TWinControl::CreateWindowFor(const TCreateParams& params, HWND parentWindow) {
    DWORD style = params.Style | (enabled_ ? 0 : WS_DISABLED);
    int x = left_, y = top_, w = width_, h = height_;
    // Top-level bounds are used as screen pixels. Only child windows are scaled and made visible,
    // sibling-clipped children.
    if (parent_) {
        style |= WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
        x = Scale(left_), y = Scale(top_), w = Scale(width_), h = Scale(height_);
    }
    // Passing this as the creation parameter is what StdWndProc reads on WM_NCCREATE to bind the
    // object.
    HWND hwnd = CreateWindowExW(params.ExStyle, params.ClassName, params.Text.c_str(), style, x, y, w, h,
                                parentWindow, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd) win::RaiseLastOSError(L"CreateWindowExW");
    return hwnd;
}

// A system control (a button) never sees WM_NCCREATE through us: bind it here, and keep its
// class procedure as the default handler.
void TWinControl::SubclassSystemControl(HWND hwnd) {
    hwnd_ = hwnd;
    SetPropW(hwnd, kControlProp, this);
    // SetWindowLongPtrW returns the previous procedure, which DefaultHandler then calls for every
    // message this code does not consume.
    classWndProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StdWndProc)));
}

LRESULT CALLBACK TWinControl::StdWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    TWinControl* self = ControlFromHandle(hwnd);
    // Messages that arrive before WM_NCCREATE find no property yet and go to DefWindowProcW.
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
        // If the handler raises, result stays 0.
        result = self->WndProc(msg, wp, lp);
    } catch (...) {
        // No error leaves a window procedure: the application shows it and goes on.
        try {
            if (Application) Application->HandleException(self);
        } catch (...) {
        }
    }
    // WM_NCDESTROY is the last message a window gets. Clearing hwnd_ here lets the destructor tell
    // whether DestroyWindow really destroyed the window.
    if (msg == WM_NCDESTROY) {
        RemovePropW(hwnd, kControlProp);
        // The check keeps hwnd_ intact if the object has since been bound to another window.
        if (self->hwnd_ == hwnd) self->hwnd_ = nullptr;
    }
    return result;
}

LRESULT TWinControl::DefaultHandler(UINT msg, WPARAM wp, LPARAM lp) {
    if (classWndProc_) return CallWindowProcW(classWndProc_, hwnd_, msg, wp, lp);
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

LRESULT TWinControl::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    // A null classWndProc_ marks a window of our own class. A subclassed system control keeps its
    // own erasing, sizing and font handling.
    const bool ownClass = classWndProc_ == nullptr;
    switch (msg) {
    case WM_COMMAND:
        // The parent receives a child's notification and finds the child from the handle in lp. A
        // handle with no control object goes to the default handler.
        if (TWinControl* control = ControlFromHandle(reinterpret_cast<HWND>(lp))) {
            control->Command(HIWORD(wp));
            return 0;
        }
        break;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        // Makes a static or button child paint its background in that child's colour. The cached
        // brush stays alive after the message returns.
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
            // Returning 1 tells Windows the background is already erased.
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
    // Uses the nearest control up the parent chain with a font of its own, else one shared default
    // TFont.
    for (const TWinControl* c = this; c; c = c->parent_) {
        if (const TFont* font = c->ControlFont()) return *font;
    }
    static const TFont defaultFont;
    return defaultFont;
}

TColor TWinControl::BackgroundColor() const {
    // Unless a subclass overrides it, the top-level control decides the colour for the whole tree.
    return parent_ ? parent_->BackgroundColor() : clBtnFace;
}

HBRUSH TWinControl::BackgroundBrush() {
    const TColor color = BackgroundColor();
    // Recreated only when the colour changes, so repeated WM_CTLCOLOR messages reuse one brush.
    if (!brush_ || brushColor_ != color) {
        brush_.reset(CreateSolidBrush(ColorToRGB(color)));
        brushColor_ = color;
    }
    return static_cast<HBRUSH>(brush_.get());
}

void TWinControl::RescaleTree() {
    if (!hwnd_) return;
    const TFont& font = EffectiveFont();
    // Font.Height is scaled from 96 DPI. For example, 13 at 144 DPI gives 19.5, which MulDiv
    // rounds to 20.
    win::unique_hfont newFont(CreateFontW(MulDiv(font.Height, Dpi(), 96), 0, 0, 0, FW_NORMAL,
                                          FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                          DEFAULT_PITCH | FF_DONTCARE, font.Name.c_str()));
    // The old font is released only after the window holds the new one.
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(newFont.get()), FALSE);
    font_ = std::move(newFont);
    // Only a child is positioned here, because a top-level window's bounds are screen pixels.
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
        // The client size is stored back at 96 DPI. A 300-pixel client at 144 DPI is stored as
        // 200, while the window itself is sized in real pixels.
        child->width_ = MulDiv(rc.right, 96, dpi);
        child->height_ = MulDiv(rc.bottom, 96, dpi);
        if (child->hwnd_)
            SetWindowPos(child->hwnd_, nullptr, 0, 0, rc.right, rc.bottom,
                         SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

}  // namespace tarpelo::vcl
