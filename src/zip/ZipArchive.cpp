#include "zip/ZipArchive.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zip/ZipFormat.h"
#include "zip/ZipNames.h"

namespace tarpelo::zip {

using namespace format;

namespace {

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
        if (!Fits(position_, count, end_)) throw IncompleteArchive(L"o diretório central está truncado");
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
    uint64_t Position() const { return position_; }

private:
    void Fill() {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(64 * 1024, end_ - position_));
        buffer_.resize(want);
        bufferPos_ = 0;
        if (source_.ReadAt(position_, buffer_.data(), want) != want)
            throw IncompleteArchive(L"o arquivo terminou antes do fim do diretório central");
    }

    IReadAt& source_;
    uint64_t position_;
    uint64_t end_;
    std::vector<uint8_t> buffer_;
    size_t bufferPos_ = 0;
};

// The ZIP64 extended information field holds, in this order, only the values whose header
// fields are saturated.
void ApplyZip64Extra(ZipEntryInfo& e, std::string_view extra, bool usizeSaturated, bool csizeSaturated,
                     bool offsetSaturated) {
    if (!usizeSaturated && !csizeSaturated && !offsetSaturated) return;
    const auto body = FindExtraField(extra, kExtraZip64);
    if (!body)
        throw EZipException(L"a entrada " + Quoted(e.centralName) + L" não tem o campo ZIP64 de que precisa");
    size_t used = 0;
    auto next = [&](uint64_t& field) {
        if (body->size() - used < 8)
            throw EZipException(L"o campo ZIP64 da entrada " + Quoted(e.centralName) + L" é curto demais");
        field = Read64(Bytes(*body) + used);
        used += 8;
    };
    if (usizeSaturated) next(e.uncompressedSize);
    if (csizeSaturated) next(e.compressedSize);
    if (offsetSaturated) next(e.localHeaderOffset);
}

[[noreturn]] void RaiseEncrypted(const ZipEntryInfo& entry) {
    throw EZipException(L"a entrada " + Quoted(entry.centralName) +
                        L" está protegida por senha (criptografada), o que não é suportado; gere o arquivo zip "
                        L"novamente sem senha");
}

}  // namespace

EZipException IncompleteArchive(const String& detail) {
    return EZipException(L"o arquivo está incompleto ou corrompido (" + detail + L")");
}

String MethodName(uint16_t method) {
    const wchar_t* name = nullptr;
    switch (method) {
    case 0: name = L"Stored"; break;
    case 1: name = L"Shrink"; break;
    case 2: case 3: case 4: case 5: name = L"Reduce"; break;
    case 6: name = L"Implode"; break;
    case 8: name = L"Deflate"; break;
    case 9: name = L"Deflate64"; break;
    case 10: name = L"PKWARE DCL Implode"; break;
    case 12: name = L"BZip2"; break;
    case 14: name = L"LZMA"; break;
    case 18: name = L"IBM TERSE"; break;
    case 19: name = L"IBM LZ77"; break;
    case 20: case 93: name = L"Zstandard"; break;
    case 94: name = L"MP3"; break;
    case 95: name = L"XZ"; break;
    case 96: name = L"JPEG"; break;
    case 97: name = L"WavPack"; break;
    case 98: name = L"PPMd"; break;
    case 99: name = L"AES"; break;
    default: break;
    }
    const String number = L"(" + IntToStr(method) + L")";
    return name ? String(name) + L" " + number : L"desconhecido " + number;
}

bool ZipEntryInfo::Encrypted() const {
    // Method 99 is WinZip's AES: the real method hides behind the encryption.
    return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || method == 99;
}

