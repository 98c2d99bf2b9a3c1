// Entry names: decoding the stored bytes, the rules that keep an entry inside its target
// folder, and how a name is shown in a message. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/SysUtils.h"

namespace tarpelo::zip {

// Code page 437, the whole table (0x80-0xFF included); 0x00-0x7F map to themselves.
String DecodeCp437(std::string_view bytes);

// The central header's reading of a name: UTF-8 when flag bit 11 is set, else code page 437.
String DecodeStoredName(std::string_view bytes, uint16_t flags);

// The Info-ZIP Unicode Path field (0x7075) in an extra-field area, when it is version 1 and
// its CRC-32 matches storedName. Malformed extra areas are read only as far as they are sound.
std::optional<String> UnicodePathName(std::string_view extra, std::string_view storedName);

// Why a relative Windows name ("\" separators, "." and empty segments already dropped) may
// not be unpacked, in Portuguese; empty when it may. Refused: empty names, absolute names
// ("\x"), drives ("C:"), ".." steps, empty segments, characters Windows does not allow in names
// (< > : " | ? * and control characters), segments that end in a dot or a space (Windows drops
// those, so the file would land under another name), and reserved device names (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, CONIN$, CONOUT$) in any segment, in any case, with or without an
// extension, and segments longer than kMaxSegment, which no Windows file system stores.
constexpr size_t kMaxSegment = 255;
String NameRefusal(std::wstring_view windowsName);

// Where an entry goes, relative to the target folder.
struct EntryTarget {
    String path;    // "\" separators, no "." or empty segments, no closing separator
    bool isFolder;  // the name ends in a separator; an empty path is the target folder itself
};

// The entry's name turned into its target: "/" becomes "\", and "." and empty segments are
// dropped as other unpackers drop them ("./a.sql", "dir//a.sql"), after a leading separator
// has been refused and before NameRefusal judges what is left. Raises EZipException naming the
// entry when it is refused.
EntryTarget TargetOf(const String& entryName);

// How the file system compares names: two names are one file when their upper-cased forms
// are equal, character by character. On Windows the system's own upper-casing is handed in
// (zip/WindowsNameCase.h), never a table of ours, which would miss letters the system folds.
class INameCase {
public:
    virtual ~INameCase() = default;
    virtual String Upper(std::wstring_view name) const = 0;
};

// ASCII letters only: where no system upper-casing is at hand (native tests, the fuzzer).
class AsciiNameCase : public INameCase {
public:
    String Upper(std::wstring_view name) const override;
};

// The name between double quotes, for a message: control characters (NUL included) and the
// marks that reorder text on screen are written as \xNN or \uNNNN, never raw, and a very long
// name is cut.
String Quoted(std::wstring_view name);

// An entry's MS-DOS date and time as calendar fields, when they form a valid date and time.
struct DosDateTime {
    int Year, Month, Day, Hour, Minute, Second;
};
std::optional<DosDateTime> DecodeDosDateTime(uint16_t dosDate, uint16_t dosTime);

}  // namespace tarpelo::zip
