/*
 * Parses the start of a pg_dump custom-format archive and returns its version, creation date and
 * database name, or nothing when a field is short, out of range or of another format.
 * THeaderReader walks the bytes with a single cursor. ReadArchiveHeader calls it in the header's
 * fixed order: magic, three version bytes, integer and offset sizes, format, compression, seven
 * date integers, then the name.
 */
#include "backup/ArchiveHeader.h"

#include <cstdint>

namespace tarpelo {

namespace {

constexpr std::string_view kMagic = "PGDMP";
// The custom format ("c" in pg_dump's words) is number 1 in the header.
constexpr int kFormatCustom = 1;

// Packs a version for comparison: 1.14 becomes 114, so the accepted range is 107 to 116.
int Version(int major, int minor) { return major * 100 + minor; }

// The archive's integers: a sign byte, then intSize bytes, least significant first.
class THeaderReader {
public:
    explicit THeaderReader(std::string_view bytes) : bytes_(bytes) {}

    bool Byte(int& value) {
        if (at_ >= bytes_.size()) return false;
        value = static_cast<unsigned char>(bytes_[at_++]);
        return true;
    }
    bool Int(int intSize, long long& value) {
        int sign = 0;
        // The sign byte is consumed before the size check; an intSize outside 1 to 8, or fewer
        // bytes left than it names, fails.
        if (!Byte(sign) || intSize < 1 || intSize > 8 || bytes_.size() - at_ < static_cast<size_t>(intSize))
            return false;
        uint64_t magnitude = 0;
        // Least significant byte first: with intSize 4, the bytes 2A 00 00 00 give 42.
        for (int i = 0; i < intSize; ++i)
            magnitude |= uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += intSize;
        // Magnitudes above INT32_MAX are refused so that the later casts to int keep the value;
        // any nonzero sign byte makes the value negative.
        if (magnitude > uint64_t{INT32_MAX}) return false;
        value = sign ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        return true;
    }
    // A length (-1 for none) and that many bytes.
    bool Str(int intSize, std::string& value) {
        long long length = 0;
        if (!Int(intSize, length)) return false;
        // Any negative length reads as an absent string, not only -1.
        if (length < 0) {
            value.clear();
            return true;
        }
        if (bytes_.size() - at_ < static_cast<size_t>(length)) return false;
        value.assign(bytes_.substr(at_, static_cast<size_t>(length)));
        at_ += static_cast<size_t>(length);
        return true;
    }
    bool Skip(std::string_view expected) {
        if (bytes_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

}  // namespace

std::optional<TArchiveHeader> ReadArchiveHeader(std::string_view bytes) {
    THeaderReader r(bytes);
    TArchiveHeader h;
    int intSize = 0, offSize = 0, format = 0;
    if (!r.Skip(kMagic) || !r.Byte(h.VersionMajor) || !r.Byte(h.VersionMinor) || !r.Byte(h.VersionRevision) ||
        !r.Byte(intSize) || !r.Byte(offSize) || !r.Byte(format))
        return std::nullopt;
    const int version = Version(h.VersionMajor, h.VersionMinor);
    // The revision byte takes no part in this check.
    if (version < Version(1, 7) || version > Version(1, 16) || format != kFormatCustom) return std::nullopt;
    // From 1.15 the compression is one byte naming the method; before, an integer level.
    if (version >= Version(1, 15)) {
        int method = 0;
        if (!r.Byte(method)) return std::nullopt;
    } else {
        long long level = 0;
        if (!r.Int(intSize, level)) return std::nullopt;
    }
    long long second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0, dst = 0;
    if (!r.Int(intSize, second) || !r.Int(intSize, minute) || !r.Int(intSize, hour) || !r.Int(intSize, day) ||
        !r.Int(intSize, month) || !r.Int(intSize, year) || !r.Int(intSize, dst) || !r.Str(intSize, h.Database))
        return std::nullopt;
    // struct tm's fields: months from 0, years from 1900.
    h.Second = static_cast<int>(second);
    h.Minute = static_cast<int>(minute);
    h.Hour = static_cast<int>(hour);
    h.Day = static_cast<int>(day);
    // A stored month of 0 becomes 1, and a stored year of 100 becomes 2000.
    h.Month = static_cast<int>(month) + 1;
    h.Year = static_cast<int>(year) + 1900;
    return h;
}

}  // namespace tarpelo
