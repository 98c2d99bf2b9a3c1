#include "db/ScriptSplitter.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarpelo::db {

namespace {

// Byte classes of the Normal state. Identifier characters follow PostgreSQL's scanner:
// [A-Za-z\200-\377_] start an identifier, digits and "$" may continue one.
enum Class : uint8_t { kOther, kBlank, kIdentStart, kDigit, kQuote, kDQuote, kDash, kSlash,
                       kSemicolon, kLParen, kRParen, kDollar };

struct Tables {
    std::array<uint8_t, 256> cls{};
    std::array<bool, 256> identCont{};
    std::array<bool, 256> numberCont{};
    std::array<bool, 256> tagStart{};
    std::array<bool, 256> tagCont{};
    Tables() {
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80 || c == '_';
            const bool digit = c >= '0' && c <= '9';
            cls[c] = letter ? kIdentStart : digit ? kDigit : kOther;
            identCont[c] = letter || digit || c == '$';
            numberCont[c] = letter || digit || c == '.';
            tagStart[c] = letter;
            tagCont[c] = letter || digit;
        }
        for (char c : {' ', '\t', '\n', '\r', '\f', '\v'}) cls[static_cast<uint8_t>(c)] = kBlank;
        cls['\''] = kQuote;
        cls['"'] = kDQuote;
        cls['-'] = kDash;
        cls['/'] = kSlash;
        cls[';'] = kSemicolon;
        cls['('] = kLParen;
        cls[')'] = kRParen;
        cls['$'] = kDollar;
    }
};

const Tables& T() {
    static const Tables tables;
    return tables;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return T().cls[static_cast<uint8_t>(c)] == kBlank; }

}  // namespace

TStatementSplitter::TStatementSplitter() { T(); }

int TStatementSplitter::LineAt(const char* p) {
    line_ += static_cast<int>(std::count(linePos_, p, '\n'));
    linePos_ = p;
    return line_;
}

void TStatementSplitter::KeepSpan(const char* from, const char* to) {
    if ((hasContent_ || leadingComment_) && to > from) current_.append(from, static_cast<size_t>(to - from));
}

// The token at p (or the single pending character just before it) is the first one of
// the statement that is not a blank or a comment: the statement's text starts there.
void TStatementSplitter::StartContent(const char* p, char pending) {
    hasContent_ = true;
    startLine_ = LineAt(p);
    current_.clear();
    if (pending) current_.push_back(pending);
    seg_ = p;
}

void TStatementSplitter::ResetStatement() {
    hasContent_ = false;
    parenDepth_ = 0;
    beginDepth_ = 0;
    identifierCount_ = 0;
    routine_ = false;
    std::memset(identifiers_, 0, sizeof identifiers_);
    keywordLen_ = 0;
    keywordOpen_ = true;
}

void TStatementSplitter::EmitStatement(IStatementSink& sink, std::string_view text) {
    size_t n = text.size();
    while (n > 0 && IsBlank(text[n - 1])) --n;
    TSqlStatement statement;
    statement.Text = text.substr(0, n);
    statement.Line = startLine_;
    statement.Keyword = std::string_view(keyword_, keywordLen_);
    ResetStatement();
    sink.OnStatement(statement);
    current_.clear();
}

// A word has ended just before `next`. Returns true when the word was the E of an E'...'
// string, whose opening quote (`next`) the caller then consumes.
bool TStatementSplitter::FinishWord(char next) {
    state_ = State::Normal;
    const bool firstToken = keywordOpen_;
    keywordOpen_ = false;
    if (wordIsNumber_) return false;
    // B'', X'', N'' and E'' are string constants, not identifiers.
    if (wordLen_ == 1 && next == '\'' && std::strchr("bxne", word_[0])) {
        if (word_[0] != 'e') return false;
        state_ = State::EString;
        return true;
    }
    if (firstToken && wordLen_ <= kWordKeep) {
        keywordLen_ = wordLen_;
        std::memcpy(keyword_, word_, wordLen_);
    }
    // Which of the words psql's heuristic looks at this is, told apart by length first
    // since this runs for every identifier.
    auto is = [&](const char* keyword, size_t length) { return std::memcmp(word_, keyword, length) == 0; };
    char which = 0;
    switch (wordLen_) {
    case 2: if (is("or", 2)) which = 'o'; break;
    case 3: if (is("end", 3)) which = 'E'; break;
    case 4: if (is("case", 4)) which = 'C'; break;
    case 5: if (is("begin", 5)) which = 'B'; break;
    case 6: if (is("create", 6)) which = 'c'; break;
    case 7: if (is("replace", 7)) which = 'r'; break;
    case 8: if (is("function", 8)) which = 'f'; break;
    case 9: if (is("procedure", 9)) which = 'p'; break;
    default: break;
    }
    if (identifierCount_ < 4) {
        // CREATE [OR REPLACE] FUNCTION/PROCEDURE is recognised from its first four words.
        if (which >= 'a') identifiers_[identifierCount_] = which;
        const char* id = identifiers_;
        routine_ = id[0] == 'c' &&
            (id[1] == 'f' || id[1] == 'p' || (id[1] == 'o' && id[2] == 'r' && (id[3] == 'f' || id[3] == 'p')));
        ++identifierCount_;
    }
    // psql's heuristic for BEGIN ATOMIC bodies: only in such a statement are BEGIN, CASE
    // and END counted, outside parentheses.
    if (routine_ && parenDepth_ == 0) {
        if (which == 'B') {
            ++beginDepth_;
        } else if (which == 'C') {
            if (beginDepth_ >= 1) ++beginDepth_;  // CASE also ends with END
        } else if (which == 'E') {
            if (beginDepth_ > 0) --beginDepth_;
        }
    }
    return false;
}

