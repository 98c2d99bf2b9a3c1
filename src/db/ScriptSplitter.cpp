#include "db/ScriptSplitter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/Ascii.h"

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
            const bool letter = IsAsciiLetter(static_cast<char32_t>(c)) || c >= 0x80 || c == '_';
            const bool digit = IsAsciiDigit(static_cast<char32_t>(c));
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

bool IsBlank(char c) { return T().cls[static_cast<uint8_t>(c)] == kBlank; }

const char* Find(const char* p, const char* end, char c) {
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

}  // namespace

TStatementSplitter::TStatementSplitter() { T(); }

// CR, LF and CRLF each end a line, so scripts saved on any system number alike. Every CR
// counts, and an LF counts unless a CR came just before it, also at the end of the
// previous piece.
int TStatementSplitter::LineAt(const char* p) {
    if (p == linePos_) return line_;
    ptrdiff_t ends = std::count(linePos_, p, '\n');
    if (lastWasCr_ && *linePos_ == '\n') --ends;
    for (const char* cr = Find(linePos_, p, '\r'); cr < p; cr = Find(cr + 1, p, '\r'))
        if (cr + 1 == p || cr[1] != '\n') ++ends;  // a CRLF's LF was counted already
    lastWasCr_ = p[-1] == '\r';
    line_ += static_cast<int>(ends);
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

// A token that is not a word: it ends the run of leading words the keywords come from.
void TStatementSplitter::OtherToken(const char* p, char pending) {
    MarkContent(p, pending);
    keywordOpen_ = false;
}

void TStatementSplitter::ResetStatement() {
    hasContent_ = false;
    parenDepth_ = 0;
    beginDepth_ = 0;
    identifierCount_ = 0;
    routine_ = false;
    std::fill(std::begin(identifiers_), std::end(identifiers_), Keyword::None);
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

// Which of the words the splitter looks at the current word is, told apart by length
// first since this runs for every identifier.
TStatementSplitter::Keyword TStatementSplitter::WordKeyword() const {
    const std::string_view word(word_, std::min(wordLen_, kWordKeep));
    switch (wordLen_) {
    case 2: if (word == "or") return Keyword::Or; break;
    case 3: if (word == "end") return Keyword::End; break;
    case 4: if (word == "case") return Keyword::Case; break;
    case 5: if (word == "begin") return Keyword::Begin; break;
    case 6: if (word == "create") return Keyword::Create; break;
    case 7: if (word == "replace") return Keyword::Replace; break;
    case 8: if (word == "function") return Keyword::Function; break;
    case 9: if (word == "procedure") return Keyword::Procedure; break;
    default: break;
    }
    return Keyword::None;
}

// psql's heuristic for BEGIN ATOMIC bodies: CREATE [OR REPLACE] FUNCTION/PROCEDURE is
// recognised from the statement's first four words, and only in such a statement are
// BEGIN, CASE and END counted, outside parentheses.
void TStatementSplitter::CountRoutineWord(Keyword word) {
    if (identifierCount_ < kRoutineWords) {
        identifiers_[identifierCount_++] = word;
        const Keyword* id = identifiers_;
        auto isRoutine = [](Keyword k) { return k == Keyword::Function || k == Keyword::Procedure; };
        routine_ = id[0] == Keyword::Create &&
                   (isRoutine(id[1]) || (id[1] == Keyword::Or && id[2] == Keyword::Replace && isRoutine(id[3])));
    }
    if (!routine_ || parenDepth_ != 0) return;
    switch (word) {
    case Keyword::Begin:
        ++beginDepth_;
        break;
    case Keyword::Case:
        if (beginDepth_ >= 1) ++beginDepth_;  // CASE also ends with END
        break;
    case Keyword::End:
        if (beginDepth_ > 0) --beginDepth_;
        break;
    default:
        break;
    }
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
    if (!firstToken && !WordMatters()) return false;
    if (firstToken && wordLen_ <= kWordKeep) {
        keywordLen_ = wordLen_;
        std::memcpy(keyword_, word_, wordLen_);
    }
    CountRoutineWord(WordKeyword());
    return false;
}

const char* TStatementSplitter::ScanWord(const char* p, const char* end) {
    const auto& cont = wordIsNumber_ ? T().numberCont : T().identCont;
    const char* q = p;
    while (q < end && cont[static_cast<uint8_t>(*q)]) ++q;
    // Past the letters kept only the length matters: a longer word is no keyword. Only the
    // few words that are looked at are kept; of the others, the first letter tells an E'...'
    // string.
    const size_t n = static_cast<size_t>(q - p);
    if (WordMatters()) {
        for (size_t i = 0; i < n && wordLen_ + i < kWordKeep; ++i) word_[wordLen_ + i] = ToLowerAscii(p[i]);
    } else if (wordLen_ == 0 && n > 0) {
        word_[0] = ToLowerAscii(p[0]);
    }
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
            OtherToken(p, 0);
            const char* close = Find(p + 1, end, quote);
            if (close == end) {
                state_ = quote == '\'' ? State::SingleQuote : State::DoubleQuote;
                return end;
            }
            p = close + 1;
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
            OtherToken(p, 0);
            ++parenDepth_;
            ++p;
            break;
        case kRParen:
            OtherToken(p, 0);
            if (parenDepth_ > 0) --parenDepth_;
            ++p;
            break;
        case kDollar:
            OtherToken(p, 0);
            dollarDelim_.assign(1, '$');
            state_ = State::DollarTag;
            return p + 1;
        default:
            OtherToken(p, 0);
            ++p;
            break;
        }
    }
    return p;
}

