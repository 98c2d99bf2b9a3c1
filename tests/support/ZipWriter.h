// A small zip writer for tests: builds archives in memory, entry by entry, with every field a
// test may want to get wrong on purpose. Pure C++ over zlib; no <windows.h>.
//
//   tarpelo::testing::ZipWriter zw;
//   zw.Add("001.sql", "select 1;");                        // deflated
//   zw.Add("dir/", "").method = 0;                         // folder entry
//   auto& e = zw.Add("ro.sql", "x", 0);                    // stored
//   e.versionMadeBy = 0x0014; e.externalAttributes = 0x01; // MS-DOS, read-only
//   std::string bytes = zw.Build();
//   WriteBytesToFile(bytes, path);
//
// After Build(), layout() tells where each structure landed, so a test can damage one exactly.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarpelo::testing {

inline uint32_t Crc32(const std::string& bytes) {
    return static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw deflate (no zlib header), as zip method 8 stores it.
inline std::string Deflate(const std::string& data, int level = 6) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

inline void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<uint16_t>(v >> 16));
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}
// Overwrites bytes at an offset of a built archive (for damaging it).
inline void Poke16(std::string& s, size_t at, uint16_t v) {
    s.at(at) = static_cast<char>(v & 0xFF);
    s.at(at + 1) = static_cast<char>(v >> 8);
}
inline void Poke32(std::string& s, size_t at, uint32_t v) {
    Poke16(s, at, static_cast<uint16_t>(v & 0xFFFF));
    Poke16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// MS-DOS date and time fields as zip headers store them.
constexpr uint16_t DosDate(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t DosTime(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// One extra-field block: tag, size, body.
inline std::string ExtraBlock(uint16_t tag, const std::string& body) {
    std::string s;
    Put16(s, tag);
    Put16(s, static_cast<uint16_t>(body.size()));
    return s + body;
}

// Info-ZIP Unicode Path extra field (0x7075): version 1, CRC-32 of the stored name, UTF-8 name.
inline std::string UnicodePathExtra(const std::string& storedName, const std::string& utf8Name,
                                    std::optional<uint32_t> crcOverride = std::nullopt,
                                    uint8_t version = 1) {
    std::string body;
    body += static_cast<char>(version);
    Put32(body, crcOverride ? *crcOverride : Crc32(storedName));
    body += utf8Name;
    return ExtraBlock(0x7075, body);
}

// Host byte of version-made-by: 0 MS-DOS, 3 Unix, 10 Windows NTFS.
constexpr uint16_t MadeBy(uint8_t host, uint8_t version = 20) {
    return static_cast<uint16_t>((host << 8) | version);
}

struct ZipEntry {
    std::string name;  // the stored name bytes (central header; also local unless localName)
    std::string data;  // the uncompressed content
    uint16_t method = 8;  // 0 stored, 8 deflated; any other value stores data as it is
    uint16_t flags = 0;   // bit 0 encrypted, bit 3 data descriptor, bit 11 UTF-8 name
    uint16_t versionMadeBy = MadeBy(0);
    uint16_t versionNeeded = 20;
    uint32_t externalAttributes = 0;
    uint16_t dosDate = DosDate(2020, 6, 15);
    uint16_t dosTime = DosTime(12, 34, 56);
    std::string localExtra;
    std::string centralExtra;
    std::optional<std::string> localName;
    // Deliberate lies and damage.
    std::optional<uint32_t> crcOverride;
    std::optional<std::string> payloadOverride;  // bytes written as the entry's data
    std::optional<uint64_t> compressedSizeOverride;
    std::optional<uint64_t> uncompressedSizeOverride;
    // Sizes and offset in a ZIP64 extra field (0x0001), with 0xFFFFFFFF in the headers.
    bool zip64 = false;
    // No local header or data of its own: the central record points at that earlier entry's
    // (overlapping entries, as zip bombs make them), with that entry's method, sizes and CRC.
    std::optional<size_t> sharesDataOf;
};

struct ZipLayout {
    std::vector<size_t> localHeader;  // offset of each entry's local header
    std::vector<size_t> data;         // offset of each entry's data
    std::vector<size_t> centralHeader;
    size_t centralDirectory = 0;
    size_t eocd64 = 0;  // 0 when none
    size_t eocd64Locator = 0;
    size_t eocd = 0;
};

class ZipWriter {
public:
    ZipEntry& Add(std::string name, std::string data, uint16_t method = 8) {
        ZipEntry e;
        e.name = std::move(name);
        e.data = std::move(data);
        e.method = method;
        entries_.push_back(std::move(e));
        return entries_.back();
    }
    ZipEntry& AddFolder(std::string name) { return Add(std::move(name), std::string(), 0); }
    std::vector<ZipEntry>& entries() { return entries_; }

    // Write the ZIP64 end record and locator, with 0xFFFF/0xFFFFFFFF in the classic end record.
    bool zip64End = false;
    std::string comment;
    // Bytes put before the first entry and counted in every offset (a self-extractor made
    // properly).
    std::string prefix;
    // Bytes put before the whole archive without counting them in any offset (a stub
    // concatenated in front); layout() offsets then leave them out.
    std::string stub;

    std::string Build() {
        layout_ = ZipLayout{};
        std::string out = prefix;
        std::string central;
        struct Written {
            uint32_t crc;
            uint64_t csize, usize, offset;
        };
        std::vector<Written> written;
        for (const ZipEntry& e : entries_) {
            if (e.sharesDataOf) {
                const Written& w = written.at(*e.sharesDataOf);
                const ZipEntry& owner = entries_.at(*e.sharesDataOf);
                layout_.localHeader.push_back(w.offset);
                layout_.data.push_back(layout_.data.at(*e.sharesDataOf));
                layout_.centralHeader.push_back(central.size());
                AppendCentralHeader(central, e, owner.method, w.crc, w.csize, w.usize, w.offset, false);
                written.push_back(w);
                continue;
            }
            const std::string payload = e.payloadOverride ? *e.payloadOverride
                                        : e.method == 8   ? Deflate(e.data)
                                                          : e.data;
            const uint32_t crc = e.crcOverride ? *e.crcOverride : Crc32(e.data);
            const uint64_t csize = e.compressedSizeOverride ? *e.compressedSizeOverride : payload.size();
            const uint64_t usize = e.uncompressedSizeOverride ? *e.uncompressedSizeOverride : e.data.size();
            const uint64_t offset = out.size();
            const bool descriptor = (e.flags & 0x0008) != 0;

            std::string z64;
            if (e.zip64) {
                std::string body;
                Put64(body, usize);
                Put64(body, csize);
                z64 = ExtraBlock(0x0001, body);
            }
            const std::string& lname = e.localName ? *e.localName : e.name;
            layout_.localHeader.push_back(out.size());
            Put32(out, 0x04034b50);
            Put16(out, e.zip64 ? 45 : e.versionNeeded);
            Put16(out, e.flags);
            Put16(out, e.method);
            Put16(out, e.dosTime);
            Put16(out, e.dosDate);
            Put32(out, descriptor ? 0 : crc);
            Put32(out, descriptor ? 0 : e.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(csize));
            Put32(out, descriptor ? 0 : e.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(usize));
            Put16(out, static_cast<uint16_t>(lname.size()));
            Put16(out, static_cast<uint16_t>(z64.size() + e.localExtra.size()));
            out += lname;
            out += z64;
            out += e.localExtra;
            layout_.data.push_back(out.size());
            out += payload;
            if (descriptor) {
                Put32(out, 0x08074b50);
                Put32(out, crc);
                if (e.zip64) {
                    Put64(out, csize);
                    Put64(out, usize);
                } else {
                    Put32(out, static_cast<uint32_t>(csize));
                    Put32(out, static_cast<uint32_t>(usize));
                }
            }

            layout_.centralHeader.push_back(central.size());  // made absolute below
            AppendCentralHeader(central, e, e.method, crc, csize, usize, offset, e.zip64);
            written.push_back({crc, csize, usize, offset});
        }
        layout_.centralDirectory = out.size();
        for (size_t& at : layout_.centralHeader) at += layout_.centralDirectory;
        out += central;
        const uint64_t count = entries_.size();
        if (zip64End) {
            layout_.eocd64 = out.size();
            Put32(out, 0x06064b50);
            Put64(out, 44);  // size of the rest of this record
            Put16(out, MadeBy(0, 45));
            Put16(out, 45);
            Put32(out, 0);  // this disk
            Put32(out, 0);  // disk with the central directory
            Put64(out, count);
            Put64(out, count);
            Put64(out, central.size());
            Put64(out, layout_.centralDirectory);
            layout_.eocd64Locator = out.size();
            Put32(out, 0x07064b50);
            Put32(out, 0);
            Put64(out, layout_.eocd64);
            Put32(out, 1);  // total disks
        }
        layout_.eocd = out.size();
        Put32(out, 0x06054b50);
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, zip64End ? 0xFFFF : static_cast<uint16_t>(count));
        Put16(out, zip64End ? 0xFFFF : static_cast<uint16_t>(count));
        Put32(out, zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(central.size()));
        Put32(out, zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(layout_.centralDirectory));
        Put16(out, static_cast<uint16_t>(comment.size()));
        out += comment;
        return stub + out;
    }

    const ZipLayout& layout() const { return layout_; }

private:
    static void AppendCentralHeader(std::string& central, const ZipEntry& e, uint16_t method, uint32_t crc,
                                    uint64_t csize, uint64_t usize, uint64_t offset, bool zip64) {
        std::string cz64;
        if (zip64) {
            std::string body;
            Put64(body, usize);
            Put64(body, csize);
            Put64(body, offset);
            cz64 = ExtraBlock(0x0001, body);
        }
        Put32(central, 0x02014b50);
        Put16(central, e.versionMadeBy);
        Put16(central, zip64 ? 45 : e.versionNeeded);
        Put16(central, e.flags);
        Put16(central, method);
        Put16(central, e.dosTime);
        Put16(central, e.dosDate);
        Put32(central, crc);
        Put32(central, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(csize));
        Put32(central, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(usize));
        Put16(central, static_cast<uint16_t>(e.name.size()));
        Put16(central, static_cast<uint16_t>(cz64.size() + e.centralExtra.size()));
        Put16(central, 0);  // comment length
        Put16(central, 0);  // disk number start
        Put16(central, 0);  // internal attributes
        Put32(central, e.externalAttributes);
        Put32(central, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
        central += e.name;
        central += cz64;
        central += e.centralExtra;
    }

    std::vector<ZipEntry> entries_;
    ZipLayout layout_;
};

inline void WriteBytesToFile(const std::string& bytes, const std::filesystem::path& path) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path.u8string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.u8string());
}

}  // namespace tarpelo::testing
