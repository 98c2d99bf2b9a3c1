// The message boxes the program shows: the plain one, and the last resort for an error that
// escaped start-up.
#pragma once

#include <exception>

#include "core/SysUtils.h"

namespace tarpelo::vcl {

// The plain modal message box: the text and one OK button, titled with the application title.
void ShowMessage(const String& text);
// The same box with the error icon (something failed) or the warning icon (cut short).
void ShowError(const String& text);
void ShowWarning(const String& text);

// The last-resort handler for an error that escaped start-up: the "Application Error" box.
// Returns the exit code the process must end with (1).
int ShowFatalStartupError(std::exception_ptr error);

}  // namespace tarpelo::vcl
