#include "zip/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "zip/ZipNames.h"

namespace tarpelo::zip {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kInputSize = 256 * 1024;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

// offset + length lies within [0, limit], without overflow.
bool Fits(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// Reads the central directory in large pieces rather than two small reads per entry.
class SequentialReader {
public:
    SequentialReader(IReadAt& source, uint64_t start, uint64_t end)
        : source_(source), position_(start), end_(end) {}

    // Copies the next count bytes; raises when they run past the end.
    void Read(void* out, size_t count) {
        if (!Fits(position_, count, end_))
            throw EZipException(L"o diretório central está truncado");
        uint8_t* dst = static_cast<uint8_t*>(out);
        while (count > 0) {
            if (bufferPos_ == buffer_.size()) Fill();
            const size_t n = std::min(count, buffer_.size() - bufferPos_);
            std::memcpy(dst, buffer_.data() + bufferPos_, n);
            bufferPos_ += n;
            position_ += n;
            dst += n;
            count -= n;
        }
    }
    std::string ReadString(size_t count) {
        std::string s(count, '\0');
        if (count > 0) Read(&s[0], count);
        return s;
    }

private:
    void Fill() {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(64 * 1024, end_ - position_));
        buffer_.resize(want);
        bufferPos_ = 0;
        if (source_.ReadAt(position_, buffer_.data(), want) != want)
            throw EZipException(L"o arquivo terminou antes do fim do diretório central");
    }

    IReadAt& source_;
    uint64_t position_;
    uint64_t end_;
    std::vector<uint8_t> buffer_;
    size_t bufferPos_ = 0;
};

// The ZIP64 extended information field (0x0001) holds, in this order, only the values whose
// header fields are saturated.
void ApplyZip64Extra(ZipEntryInfo& e, const std::string& extra, bool usizeSaturated,
                     bool csizeSaturated, bool offsetSaturated) {
    if (!usizeSaturated && !csizeSaturated && !offsetSaturated) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(extra.data());
    size_t at = 0;
    while (extra.size() - at >= 4) {
        const uint16_t tag = Get16(p + at);
        const uint16_t size = Get16(p + at + 2);
        if (size > extra.size() - at - 4) break;
        if (tag == 0x0001) {
            const uint8_t* body = p + at + 4;
            size_t used = 0;
            auto next = [&](uint64_t& field) {
                if (size - used < 8) throw EZipException(L"o campo ZIP64 da entrada \"" + e.centralName + L"\" é curto demais");
                field = Get64(body + used);
                used += 8;
            };
            if (usizeSaturated) next(e.uncompressedSize);
            if (csizeSaturated) next(e.compressedSize);
            if (offsetSaturated) next(e.localHeaderOffset);
            return;
        }
        at += 4 + size;
    }
    throw EZipException(L"a entrada \"" + e.centralName + L"\" não tem o campo ZIP64 de que precisa");
}

}  // namespace