size_t MemoryReader::ReadAt(uint64_t offset, void* buffer, size_t count) {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

ZipArchive::ZipArchive(IReadAt& source) : source_(source), size_(source.Size()) {
    if (size_ == 0) throw EZipException(L"o arquivo está vazio");
    ReadEndRecords();
    LocateCentralDirectory();
    ReadCentralDirectory();
}

ZipArchive::~ZipArchive() = default;

void ZipArchive::ReadExact(uint64_t offset, void* buffer, size_t count, const String& what) {
    if (!Fits(offset, count, size_) || source_.ReadAt(offset, buffer, count) != count)
        throw IncompleteArchive(what + L" está fora do arquivo");
}

bool ZipArchive::HasSignatureAt(uint64_t offset, uint32_t signature, uint64_t limit) {
    uint8_t bytes[4];
    return Fits(offset, sizeof bytes, limit) && source_.ReadAt(offset, bytes, sizeof bytes) == sizeof bytes &&
           Read32(bytes) == signature;
}

void ZipArchive::RaiseNoEndRecord() {
    // A download or copy cut short still begins like a zip archive; anything else is not one.
    if (HasSignatureAt(0, kLocalSignature, size_))
        throw IncompleteArchive(L"o fim do arquivo zip não foi encontrado");
    throw EZipException(L"o arquivo não é um arquivo zip");
}

void ZipArchive::ReadEndRecords() {
    if (size_ < kEndSize) RaiseNoEndRecord();
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(size_, kEndSize + kMaxCommentSize));
    std::vector<uint8_t> buf(tail);
    const uint64_t tailStart = size_ - tail;
    ReadExact(tailStart, buf.data(), tail, L"o fim do arquivo");

    // Prefer a record whose comment reaches exactly the end of the file; a signature inside a
    // comment does not.
    std::optional<size_t> found;
    for (size_t i = tail - kEndSize + 1; i-- > 0;) {
        if (Read32(&buf[i]) != kEndSignature) continue;
        const size_t commentSize = Read16(&buf[i + kEndCommentSizeOfs]);
        if (i + kEndSize + commentSize == tail) {
            found = i;
            break;
        }
        if (!found && i + kEndSize + commentSize <= tail) found = i;
    }
    if (!found) RaiseNoEndRecord();

    const uint8_t* end = &buf[*found];
    const uint64_t endOffset = tailStart + *found;
    entryCount_ = Read16(end + kEndEntryCountOfs);
    centralSize_ = Read32(end + kEndCentralSizeOfs);
    centralOffset_ = Read32(end + kEndCentralOffsetOfs);
    centralEnd_ = endOffset;
    if (endOffset >= kEnd64LocatorSize &&
        HasSignatureAt(endOffset - kEnd64LocatorSize, kEnd64LocatorSignature, endOffset)) {
        ReadZip64EndRecord(endOffset);
        return;
    }
    if (Read16(end + kEndDiskOfs) != 0 || Read16(end + kEndCentralDiskOfs) != 0)
        throw EZipException(L"arquivos zip divididos em partes não são suportados");
}

// ZIP64: a locator right before the end record points at the ZIP64 end record.
void ZipArchive::ReadZip64EndRecord(uint64_t endOffset) {
    const uint64_t locatorOffset = endOffset - kEnd64LocatorSize;
    uint8_t locator[kEnd64LocatorSize];
    ReadExact(locatorOffset, locator, sizeof locator, L"o localizador ZIP64");
    uint64_t end64Offset = Read64(locator + kEnd64LocatorOffsetOfs);
    // A stub put before the archive moves the record without the locator knowing; the record
    // then sits right before the locator.
    if (!HasSignatureAt(end64Offset, kEnd64Signature, locatorOffset) && locatorOffset >= kEnd64Size &&
        HasSignatureAt(locatorOffset - kEnd64Size, kEnd64Signature, locatorOffset))
        end64Offset = locatorOffset - kEnd64Size;
    if (!Fits(end64Offset, kEnd64Size, locatorOffset)) throw IncompleteArchive(L"o registro de fim ZIP64 está fora do arquivo");
    uint8_t end64[kEnd64Size];
    ReadExact(end64Offset, end64, sizeof end64, L"o registro de fim ZIP64");
    if (Read32(end64) != kEnd64Signature) throw EZipException(L"o registro de fim ZIP64 tem assinatura errada");
    if (Read32(end64 + kEnd64DiskOfs) != 0 || Read32(end64 + kEnd64CentralDiskOfs) != 0 ||
        Read32(locator + kEnd64LocatorDiskOfs) != 0)
        throw EZipException(L"arquivos zip divididos em partes não são suportados");
    entryCount_ = Read64(end64 + kEnd64EntryCountOfs);
    centralSize_ = Read64(end64 + kEnd64CentralSizeOfs);
    centralOffset_ = Read64(end64 + kEnd64CentralOffsetOfs);
    centralEnd_ = end64Offset;
}

