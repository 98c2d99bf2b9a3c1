/*
 * Runs a spinning indicator in a window of its own class. A per-window timer advances a frame
 * counter through eight steps and repaints on each tick. Setters either invalidate the window or
 * restart or stop the timer. Painting draws one sector of a ring over the parent's background.
 */
#include "vcl/ActivityIndicator.h"

#include <algorithm>
#include <cmath>

namespace tarpelo::vcl {

namespace {
constexpr UINT_PTR kFrameTimer = 1;
constexpr double kPi = 3.14159265358979323846;

// Screen y grows downward, so the sine term is subtracted. For example, centre (16,16), radius 15
// at 90 degrees gives (16,1), the top of the circle.
POINT OnCircle(int cx, int cy, int radius, double degrees) {
    const double rad = degrees * kPi / 180.0;
    return {cx + static_cast<LONG>(std::lround(radius * std::cos(rad))),
            cy - static_cast<LONG>(std::lround(radius * std::sin(rad)))};
}
}  // namespace

TActivityIndicator::TActivityIndicator(TComponent* owner) : TWinControl(owner) {
    width_ = height_ = FrameSize(size_);
}

TActivityIndicator::~TActivityIndicator() {
    // Runs before the base destructor destroys the window, so the timer is stopped while the
    // handle is still valid.
    if (hwnd_) KillTimer(hwnd_, kFrameTimer);
}

int TActivityIndicator::FrameSize(TActivityIndicatorSize size) {
    switch (size) {
    case TActivityIndicatorSize::aisSmall: return 24;
    case TActivityIndicatorSize::aisMedium: return 32;
    case TActivityIndicatorSize::aisLarge: return 48;
    case TActivityIndicatorSize::aisXLarge: return 64;
    }
    // Reached only for a value outside the four enumerators, which falls back to the medium size.
    return 32;
}

void TActivityIndicator::SetIndicatorSize(TActivityIndicatorSize size) {
    size_ = size;
    // Keeps the position. The base SetBounds scales and moves the window only when it already
    // exists.
    SetBounds(left_, top_, FrameSize(size), FrameSize(size));
    Invalidate();
}

void TActivityIndicator::SetIndicatorType(TActivityIndicatorType type) {
    type_ = type;
    Invalidate();
}

void TActivityIndicator::SetIndicatorColor(TActivityIndicatorColor color) {
    color_ = color;
    Invalidate();
}

void TActivityIndicator::SetFrameDelay(int milliseconds) {
    frameDelay_ = milliseconds;
    UpdateTimer();
}

void TActivityIndicator::SetAnimate(bool on) {
    animate_ = on;
    UpdateTimer();
}

void TActivityIndicator::UpdateTimer() {
    if (!hwnd_) return;  // started when the window is created
    // SetTimer with an id already in use replaces that timer, so a new frame delay takes effect at
    // once.
    if (animate_)
        SetTimer(hwnd_, kFrameTimer, static_cast<UINT>(frameDelay_), nullptr);
    else
        KillTimer(hwnd_, kFrameTimer);
}

void TActivityIndicator::CreateParams(TCreateParams& params) {
    params.ClassName = L"TActivityIndicator";
}

void TActivityIndicator::CreateHandle() {
    TWinControl::CreateHandle();
    UpdateTimer();
}

LRESULT TActivityIndicator::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_TIMER:
        if (wp != kFrameTimer) break;
        // Wraps from 7 back to 0. The erase flag makes the base class refill the background before
        // Paint runs.
        frame_ = (frame_ + 1) % FrameCount;
        InvalidateRect(hwnd_, nullptr, TRUE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        Paint(dc);
        EndPaint(hwnd_, &ps);
        return 0;
    }
    case WM_PRINTCLIENT:
        // Draws into the caller's device context without BeginPaint, as when the window is printed
        // into another context.
        Paint(reinterpret_cast<HDC>(wp));
        return 0;
    default:
        break;
    }
    return TWinControl::WndProc(msg, wp, lp);
}

// One frame: the background, and one sector of a ring that moves on by an eighth of a turn
// per frame, clockwise. Every indicator type is drawn this way.
void TActivityIndicator::Paint(HDC dc) {
    RECT rc;
    GetClientRect(hwnd_, &rc);
    FillRect(dc, &rc, BackgroundBrush());
    // For a 32 by 32 client: centre 16, outer radius 15 and inner radius 8, so the pie's box spans
    // 1 to 32, exclusive.
    const int size = std::min(rc.right, rc.bottom);
    const int cx = size / 2, cy = size / 2;
    const int outer = size / 2 - 1;
    const int inner = size / 4;
    const COLORREF ink = color_ == TActivityIndicatorColor::aicBlack ? RGB(0, 0, 0) : RGB(255, 255, 255);
    win::unique_hgdiobj brush(CreateSolidBrush(ink));
    win::unique_hgdiobj pen(CreatePen(PS_SOLID, 1, ink));
    HGDIOBJ oldBrush = SelectObject(dc, brush.get());
    HGDIOBJ oldPen = SelectObject(dc, pen.get());
    // Pie runs counter-clockwise from its first radial to its second.
    const double lead = 90.0 - 45.0 * frame_;
    // Frame 0 fills 45 to 90 degrees and frame 1 fills 0 to 45.
    const POINT from = OnCircle(cx, cy, outer, lead - 45.0);
    const POINT to = OnCircle(cx, cy, outer, lead);
    Pie(dc, cx - outer, cy - outer, cx + outer + 1, cy + outer + 1, from.x, from.y, to.x, to.y);
    // The created brush and pen are deselected before their holders delete them at the end of the
    // function.
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    // The hole in the middle shows the background again.
    HBRUSH back = BackgroundBrush();
    HGDIOBJ oldBack = SelectObject(dc, back);
    HGDIOBJ oldNoPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, cx - inner, cy - inner, cx + inner + 1, cy + inner + 1);
    SelectObject(dc, oldBack);
    SelectObject(dc, oldNoPen);
}

}  // namespace tarpelo::vcl