size_t MemoryReader::ReadAt(uint64_t offset, void* buffer, size_t count) {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

ZipArchive::ZipArchive(IReadAt& source) : source_(source), size_(source.Size()) {
    if (size_ == 0) throw EZipException(L"o arquivo está vazio");
    ReadEndRecords();
    ReadCentralDirectory();
}

ZipArchive::~ZipArchive() = default;

void ZipArchive::ReadExact(uint64_t offset, void* buffer, size_t count, const wchar_t* what) {
    if (!Fits(offset, count, size_) || source_.ReadAt(offset, buffer, count) != count)
        throw EZipException(String(what) + L" está fora do arquivo (arquivo truncado)");
}

void ZipArchive::ReadEndRecords() {
    if (size_ < kEndSize) throw EZipException(L"o arquivo é pequeno demais para ser um arquivo zip");
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(size_, kEndSize + kMaxCommentSize));
    std::vector<uint8_t> buf(tail);
    const uint64_t tailStart = size_ - tail;
    ReadExact(tailStart, buf.data(), tail, L"o fim do arquivo");

    // Prefer a record whose comment reaches exactly the end of the file; a signature inside a
    // comment does not.
    std::optional<size_t> found;
    for (size_t i = tail - kEndSize + 1; i-- > 0;) {
        if (Get32(&buf[i]) != kEndSignature) continue;
        const size_t commentSize = Get16(&buf[i + 20]);
        if (i + kEndSize + commentSize == tail) {
            found = i;
            break;
        }
        if (!found && i + kEndSize + commentSize <= tail) found = i;
    }
    if (!found)
        throw EZipException(L"o arquivo não é um arquivo zip (registro de fim do diretório central não encontrado)");

    const uint8_t* end = &buf[*found];
    const uint64_t endOffset = tailStart + *found;
    const uint16_t disk = Get16(end + 4);
    const uint16_t centralDisk = Get16(end + 6);
    entryCount_ = Get16(end + 10);
    centralSize_ = Get32(end + 12);
    centralOffset_ = Get32(end + 16);
    centralEnd_ = endOffset;

    // ZIP64: a locator right before the end record points at the ZIP64 end record.
    if (endOffset >= kEnd64LocatorSize) {
        uint8_t locator[kEnd64LocatorSize];
        ReadExact(endOffset - kEnd64LocatorSize, locator, sizeof locator, L"o localizador ZIP64");
        if (Get32(locator) == kEnd64LocatorSignature) {
            const uint64_t end64Offset = Get64(locator + 8);
            if (!Fits(end64Offset, kEnd64Size, endOffset - kEnd64LocatorSize))
                throw EZipException(L"o registro de fim ZIP64 está fora do arquivo");
            uint8_t end64[kEnd64Size];
            ReadExact(end64Offset, end64, sizeof end64, L"o registro de fim ZIP64");
            if (Get32(end64) != kEnd64Signature)
                throw EZipException(L"o registro de fim ZIP64 tem assinatura errada");
            if (Get32(end64 + 16) != 0 || Get32(end64 + 20) != 0 || Get32(locator + 4) != 0)
                throw EZipException(L"arquivos zip divididos em partes não são suportados");
            entryCount_ = Get64(end64 + 32);
            centralSize_ = Get64(end64 + 40);
            centralOffset_ = Get64(end64 + 48);
            centralEnd_ = end64Offset;
            return;
        }
    }
    if (disk != 0 || centralDisk != 0)
        throw EZipException(L"arquivos zip divididos em partes não são suportados");
}

void ZipArchive::ReadCentralDirectory() {
    if (!Fits(centralOffset_, centralSize_, centralEnd_))
        throw EZipException(L"o diretório central está fora do arquivo");
    // Each header takes at least 46 bytes, which bounds the count before anything is reserved.
    if (entryCount_ > centralSize_ / kCentralHeaderSize)
        throw EZipException(L"o número de entradas não cabe no diretório central");
    entries_.reserve(static_cast<size_t>(std::min<uint64_t>(entryCount_, 65536)));
    SequentialReader in(source_, centralOffset_, centralOffset_ + centralSize_);
    for (uint64_t i = 0; i < entryCount_; ++i) {
        uint8_t h[kCentralHeaderSize];
        in.Read(h, sizeof h);
        if (Get32(h) != kCentralHeaderSignature)
            throw EZipException(L"o diretório central tem assinatura errada");
        ZipEntryInfo e;
        e.versionMadeBy = Get16(h + 4);
        e.flags = Get16(h + 8);
        e.method = Get16(h + 10);
        e.dosTime = Get16(h + 12);
        e.dosDate = Get16(h + 14);
        e.crc32 = Get32(h + 16);
        e.compressedSize = Get32(h + 20);
        e.uncompressedSize = Get32(h + 24);
        const uint16_t nameSize = Get16(h + 28);
        const uint16_t extraSize = Get16(h + 30);
        const uint16_t commentSize = Get16(h + 32);
        e.externalAttributes = Get32(h + 38);
        e.localHeaderOffset = Get32(h + 42);
        e.rawName = in.ReadString(nameSize);
        const std::string extra = in.ReadString(extraSize);
        in.ReadString(commentSize);
        e.centralName = DecodeStoredName(e.rawName, e.flags);
        ApplyZip64Extra(e, extra, e.uncompressedSize == 0xFFFFFFFFu, e.compressedSize == 0xFFFFFFFFu,
                        e.localHeaderOffset == 0xFFFFFFFFu);
        entries_.push_back(std::move(e));
    }
}

