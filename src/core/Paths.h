// Path forming on Windows paths held as UTF-16 texts. Pure: no file system access.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo {

// The folder part: everything up to and including the last "\" or ":" (empty when none).
String ExtractFilePath(const String& path);
// The file-name part: everything after the last "\" or ":".
String ExtractFileName(const String& path);
// The extension: from the last "." to the end, when that "." lies in the file-name part.
String ExtractFileExt(const String& path);
// Replaces the extension of the file-name part with ext, or appends ext when there is none.
String ChangeFileExt(const String& path, const String& ext);
// folder + name with exactly one "\" between them, whether or not folder ends in one.
// An empty folder gives the name unchanged.
String JoinPath(const String& folder, const String& name);
String IncludeTrailingPathDelimiter(const String& path);

}  // namespace tarpelo
