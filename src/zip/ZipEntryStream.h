// Streaming one entry's data out of an archive: stored data copied, deflated data inflated
// through zlib, in pieces of at most ZipArchive::MaxPiece bytes, checked against the declared
// sizes and the CRC-32 as it goes. Pure. Each thread that unpacks owns one: it holds the
// buffers and the zlib state, which are reused from entry to entry.
#pragma once

#include <atomic>
#include <memory>

#include "zip/ZipArchive.h"

namespace tarpelo::zip {

class ZipEntryStream {
public:
    // cancel, when given, is looked at before every piece.
    explicit ZipEntryStream(IReadAt& source, const std::atomic<bool>* cancel = nullptr);
    ~ZipEntryStream();
    ZipEntryStream(const ZipEntryStream&) = delete;
    ZipEntryStream& operator=(const ZipEntryStream&) = delete;

    // Writes the entry's data, which starts at dataOffset, into sink. Raises EZipException for
    // an unsupported entry, data that runs past its declared size or the file, a damaged
    // deflate stream (zlib's code and text kept in Cause) or a CRC-32 mismatch, and
    // EAbort("Descompactação cancelada") once *cancel is true. What was written to sink before
    // the fault is not taken back.
    void CopyTo(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink);

private:
    void CopyStored(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink);
    void Inflate(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink);
    void ReadData(const ZipEntryInfo& entry, uint64_t offset, void* buffer, size_t count);
    void CheckCancel() const;
    uint8_t* Output();

    struct Inflater;
    IReadAt& source_;
    const std::atomic<bool>* cancel_;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<uint8_t[]> output_;
};

}  // namespace tarpelo::zip
