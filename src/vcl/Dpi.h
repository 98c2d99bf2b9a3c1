// The DPI a window is drawn at, and window sizes for a client size at a given DPI. Measures
// in forms and controls are pixels at 96 DPI; these turn them into the monitor's pixels.
#pragma once

#include <windows.h>

namespace tarpelo::vcl {

// The DPI of the screen as a whole (96 when it cannot be read).
int SystemDpi();
// The DPI of the monitor that shows hwnd; the system's where Windows cannot tell per window.
int WindowDpi(HWND hwnd);
// The outer rectangle of a window whose client area is width × height pixels.
RECT OuterRectForClient(int width, int height, DWORD style, DWORD exStyle, int dpi);

}  // namespace tarpelo::vcl
