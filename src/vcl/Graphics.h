// Colours and fonts as forms and controls give them: colours as 0x00BBGGRR or a system colour,
// font heights in pixels at 96 DPI.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/SysUtils.h"

namespace tarpelo::vcl {

using TColor = int32_t;  // 0x00BBGGRR, or a system colour below
constexpr TColor clBlack = 0x000000;
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);  // COLOR_BTNFACE as a system colour
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);

struct TFont {
    String Name = L"Tahoma";
    int Height = -11;  // character height in pixels at 96 DPI (negative: without internal leading)
    TColor Color = clWindowText;
};

// The colour GDI draws for a TColor: a system colour is looked up now.
inline COLORREF ColorToRGB(TColor color) {
    if (color < 0) return GetSysColor(color & 0xFF);
    return static_cast<COLORREF>(color);
}

}  // namespace tarpelo::vcl