const char* TStatementSplitter::ScanWord(const char* p, const char* end) {
    const auto& cont = wordIsNumber_ ? T().numberCont : T().identCont;
    const char* q = p;
    while (q < end && cont[static_cast<uint8_t>(*q)]) ++q;
    // Past the letters kept only the length matters: a longer word is no keyword.
    const size_t n = static_cast<size_t>(q - p);
    for (size_t i = 0; i < n && wordLen_ + i < kWordKeep; ++i) word_[wordLen_ + i] = Lower(p[i]);
    wordLen_ = std::min(wordLen_ + n, kWordKeep + 1);
    if (q == end) return q;  // the word may go on in the next piece
    return FinishWord(*q) ? q + 1 : q;
}

const char* TStatementSplitter::ScanNormal(const char* p, const char* end, IStatementSink& sink) {
    const auto& cls = T().cls;
    while (p < end) {
        switch (cls[static_cast<uint8_t>(*p)]) {
        case kBlank:
            ++p;
            break;
        case kIdentStart:
        case kDigit:
            // Words and quoted texts are the bulk of a script: they are scanned here, and
            // only one that runs past the piece leaves its state for the next one.
            MarkContent(p, 0);
            wordLen_ = 0;
            wordIsNumber_ = cls[static_cast<uint8_t>(*p)] == kDigit;
            state_ = State::Word;
            p = ScanWord(p, end);
            if (state_ != State::Normal) return p;
            break;
        case kQuote:
        case kDQuote: {
            const char quote = *p;
            MarkContent(p, 0);
            keywordOpen_ = false;
            const void* close = std::memchr(p + 1, quote, static_cast<size_t>(end - p - 1));
            if (!close) {
                state_ = quote == '\'' ? State::SingleQuote : State::DoubleQuote;
                return end;
            }
            p = static_cast<const char*>(close) + 1;
            break;
        }
        case kDash:
            state_ = State::Dash;
            return p + 1;
        case kSlash:
            state_ = State::Slash;
            return p + 1;
        case kSemicolon:
            if (parenDepth_ == 0 && beginDepth_ == 0) {
                if (hasContent_) {
                    if (current_.empty()) {
                        // The whole statement lies in this piece: hand it over in place.
                        EmitStatement(sink, std::string_view(seg_, static_cast<size_t>(p - seg_)));
                    } else {
                        KeepSpan(seg_, p);
                        EmitStatement(sink, current_);
                    }
                }
                seg_ = ++p;
                break;
            }
            ++p;
            break;
        case kLParen:
            MarkContent(p, 0);
            keywordOpen_ = false;
            ++parenDepth_;
            ++p;
            break;
        case kRParen:
            MarkContent(p, 0);
            keywordOpen_ = false;
            if (parenDepth_ > 0) --parenDepth_;
            ++p;
            break;
        case kDollar:
            MarkContent(p, 0);
            keywordOpen_ = false;
            dollarDelim_.assign(1, '$');
            state_ = State::DollarTag;
            return p + 1;
        default:
            MarkContent(p, 0);
            keywordOpen_ = false;
            ++p;
            break;
        }
    }
    return p;
}

