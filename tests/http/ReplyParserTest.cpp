// The reply parser against a table of replies, each fed in every way it can be split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpErrors.h"
#include "http/ReplyParser.h"

namespace tarpelo::http {
namespace {

using namespace std::string_literals;

// Unlike a plain collecting sink, this one flags every zero-length Write. Every row therefore also
// checks that the parser never passes on an empty piece.
class StringSink : public TBodySink {
public:
    void Write(const char* data, size_t size) override {
        if (size == 0) ADD_FAILURE() << "empty write";
        body.append(data, size);
    }
    std::string body;
};

// The four ways a parse can end: a body delivered, EIdHTTPProtocolException, EIdReplyError, or
// EIdConnClosedGracefully.
enum class Kind { Body, Protocol, Malformed, Truncated };

struct Outcome {
    Kind kind;
    std::string body;  // what reached the sink
    int status = 0;
    // The sum of Feed's return values, which is the number of bytes the parser claimed as part of
    // the reply.
    size_t consumed = 0;
    bool doneBeforeClose = false;
};

// Kinds are compared by name so that gtest prints a readable value on mismatch.
const char* KindName(Kind k) {
    switch (k) {
    case Kind::Body: return "Body";
    case Kind::Protocol: return "Protocol";
    case Kind::Malformed: return "Malformed";
    case Kind::Truncated: return "Truncated";
    }
    return "?";
}

// Feeds reply in pieces ending at the given cut points, then tells the parser the server
// closed (as a server that sent everything and hung up would).
Outcome Parse(const std::string& reply, const std::vector<size_t>& cuts) {
    StringSink sink;
    TReplyParser parser(sink);
    Outcome out{Kind::Body, ""};
    try {
        size_t at = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(reply.size());
        for (size_t end : ends) {
            if (end < at) continue;
            const size_t used = parser.Feed(reply.data() + at, end - at);
            out.consumed += used;
            // Once the parser is done, the remaining bytes are never fed; this is how row 1's
            // trailing bytes stay unconsumed.
            if (parser.Done()) break;
            // Until it is done, the parser must take every byte it is offered; returning less is
            // only allowed when the reply ends inside the piece.
            if (used != end - at) ADD_FAILURE() << "stopped early without being done";
            at = end;
        }
        out.doneBeforeClose = parser.Done();
        // Close always follows the last piece. It completes a body that runs until the close, and
        // throws EIdConnClosedGracefully for a reply cut short.
        parser.Close();
        out.status = parser.Status();
    } catch (const EIdHTTPProtocolException& e) {
        out.kind = Kind::Protocol;
        out.status = e.ErrorCode;
    } catch (const EIdReplyError&) {
        out.kind = Kind::Malformed;
    } catch (const EIdConnClosedGracefully&) {
        out.kind = Kind::Truncated;
    }
    // The body is captured after any exception too, so the bytes passed on before a fault can be
    // checked.
    out.body = sink.body;
    return out;
}

struct Row {
    std::string reply;
    Kind kind;
    std::string body;  // for Body: the whole body; otherwise what may have reached the sink
    int status;
    bool endsByItself;  // complete without the close (length, chunked, no body)
    size_t trailing = 0;  // bytes after the reply that must be left unconsumed
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";

std::vector<Row> Rows() {
    // Embedded NULs need the s suffix so the string keeps the bytes after them. Row 13 ends its
    // codings with gzip rather than chunked, so its chunk syntax passes through untouched as body
    // until the close.
    return {
        // 0: length
        {kOk + "Content-Length: 5\r\n\r\nhello", Kind::Body, "hello", 200, true},
        // 1: length, then bytes that belong to nothing
        {kOk + "Content-Length: 5\r\n\r\nhelloGARBAGE", Kind::Body, "hello", 200, true, 7},
        // 2: chunked with extensions and a trailer
        {kOk + "Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n6 ; x\r\n world\r\n"
               "0;last\r\nX-Trailer: 1\r\n\r\n",
         Kind::Body, "hello world", 200, true},
        // 3: upper- and lower-case hex, leading zeros, LF-only line ends
        {"HTTP/1.1 200 OK\ntransfer-encoding: CHUNKED\n\n00A\n0123456789\na\nabcdefghij\n0\n\n",
         Kind::Body, "0123456789abcdefghij", 200, true},
        // 4: until close
        {kOk + "Content-Type: application/zip\r\n\r\nPK\x03\x04 until close"s, Kind::Body,
         "PK\x03\x04 until close", 200, false},
        // 5: until close, binary with NULs
        {"HTTP/1.0 200 OK\r\n\r\n\0\0\xff\0"s, Kind::Body, "\0\0\xff\0"s, 200, false},
        // 6: empty 200 by length
        {kOk + "Content-Length: 0\r\n\r\n", Kind::Body, "", 200, true},
        // 7: empty 200 until close
        {kOk + "\r\n", Kind::Body, "", 200, false},
        // 8: 204
        {"HTTP/1.1 204 No Content\r\n\r\n", Kind::Body, "", 204, true},
        // 9: interim replies are skipped
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk +
             "Content-Length: 2\r\n\r\nok",
         Kind::Body, "ok", 200, true},
        // 10: 206 is success too
        {"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", Kind::Body, "abc", 206, true},
        // 11: equal repeated lengths
        {kOk + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", Kind::Body, "abc", 200, true},
        // 12: chunked wins over a length; a final non-chunked coding runs until close
        {kOk + "Content-Length: 100\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         Kind::Body, "abc", 200, true},
        {kOk + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc", Kind::Body, "3\r\nabc", 200, false},
        // 14: leading empty line before the status line is tolerated
        {"\r\n" + kOk + "Content-Length: 1\r\n\r\nx", Kind::Body, "x", 200, true},
        // 15-21: statuses outside success fail before any body
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", Kind::Protocol, "", 404, false},
        {"HTTP/1.1 301 Moved\r\nLocation: http://elsewhere/x\r\n\r\n", Kind::Protocol, "", 301, false},
        {"HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n", Kind::Protocol, "", 302, false},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", Kind::Protocol, "", 304, false},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", Kind::Protocol, "", 401, false},
        {"HTTP/1.1 407 Proxy\r\n\r\n", Kind::Protocol, "", 407, false},
        {"HTTP/1.1 500\r\n\r\n", Kind::Protocol, "", 500, false},
        // 22-25: truncated
        {"", Kind::Truncated, "", 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Le", Kind::Truncated, "", 0, false},
        {kOk + "Content-Length: 10\r\n\r\nhello", Kind::Truncated, "hello", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor", Kind::Truncated, "hellowor", 0, false},
        // 26: chunked without the final empty line after the last chunk
        {kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", Kind::Truncated, "a", 0, false},
        // 27-33: broken chunks
        {kOk + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx", Kind::Malformed, "", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nx", Kind::Malformed, "", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n\r\nx", Kind::Malformed, "", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n-1\r\nx", Kind::Malformed, "", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", Kind::Malformed, "hello", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\r\n0\r\n\r\n", Kind::Malformed, "hello", 0, false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n", Kind::Malformed, "", 0, false},
        // 34-39: bad lengths
        {kOk + "Content-Length: 12a\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length: -1\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length: 5, 6\r\n\r\nhello", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length: 99999999999999999999999\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length:\r\n\r\n", Kind::Malformed, "", 0, false},
        // 40-49: bad heads
        {"HTTP/1.1 2x0 OK\r\n\r\n", Kind::Malformed, "", 0, false},
        {"ICY 200 OK\r\n\r\n", Kind::Malformed, "", 0, false},
        {"HTTP/2 200\r\n\r\n", Kind::Malformed, "", 0, false},
        {"HTTP/1.1 200OK\r\n\r\n", Kind::Malformed, "", 0, false},
        {"HTTP/1.1 099 Low\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "X-A: a\0b\r\n\r\n"s, Kind::Malformed, "", 0, false},
        {kOk + "X-A: a\rb\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "X-A: a\r\n folded\r\n\r\n", Kind::Malformed, "", 0, false},
        {kOk + "Content-Length : 5\r\n\r\nhello", Kind::Malformed, "", 0, false},
        {kOk + ": empty name\r\n\r\n", Kind::Malformed, "", 0, false},
        // 50: NUL in the status line
        {"HTTP/1.1 200 O\0K\r\n\r\n"s, Kind::Malformed, "", 0, false},
    };
}

// Status is compared only for Body and Protocol, since the other rows carry 0. For row 1, consumed
// must be 50 − 7 = 43: the head and "hello", without "GARBAGE".
void Check(size_t row, const std::string& how, const Row& r, const Outcome& o) {
    EXPECT_EQ(KindName(o.kind), std::string(KindName(r.kind))) << "row " << row << " " << how;
    if (r.kind == Kind::Body || r.kind == Kind::Protocol) {
        EXPECT_EQ(o.status, r.status) << "row " << row << " " << how;
    }
    if (r.kind == Kind::Body || r.kind == Kind::Truncated || r.kind == Kind::Protocol) {
        EXPECT_EQ(o.body, r.body) << "row " << row << " " << how;
    } else {  // a malformed reply may have passed on the good part before the fault, never more
        // For a malformed reply, whatever reached the sink must be a prefix of the row's body. Row
        // 31 may pass on "hello" before failing on the X, but nothing else.
        EXPECT_EQ(o.body, r.body.substr(0, o.body.size())) << "row " << row << " " << how;
    }
    if (r.kind == Kind::Body) {
        EXPECT_EQ(o.doneBeforeClose, r.endsByItself) << "row " << row << " " << how;
        EXPECT_EQ(o.consumed, r.reply.size() - r.trailing) << "row " << row << " " << how;
    }
}

// Each row is parsed whole, one byte at a time, split in two at every position, and in equal
// pieces of 2 to 7 bytes. The outcome must not depend on where reads end.
TEST(ReplyParser, TableInEveryChunking) {
    const std::vector<Row> rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        Check(i, "whole", r, Parse(r.reply, {}));
        std::vector<size_t> bytes;
        for (size_t k = 1; k < r.reply.size(); ++k) bytes.push_back(k);
        Check(i, "one byte at a time", r, Parse(r.reply, bytes));
        for (size_t cut = 1; cut < r.reply.size(); ++cut)
            Check(i, "cut at " + std::to_string(cut), r, Parse(r.reply, {cut}));
        for (size_t step = 2; step <= 7; ++step) {
            std::vector<size_t> cuts;
            for (size_t k = step; k < r.reply.size(); k += step) cuts.push_back(k);
            Check(i, "pieces of " + std::to_string(step), r, Parse(r.reply, cuts));
        }
    }
}

// Each input goes one step past a limit. These are: a line longer than kMaxLine; kMaxHeaders + 1
// headers; a head past kMaxHeadBytes; kMaxInterimReplies + 1 interim replies; a chunk extension
// longer than kMaxLine; and 100000 bytes with no line end. Each must be refused as malformed both
// whole and in 1000-byte pieces.
TEST(ReplyParser, BoundsTheHead) {
    const std::string longLine = kOk + "X-Long: " + std::string(TReplyParser::kMaxLine, 'a') + "\r\n\r\n";
    std::string manyHeaders = kOk;
    for (int i = 0; i <= TReplyParser::kMaxHeaders; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    std::string bigHead = kOk;
    while (bigHead.size() <= TReplyParser::kMaxHeadBytes) bigHead += "X: " + std::string(8000, 'b') + "\r\n";
    std::string manyInterim;
    for (int i = 0; i <= TReplyParser::kMaxInterimReplies; ++i) manyInterim += "HTTP/1.1 100 Continue\r\n\r\n";
    manyInterim += kOk + "\r\n";
    const std::string longChunkExt = kOk + "Transfer-Encoding: chunked\r\n\r\n1;" +
                                     std::string(TReplyParser::kMaxLine, 'e') + "\r\nx\r\n0\r\n\r\n";
    const std::string endlessStatus = std::string(100000, 'H');
    const std::string rows[] = {longLine, manyHeaders, bigHead, manyInterim, longChunkExt, endlessStatus};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Outcome whole = Parse(rows[i], {});
        EXPECT_STREQ(KindName(whole.kind), "Malformed") << "row " << i;
        std::vector<size_t> cuts;
        for (size_t k = 1000; k < rows[i].size(); k += 1000) cuts.push_back(k);
        EXPECT_STREQ(KindName(Parse(rows[i], cuts).kind), "Malformed") << "row " << i << " in pieces";
    }
}

TEST(ReplyParser, SixteenHexDigitsAreTheLimit) {
    // Sixteen digits parse (the body is then simply short); seventeen are refused.
    const std::string head = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    // The size is 0xf = 15 bytes, but 16 follow. The sixteenth byte, 'f', stands where the chunk's
    // CRLF is expected, so the reply is malformed.
    EXPECT_STREQ(KindName(Parse(head + "000000000000000f\r\n0123456789abcdef", {}).kind), "Malformed");
    // Exactly the 15 announced bytes arrive and the chunk's CRLF never comes, so the close makes
    // it a truncation.
    EXPECT_STREQ(KindName(Parse(head + "000000000000000f\r\n0123456789abcde", {}).kind), "Truncated");
    EXPECT_STREQ(KindName(Parse(head + "0000000000000000f\r\n0123456789abcde", {}).kind), "Malformed");
    // The largest sixteen-digit size is accepted; the three bytes given are simply short of it.
    EXPECT_STREQ(KindName(Parse(head + "ffffffffffffffff\r\nabc", {}).kind), "Truncated");
}

// With no length and no chunking, Feed takes every byte and passes "abc" on, but only Close can
// end the body. BodyBytes then counts the 3 body bytes, not the head.
TEST(ReplyParser, CloseDelimitedBodyIsNotDoneUntilClose) {
    StringSink sink;
    TReplyParser parser(sink);
    const std::string reply = kOk + "\r\nabc";
    EXPECT_EQ(parser.Feed(reply.data(), reply.size()), reply.size());
    EXPECT_FALSE(parser.Done());
    EXPECT_EQ(sink.body, "abc");
    parser.Close();
    EXPECT_TRUE(parser.Done());
    EXPECT_EQ(parser.BodyBytes(), 3u);
}

// A cut without TLS's closing alert: only a reply framed by its length or its chunks can be
// told complete; one that runs until the close is a truncation.
TEST(ReplyParser, CutWithoutTlsAlertCompletesOnlyFramedReplies) {
    struct Row {
        std::string reply;
        bool complete;
    } rows[] = {
        {kOk + "\r\nabc", false},
        {kOk + "\r\n", false},
        {kOk + "Transfer-Encoding: gzip\r\n\r\nabc", false},
        {kOk + "Content-Length: 3\r\n\r\nabc", true},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
        {"HTTP/1.1 204 No Content\r\n\r\n", true},
        {kOk + "Content-Length: 4\r\n\r\nabc", false},
        {kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
    };
    // CloseWithoutTlsAlert either accepts the reply as done or throws. The error must state how
    // many body bytes arrived; row 6 has 3, so "3 bytes recebidos".
    for (size_t i = 0; i < std::size(rows); ++i) {
        StringSink sink;
        TReplyParser parser(sink);
        parser.Feed(rows[i].reply.data(), rows[i].reply.size());
        try {
            parser.CloseWithoutTlsAlert();
            EXPECT_TRUE(rows[i].complete) << "row " << i << ": taken as complete";
            EXPECT_TRUE(parser.Done()) << "row " << i;
        } catch (const EIdConnClosedGracefully& e) {
            EXPECT_FALSE(rows[i].complete) << "row " << i << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(std::to_string(parser.BodyBytes()) + " bytes recebidos"),
                      std::string::npos)
                << "row " << i << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace tarpelo::http
