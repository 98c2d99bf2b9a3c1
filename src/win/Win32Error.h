// Failed system calls as exceptions carrying the system's own message.
#pragma once

#include <windows.h>

#include "core/SysUtils.h"

namespace tarpelo::win {

// The system's text for an error code, without the trailing line break.
String SysErrorMessage(DWORD code);

// Raises EOSError for GetLastError(), naming the call that failed.
[[noreturn]] void RaiseLastOSError(const wchar_t* call);

// The full path of the running executable, and its folder ending in "\".
String ExeFileName();
String ProgramFolder();

// Whether a path names an existing file (not a folder).
bool FileExists(const String& path);
bool DirectoryExists(const String& path);
// Creates a folder and every missing parent. Returns false when it cannot.
bool ForceDirectories(const String& path);

}  // namespace tarpelo::win
