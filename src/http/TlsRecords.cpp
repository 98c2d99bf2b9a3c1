#include "http/TlsRecords.h"

#include <cstring>
#include <stdexcept>

#include "http/HttpErrors.h"

namespace tarpelo::http {

namespace {

// Offsets inside a record header.
constexpr size_t kTypeAt = 0;
constexpr size_t kMajorAt = 1;
constexpr size_t kMinorAt = 2;
constexpr size_t kLengthAt = 3;

[[noreturn]] void NotTls(const unsigned char* h) {
    EIdTLSError error(L"O servidor não respondeu em TLS.");
    error.Cause = L"cabeçalho de registro TLS inválido: tipo " + IntToStr(h[kTypeAt]) + L", versão " +
                  IntToStr(h[kMajorAt]) + L"." + IntToStr(h[kMinorAt]) + L", tamanho " +
                  IntToStr((h[kLengthAt] << 8) | h[kLengthAt + 1]);
    throw error;
}

// The body length of the record whose header starts at h, once the header is checked.
size_t CheckedBodyLength(const char* header) {
    const auto* h = reinterpret_cast<const unsigned char*>(header);
    const uint8_t type = h[kTypeAt];
    const size_t length = (static_cast<size_t>(h[kLengthAt]) << 8) | h[kLengthAt + 1];
    if (type < tls::kChangeCipherSpec || type > tls::kApplicationData || h[kMajorAt] != 3 ||
        length > tls::kMaxRecordBody)
        NotTls(h);
    return length;
}

}  // namespace

TTlsRecordBuffer::TTlsRecordBuffer(size_t capacity) : bytes_(capacity) {
    if (capacity < tls::kMaxRecord) throw std::invalid_argument("TLS buffer below one record");
}

std::pair<char*, size_t> TTlsRecordBuffer::Space() {
    plainEnd_ = plainTaken_ = 0;
    if (begin_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Only a handshake message spread over more records than the buffer holds gets here:
    // application data is drained record by record before the next receive.
    if (end_ == bytes_.size()) {
        EIdTLSError error(L"Mensagem TLS grande demais.");
        error.Cause = L"mais de " + IntToStr(static_cast<long long>(bytes_.size())) +
                      L" bytes recebidos sem um registro que o Schannel aceitasse";
        throw error;
    }
    return {bytes_.data() + end_, bytes_.size() - end_};
}

void TTlsRecordBuffer::Commit(size_t received) {
    if (received > bytes_.size() - end_) throw std::logic_error("TLS buffer overrun");
    end_ += received;
}

std::string_view TTlsRecordBuffer::Pending() const {
    return std::string_view(bytes_.data() + begin_, end_ - begin_);
}

size_t TTlsRecordBuffer::WholeRecordBytes() const {
    size_t at = begin_;
    while (end_ - at >= tls::kRecordHeader) {
        const size_t size = tls::kRecordHeader + CheckedBodyLength(bytes_.data() + at);
        if (end_ - at < size) break;
        at += size;
    }
    return at - begin_;
}

std::optional<TTlsRecord> TTlsRecordBuffer::NextRecord() {
    if (end_ - begin_ < tls::kRecordHeader) return std::nullopt;
    char* header = bytes_.data() + begin_;
    const size_t size = tls::kRecordHeader + CheckedBodyLength(header);
    if (end_ - begin_ < size) return std::nullopt;
    return TTlsRecord{header, size, static_cast<uint8_t>(header[kTypeAt])};
}

void TTlsRecordBuffer::Consume(size_t used) {
    if (used > end_ - begin_) throw std::logic_error("TLS buffer: more used than received");
    begin_ += used;
}

void TTlsRecordBuffer::KeepPlain(const char* data, size_t size) {
    if (size == 0) return;
    const std::optional<TTlsRecord> record = NextRecord();
    const char* recordEnd = record ? record->Data + record->Size : nullptr;
    if (!record || data < record->Data || data > recordEnd || size > static_cast<size_t>(recordEnd - data))
        throw std::logic_error("TLS buffer: plaintext outside the first record");
    // The packed plaintext ends before the record begins and this piece lies inside it, so
    // the move only overwrites spent bytes and the record itself, never a later one.
    std::memmove(bytes_.data() + plainEnd_, data, size);
    plainEnd_ += size;
}

std::string_view TTlsRecordBuffer::TakePlain() {
    const std::string_view plain(bytes_.data() + plainTaken_, plainEnd_ - plainTaken_);
    plainTaken_ = plainEnd_;
    return plain;
}

}  // namespace tarpelo::http
