// The TLS record buffer against streams of records fed in every split, with a stand-in for
// Schannel's in-place decryption: a body is two bytes of nonce, the plaintext, three of tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/HttpErrors.h"
#include "http/TlsRecords.h"

namespace tarpelo::http {
namespace {

constexpr size_t kNonce = 2;
constexpr size_t kTag = 3;

std::string Header(uint8_t type, size_t bodySize, uint8_t minor = 3) {
    return {static_cast<char>(type), 3, static_cast<char>(minor), static_cast<char>(bodySize >> 8),
            static_cast<char>(bodySize & 0xFF)};
}

std::string Record(uint8_t type, const std::string& plain) {
    return Header(type, kNonce + plain.size() + kTag) + "nn" + plain + "ttt";
}

struct Stream {
    std::string bytes;
    std::string plain;           // every record's plaintext, in order
    std::vector<uint8_t> types;  // every whole record's type
    size_t wholeBytes = 0;       // the bytes that form whole records
};

Stream Build(std::initializer_list<std::pair<uint8_t, std::string>> records, const std::string& tail = "") {
    Stream s;
    for (const auto& [type, plain] : records) {
        s.bytes += Record(type, plain);
        s.plain += plain;
        s.types.push_back(type);
    }
    s.wholeBytes = s.bytes.size();
    s.bytes += tail;
    return s;
}

struct Result {
    std::string plain;
    std::vector<uint8_t> types;
    std::string pending;
    size_t largestPiece = 0;
};

// Receives input in the given pieces (each as much as the buffer has room for at a time),
// draining every whole record after each receive as the TLS stream does.
Result Drain(TTlsRecordBuffer& buffer, const std::string& input, const std::vector<size_t>& cuts) {
    Result r;
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    size_t at = 0;
    for (size_t end : ends) {
        while (at < end) {
            const auto [room, roomSize] = buffer.Space();
            const size_t n = std::min(roomSize, end - at);
            std::memcpy(room, input.data() + at, n);
            buffer.Commit(n);
            at += n;
            while (const auto record = buffer.NextRecord()) {
                r.types.push_back(record->Type);
                const size_t plainSize = record->Size - tls::kRecordHeader - kNonce - kTag;
                buffer.KeepPlain(record->Data + tls::kRecordHeader + kNonce, plainSize);
                buffer.Consume(record->Size);
            }
            const std::string_view piece = buffer.TakePlain();
            r.plain.append(piece);
            r.largestPiece = std::max(r.largestPiece, piece.size());
        }
    }
    r.pending = std::string(buffer.Pending());
    return r;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

TEST(TlsRecordBuffer, StreamsInEverySplit) {
    const std::string largest = Pattern(tls::kMaxRecordBody - kNonce - kTag);
    const Stream rows[] = {
        Build({}),
        Build({{tls::kApplicationData, "hello"}}),
        Build({{tls::kHandshake, "fin"}, {tls::kApplicationData, "abc"}, {tls::kApplicationData, ""},
               {tls::kApplicationData, "defgh"}}),
        Build({{tls::kApplicationData, largest}, {tls::kApplicationData, "after the largest"}}),
        Build({{tls::kApplicationData, "whole"}}, Record(tls::kApplicationData, "cut short").substr(0, 9)),
        Build({{tls::kApplicationData, "x"}, {tls::kAlert, ""}}, Header(tls::kApplicationData, 40).substr(0, 3)),
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Stream& s = rows[i];
        const std::string expectedPending = s.bytes.substr(s.wholeBytes);
        // Big rows: every split near the start, the record edges and the end; small rows: all.
        std::vector<size_t> splits;
        for (size_t k = 0; k <= s.bytes.size(); ++k)
            if (s.bytes.size() < 400 || k < 64 || s.bytes.size() - k < 64 ||
                (k > tls::kMaxRecord - 32 && k < tls::kMaxRecord + 32))
                splits.push_back(k);
        for (size_t k : splits) {
            // The smallest buffer allowed, so the largest record only fits after compaction.
            TTlsRecordBuffer buffer(tls::kMaxRecord);
            const Result r = Drain(buffer, s.bytes, {k});
            ASSERT_EQ(r.plain, s.plain) << "row " << i << ", split at " << k;
            ASSERT_EQ(r.types, s.types) << "row " << i << ", split at " << k;
            ASSERT_EQ(r.pending, expectedPending) << "row " << i << ", split at " << k;
        }
        if (s.bytes.size() < 400) {
            std::vector<size_t> everyByte;
            for (size_t k = 1; k < s.bytes.size(); ++k) everyByte.push_back(k);
            TTlsRecordBuffer buffer(tls::kMaxRecord);
            const Result r = Drain(buffer, s.bytes, everyByte);
            EXPECT_EQ(r.plain, s.plain) << "row " << i << ", one byte at a time";
            EXPECT_EQ(r.pending, expectedPending) << "row " << i << ", one byte at a time";
        }
    }
}

TEST(TlsRecordBuffer, PacksThePlaintextOfOneReceiveIntoOnePiece) {
    std::string input, plain;
    for (int i = 0; i < 50; ++i) {
        const std::string piece = Pattern(1000 + i);
        input += Record(tls::kApplicationData, piece);
        plain += piece;
    }
    TTlsRecordBuffer buffer(256 * 1024);
    const Result r = Drain(buffer, input, {});
    EXPECT_EQ(r.plain, plain);
    EXPECT_EQ(r.largestPiece, plain.size()) << "the records of one receive must reach the parser as one piece";
}

TEST(TlsRecordBuffer, HeadersNoTlsPeerSends) {
    struct Row {
        std::string bytes;
        bool refused;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n", true},  // a plain HTTP server behind an https:// address
        {Header(19, 0), true},
        {Header(24, 0), true},
        {std::string{23, 2, 0, 0, 0}, true},
        {std::string{23, 4, 0, 0, 0}, true},
        {Header(23, tls::kMaxRecordBody + 1), true},
        {Header(23, tls::kMaxRecordBody), false},
        {Header(tls::kChangeCipherSpec, 0, 0), false},  // SSL 3.0 style version, empty body
        {Header(tls::kHandshake, 1, 1), false},
        {"HTTP", false},                                // not yet a whole header
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TTlsRecordBuffer buffer(tls::kMaxRecord);
        const auto [room, roomSize] = buffer.Space();
        std::memcpy(room, rows[i].bytes.data(), rows[i].bytes.size());
        buffer.Commit(rows[i].bytes.size());
        bool refusedNext = false, refusedWhole = false;
        try {
            buffer.NextRecord();
        } catch (const EIdTLSError& e) {
            refusedNext = true;
            EXPECT_FALSE(e.Cause.empty()) << "row " << i;
        }
        try {
            buffer.WholeRecordBytes();
        } catch (const EIdTLSError&) {
            refusedWhole = true;
        }
        EXPECT_EQ(refusedNext, rows[i].refused) << "row " << i;
        EXPECT_EQ(refusedWhole, rows[i].refused) << "row " << i;
    }
}

// The handshake hands every whole record to Schannel at once and keeps what it left over.
TEST(TlsRecordBuffer, HandshakeTakesWholeRecordsAndKeepsTheRest) {
    const std::string first = Record(tls::kHandshake, "server hello");
    const std::string second = Record(tls::kHandshake, "certificate");
    const std::string third = Record(tls::kApplicationData, "early");
    TTlsRecordBuffer buffer(tls::kMaxRecord);
    auto [room, roomSize] = buffer.Space();
    const std::string input = first + second + third.substr(0, 4);
    std::memcpy(room, input.data(), input.size());
    buffer.Commit(input.size());
    EXPECT_EQ(buffer.WholeRecordBytes(), first.size() + second.size());
    buffer.Consume(first.size());  // Schannel said the second record was extra
    EXPECT_EQ(buffer.Pending(), second + third.substr(0, 4));
    buffer.Consume(second.size());
    std::tie(room, roomSize) = buffer.Space();
    std::memcpy(room, third.data() + 4, third.size() - 4);
    buffer.Commit(third.size() - 4);
    const auto record = buffer.NextRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(std::string(record->Data, record->Size), third);
}

TEST(TlsRecordBuffer, RefusesMisuseInsteadOfCorruptingRecords) {
    TTlsRecordBuffer buffer(tls::kMaxRecord);
    const std::string two = Record(tls::kApplicationData, "one") + Record(tls::kApplicationData, "two");
    auto [room, roomSize] = buffer.Space();
    std::memcpy(room, two.data(), two.size());
    buffer.Commit(two.size());
    const char* inSecond = buffer.Pending().data() + two.size() / 2 + tls::kRecordHeader;
    EXPECT_THROW(buffer.KeepPlain(inSecond, 2), std::logic_error);
    EXPECT_THROW(buffer.Consume(two.size() + 1), std::logic_error);
    EXPECT_THROW(buffer.Commit(tls::kMaxRecord), std::logic_error);
    EXPECT_THROW(TTlsRecordBuffer(tls::kMaxRecord - 1), std::invalid_argument);

    // Whole records left unused until the buffer is full: no room can be given.
    TTlsRecordBuffer full(tls::kMaxRecord);
    std::tie(room, roomSize) = full.Space();
    const std::string filler = Record(tls::kHandshake, Pattern(roomSize - tls::kRecordHeader - kNonce - kTag));
    std::memcpy(room, filler.data(), filler.size());
    full.Commit(filler.size());
    EXPECT_THROW(full.Space(), EIdTLSError);
}

}  // namespace
}  // namespace tarpelo::http
