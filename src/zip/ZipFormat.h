// The zip records as PKWARE's APPNOTE lays them out: signatures, sizes and named field offsets
// (in the manner of miniz's MZ_ZIP_*_OFS), the little-endian readers, and the one walk over an
// extra-field area. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarpelo::zip::format {

inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Read32(const uint8_t* p) { return Read16(p) | (static_cast<uint32_t>(Read16(p + 2)) << 16); }
inline uint64_t Read64(const uint8_t* p) { return Read32(p) | (static_cast<uint64_t>(Read32(p + 4)) << 32); }
inline const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Local file header.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kLocalFlagsOfs = 6;
constexpr size_t kLocalNameSizeOfs = 26;
constexpr size_t kLocalExtraSizeOfs = 28;

// Central directory file header.
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kCentralSize = 46;
constexpr size_t kCentralVersionMadeByOfs = 4;
constexpr size_t kCentralFlagsOfs = 8;
constexpr size_t kCentralMethodOfs = 10;
constexpr size_t kCentralTimeOfs = 12;
constexpr size_t kCentralDateOfs = 14;
constexpr size_t kCentralCrcOfs = 16;
constexpr size_t kCentralCompressedSizeOfs = 20;
constexpr size_t kCentralUncompressedSizeOfs = 24;
constexpr size_t kCentralNameSizeOfs = 28;
constexpr size_t kCentralExtraSizeOfs = 30;
constexpr size_t kCentralCommentSizeOfs = 32;
constexpr size_t kCentralExternalAttributesOfs = 38;
constexpr size_t kCentralLocalHeaderOfs = 42;

// End of central directory record.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEndDiskOfs = 4;
constexpr size_t kEndCentralDiskOfs = 6;
constexpr size_t kEndEntryCountOfs = 10;
constexpr size_t kEndCentralSizeOfs = 12;
constexpr size_t kEndCentralOffsetOfs = 16;
constexpr size_t kEndCommentSizeOfs = 20;
constexpr size_t kMaxCommentSize = 0xFFFF;

// ZIP64 end of central directory locator, right before the end record.
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64LocatorDiskOfs = 4;
constexpr size_t kEnd64LocatorOffsetOfs = 8;

// ZIP64 end of central directory record (its fixed part).
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr size_t kEnd64Size = 56;
constexpr size_t kEnd64DiskOfs = 16;
constexpr size_t kEnd64CentralDiskOfs = 20;
constexpr size_t kEnd64EntryCountOfs = 32;
constexpr size_t kEnd64CentralSizeOfs = 40;
constexpr size_t kEnd64CentralOffsetOfs = 48;

// General-purpose flag bits.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;

// Extra-field tags.
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodePath = 0x7075;

// The body of the first block with this tag in an extra-field area. A malformed area is read
// only as far as it is sound: a block that claims more bytes than are left ends the walk.
inline std::optional<std::string_view> FindExtraField(std::string_view extra, uint16_t tag) {
    size_t at = 0;
    while (extra.size() - at >= 4) {
        const uint16_t blockTag = Read16(Bytes(extra) + at);
        const uint16_t blockSize = Read16(Bytes(extra) + at + 2);
        if (blockSize > extra.size() - at - 4) break;
        if (blockTag == tag) return extra.substr(at + 4, blockSize);
        at += 4 + size_t(blockSize);
    }
    return std::nullopt;
}

}  // namespace tarpelo::zip::format
