// TLS records as they come off the socket, before and after Schannel decrypts them. Pure.
//
// Every record starts with a five-byte header: content type, protocol version (major, minor)
// and the length of the body that follows. The buffer takes bytes in whatever pieces the
// socket gives, hands out whole records one at a time, and packs the plaintext that Schannel
// leaves inside each record (it decrypts in place) at its front, so that the reply parser
// and the archive file get a few large pieces instead of one per 16 KB record.
//
// Layout: [0, plainEnd) plaintext ready to be taken, [plainEnd, begin) spent,
// [begin, end) received and not yet used, [end, capacity) room for the next receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarpelo::http {

namespace tls {
constexpr size_t kRecordHeader = 5;
// The largest body a TLS 1.2 peer may send in one protected record (2^14 + 2048).
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr size_t kMaxRecord = kRecordHeader + kMaxRecordBody;

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
}  // namespace tls

// One whole record (header included) inside the buffer.
struct TTlsRecord {
    char* Data;
    size_t Size;
    uint8_t Type;
};

class TTlsRecordBuffer {
public:
    // capacity must hold at least one record of the largest size.
    explicit TTlsRecordBuffer(size_t capacity);

    // Where the next received bytes go and how many fit (never none). Releases the plaintext
    // handed out by TakePlain and moves the unused bytes to the front first.
    std::pair<char*, size_t> Space();
    void Commit(size_t received);

    // The received bytes not used yet, as the handshake hands them to Schannel.
    std::string_view Pending() const;
    // How many of the pending bytes form whole records. Raises EIdTLSError for a header no
    // TLS peer sends (an unknown type, a major version other than 3, a body too long), which
    // is what a server answering in plain HTTP looks like.
    size_t WholeRecordBytes() const;
    // The first pending record once all of it has arrived; checks its header as above.
    std::optional<TTlsRecord> NextRecord();
    // The first used bytes of the pending ones are done with.
    void Consume(size_t used);

    // Keeps plaintext that lies inside the first pending record (where it was decrypted);
    // call before consuming that record.
    void KeepPlain(const char* data, size_t size);
    // The plaintext kept since the last call; valid until the next Space().
    std::string_view TakePlain();

private:
    std::vector<char> bytes_;
    size_t plainEnd_ = 0;
    size_t plainTaken_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace tarpelo::http