const char* TStatementSplitter::ScanDash(const char* p) {
    if (*p == '-') {
        state_ = State::LineComment;
        return p + 1;
    }
    OtherToken(p, '-');
    state_ = State::Normal;
    return p;
}

const char* TStatementSplitter::ScanSlash(const char* p) {
    if (*p != '*') {
        OtherToken(p, '/');
        state_ = State::Normal;
        return p;
    }
    commentDepth_ = 1;
    state_ = State::BlockComment;
    if (!hasContent_) {
        // Kept until it closes: a comment left open at the end is sent, so that the
        // server reports it.
        leadingComment_ = true;
        commentLine_ = LineAt(p);
        current_.assign(1, '/');
        seg_ = p;
    }
    return p + 1;
}

// PostgreSQL ends a -- comment at CR as well as LF, so a script saved with CR line ends
// loses no statement to a comment.
const char* TStatementSplitter::ScanLineComment(const char* p, const char* end) {
    const char* stop = Find(p, end, '\n');
    stop = Find(p, stop, '\r');
    if (stop != end) state_ = State::Normal;
    return stop;
}

const char* TStatementSplitter::ScanBlockComment(const char* p, const char* end) {
    while (p < end && *p != '*' && *p != '/') ++p;
    if (p == end) return p;
    state_ = *p == '*' ? State::BlockStar : State::BlockSlash;
    return p + 1;
}

const char* TStatementSplitter::ScanBlockStar(const char* p) {
    const char c = *p++;
    if (c == '*') return p;
    if (c != '/') {
        state_ = State::BlockComment;
        return p;
    }
    if (--commentDepth_ > 0) {
        state_ = State::BlockComment;
        return p;
    }
    state_ = State::Normal;
    if (leadingComment_) {
        leadingComment_ = false;
        current_.clear();
        seg_ = p;
    }
    return p;
}

// "/*" inside a comment opens a nested one, as in PostgreSQL.
const char* TStatementSplitter::ScanBlockSlash(const char* p) {
    const char c = *p++;
    if (c == '*') {
        ++commentDepth_;
        state_ = State::BlockComment;
    } else if (c != '/') {
        state_ = State::BlockComment;
    }
    return p;
}

