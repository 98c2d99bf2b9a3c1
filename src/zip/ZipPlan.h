// Checking a whole archive before anything is written, so that a refused archive leaves the
// target as it was: every entry's local header, its name as a target, its method and
// encryption; data ranges that overlap (entries sharing data, the trick of zip bombs) or run
// into the central directory; a name used for a file by one entry and for a folder by
// another, or for the file of two entries (compared as the file system compares them); a
// symbolic link. Only a damaged stream or a CRC-32 mismatch is left to show while writing.
// Pure.
#pragma once

#include <vector>

#include "zip/ZipArchive.h"
#include "zip/ZipNames.h"

namespace tarpelo::zip {

struct PlannedEntry {
    size_t index = 0;         // in ZipArchive::Entries()
    EntryTarget target;       // relative to the target folder
    uint64_t dataOffset = 0;  // where its data starts in the file
};

// The entries to unpack, in central-directory order; raises EZipException for the first
// entry (or pair of entries) that makes the archive unfit. Names are one when names
// upper-cases them alike.
std::vector<PlannedEntry> PlanExtraction(ZipArchive& archive, const INameCase& names);

}  // namespace tarpelo::zip