void TStatementSplitter::Feed(const char* data, size_t size, IStatementSink& sink) {
    const char* p = data;
    const char* const end = data + size;
    linePos_ = p;
    seg_ = p;
    while (p < end) {
        const char c = *p;
        switch (state_) {
        case State::Normal:
            p = ScanNormal(p, end, sink);
            break;
        case State::Word:
            p = ScanWord(p, end);
            break;
        case State::Dash:
            if (c == '-') {
                state_ = State::LineComment;
                ++p;
            } else {
                MarkContent(p, '-');
                keywordOpen_ = false;
                state_ = State::Normal;
            }
            break;
        case State::Slash:
            if (c == '*') {
                commentDepth_ = 1;
                state_ = State::BlockComment;
                if (!hasContent_) {
                    // Kept until it closes: a comment left open at the end is sent, so
                    // that the server reports it.
                    leadingComment_ = true;
                    commentLine_ = LineAt(p);
                    current_.assign(1, '/');
                    seg_ = p;
                }
                ++p;
            } else {
                MarkContent(p, '/');
                keywordOpen_ = false;
                state_ = State::Normal;
            }
            break;
        case State::LineComment: {
            // PostgreSQL ends a -- comment at CR as well as LF, so a script saved with CR
            // line ends loses no statement to a comment.
            const char* stop = end;
            if (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) stop = static_cast<const char*>(nl);
            if (const void* cr = std::memchr(p, '\r', static_cast<size_t>(stop - p))) stop = static_cast<const char*>(cr);
            p = stop;
            if (stop != end) state_ = State::Normal;
            break;
        }
        case State::BlockComment:
            while (p < end && *p != '*' && *p != '/') ++p;
            if (p < end) {
                state_ = *p == '*' ? State::BlockStar : State::BlockSlash;
                ++p;
            }
            break;
        case State::BlockStar:
            ++p;
            if (c == '/') {
                if (--commentDepth_ == 0) {
                    state_ = State::Normal;
                    if (leadingComment_) {
                        leadingComment_ = false;
                        current_.clear();
                        seg_ = p;
                    }
                } else {
                    state_ = State::BlockComment;
                }
            } else if (c != '*') {
                state_ = State::BlockComment;
            }
            break;
        case State::BlockSlash:
            ++p;
            if (c == '*') {
                ++commentDepth_;
                state_ = State::BlockComment;
            } else if (c != '/') {
                state_ = State::BlockComment;
            }
            break;
        case State::SingleQuote:
        case State::DoubleQuote: {
            // '' and "" need no state of their own: closing and reopening at once is the
            // same as staying inside.
            const char quote = state_ == State::SingleQuote ? '\'' : '"';
            const void* q = std::memchr(p, quote, static_cast<size_t>(end - p));
            if (!q) {
                p = end;
            } else {
                p = static_cast<const char*>(q) + 1;
                state_ = State::Normal;
            }
            break;
        }
        case State::EString:
            while (p < end && *p != '\\' && *p != '\'') ++p;
            if (p < end) {
                state_ = *p == '\\' ? State::EStringEscape : State::EStringQuote;
                ++p;
            }
            break;
        case State::EStringEscape:
            state_ = State::EString;
            ++p;
            break;
        case State::EStringQuote:
            if (c == '\'') {
                state_ = State::EString;
                ++p;
            } else {
                state_ = State::Normal;
            }
            break;
        case State::DollarTag: {
            const uint8_t u = static_cast<uint8_t>(c);
            const bool first = dollarDelim_.size() == 1;
            if (c == '$') {
                dollarDelim_.push_back('$');
                dollarMatch_ = 0;
                state_ = State::DollarQuote;
                ++p;
            } else if (first ? T().tagStart[u] : T().tagCont[u]) {
                dollarDelim_.push_back(c);
                ++p;
            } else if (first) {
                state_ = State::Normal;  // a lone "$" or a parameter such as $1
            } else {
                // "$abc" without a closing "$": as in psql the letters are an identifier.
                wordIsNumber_ = false;
                wordLen_ = 0;
                for (size_t i = 1; i < dollarDelim_.size() && wordLen_ < kWordKeep; ++i)
                    word_[wordLen_++] = Lower(dollarDelim_[i]);
                if (dollarDelim_.size() - 1 > kWordKeep) wordLen_ = kWordKeep + 1;
                if (FinishWord(c)) ++p;
            }
            break;
        }
        case State::DollarQuote:
            while (p < end) {
                if (dollarMatch_ == 0) {
                    const void* d = std::memchr(p, '$', static_cast<size_t>(end - p));
                    if (!d) {
                        p = end;
                        break;
                    }
                    p = static_cast<const char*>(d) + 1;
                    dollarMatch_ = 1;
                    continue;
                }
                const char b = *p++;
                if (b == dollarDelim_[dollarMatch_]) {
                    if (++dollarMatch_ == dollarDelim_.size()) {
                        state_ = State::Normal;
                        break;
                    }
                } else {
                    // "$" is only at the ends of the delimiter, so a mismatching "$" can
                    // only start a new attempt.
                    dollarMatch_ = b == '$' ? 1 : 0;
                }
            }
            break;
        }
    }
    KeepSpan(seg_, end);
    LineAt(end);
    linePos_ = nullptr;
    seg_ = nullptr;
}

void TStatementSplitter::Finish(IStatementSink& sink) {
    if (state_ == State::Word) FinishWord('\0');
    if (!hasContent_ && (state_ == State::Dash || state_ == State::Slash)) {
        // A lone "-" or "/" at the very end is a statement of its own.
        hasContent_ = true;
        startLine_ = line_;
        current_.assign(1, state_ == State::Dash ? '-' : '/');
    }
    if (leadingComment_) {
        hasContent_ = true;
        startLine_ = commentLine_;
        leadingComment_ = false;
    }
    state_ = State::Normal;
    commentDepth_ = 0;
    dollarDelim_.clear();
    if (hasContent_) {
        EmitStatement(sink, current_);
    } else {
        ResetStatement();
        current_.clear();
    }
}

}  // namespace tarpelo::db