// '' and "" need no state of their own: closing and reopening at once is the same as
// staying inside.
const char* TStatementSplitter::ScanQuoted(const char* p, const char* end, char quote) {
    const char* close = Find(p, end, quote);
    if (close == end) return end;
    state_ = State::Normal;
    return close + 1;
}

const char* TStatementSplitter::ScanEString(const char* p, const char* end) {
    while (p < end && *p != '\\' && *p != '\'') ++p;
    if (p == end) return p;
    state_ = *p == '\\' ? State::EStringEscape : State::EStringQuote;
    return p + 1;
}

const char* TStatementSplitter::ScanEStringQuote(const char* p) {
    if (*p == '\'') {
        state_ = State::EString;
        return p + 1;
    }
    state_ = State::Normal;
    return p;
}

const char* TStatementSplitter::ScanDollarTag(const char* p) {
    const char c = *p;
    const uint8_t u = static_cast<uint8_t>(c);
    const bool first = dollarDelim_.size() == 1;
    if (c == '$') {
        dollarDelim_.push_back('$');
        dollarMatch_ = 0;
        state_ = State::DollarQuote;
        return p + 1;
    }
    if (first ? T().tagStart[u] : T().tagCont[u]) {
        dollarDelim_.push_back(c);
        return p + 1;
    }
    if (first) {
        state_ = State::Normal;  // a lone "$" or a parameter such as $1
        return p;
    }
    // "$abc" without a closing "$": as in psql the letters are an identifier.
    wordIsNumber_ = false;
    wordLen_ = 0;
    for (size_t i = 1; i < dollarDelim_.size() && wordLen_ < kWordKeep; ++i)
        word_[wordLen_++] = ToLowerAscii(dollarDelim_[i]);
    if (dollarDelim_.size() - 1 > kWordKeep) wordLen_ = kWordKeep + 1;
    return FinishWord(c) ? p + 1 : p;
}

const char* TStatementSplitter::ScanDollarQuote(const char* p, const char* end) {
    while (p < end) {
        if (dollarMatch_ == 0) {
            const char* dollar = Find(p, end, '$');
            if (dollar == end) return end;
            p = dollar + 1;
            dollarMatch_ = 1;
            continue;
        }
        const char b = *p++;
        if (b == dollarDelim_[dollarMatch_]) {
            if (++dollarMatch_ == dollarDelim_.size()) {
                state_ = State::Normal;
                return p;
            }
        } else {
            // "$" is only at the ends of the delimiter, so a mismatching "$" can only
            // start a new attempt.
            dollarMatch_ = b == '$' ? 1 : 0;
        }
    }
    return p;
}

const char* TStatementSplitter::Scan(const char* p, const char* end, IStatementSink& sink) {
    switch (state_) {
    case State::Normal: return ScanNormal(p, end, sink);
    case State::Word: return ScanWord(p, end);
    case State::Dash: return ScanDash(p);
    case State::Slash: return ScanSlash(p);
    case State::LineComment: return ScanLineComment(p, end);
    case State::BlockComment: return ScanBlockComment(p, end);
    case State::BlockStar: return ScanBlockStar(p);
    case State::BlockSlash: return ScanBlockSlash(p);
    case State::SingleQuote: return ScanQuoted(p, end, '\'');
    case State::DoubleQuote: return ScanQuoted(p, end, '"');
    case State::EString: return ScanEString(p, end);
    case State::EStringEscape: state_ = State::EString; return p + 1;
    case State::EStringQuote: return ScanEStringQuote(p);
    case State::DollarTag: return ScanDollarTag(p);
    case State::DollarQuote: return ScanDollarQuote(p, end);
    }
    return end;
}

void TStatementSplitter::Feed(const char* data, size_t size, IStatementSink& sink) {
    const char* p = data;
    const char* const end = data + size;
    linePos_ = p;
    seg_ = p;
    while (p < end) p = Scan(p, end, sink);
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
