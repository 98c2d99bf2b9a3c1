/*
 * Supplies DPI values for scaling: the screen's DPI, a window's own DPI where the system reports
 * one, and the outer window rectangle that yields a given client size. Per-monitor functions are
 * looked up at run time, with system-wide fallbacks.
 */
#include "vcl/Dpi.h"

namespace tarpelo::vcl {

namespace {

// Windows 10's per-monitor functions, looked up at run time: Vista to 8.1 lack them.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <typename Fn>
Fn User32Proc(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Fn>(GetProcAddress(user32, name)) : nullptr;
}

}  // namespace

int SystemDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    // A zero or failed reading falls back to 96.
    return dpi > 0 ? dpi : 96;
}

int WindowDpi(HWND hwnd) {
    // Looked up once per process, on the first call.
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
    // The fallback sizes the frame for the system DPI, not the one passed in.
    if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, static_cast<UINT>(dpi)))
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return r;
}

}  // namespace tarpelo::vcl
