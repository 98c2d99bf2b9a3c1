// The backup folder's names on arbitrary text: the folder is outside data (files copied in,
// renamed, left by another version). Whatever name is taken for a copy must be the one the
// program would have written for that time, and any name it writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backup/BackupCopies.h"

using namespace tarpelo;

namespace {
bool SameIgnoringAsciiCase(const String& a, const String& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: the database name's length; then the database, then the file name.
    if (size == 0) return 0;
    const size_t split = 1 + (data[0] % (size));
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const String database = Utf8ToUtf16(bytes.substr(0, split - 1 < bytes.size() ? split - 1 : bytes.size()));
    const String name = Utf8ToUtf16(bytes.substr(split - 1 < bytes.size() ? split - 1 : bytes.size()));

    // A numbered name read back is the one the program writes (older unnumbered ones have no
    // writer any more).
    if (const auto parsed = ParseBackupFileName(name, database)) {
        if (parsed->Sequence != 0 && !SameIgnoringAsciiCase(BackupFileName(database, parsed->Stamp, parsed->Sequence), name))
            std::abort();
    }
    const TBackupStamp stamp{2000 + static_cast<int>(size % 100), 1 + static_cast<int>(size % 12),
                             1 + static_cast<int>(size % 28), static_cast<int>(size % 24), static_cast<int>(size % 60),
                             static_cast<int>((size * 7) % 60)};
    const uint64_t sequence = 1 + size * 13;
    const auto back = ParseBackupFileName(BackupFileName(database, stamp, sequence), database);
    if (!back || !(back->Stamp == stamp) || back->Sequence != sequence) std::abort();
    if (ParseBackupFileName(PartialBackupFileName(BackupFileName(database, stamp, sequence)), database)) std::abort();
    return 0;
}
