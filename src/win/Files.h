// The running executable's path and the file-system questions every layer asks.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::win {

// The full path of the running executable, and its folder ending in "\".
String ExeFileName();
String ProgramFolder();

// Whether a path names an existing file (not a folder).
bool FileExists(const String& path);
bool DirectoryExists(const String& path);
// The size of a file in bytes, or -1 when it cannot be asked.
long long FileSizeOf(const String& path);
// Creates a folder and every missing parent. Returns false when it cannot.
bool ForceDirectories(const String& path);

}  // namespace tarpelo::win
