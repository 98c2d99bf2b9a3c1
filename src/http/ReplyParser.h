// An incremental parser of one HTTP/1.x reply. Pure: bytes in, body pieces out to a sink.
//
// Bytes may arrive in any split, down to one at a time. Interim 1xx replies are skipped.
// A 2xx body is passed to the sink as it arrives, never held whole: by Content-Length,
// chunked (extensions ignored, trailers read and dropped) or until the server closes.
// Every other status raises EIdHTTPProtocolException as soon as its status line is read,
// so its body never reaches the sink. Hostile replies raise EIdReplyError: lines, header
// sections and header counts are bounded, a chunk size may have at most 16 hex digits,
// lengths must be plain digits that fit, and NUL or a bare CR in the head is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/BodySink.h"

namespace tarpelo::http {

class TReplyParser {
public:
    static constexpr size_t kMaxLine = 8192;          // one status, header or chunk-size line
    static constexpr size_t kMaxHeadBytes = 65536;    // one reply's status line and headers
    static constexpr int kMaxHeaders = 100;
    static constexpr int kMaxInterimReplies = 16;
    static constexpr int kMaxChunkSizeDigits = 16;

    explicit TReplyParser(TBodySink& sink) : sink_(sink) {}

    // Takes the next bytes. Returns how many belong to the reply: all of them until it is
    // complete, fewer only when the reply ends inside this piece.
    size_t Feed(const char* data, size_t size);
    // The server closed the connection: completes a reply that runs until close; raises
    // EIdConnClosedGracefully when the reply is not complete.
    void Close();
    // The secure connection was cut without TLS's closing alert: a reply that runs until the
    // close is a truncation then (anyone on the line can end the TCP connection), and raises
    // EIdConnClosedGracefully like any other incomplete reply.
    void CloseWithoutTlsAlert();

    bool Done() const { return state_ == State::Done; }
    int Status() const { return status_; }
    uint64_t BodyBytes() const { return bodyBytes_; }

private:
    enum class State {
        StatusLine, Header, Length, UntilClose, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done
    };
    enum class Framing { None, Length, Chunked, UntilClose };

    // Collects a line; true once it is complete (without its line break) in line_.
    bool TakeLine(const char*& p, const char* end);
    void OnStatusLine();
    void OnHeaderLine();
    void OnHeadersEnd();
    void OnChunkSizeLine();
    void OnTrailerLine();
    void PassBody(const char*& p, const char* end, uint64_t limit);
    void StartReply();

    TBodySink& sink_;
    State state_ = State::StatusLine;
    std::string line_;
    bool lineHadCr_ = false;
    size_t headBytes_ = 0;
    int headers_ = 0;
    int interim_ = 0;
    int status_ = 0;
    bool haveLength_ = false;
    uint64_t length_ = 0;
    bool chunked_ = false;
    bool haveTransferEncoding_ = false;
    uint64_t remaining_ = 0;
    uint64_t bodyBytes_ = 0;
};

}  // namespace tarpelo::http
