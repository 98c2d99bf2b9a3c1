/*
 * Runs an HTTP/1.x reply through a state machine, one Feed piece at a time. TakeLine gathers
 * status, header, chunk-size and trailer lines into line_ across pieces and hands each complete
 * line to its On* handler. The handlers move state_ on. Body states pass bytes straight to the
 * sink through PassBody. StartReply resets the per-reply fields so that the real reply can follow
 * an interim 1xx reply. Close or CloseWithoutTlsAlert must be called when the connection ends, to
 * finish a reply that runs until close or to raise for a cut one.
 */
#include "http/ReplyParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/Ascii.h"
#include "http/HttpErrors.h"

namespace tarpelo::http {

namespace {

// Every parse failure goes through here, so each one raises EIdReplyError with the Portuguese text
// and the detail appended.
[[noreturn]] void Malformed(const wchar_t* what) {
    throw EIdReplyError(String(L"Resposta HTTP inválida: ") + what + L".");
}

bool IsDigit(char c) { return IsAsciiDigit(static_cast<unsigned char>(c)); }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 9110 token characters, the only ones a header name may hold.
bool IsTokenChar(char c) {
    if (IsAsciiAlnum(static_cast<unsigned char>(c))) return true;
    // strchr would match the string's terminating NUL for c == 0, so NUL is excluded by hand.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A reason phrase for the error text: printable ASCII only, bounded.
String ReasonText(const std::string& reason) {
    String out;
    // The text is cut to 200 bytes, and each byte outside 0x20..0x7E becomes '?' so that control
    // bytes never reach the error message.
    for (char c : reason.substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? static_cast<wchar_t>(c) : L'?';
    return out;
}

uint64_t ParseContentLength(const std::string& value) {
    // A list of equal values ("5, 5") is allowed; anything else is ambiguous.
    bool have = false;
    uint64_t result = 0;
    size_t start = 0;
    // The `<=` lets the item after the last comma be read; start then passes size() and the loop
    // ends, so a trailing comma yields an empty item and is refused.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string item = Trim(value.substr(start, comma - start));
        // At most 18 digits, so n stays below 10^18 and the multiply below cannot overflow
        // uint64_t.
        if (item.empty() || item.size() > 18) Malformed(L"Content-Length");
        uint64_t n = 0;
        for (char c : item) {
            if (!IsDigit(c)) Malformed(L"Content-Length");
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        // "5, 5" gives 5; "5, 6" is refused at the second item.
        if (have && n != result) Malformed(L"Content-Length");
        have = true;
        result = n;
        start = comma + 1;
    }
    return result;
}

// The last coding of a Transfer-Encoding value, lower-cased; empty when none.
std::string LastCoding(const std::string& value) {
    // For "gzip, chunked;x=1" the text after the last comma is "chunked;x=1", and cutting at ';'
    // leaves "chunked".
    const size_t comma = value.rfind(',');
    std::string last = Trim(comma == std::string::npos ? value : value.substr(comma + 1));
    const size_t semi = last.find(';');
    if (semi != std::string::npos) last = Trim(last.substr(0, semi));
    for (char& c : last) c = ToLowerAscii(c);
    return last;
}

}  // namespace

bool TReplyParser::TakeLine(const char*& p, const char* end) {
    const bool inHead = state_ == State::StatusLine || state_ == State::Header ||
                        state_ == State::Trailer;
    // The search is limited to this piece, so a line split across Feed calls keeps growing in
    // line_ until its '\n' arrives.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const size_t take = static_cast<size_t>((nl ? nl : end) - p);
    // The limit is checked before appending, so line_ never holds more than kMaxLine bytes even
    // when the data comes one byte at a time.
    if (line_.size() + take > kMaxLine) Malformed(L"linha longa demais");
    if (inHead) {
        // The head budget counts the '\n' as well, and it covers the status line, headers and
        // trailers (reset before trailers in OnChunkSizeLine).
        headBytes_ += take + (nl ? 1 : 0);
        if (headBytes_ > kMaxHeadBytes) Malformed(L"cabeçalhos longos demais");
    }
    line_.append(p, take);
    p += take;
    if (!nl) return false;
    ++p;
    // Only one CR right before the LF is dropped; any other CR left in the line is refused below.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.find('\0') != std::string::npos) Malformed(L"caractere nulo");
    if (line_.find('\r') != std::string::npos) Malformed(L"CR isolado");
    return true;
}

// interim_ and bodyBytes_ are not reset here, so the interim-reply limit applies across the whole
// exchange.
void TReplyParser::StartReply() {
    headBytes_ = 0;
    headers_ = 0;
    status_ = 0;
    haveLength_ = false;
    length_ = 0;
    chunked_ = false;
    haveTransferEncoding_ = false;
    state_ = State::StatusLine;
}

void TReplyParser::OnStatusLine() {
    // Empty lines before a status line are tolerated (left over from a previous reply).
    if (line_.empty()) return;
    const std::string& s = line_;
    // For "HTTP/1.1 200 OK" the layout is version digits at 5 and 7, status digits at 9..11, and a
    // space at 12 only when a reason follows.
    if (s.size() < 12 || s.compare(0, 5, "HTTP/") != 0 || !IsDigit(s[5]) || s[6] != '.' ||
        !IsDigit(s[7]) || s[8] != ' ' || !IsDigit(s[9]) || !IsDigit(s[10]) || !IsDigit(s[11]) ||
        (s.size() > 12 && s[12] != ' '))
        Malformed(L"linha de status");
    if (s[5] != '1') Malformed(L"versão do protocolo");
    // The digits are checked above, so "204" yields 2*100+0*10+4 = 204; a code such as "099" fails
    // the range check below.
    status_ = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    if (status_ < 100 || status_ > 599) Malformed(L"código de status");
    if (status_ >= 300) {
        // Redirects are not followed and error bodies are not wanted: stop here.
        const String reason = s.size() > 13 ? ReasonText(s.substr(13)) : String();
        // The exception carries status_ so that callers can read the code; the body of such a
        // reply is never read.
        throw EIdHTTPProtocolException(
            L"HTTP/1." + String(1, static_cast<wchar_t>(s[7])) + L" " + IntToStr(status_) +
                (reason.empty() ? String() : L" " + reason),
            status_);
    }
    state_ = State::Header;
}

void TReplyParser::OnHeaderLine() {
    if (line_.empty()) {
        OnHeadersEnd();
        return;
    }
    // Trailer lines also count toward kMaxHeaders, because OnChunkSizeLine resets headers_.
    if (++headers_ > kMaxHeaders) Malformed(L"cabeçalhos demais");
    // A line beginning with a space or tab would continue the previous header (obs-fold); it is
    // refused rather than joined.
    if (IsSpace(line_[0])) Malformed(L"cabeçalho dobrado");
    const size_t colon = line_.find(':');
    if (colon == std::string::npos || colon == 0) Malformed(L"cabeçalho sem nome");
    const std::string name = line_.substr(0, colon);
    for (char c : name)
        if (!IsTokenChar(c)) Malformed(L"nome de cabeçalho");
    // Trailer names are still checked above, but their values are never stored or used.
    if (state_ == State::Trailer) return;  // trailers are read and dropped
    const std::string value = Trim(line_.substr(colon + 1));
    if (EqualsIgnoreCaseAscii(name, "content-length")) {
        const uint64_t n = ParseContentLength(value);
        // Repeated Content-Length headers must all agree, just like the items inside one value.
        if (haveLength_ && n != length_) Malformed(L"Content-Length");
        haveLength_ = true;
        length_ = n;
    } else if (EqualsIgnoreCaseAscii(name, "transfer-encoding")) {
        haveTransferEncoding_ = true;
        // The combined list's last coding is the last one of the last header line.
        const std::string last = LastCoding(value);
        // An empty value leaves chunked_ as the previous Transfer-Encoding line set it.
        if (!last.empty()) chunked_ = last == "chunked";
    }
}

void TReplyParser::OnHeadersEnd() {
    // An interim 1xx reply carries no body, so the parser goes straight back to reading a status
    // line.
    if (status_ < 200) {
        // An interim reply: the real one follows.
        if (++interim_ > kMaxInterimReplies) Malformed(L"respostas provisórias demais");
        StartReply();
        return;
    }
    // A 204 reply has no body even when framing headers are present.
    if (status_ == 204) {
        state_ = State::Done;
    } else if (haveTransferEncoding_) {
        // A coding other than a final "chunked" is delimited by the close.
        state_ = chunked_ ? State::ChunkSize : State::UntilClose;
    } else if (haveLength_) {
        remaining_ = length_;
        state_ = length_ == 0 ? State::Done : State::Length;
    } else {
        state_ = State::UntilClose;
    }
}

void TReplyParser::OnChunkSizeLine() {
    size_t i = 0;
    uint64_t size = 0;
    while (i < line_.size() && HexValue(line_[i]) >= 0) {
        // The limit includes leading zeros: 16 hex digits fill exactly 64 bits, so the shift never
        // loses bits. For example, "1a;ext" gives 0x1a = 26.
        if (i >= static_cast<size_t>(kMaxChunkSizeDigits)) Malformed(L"tamanho de bloco grande demais");
        size = (size << 4) | static_cast<uint64_t>(HexValue(line_[i]));
        ++i;
    }
    if (i == 0) Malformed(L"tamanho de bloco");
    while (i < line_.size() && IsSpace(line_[i])) ++i;
    // Only spaces, tabs or a ';' may follow the digits; "1a x" is refused.
    if (i < line_.size() && line_[i] != ';') Malformed(L"tamanho de bloco");
    // Chunk extensions after ";" carry nothing we use.
    if (size == 0) {
        // The trailer section gets a fresh head budget and header count.
        headBytes_ = 0;
        headers_ = 0;
        state_ = State::Trailer;
    } else {
        remaining_ = size;
        state_ = State::ChunkData;
    }
}

void TReplyParser::PassBody(const char*& p, const char* end, uint64_t limit) {
    const uint64_t avail = static_cast<uint64_t>(end - p);
    // The piece stops at the limit, so in Length or ChunkData no byte of the next chunk line or
    // the next reply is passed as body.
    const size_t n = static_cast<size_t>(std::min(avail, limit));
    if (n == 0) return;
    sink_.Write(p, n);
    p += n;
    bodyBytes_ += n;
}

size_t TReplyParser::Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    // Once Done, the loop stops, and the returned count leaves any bytes after the reply
    // unconsumed.
    while (p < end && state_ != State::Done) {
        switch (state_) {
        case State::StatusLine:
            if (TakeLine(p, end)) {
                OnStatusLine();
                line_.clear();
            }
            break;
        case State::Header:
        case State::Trailer:
            if (TakeLine(p, end)) {
                // An empty line in Header state goes to OnHeaderLine, which ends the head; in
                // Trailer state it ends the whole reply.
                if (state_ == State::Trailer && line_.empty()) {
                    state_ = State::Done;
                } else {
                    OnHeaderLine();
                }
                line_.clear();
            }
            break;
        case State::Length: {
            const char* before = p;
            PassBody(p, end, remaining_);
            remaining_ -= static_cast<uint64_t>(p - before);
            if (remaining_ == 0) state_ = State::Done;
            break;
        }
        case State::UntilClose:
            PassBody(p, end, std::numeric_limits<uint64_t>::max());
            break;
        case State::ChunkSize:
            if (TakeLine(p, end)) {
                OnChunkSizeLine();
                line_.clear();
            }
            break;
        case State::ChunkData: {
            const char* before = p;
            PassBody(p, end, remaining_);
            remaining_ -= static_cast<uint64_t>(p - before);
            if (remaining_ == 0) state_ = State::ChunkDataEnd;
            break;
        }
        case State::ChunkDataEnd:
            // Only the line break may follow a chunk's data.
            if (*p == '\r' && !lineHadCr_) {
                lineHadCr_ = true;
                ++p;
            } else if (*p == '\n') {
                lineHadCr_ = false;
                ++p;
                state_ = State::ChunkSize;
            } else {
                Malformed(L"bloco sem quebra de linha no fim");
            }
            break;
        case State::Done:
            break;
        }
    }
    return static_cast<size_t>(p - data);
}

void TReplyParser::Close() {
    // For a reply read until close, the close itself marks its end.
    if (state_ == State::UntilClose) state_ = State::Done;
    if (state_ == State::Done) return;
    // Nothing at all was received (no interim reply and no head bytes), so the message says the
    // server did not answer instead of giving a byte count.
    if (state_ == State::StatusLine && status_ == 0 && interim_ == 0 && headBytes_ == 0)
        throw EIdConnClosedGracefully(L"O servidor encerrou a conexão sem responder.");
    throw EIdConnClosedGracefully(L"A conexão foi encerrada antes do fim da resposta (" +
                                  IntToStr(static_cast<long long>(bodyBytes_)) +
                                  L" bytes recebidos).");
}

void TReplyParser::CloseWithoutTlsAlert() {
    // Only close-delimited replies are refused here; a reply with a declared length or chunked
    // framing already knows whether it is complete, and Close decides that.
    if (state_ == State::UntilClose) {
        EIdConnClosedGracefully error(L"A conexão segura foi cortada sem o aviso de fim do TLS; a resposta, sem tamanho "
                                      L"declarado, pode estar incompleta (" +
                                      IntToStr(static_cast<long long>(bodyBytes_)) + L" bytes recebidos).");
        error.Cause = L"TLS sem close_notify numa resposta sem Content-Length nem chunked";
        throw error;
    }
    Close();
}

}  // namespace tarpelo::http
