#include <cstddef>
#include <cstdint>
#include <set>

#include "zip/ZipArchive.h"
#include "zip/ZipEntryStream.h"
#include "zip/ZipNames.h"
#include "zip/ZipPlan.h"

namespace {

class NullSink : public tarpelo::zip::IWriteSink {
public:
    void Write(const void*, size_t count) override {
        // A piece larger than promised would mean the reader holds too much at once.
        if (count > tarpelo::zip::ZipArchive::MaxPiece) __builtin_trap();
        total += count;
    }
    uint64_t total = 0;
};

// A checked path never leaves the target folder: no drive, no "/", and no segment that is
// empty, "." or "..".
bool StaysInside(const std::wstring& path) {
    if (path.empty()) return true;
    if (path.find_first_of(L":/") != std::wstring::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(L'\\', start);
        const std::wstring segment = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (segment.empty() || segment == L"." || segment == L"..") return false;
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// The archive is checked as a whole, as before unpacking; whatever passes is streamed out.
// Every entry is also streamed on its own, so the stream meets what the check would refuse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarpelo::zip;
    try {
        MemoryReader reader(data, size);
        ZipArchive archive(reader);
        ZipEntryStream stream(reader);
        try {
            // Every file an accepted archive writes is its own: no two entries share one, as
            // Windows compares names.
            std::set<std::wstring> files;
            const AsciiNameCase names;
            for (const PlannedEntry& p : PlanExtraction(archive, names)) {
                if (!StaysInside(p.target.path)) __builtin_trap();
                if (!p.target.isFolder && !files.insert(names.Upper(p.target.path)).second) __builtin_trap();
            }
        } catch (const EZipException&) {
        }
        for (const ZipEntryInfo& entry : archive.Entries()) {
            try {
                const ZipLocalEntry local = archive.ReadLocalHeader(entry);
                TargetOf(local.name);
                Quoted(local.name);
                DecodeDosDateTime(entry.dosDate, entry.dosTime);
                NullSink sink;
                stream.CopyTo(entry, local.dataOffset, sink);
                // A sound extraction gives exactly the declared size.
                if (sink.total != entry.uncompressedSize) __builtin_trap();
            } catch (const EZipException&) {
            }
        }
    } catch (const EZipException&) {
    }
    return 0;
}
