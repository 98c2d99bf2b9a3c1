/*
 * Copies one entry's data into a sink. CopyTo first checks that the entry is supported and that
 * its compressed bytes lie inside the source, then either copies stored bytes or inflates raw
 * deflate. Both paths work in pieces of at most MaxPiece, update a running CRC-32 on each piece
 * before writing it, and finally compare that CRC, and for deflate the size, with the central
 * directory. The output buffer and the zlib state are made on first use and kept across entries,
 * and cancellation is checked before each piece.
 */
#include "zip/ZipEntryStream.h"

#include <zlib.h>

#include <algorithm>

#include "zip/Crc32.h"
#include "zip/ZipNames.h"

namespace tarpelo::zip {

namespace {

// Compressed bytes read per refill (256 KiB); this small enough value fits zlib's avail_in.
constexpr size_t kInputSize = 256 * 1024;

// Unnamed codes are shown by number, so the message never comes out empty.
String ZlibCodeName(int rc) {
    switch (rc) {
    case Z_NEED_DICT: return L"Z_NEED_DICT";
    case Z_STREAM_ERROR: return L"Z_STREAM_ERROR";
    case Z_DATA_ERROR: return L"Z_DATA_ERROR";
    case Z_MEM_ERROR: return L"Z_MEM_ERROR";
    case Z_BUF_ERROR: return L"Z_BUF_ERROR";
    default: return L"código " + IntToStr(rc);
    }
}

// The exception is returned, not thrown, so each caller throws it; Cause carries the technical
// detail apart from the user's message.
EZipException Damaged(const ZipEntryInfo& entry, const String& cause) {
    EZipException error(L"os dados comprimidos da entrada " + Quoted(entry.centralName) + L" estão danificados");
    error.Cause = cause;
    return error;
}

// Both values go into Cause as decimal numbers, the computed one first.
void CheckCrc(const ZipEntryInfo& entry, uint32_t crc) {
    if (crc == entry.crc32) return;
    EZipException error(L"a entrada " + Quoted(entry.centralName) + L" está danificada (CRC-32 não confere)");
    error.Cause = L"CRC-32 calculado " + IntToStr(crc) + L", declarado " + IntToStr(entry.crc32);
    throw error;
}

}  // namespace

// One raw-deflate zlib state and its input buffer, made on the first deflated entry and reset
// for each next one: a fresh state per entry would allocate its window every time.
struct ZipEntryStream::Inflater {
    // Zero-initialized, so zalloc, zfree and opaque are null and zlib uses its default allocator,
    // which inflateInit2 requires.
    z_stream z{};
    std::unique_ptr<uint8_t[]> input{new uint8_t[kInputSize]};

    Inflater() {
        // A negative window size selects raw deflate, with no zlib header or trailer, as zip
        // stores it.
        const int rc = inflateInit2(&z, -MAX_WBITS);
        if (rc != Z_OK) {
            EZipException error(L"não há memória suficiente para descompactar");
            error.Cause = L"inflateInit2: " + ZlibCodeName(rc);
            throw error;
        }
    }
    ~Inflater() { inflateEnd(&z); }
};

ZipEntryStream::ZipEntryStream(IReadAt& source, const std::atomic<bool>* cancel)
    : source_(source), cancel_(cancel) {}

ZipEntryStream::~ZipEntryStream() = default;

void ZipEntryStream::CheckCancel() const {
    // A relaxed load is enough because only the flag itself is read. Cancelling raises EAbort
    // rather than EZipException.
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw EAbort(L"Descompactação cancelada");
}

uint8_t* ZipEntryStream::Output() {
    // Allocated once (1 MiB) and shared by the stored copy and the inflate output.
    if (!output_) output_.reset(new uint8_t[ZipArchive::MaxPiece]);
    return output_.get();
}

void ZipEntryStream::ReadData(const ZipEntryInfo& entry, uint64_t offset, void* buffer, size_t count) {
    if (source_.ReadAt(offset, buffer, count) != count)
        throw IncompleteArchive(L"os dados da entrada " + Quoted(entry.centralName) + L" passam do fim do arquivo");
}

void ZipEntryStream::CopyTo(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink) {
    ZipArchive::CheckSupported(entry);
    // Compared by subtraction so that dataOffset plus compressedSize cannot wrap around.
    if (dataOffset > source_.Size() || entry.compressedSize > source_.Size() - dataOffset)
        throw IncompleteArchive(L"os dados da entrada " + Quoted(entry.centralName) + L" passam do fim do arquivo");
    // CheckSupported has already ruled out every method but these two.
    if (entry.method == kStored)
        CopyStored(entry, dataOffset, sink);
    else
        Inflate(entry, dataOffset, sink);
}

void ZipEntryStream::CopyStored(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink) {
    uint8_t* buffer = Output();
    uint32_t crc = 0;
    uint64_t done = 0;
    // For stored data CheckSupported made both sizes equal. For example, 2.5 MiB goes in pieces of
    // 1, 1 and 0.5 MiB. An empty entry skips the loop and keeps CRC 0.
    while (done < entry.compressedSize) {
        CheckCancel();
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(ZipArchive::MaxPiece, entry.compressedSize - done));
        ReadData(entry, dataOffset + done, buffer, piece);
        crc = UpdateCrc32(crc, buffer, piece);
        sink.Write(buffer, piece);
        done += piece;
    }
    CheckCrc(entry, crc);
}