ZipLocalEntry ZipArchive::ReadLocalHeader(const ZipEntryInfo& entry) {
    uint8_t h[kLocalHeaderSize];
    ReadExact(entry.localHeaderOffset, h, sizeof h, L"o cabeçalho local");
    if (Get32(h) != kLocalHeaderSignature)
        throw EZipException(L"o cabeçalho local da entrada \"" + entry.centralName + L"\" tem assinatura errada");
    const uint16_t flags = Get16(h + 6);
    const uint16_t nameSize = Get16(h + 26);
    const uint16_t extraSize = Get16(h + 28);
    std::string nameAndExtra(size_t(nameSize) + extraSize, '\0');
    if (!nameAndExtra.empty())
        ReadExact(entry.localHeaderOffset + kLocalHeaderSize, &nameAndExtra[0], nameAndExtra.size(),
                  L"o cabeçalho local");
    ZipLocalEntry local;
    local.dataOffset = entry.localHeaderOffset + kLocalHeaderSize + nameAndExtra.size();
    if (!Fits(local.dataOffset, entry.compressedSize, size_))
        throw EZipException(L"os dados da entrada \"" + entry.centralName + L"\" passam do fim do arquivo");
    if ((flags & 0x0041) != 0 || entry.Encrypted())
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" está criptografada");
    const std::string_view localName(nameAndExtra.data(), nameSize);
    const std::string_view localExtra(nameAndExtra.data() + nameSize, extraSize);
    local.name = UnicodePathName(localExtra, localName).value_or(entry.centralName);
    return local;
}

uint8_t* ZipArchive::InputBuffer() {
    if (!input_) input_.reset(new uint8_t[kInputSize]);
    return input_.get();
}

uint8_t* ZipArchive::OutputBuffer() {
    if (!output_) output_.reset(new uint8_t[MaxPiece]);
    return output_.get();
}

void ZipArchive::CheckSupported(const ZipEntryInfo& entry) {
    if (entry.Encrypted())
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" está criptografada");
    if (entry.method != kStored && entry.method != kDeflated)
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" usa um método de compressão não suportado (" +
                            IntToStr(entry.method) + L")");
}

void ZipArchive::Extract(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink) {
    CheckSupported(entry);
    if (entry.method == kStored)
        CopyStored(entry, local, sink);
    else
        Inflate(entry, local, sink);
}

void ZipArchive::CopyStored(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink) {
    if (entry.compressedSize != entry.uncompressedSize)
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" declara tamanhos diferentes sem compressão");
    uint8_t* buffer = OutputBuffer();
    uLong crc = ::crc32(0L, Z_NULL, 0);
    uint64_t done = 0;
    while (done < entry.compressedSize) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(MaxPiece, entry.compressedSize - done));
        ReadExact(local.dataOffset + done, buffer, piece, L"os dados da entrada");
        crc = ::crc32(crc, buffer, static_cast<uInt>(piece));
        sink.Write(buffer, piece);
        done += piece;
    }
    if (static_cast<uint32_t>(crc) != entry.crc32)
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" está danificada (CRC-32 não confere)");
}

void ZipArchive::Inflate(const ZipEntryInfo& entry, const ZipLocalEntry& local, IWriteSink& sink) {
    struct Stream {
        z_stream z{};
        bool open = false;
        ~Stream() {
            if (open) inflateEnd(&z);
        }
    } s;
    if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK) throw EZipException(L"não foi possível iniciar a descompressão");
    s.open = true;
    const String damaged = L"os dados comprimidos da entrada \"" + entry.centralName + L"\" estão danificados";
    uint8_t* input = InputBuffer();
    uint8_t* output = OutputBuffer();
    uint64_t consumed = 0;  // compressed bytes handed to zlib
    uint64_t produced = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        if (s.z.avail_in == 0 && consumed < entry.compressedSize) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kInputSize, entry.compressedSize - consumed));
            ReadExact(local.dataOffset + consumed, input, piece, L"os dados da entrada");
            s.z.next_in = input;
            s.z.avail_in = static_cast<uInt>(piece);
            consumed += piece;
        }
        s.z.next_out = output;
        s.z.avail_out = static_cast<uInt>(MaxPiece);
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZipException(damaged);
        const size_t got = MaxPiece - s.z.avail_out;
        if (got > entry.uncompressedSize - produced)
            throw EZipException(L"os dados da entrada \"" + entry.centralName + L"\" passam do tamanho declarado");
        if (got > 0) {
            crc = ::crc32(crc, output, static_cast<uInt>(got));
            sink.Write(output, got);
            produced += got;
        }
        if (rc == Z_STREAM_END) break;
        // No progress with all declared input given: the stream is cut short.
        if (got == 0 && s.z.avail_in == 0 && consumed == entry.compressedSize)
            throw EZipException(L"os dados comprimidos da entrada \"" + entry.centralName + L"\" estão truncados");
    }
    if (produced != entry.uncompressedSize)
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" tem menos dados que o tamanho declarado");
    if (static_cast<uint32_t>(crc) != entry.crc32)
        throw EZipException(L"a entrada \"" + entry.centralName + L"\" está danificada (CRC-32 não confere)");
}

}  // namespace tarpelo::zip
