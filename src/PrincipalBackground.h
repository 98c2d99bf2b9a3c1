// The background update command's place in the main window (see PrincipalBackground.cpp).
#pragma once

#include "Principal.h"

namespace tarpelo {

// The system-menu command that runs the program update.
constexpr UINT kUpdateCommandId = 0x0110;
extern const wchar_t kUpdateCommandCaption[];

// Offers the program update in the window's system menu and keeps the window open while an
// update runs.
void OfferUpdateCommand(TfrmAtualizar& form);

// Whether a program update started by the command has not ended yet.
bool UpdateRunning();

}  // namespace tarpelo
