// Reading zip archives (PKWARE APPNOTE): the end records (classic and ZIP64), the central
// directory and local headers. Pure: works over a small random-access read interface, so it is
// tested natively and fuzzed. ZipEntryStream streams an entry's data; ZipPlan checks a whole
// archive before anything is written.
//
// Every offset and size read from the archive is checked against the archive's size before it
// is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::zip {

// A damaged, unsupported or unreadable archive. The message says why, in Portuguese, and is
// what the user is told, as a clause that reads well after "Não foi possível descompactar o
// arquivo <path>: ".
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

// Compression methods this reader supports.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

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
    uint64_t localHeaderOffset = 0;  // from the archive's real start, a stub before it counted

    bool MadeOnMsDos() const { return (versionMadeBy >> 8) == 0; }
    // A Unix host keeps the file's mode in the upper half of the external attributes, and
    // its type S_IFLNK (0120000) marks a symbolic link whose data is the link's target.
    bool IsSymbolicLink() const { return !MadeOnMsDos() && ((externalAttributes >> 16) & 0170000) == 0120000; }
    bool Encrypted() const;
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

    // Bytes before the archive that its offsets do not count (a stub put in front without
    // adjusting them, as some self-extractors do); 0 for an ordinary archive.
    uint64_t StubSize() const { return stubSize_; }
    // Where the central directory lies in the file.
    uint64_t CentralDirectoryOffset() const { return centralOffset_; }
    uint64_t CentralDirectorySize() const { return centralSize_; }

    // Raises EZipException for an entry this reader cannot unpack (encrypted, a method other
    // than stored or deflated, or stored with two different sizes), so a caller can refuse it
    // before touching any file. The method is named, with the advice to compress again.
    static void CheckSupported(const ZipEntryInfo& entry);
    // Reads and checks the entry's local header; raises EZipException.
    ZipLocalEntry ReadLocalHeader(const ZipEntryInfo& entry);

    // The largest piece an entry's data is written in.
    static constexpr size_t MaxPiece = 1024 * 1024;

private:
    void ReadExact(uint64_t offset, void* buffer, size_t count, const String& what);
    bool HasSignatureAt(uint64_t offset, uint32_t signature, uint64_t limit);
    void ReadEndRecords();
    void ReadZip64EndRecord(uint64_t endOffset);
    void LocateCentralDirectory();
    void ReadCentralDirectory();
    void RefuseUncountedEntries(uint64_t position);
    static constexpr size_t kNamedUncounted = 5;
    [[noreturn]] void RaiseNoEndRecord();

    IReadAt& source_;
    uint64_t size_ = 0;
    uint64_t entryCount_ = 0;
    uint64_t centralOffset_ = 0;
    uint64_t centralSize_ = 0;
    uint64_t centralEnd_ = 0;  // where the central directory may end (start of the end records)
    uint64_t stubSize_ = 0;
    std::vector<ZipEntryInfo> entries_;
};

// The method's name and number for a message, as "BZip2 (12)".
String MethodName(uint16_t method);

// "o arquivo está incompleto ou corrompido (<detail>)": what a cut download or copy gives.
EZipException IncompleteArchive(const String& detail);

}  // namespace tarpelo::zip
