// The standard output of a GUI program started with a switch: the handle it was given (a
// file or a pipe, as a scheduled task or a distribution agent redirects it, or the pipe of
// Tarpelo.com), or else the console of the program that started it (cmd.exe), reached with
// AttachConsole. Text goes to a console as UTF-16, so accents show whatever its code page;
// to a file or a pipe as UTF-8.
#pragma once

#include <windows.h>

#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo::win {

class TStandardOutput {
public:
    TStandardOutput();
    TStandardOutput(const TStandardOutput&) = delete;
    TStandardOutput& operator=(const TStandardOutput&) = delete;

    bool Available() const { return handle_ != nullptr; }
    // Whether the text reaches a console (attached or inherited).
    bool IsConsole() const { return console_; }
    // Writes text as it is (line ends included); a refused write is dropped.
    void Write(const String& text) noexcept;

private:
    HANDLE handle_ = nullptr;
    bool console_ = false;
    unique_hfile owned_;  // CONOUT$ of an attached console
};

}  // namespace tarpelo::win
