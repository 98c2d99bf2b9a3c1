// PostgreSQL's client encodings and the Windows code pages that hold the same characters.
// Pure.
#pragma once

#include <string_view>

namespace tarpelo::db {

// The code page for the encoding of that name (as the server reports client_encoding, in
// any letter case), or 0 when Windows has none that matches it. UTF8 gives 65001; SQL_ASCII,
// which is no character set at all, gives 0.
unsigned CodePageOfClientEncoding(std::string_view name);

bool IsUtf8ClientEncoding(std::string_view name);
bool IsSqlAsciiClientEncoding(std::string_view name);

}  // namespace tarpelo::db
