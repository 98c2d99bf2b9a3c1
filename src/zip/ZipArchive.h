// Reading zip archives (PKWARE APPNOTE): the end records (classic and ZIP64), the central
// directory, local headers, and streaming an entry's data out through zlib. Pure: works over a
// small random-access read interface and a write sink, so it is tested natively and fuzzed.
//
// Every offset and size read from the archive is checked against the archive's size before it
// is used; an entry's data is checked against its declared sizes and CRC-32 while it streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::zip {

// A damaged, unsupported or unreadable archive. The message says why, in Portuguese, and is
// what the user is told.
TARPELO_EXCEPTION(EZipException, Exception);

// Random access to the archive's bytes.
class IReadAt {
public:
    virtual ~IReadAt() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to count bytes at offset; returns how many were read (fewer only at the end).
    // Raises on a read error.
    virtual size_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
};

// Where an entry's data goes.
class IWriteSink {
public:
    virtual ~IWriteSink() = default;
    virtual void Write(const void* data, size_t count) = 0;
};

// An archive held in memory (tests and the fuzzer).
class MemoryReader : public IReadAt {
public:
    MemoryReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override;

private:
    const uint8_t* data_;
    size_t size_;
};

// What the central directory says about one entry.
struct ZipEntryInfo {
    std::string rawName;  // the stored name bytes
    String centralName;   // decoded from the central header (UTF-8 flag or code page 437)
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc32 = 0;
    uint32_t externalAttributes = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localHeaderOffset = 0;

    bool MadeOnMsDos() const { return (versionMadeBy >> 8) == 0; }
    bool Encrypted() const { return (flags & 0x0041) != 0; }  // bit 0, or bit 6 (strong)
};

// What the local header adds: where the data starts, and the name to use.
struct ZipLocalEntry {
    uint64_t dataOffset = 0;
    String name;  // Unicode Path field when its checksum matches, else the central name
};

class ZipArchive {
public:
    // Reads the end records and the whole central directory; raises EZipException.
    explicit ZipArchive(IReadAt& source);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    const std::vector<ZipEntryInfo>& Entries() const { return entries_; }

    // Raises EZipException for an entry this reader cannot unpack (encrypted, or a method
    // other than stored or deflated), so a caller can refuse it before touching any file.
    static void CheckSupported(const ZipEntryInfo& entry);
    // Reads and checks the entry's local header; raises EZipException.
    ZipLocalEntry ReadLocalHeader(const ZipEntryInfo& entry);
    // Streams the entry's data into sink in pieces of at most MaxPiece bytes, inflating
    // deflated data. Raises EZipException for an unsupported method, encryption, data that
    // runs past its declared sizes, a short or damaged stream, or a CRC-32 mismatch; whatever
    // was written to sink before the fault is not taken back.
    void Extract(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink);

    static constexpr size_t MaxPiece = 1024 * 1024;

private:
    void ReadExact(uint64_t offset, void* buffer, size_t count, const wchar_t* what);
    void ReadEndRecords();
    void ReadCentralDirectory();
    void CopyStored(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink);
    void Inflate(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink);
    uint8_t* InputBuffer();
    uint8_t* OutputBuffer();

    IReadAt& source_;
    uint64_t size_ = 0;
    uint64_t entryCount_ = 0;
    uint64_t centralOffset_ = 0;
    uint64_t centralSize_ = 0;
    uint64_t centralEnd_ = 0;  // where the central directory may end (start of the end records)
    std::vector<ZipEntryInfo> entries_;
    std::unique_ptr<uint8_t[]> input_;
    std::unique_ptr<uint8_t[]> output_;
};

// Compression methods this reader supports.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

}  // namespace tarpelo::zip