// The central directory ends where the end records begin. When the declared offset does not
// lead there, bytes were put before the archive (a self-extractor stub) without adjusting the
// offsets: like Info-ZIP and libarchive, take the directory where it really is, and count that
// stub in every offset.
void ZipArchive::LocateCentralDirectory() {
    if (entryCount_ == 0 || centralSize_ > centralEnd_) return;
    // A directory found where it is declared needs no stub (a size that undercounts it must not
    // make its later headers look like its start).
    if (HasSignatureAt(centralOffset_, kCentralSignature, centralEnd_)) return;
    const uint64_t actual = centralEnd_ - centralSize_;
    if (actual > centralOffset_ && HasSignatureAt(actual, kCentralSignature, centralEnd_)) {
        stubSize_ = actual - centralOffset_;
        centralOffset_ = actual;
    }
}

void ZipArchive::ReadCentralDirectory() {
    if (!Fits(centralOffset_, centralSize_, centralEnd_))
        throw IncompleteArchive(L"o diretório central está fora do arquivo");
    // Each header takes at least 46 bytes, which bounds the count before anything is reserved.
    if (entryCount_ > centralSize_ / kCentralSize)
        throw EZipException(L"o número de entradas não cabe no diretório central");
    entries_.reserve(static_cast<size_t>(std::min<uint64_t>(entryCount_, 65536)));
    SequentialReader in(source_, centralOffset_, centralOffset_ + centralSize_);
    for (uint64_t i = 0; i < entryCount_; ++i) {
        uint8_t h[kCentralSize];
        in.Read(h, sizeof h);
        if (Read32(h) != kCentralSignature) throw EZipException(L"o diretório central tem assinatura errada");
        ZipEntryInfo e;
        e.versionMadeBy = Read16(h + kCentralVersionMadeByOfs);
        e.flags = Read16(h + kCentralFlagsOfs);
        e.method = Read16(h + kCentralMethodOfs);
        e.dosTime = Read16(h + kCentralTimeOfs);
        e.dosDate = Read16(h + kCentralDateOfs);
        e.crc32 = Read32(h + kCentralCrcOfs);
        e.compressedSize = Read32(h + kCentralCompressedSizeOfs);
        e.uncompressedSize = Read32(h + kCentralUncompressedSizeOfs);
        e.externalAttributes = Read32(h + kCentralExternalAttributesOfs);
        e.localHeaderOffset = Read32(h + kCentralLocalHeaderOfs);
        e.rawName = in.ReadString(Read16(h + kCentralNameSizeOfs));
        const std::string extra = in.ReadString(Read16(h + kCentralExtraSizeOfs));
        in.ReadString(Read16(h + kCentralCommentSizeOfs));
        e.centralName = DecodeStoredName(e.rawName, e.flags);
        ApplyZip64Extra(e, extra, e.uncompressedSize == 0xFFFFFFFFu, e.compressedSize == 0xFFFFFFFFu,
                        e.localHeaderOffset == 0xFFFFFFFFu);
        if (!Fits(e.localHeaderOffset, stubSize_, size_))
            throw IncompleteArchive(L"o cabeçalho local da entrada " + Quoted(e.centralName) + L" está fora do arquivo");
        e.localHeaderOffset += stubSize_;
        entries_.push_back(std::move(e));
    }
    RefuseUncountedEntries(in.Position());
}

