#include <cstddef>
#include <cstdint>

#include "zip/ZipArchive.h"
#include "zip/ZipNames.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarpelo::zip;
    try {
        MemoryReader reader(data, size);
        ZipArchive archive(reader);
        for (const ZipEntryInfo& entry : archive.Entries()) {
            try {
                const ZipLocalEntry local = archive.ReadLocalHeader(entry);
                TargetRelativeName(local.name);
                DecodeDosDateTime(entry.dosDate, entry.dosTime);
                NullSink sink;
                archive.Extract(entry, local, sink);
                // A sound extraction gives exactly the declared size.
                if (sink.total != entry.uncompressedSize) __builtin_trap();
            } catch (const EZipException&) {
            }
        }
    } catch (const EZipException&) {
    }
    return 0;
}
