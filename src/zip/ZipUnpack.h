// Unpacking checked entries into a folder. Each file entry is written to a temporary file beside
// its target, by this thread or a second one; the temporary files replace their targets in
// central-directory order, and the first failure stops the unpack with nothing put in place
// (renames already made are undone). Windows only.
#pragma once

#include <atomic>
#include <vector>

#include "zip/ZipArchive.h"
#include "zip/ZipPlan.h"

namespace tarpelo::zip {

// source must allow reads from several threads at once. Raises the first entry's error in
// plan order, or EAbort("Descompactação cancelada") once *cancel is true; temporary files are
// then gone, and so are the folders made only for entries not put in place.
void UnpackEntries(const ZipArchive& archive, IReadAt& source, const std::vector<PlannedEntry>& plan,
                   const String& folder, const std::atomic<bool>* cancel);

}  // namespace tarpelo::zip
