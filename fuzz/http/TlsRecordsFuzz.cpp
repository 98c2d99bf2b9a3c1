// Feeds arbitrary bytes to the TLS record buffer, in pieces whose size the first byte picks,
// taking each whole record's body as its plaintext, and checks the outcome against a plain
// reading of the same bytes: the same bodies in order, a refusal exactly when a header is
// bad, and the unfinished tail left pending.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/HttpErrors.h"
#include "http/TlsRecords.h"

namespace {

using namespace tarpelo::http;

struct Reading {
    std::string bodies;
    bool refused = false;
    size_t wholeBytes = 0;
};

Reading ReadPlainly(const uint8_t* data, size_t size) {
    Reading r;
    size_t at = 0;
    while (size - at >= tls::kRecordHeader) {
        const uint8_t* h = data + at;
        const size_t length = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (h[0] < 20 || h[0] > 23 || h[1] != 3 || length > tls::kMaxRecordBody) {
            r.refused = true;
            break;
        }
        if (size - at < tls::kRecordHeader + length) break;
        r.bodies.append(reinterpret_cast<const char*>(h) + tls::kRecordHeader, length);
        at += tls::kRecordHeader + length;
    }
    r.wholeBytes = at;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = (static_cast<size_t>(data[0]) * 97) % 20000 + 1;
    ++data;
    --size;
    const Reading expected = ReadPlainly(data, size);

    TTlsRecordBuffer buffer(tls::kMaxRecord);
    std::string bodies;
    bool refused = false;
    try {
        for (size_t at = 0; at < size;) {
            const auto [room, roomSize] = buffer.Space();
            const size_t n = std::min({roomSize, step, size - at});
            std::memcpy(room, data + at, n);
            buffer.Commit(n);
            at += n;
            while (const auto record = buffer.NextRecord()) {
                buffer.KeepPlain(record->Data + tls::kRecordHeader, record->Size - tls::kRecordHeader);
                buffer.Consume(record->Size);
            }
            bodies.append(buffer.TakePlain());
        }
    } catch (const EIdTLSError&) {
        refused = true;
        bodies.append(buffer.TakePlain());  // the records before the bad header
    }
    if (bodies != expected.bodies || refused != expected.refused) abort();
    if (!refused && buffer.Pending() != std::string_view(reinterpret_cast<const char*>(data) + expected.wholeBytes,
                                                         size - expected.wholeBytes))
        abort();
    return 0;
}
