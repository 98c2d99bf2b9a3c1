/*
 * Panel, push button and label windows built on TWinControl. Each constructor sets a default size,
 * and CreateParams fills TCreateParams with the window class, style and text before the window is
 * made. The panel and the label paint themselves on WM_PAINT and WM_PRINTCLIENT, using font_ and
 * the colour from EffectiveFont(). The button uses the system BUTTON class and turns BN_CLICKED
 * into OnClick. The caption setters send new text to the window only once hwnd_ exists; before
 * that, CreateParams passes it on.
 */
#include "vcl/StdCtrls.h"

namespace tarpelo::vcl {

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
    // Every other message goes to the base class. WM_PRINTCLIENT hands over the DC to draw on in
    // wp, while WM_PAINT must get it from BeginPaint and release it with EndPaint.
    if (msg != WM_PAINT && msg != WM_PRINTCLIENT) return TWinControl::WndProc(msg, wp, lp);
    PAINTSTRUCT ps{};
    HDC dc = msg == WM_PAINT ? BeginPaint(hwnd_, &ps) : reinterpret_cast<HDC>(wp);
    RECT rc;
    GetClientRect(hwnd_, &rc);
    // WM_PRINTCLIENT gets no background erase from BeginPaint, so the client area is filled before
    // the bevel is drawn over it.
    if (msg == WM_PRINTCLIENT) FillRect(dc, &rc, BackgroundBrush());
    // The raised bevel of width 1: light at the top and left, shadow at the bottom and right.
    DrawEdge(dc, &rc, BDR_RAISEDINNER, BF_RECT);
    if (!Caption.empty()) {
        // The previous font goes back into the DC before the DC is released or returned to its
        // sender.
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
    // BUTTON is the system's class, so no class of its own is registered for it.
    params.RegisterOwnClass = false;
    params.Style = WS_TABSTOP | BS_PUSHBUTTON;
    params.Text = Caption;
}

void TButton::Command(WORD code) {
    // Only BN_CLICKED raises the click; every other notification code of the button is ignored.
    if (code == BN_CLICKED) Click();
}

void TButton::Click() {
    if (OnClick) OnClick(this);
}

void TButton::SetCaption(const String& caption) {
    Caption = caption;
    // Before the window exists only the field changes, and CreateParams hands it over when the
    // window is made.
    if (hwnd_) SetWindowTextW(hwnd_, Caption.c_str());
}

TLabel::TLabel(TComponent* owner) : TWinControl(owner) {
    width_ = 65;
    height_ = 17;
}

void TLabel::SetCaption(const String& caption) {
    // Equal text returns early, so setting the same caption again never repaints.
    if (caption == caption_) return;
    caption_ = caption;
    if (!hwnd_) return;
    // The window's own text too, so that other programs read it with WM_GETTEXT.
    SetWindowTextW(hwnd_, caption_.c_str());
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void TLabel::CreateParams(TCreateParams& params) {
    params.ClassName = L"TLabel";
    params.Text = caption_;
}

// With ParentColor the base class decides the colour; otherwise the label's own Color, clBtnFace
// unless set.
TColor TLabel::BackgroundColor() const { return ParentColor ? TWinControl::BackgroundColor() : Color; }

LRESULT TLabel::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PRINTCLIENT) {
        Paint(reinterpret_cast<HDC>(wp));
        return 0;
    }
    if (msg != WM_PAINT) return TWinControl::WndProc(msg, wp, lp);
    PAINTSTRUCT ps{};
    Paint(BeginPaint(hwnd_, &ps));
    EndPaint(hwnd_, &ps);
    return 0;
}

void TLabel::Paint(HDC dc) {
    RECT rc;
    GetClientRect(hwnd_, &rc);
    // The whole client area is filled first, because the text is drawn transparent and the old
    // text would otherwise stay under it.
    FillRect(dc, &rc, BackgroundBrush());
    HGDIOBJ old = SelectObject(dc, font_.get());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ColorToRGB(EffectiveFont().Color));
    // DT_END_ELLIPSIS cuts text too wide for the label with an ellipsis, and DT_NOPREFIX shows an
    // ampersand as it is instead of underlining the next letter.
    DrawTextW(dc, caption_.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(dc, old);
}

}  // namespace tarpelo::vcl
