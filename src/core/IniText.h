// Reading and editing the text of an INI file the way the Windows profile functions read it,
// for a file those functions would misread (UTF-8 without a mark). Section and key names are
// compared without regard to ASCII case; spaces and tabs around names and values are dropped,
// and a value wholly between double or single quotes loses them; a line that starts with ";"
// is a comment; the first section of a name and its first key of a name count. Pure.
#pragma once

#include <optional>
#include <string_view>

#include "core/SysUtils.h"

namespace tarpelo {

// The key's value in section, or nothing when the section or the key is not there.
std::optional<String> IniValue(std::wstring_view text, std::wstring_view section, std::wstring_view key);

// The text with oldKey's line in section replaced by "newKey=value", and every other line of
// oldKey or newKey in that section removed; every other line kept exactly, line breaks
// included. Nothing when section holds no oldKey.
std::optional<String> IniWithKeyReplaced(std::wstring_view text, std::wstring_view section, std::wstring_view oldKey,
                                         std::wstring_view newKey, std::wstring_view value);

}  // namespace tarpelo