void ZipEntryStream::Inflate(const ZipEntryInfo& entry, uint64_t dataOffset, IWriteSink& sink) {
    if (!inflater_)
        inflater_ = std::make_unique<Inflater>();
    else
        inflateReset(&inflater_->z);
    z_stream& z = inflater_->z;
    // inflateReset leaves next_in and avail_in alone; clearing avail_in keeps a previous entry's
    // leftover input from being fed again and forces a read first.
    z.avail_in = 0;
    uint8_t* output = Output();
    uint64_t consumed = 0;  // compressed bytes handed to zlib
    uint64_t produced = 0;
    uint32_t crc = 0;
    for (;;) {
        CheckCancel();
        // Refills only when zlib has taken all input, so consumed never passes compressedSize.
        if (z.avail_in == 0 && consumed < entry.compressedSize) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kInputSize, entry.compressedSize - consumed));
            ReadData(entry, dataOffset + consumed, inflater_->input.get(), piece);
            z.next_in = inflater_->input.get();
            z.avail_in = static_cast<uInt>(piece);
            consumed += piece;
        }
        z.next_out = output;
        z.avail_out = static_cast<uInt>(ZipArchive::MaxPiece);
        // Z_BUF_ERROR is let through below: it only means no progress this call, and the cut-short
        // check decides.
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_MEM_ERROR) {
            EZipException error(L"não há memória suficiente para descompactar a entrada " + Quoted(entry.centralName));
            error.Cause = L"inflate: Z_MEM_ERROR";
            throw error;
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw Damaged(entry, L"inflate: " + ZlibCodeName(rc) + L" (" + Utf8ToUtf16(z.msg ? z.msg : "sem texto") + L")");
        const size_t got = ZipArchive::MaxPiece - z.avail_out;
        // Because produced never exceeds the declared size, this cannot underflow. For example,
        // with 100 declared and 90 produced, 20 more bytes fail, since 20 > 10.
        if (got > entry.uncompressedSize - produced)
            throw Damaged(entry, L"o fluxo deflate passa do tamanho declarado de " + IntToStr(entry.uncompressedSize) +
                                     L" bytes");
        if (got > 0) {
            crc = UpdateCrc32(crc, output, got);
            sink.Write(output, got);
            produced += got;
        }
        if (rc == Z_STREAM_END) break;
        // No progress with all declared input given: the stream is cut short.
        if (got == 0 && z.avail_in == 0 && consumed == entry.compressedSize)
            throw Damaged(entry, L"o fluxo deflate acaba sem seu bloco final, depois de " + IntToStr(produced) + L" de " +
                                     IntToStr(entry.uncompressedSize) + L" bytes");
    }
    // Reached when the final block came early, with fewer bytes than declared.
    if (produced != entry.uncompressedSize)
        throw Damaged(entry, L"o fluxo deflate termina com " + IntToStr(produced) + L" bytes, o cabeçalho declara " +
                                 IntToStr(entry.uncompressedSize));
    CheckCrc(entry, crc);
}

}  // namespace tarpelo::zip
