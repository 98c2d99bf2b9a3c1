// The header of a copy in pg_dump's custom format: which database it is of and when it was
// made, read from the file's first bytes (pg_restore --list would print them too, but only
// after the whole table of contents). Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarpelo {

struct TArchiveHeader {
    int VersionMajor = 0, VersionMinor = 0, VersionRevision = 0;
    std::string Database;  // as the server names it, in the database's encoding (UTF-8 here)
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;  // local time of the dump
};

// How many of the file's first bytes are enough for ReadArchiveHeader.
constexpr size_t kArchiveHeaderBytes = 4096;

// The header, from the file's first bytes; nothing when they are no custom-format archive of
// a version this reader knows (1.7 to 1.16), or are cut before the database's name.
std::optional<TArchiveHeader> ReadArchiveHeader(std::string_view bytes);

}  // namespace tarpelo
