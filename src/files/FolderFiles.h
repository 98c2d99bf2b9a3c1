// Files in a folder: an archive unpacked into one, the names that match a search pattern.
// Window-free: the SQL run and the program update use them from any thread.
#pragma once

#include <atomic>

#include "core/StringList.h"
#include "core/SysUtils.h"

namespace tarpelo {

// Unpacks every entry of the zip archive into folder. Never raises: false, with the reason
// in Portuguese, when anything failed; no old file is replaced then. When cancel
// is given and turns true, the unpacking stops ("Descompactação cancelada").
bool UnpackArchive(const String& archive, const String& folder, String& reason,
                   const std::atomic<bool>* cancel = nullptr);

// Appends the names alone of the entries that match pattern (hidden ones and folders too),
// in ascending order without regard to ASCII case, as NTFS lists them; with upper, in ASCII
// upper case. A pattern that matches nothing, or a missing folder, appends nothing.
void AppendMatchingNames(TStringList& names, const String& pattern, bool upper);

// Appends the scripts of folder, as AppendMatchingNames orders them: the files whose own
// extension is ".sql" in any case. The search for "*.sql" also matches 8.3 short names, so
// "003_ajuste.sql_old", "x.sqlite" or "x.sql~" would come along; they are left out.
void AppendScriptNames(TStringList& names, const String& folder);

}  // namespace tarpelo