// An end record that counts fewer entries than the directory holds would hide the rest (a
// script dropped without a word); unpackers differ on which to believe, so the archive is
// refused, naming what it would have hidden.
void ZipArchive::RefuseUncountedEntries(uint64_t position) {
    std::vector<String> names;
    uint64_t more = 0;
    while (HasSignatureAt(position, kCentralSignature, centralEnd_)) {
        uint8_t h[kCentralSize];
        if (!Fits(position, sizeof h, centralEnd_) || source_.ReadAt(position, h, sizeof h) != sizeof h) break;
        const size_t nameSize = Read16(h + kCentralNameSizeOfs);
        const uint64_t next = position + kCentralSize + nameSize + Read16(h + kCentralExtraSizeOfs) +
                              Read16(h + kCentralCommentSizeOfs);
        if (next > centralEnd_) break;
        if (names.size() < kNamedUncounted) {
            std::string raw(nameSize, '\0');
            if (nameSize > 0 && source_.ReadAt(position + kCentralSize, &raw[0], nameSize) != nameSize) break;
            names.push_back(Quoted(DecodeStoredName(raw, Read16(h + kCentralFlagsOfs))));
        } else {
            ++more;
        }
        position = next;
    }
    if (names.empty()) return;
    String list;
    for (const String& name : names) list += (list.empty() ? L"" : L", ") + name;
    if (more > 0) list += L" e mais " + IntToStr(static_cast<long long>(more));
    throw EZipException(L"o arquivo está corrompido: o registro de fim conta menos entradas (" +
                        IntToStr(static_cast<long long>(entryCount_)) +
                        L") do que o diretório central tem, e ficariam de fora " + list);
}

ZipLocalEntry ZipArchive::ReadLocalHeader(const ZipEntryInfo& entry) {
    const String what = L"o cabeçalho local da entrada " + Quoted(entry.centralName);
    // One read for the header, its name and a usual extra area; a second only for a long one.
    uint8_t buffer[kLocalSize + 512];
    if (!Fits(entry.localHeaderOffset, kLocalSize, size_)) throw IncompleteArchive(what + L" está fora do arquivo");
    const size_t got = source_.ReadAt(entry.localHeaderOffset, buffer,
                                      static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size_ - entry.localHeaderOffset)));
    if (got < kLocalSize) throw IncompleteArchive(what + L" está fora do arquivo");
    if (Read32(buffer) != kLocalSignature) throw EZipException(what + L" tem assinatura errada");
    const uint16_t flags = Read16(buffer + kLocalFlagsOfs);
    const size_t nameSize = Read16(buffer + kLocalNameSizeOfs);
    const size_t extraSize = Read16(buffer + kLocalExtraSizeOfs);
    std::string nameAndExtra(nameSize + extraSize, '\0');
    if (kLocalSize + nameAndExtra.size() <= got)
        std::memcpy(&nameAndExtra[0], buffer + kLocalSize, nameAndExtra.size());
    else
        ReadExact(entry.localHeaderOffset + kLocalSize, &nameAndExtra[0], nameAndExtra.size(), what);
    ZipLocalEntry local;
    local.dataOffset = entry.localHeaderOffset + kLocalSize + nameAndExtra.size();
    if (!Fits(local.dataOffset, entry.compressedSize, size_))
        throw IncompleteArchive(L"os dados da entrada " + Quoted(entry.centralName) + L" passam do fim do arquivo");
    if ((flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) RaiseEncrypted(entry);
    const std::string_view localName(nameAndExtra.data(), nameSize);
    const std::string_view localExtra(nameAndExtra.data() + nameSize, extraSize);
    local.name = UnicodePathName(localExtra, localName).value_or(entry.centralName);
    return local;
}

void ZipArchive::CheckSupported(const ZipEntryInfo& entry) {
    const String name = Quoted(entry.centralName);
    if (entry.Encrypted()) RaiseEncrypted(entry);
    if (entry.method != kStored && entry.method != kDeflated)
        throw EZipException(L"a entrada " + name + L" usa o método de compressão " + MethodName(entry.method) +
                            L", que não é suportado; gere o arquivo zip novamente com o método Deflate");
    if (entry.method == kStored && entry.compressedSize != entry.uncompressedSize)
        throw EZipException(L"a entrada " + name + L" está danificada (declara tamanhos diferentes sem compressão)");
}

}  // namespace tarpelo::zip
