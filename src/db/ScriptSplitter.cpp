#include "db/ScriptSplitter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/Ascii.h"
#include "db/PsqlCopy.h"

namespace tarpelo::db {

namespace {

// Byte classes of the Normal state. Identifier characters follow PostgreSQL's scanner:
// [A-Za-z\200-\377_] start an identifier, digits and "$" may continue one.
enum Class : uint8_t { kOther, kBlank, kIdentStart, kDigit, kQuote, kDQuote, kDash, kSlash,
                       kSemicolon, kLParen, kRParen, kDollar, kBackslash };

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
        cls['\\'] = kBackslash;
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

// The first CR or LF.
const char* FindLineEnd(const char* p, const char* end) { return Find(p, Find(p, end, '\n'), '\r'); }

std::string_view Span(const char* from, const char* to) { return {from, static_cast<size_t>(to - from)}; }

}  // namespace

TStatementSplitter::TStatementSplitter() { T(); }

// CR, LF and CRLF each end a line, so scripts saved on any system number alike: every LF
// counts, and every CR that no LF follows. An LF whose CR ended the previous span (or
// piece) was counted with that CR.
int TStatementSplitter::LineAt(const char* p) {
    if (p == linePos_) return line_;
    int ends = 0;
    for (const char* lf = Find(linePos_, p, '\n'); lf < p; lf = Find(lf + 1, p, '\n')) ++ends;
    if (lastWasCr_ && *linePos_ == '\n') --ends;
    for (const char* cr = Find(linePos_, p, '\r'); cr < p; cr = Find(cr + 1, p, '\r'))
        if (cr + 1 == p || cr[1] != '\n') ++ends;  // a CRLF's LF was counted already
    lastWasCr_ = p[-1] == '\r';
    line_ += ends;
    linePos_ = p;
    return line_;
}

void TStatementSplitter::KeepSpan(const char* from, const char* to) {
    // COPY data is never statement text, also while a statement waits around a "\copy".
    if (to <= from || state_ >= State::CopyLineRest) return;
    if (state_ == State::MetaCommand) meta_.append(from, static_cast<size_t>(to - from));
    else if (hasContent_ || leadingComment_) current_.append(from, static_cast<size_t>(to - from));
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
    afterFrom_ = false;
    subStatementStart_ = false;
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
    copyStatement_ = false;
    afterFrom_ = false;
    copyFromStdin_ = false;
    joined_ = false;
    subStatementStart_ = false;
}

bool TStatementSplitter::EmitStatement(IStatementSink& sink, std::string_view text, int dataLine) {
    size_t n = text.size();
    while (n > 0 && IsBlank(text[n - 1])) --n;
    TSqlStatement statement;
    statement.Text = text.substr(0, n);
    statement.Line = startLine_;
    statement.Keyword = std::string_view(keyword_, keywordLen_);
    statement.CopyFromStdin = copyFromStdin_;
    statement.Joined = joined_;
    // Read again after a COPY's data, the rest of its line has its data after that data.
    if (copyFromStdin_) statement.DataLine = restResumeLine_ ? restResumeLine_ : dataLine;
    ResetStatement();
    noCopyData_ = false;
    sink.OnStatement(statement);
    current_.clear();
    return statement.CopyFromStdin && !noCopyData_;
}

// psql's "\copy ... from stdin" as the COPY it sends, its data on the lines after the
// command's. A statement the command interrupted is left as it is, and goes on after the data.
bool TStatementSplitter::EmitPsqlCopy(const std::string& text, IStatementSink& sink) {
    TSqlStatement statement;
    statement.Text = text;
    statement.Line = metaLine_;
    statement.Keyword = "copy";
    statement.CopyFromStdin = true;
    statement.DataLine = restResumeLine_ ? restResumeLine_ : metaLine_ + 1;
    noCopyData_ = false;
    sink.OnStatement(statement);
    return !noCopyData_;
}

// The COPY's data starts on the line after `line`; the rest of `line` waits for its end.
void TStatementSplitter::EnterCopyData(int line) {
    copyLine_ = line;
    copyLineRest_.clear();
    state_ = State::CopyLineRest;
}

// The name runs from the backslash to a blank or another backslash, as psql reads it.
void TStatementSplitter::EmitMetaCommand(std::string_view text, IStatementSink& sink, bool sent, bool dropped) {
    size_t nameEnd = 1;
    while (nameEnd < text.size() && !IsBlank(text[nameEnd]) && text[nameEnd] != '\\') ++nameEnd;
    TSqlMetaCommand command;
    command.Name = text.substr(1, nameEnd - 1);
    command.Text = text;
    command.Line = metaLine_;
    command.InStatement = metaInStatement_ && !sent && !dropped;
    command.SentStatement = sent;
    command.DropsStatement = dropped;
    sink.OnMetaCommand(command);
}

// A backslash that ended the last piece turned out to start a command.
void TStatementSplitter::StartHeldMetaCommand() {
    metaInStatement_ = hasContent_;
    metaLine_ = line_;
    meta_.assign(1, '\\');
    state_ = State::MetaCommand;
}

// A backslash outside quotes and comments. Inside a statement the text read so far is kept
// (current_ then holds all of it) and the command's text is gathered apart.
void TStatementSplitter::StartMetaCommand(const char* p) {
    metaInStatement_ = hasContent_;
    KeepSpan(seg_, p);
    metaLine_ = LineAt(p);
    meta_.clear();
    seg_ = p;
    state_ = State::MetaCommand;
}

// The command's line has ended. "\g" (and "\gx", which differs only in how psql prints the
// rows) sends the statement it ends, as a ";" would; any other command is handed over, and
// the ones that would have psql use the statement's rows itself take the statement with them.
void TStatementSplitter::EndMetaCommand(std::string_view text, IStatementSink& sink) {
    state_ = State::Normal;
    size_t nameEnd = 1;
    while (nameEnd < text.size() && !IsBlank(text[nameEnd]) && text[nameEnd] != '\\') ++nameEnd;
    const std::string_view name = text.substr(1, nameEnd - 1);
    if (metaInStatement_ && (name == "g" || name == "gx")) {
        metaInStatement_ = false;
        meta_.clear();
        if (EmitStatement(sink, current_, metaLine_ + 1)) EnterCopyData(metaLine_);
        return;
    }
    if (metaInStatement_ && (name == "gset" || name == "gexec")) {
        // The command's text lives in meta_ or in the chunk, never in current_. A COPY's data
        // follows its statement at once, so the command is told before such a statement.
        const bool copyFirst = copyFromStdin_;
        if (copyFirst) EmitMetaCommand(text, sink, true, false);
        const bool copy = EmitStatement(sink, current_, metaLine_ + 1);
        if (!copyFirst) EmitMetaCommand(text, sink, true, false);
        metaInStatement_ = false;
        meta_.clear();
        if (copy) EnterCopyData(metaLine_);
        return;
    }
    if (name == "copy") {
        const TPsqlCopy copy = ReadPsqlCopy(text);
        if (copy.Form == TPsqlCopyForm::FromScript) {
            metaInStatement_ = false;
            meta_.clear();
            if (EmitPsqlCopy(copy.Statement, sink)) EnterCopyData(metaLine_);
            return;
        }
    }
    const bool dropped = metaInStatement_ && name == "gdesc";
    EmitMetaCommand(text, sink, false, dropped);
    if (dropped) {
        ResetStatement();
        current_.clear();
    }
    metaInStatement_ = false;
    meta_.clear();
}

// Which of the words the splitter looks at the current word is, told apart by length
// first since this runs for every identifier.
TStatementSplitter::Keyword TStatementSplitter::WordKeyword() const {
    const std::string_view word(word_, std::min(wordLen_, kWordKeep));
    switch (wordLen_) {
    case 2: if (word == "or") return Keyword::Or; break;
    case 3: if (word == "end") return Keyword::End; break;
    case 4:
        if (word == "case") return Keyword::Case;
        if (word == "copy") return Keyword::Copy;
        if (word == "from") return Keyword::From;
        break;
    case 5:
        if (word == "begin") return Keyword::Begin;
        if (word == "stdin") return Keyword::Stdin;
        break;
    case 6:
        if (word == "create") return Keyword::Create;
        if (word == "stdout") return Keyword::Stdout;
        break;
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

// A COPY reads its data from the script when FROM STDIN stands among its top-level tokens,
// or FROM STDOUT, which the server takes as the same.
void TStatementSplitter::NoteCopyWord(Keyword word, bool afterFrom) {
    if (parenDepth_ != 0) return;
    if (afterFrom && (word == Keyword::Stdin || word == Keyword::Stdout)) copyFromStdin_ = true;
    afterFrom_ = word == Keyword::From;
}

// A word has ended just before `next`. Returns true when the word was the prefix of a
// string constant (E'...', B'...', X'...') or the "U" of U&'...', whose next character (the
// quote, or "&") the caller then consumes.
bool TStatementSplitter::FinishWord(char next) {
    state_ = State::Normal;
    const bool firstToken = keywordOpen_;
    keywordOpen_ = false;
    const bool afterFrom = afterFrom_;
    afterFrom_ = false;
    if (wordIsNumber_) return false;
    if (wordLen_ == 1 && next == '\'' && std::strchr("bxne", word_[0])) {
        switch (word_[0]) {
        case 'e':
            state_ = State::EString;
            return true;
        case 'n':
            return false;  // N'...' reads as '...' does
        default:
            state_ = State::SingleQuote;  // bit strings know no backslash escapes
            return true;
        }
    }
    if (firstToken || WordMatters()) NoteWord(firstToken, afterFrom);
    // U&'...': a Unicode escape string, which never takes backslash escapes.
    if (wordLen_ == 1 && word_[0] == 'u' && next == '&') {
        state_ = State::UAmpersand;
        return true;
    }
    return false;
}

void TStatementSplitter::NoteWord(bool firstToken, bool afterFrom) {
    if (firstToken && wordLen_ <= kWordKeep) {
        keywordLen_ = wordLen_;
        std::memcpy(keyword_, word_, wordLen_);
    }
    const Keyword word = WordKeyword();
    if (firstToken || std::exchange(subStatementStart_, false)) {
        copyStatement_ = word == Keyword::Copy;
    } else if (copyStatement_) {
        NoteCopyWord(word, afterFrom);
    }
    CountRoutineWord(word);
}

const char* TStatementSplitter::ScanUAmpersand(const char* p) {
    if (*p == '\'') {
        state_ = State::SingleQuote;
        return p + 1;
    }
    state_ = State::Normal;
    return p;
}

// After a backslash that ended the last piece: the text before it is kept, the backslash not.
const char* TStatementSplitter::ScanBackslash(const char* p) {
    state_ = State::Normal;
    if (*p == ';' || *p == ':') return EscapedCharacter(p);
    StartHeldMetaCommand();
    return p;
}

// psql's "\;" and "\:" (p at the ";" or ":"): the character alone goes into the statement,
// which goes on. After "\;" the next words are read as a statement's first ones again (a
// routine's body, a COPY that reads data), as psql reads them.
const char* TStatementSplitter::EscapedCharacter(const char* p) {
    OtherToken(p, 0);
    if (*p == ';') {
        joined_ = true;
        subStatementStart_ = true;
        identifierCount_ = 0;
        routine_ = false;
        std::fill(std::begin(identifiers_), std::end(identifiers_), Keyword::None);
    }
    return p + 1;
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
            if (quote == '\'' && !standardStrings_) {
                state_ = State::EString;
                return p + 1;
            }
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
            if (parenDepth_ != 0 || beginDepth_ != 0) {
                ++p;
                break;
            }
            p = EndStatement(p, sink);
            if (state_ != State::Normal) return p;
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
        case kBackslash:
            if (p + 1 == end) {
                // What it is shows with the next byte, in the next piece.
                KeepSpan(seg_, p);
                seg_ = end;
                state_ = State::Backslash;
                return end;
            }
            if (p[1] == ';' || p[1] == ':') {
                KeepSpan(seg_, p);
                seg_ = p + 1;
                p = EscapedCharacter(p + 1);
                break;
            }
            StartMetaCommand(p);
            return p + 1;
        default:
            OtherToken(p, 0);
            ++p;
            break;
        }
    }
    return p;
}

// The ";" at p ends the statement (outside parentheses and routine bodies).
const char* TStatementSplitter::EndStatement(const char* p, IStatementSink& sink) {
    bool copy = false;
    if (hasContent_) {
        const int dataLine = copyFromStdin_ ? LineAt(p) + 1 : 0;
        if (current_.empty()) {
            // The whole statement lies in this piece: hand it over in place.
            copy = EmitStatement(sink, Span(seg_, p), dataLine);
        } else {
            KeepSpan(seg_, p);
            copy = EmitStatement(sink, current_, dataLine);
        }
    }
    seg_ = ++p;
    if (copy) EnterCopyData(LineAt(p));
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

const char* TStatementSplitter::ScanMetaCommand(const char* p, const char* end, IStatementSink& sink) {
    const char* lineEnd = FindLineEnd(p, end);
    if (lineEnd == end) return end;
    std::string_view text;
    if (meta_.empty()) {
        text = Span(seg_, lineEnd);
    } else {
        meta_.append(seg_, lineEnd);
        text = meta_;
    }
    seg_ = lineEnd;  // a statement the command interrupted goes on with the line end
    EndMetaCommand(text, sink);
    return lineEnd;
}

const char* TStatementSplitter::ScanCopyLineRest(const char* p, const char* end) {
    const char* lineEnd = FindLineEnd(p, end);
    if (lineEnd == end) {
        copyLineRest_.append(p, end);
        return end;
    }
    copyLineRest_.append(p, lineEnd + 1);
    state_ = *lineEnd == '\r' ? State::CopyLineRestCr : State::CopyLineStart;
    dataSeg_ = lineEnd + 1;
    return dataSeg_;
}

const char* TStatementSplitter::ScanCopyLineRestCr(const char* p) {
    if (*p == '\n') copyLineRest_.push_back(*p++);
    state_ = State::CopyLineStart;
    dataSeg_ = p;
    return p;
}

const char* TStatementSplitter::ScanCopyLineStart(const char* p) {
    if (*p != '\\') {
        state_ = State::CopyLine;
        return p;
    }
    markStart_ = p;
    state_ = State::CopyBackslash;
    return p + 1;
}

const char* TStatementSplitter::ScanCopyBackslash(const char* p, IStatementSink& sink) {
    if (*p == '.') {
        state_ = State::CopyBackslashDot;
        return p + 1;
    }
    ReleaseHeldMarker(sink);
    state_ = State::CopyLine;
    return p;
}

// "\." ends the data when its line ends right there, with LF, CRLF or CR.
const char* TStatementSplitter::ScanCopyBackslashDot(const char* p, IStatementSink& sink) {
    if (*p == '\n' || *p == '\r') return EndCopy(p + 1, sink);
    ReleaseHeldMarker(sink);
    state_ = State::CopyLine;
    return p;
}

// Whole lines are passed over here; only a line beginning with a backslash needs a look.
const char* TStatementSplitter::ScanCopyLine(const char* p, const char* end) {
    for (;;) {
        const char* lineEnd = FindLineEnd(p, end);
        if (lineEnd == end) return end;
        p = lineEnd + 1;
        if (*lineEnd == '\r') {
            if (p == end) {
                state_ = State::CopyLineCr;
                return p;
            }
            if (*p == '\n') ++p;
        }
        if (p == end || *p == '\\') {
            state_ = State::CopyLineStart;
            return p;
        }
    }
}

const char* TStatementSplitter::ScanCopyLineCr(const char* p) {
    if (*p == '\n') ++p;
    state_ = State::CopyLineStart;
    return p;
}

// The line turned out not to be the end marker: what was held back of it is data.
void TStatementSplitter::ReleaseHeldMarker(IStatementSink& sink) {
    if (heldMarker_ > 0) sink.OnCopyData(std::string_view("\\.", heldMarker_));
    heldMarker_ = 0;
    markStart_ = nullptr;
}

// The end of a chunk inside the data: what is certain to be data is handed over.
void TStatementSplitter::FlushCopyData(const char* end, IStatementSink& sink) {
    const char* stop = end;
    if (state_ == State::CopyBackslash || state_ == State::CopyBackslashDot) {
        stop = markStart_ ? markStart_ : dataSeg_;
        heldMarker_ = state_ == State::CopyBackslash ? 1 : 2;
    }
    if (stop > dataSeg_) sink.OnCopyData(Span(dataSeg_, stop));
}

// The end marker's line ends just before resume.
const char* TStatementSplitter::EndCopy(const char* resume, IStatementSink& sink) {
    const char* stop = markStart_ ? markStart_ : dataSeg_;
    if (stop > dataSeg_) sink.OnCopyData(Span(dataSeg_, stop));
    markStart_ = nullptr;
    heldMarker_ = 0;
    state_ = State::Normal;
    sink.OnCopyEnd(true);
    ScanCopyLineRestAgain(resume, sink);
    return resume;
}

// What followed the COPY's ";" on its line is read as SQL now that the data is over, with
// the line numbers it had; then the chunk goes on at resume.
void TStatementSplitter::ScanCopyLineRestAgain(const char* resume, IStatementSink& sink) {
    seg_ = resume;
    if (copyLineRest_.empty()) return;
    LineAt(resume);
    const int line = line_;
    const bool lastWasCr = lastWasCr_;
    std::string rest;
    rest.swap(copyLineRest_);
    line_ = copyLine_;
    lastWasCr_ = false;
    const int resumeLine = std::exchange(restResumeLine_, line);
    ScanPiece(rest.data(), rest.data() + rest.size(), sink);
    restResumeLine_ = resumeLine;
    line_ = line;
    lastWasCr_ = lastWasCr;
    linePos_ = resume;
    seg_ = resume;
    dataSeg_ = resume;
    markStart_ = nullptr;
}

// The script ended inside a COPY's data, or on its line.
void TStatementSplitter::FinishCopy(IStatementSink& sink) {
    const bool terminated = state_ == State::CopyBackslashDot;
    if (state_ == State::CopyBackslash) ReleaseHeldMarker(sink);
    heldMarker_ = 0;
    markStart_ = nullptr;
    state_ = State::Normal;
    sink.OnCopyEnd(terminated);
    if (copyLineRest_.empty()) return;
    std::string rest;
    rest.swap(copyLineRest_);
    // A COPY in the rest finds no data: no line of the script comes after this one. A later
    // round reads a rest of that rest, numbered from the COPY's line: keep the script's end.
    if (restResumeLine_ == 0) restResumeLine_ = line_ + 1;
    line_ = copyLine_;
    lastWasCr_ = false;
    ScanPiece(rest.data(), rest.data() + rest.size(), sink);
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
    case State::UAmpersand: return ScanUAmpersand(p);
    case State::Backslash: return ScanBackslash(p);
    case State::MetaCommand: return ScanMetaCommand(p, end, sink);
    case State::CopyLineRest: return ScanCopyLineRest(p, end);
    case State::CopyLineRestCr: return ScanCopyLineRestCr(p);
    case State::CopyLineStart: return ScanCopyLineStart(p);
    case State::CopyBackslash: return ScanCopyBackslash(p, sink);
    case State::CopyBackslashDot: return ScanCopyBackslashDot(p, sink);
    case State::CopyLine: return ScanCopyLine(p, end);
    case State::CopyLineCr: return ScanCopyLineCr(p);
    }
    return end;
}

void TStatementSplitter::Feed(const char* data, size_t size, IStatementSink& sink) {
    ScanPiece(data, data + size, sink);
}

void TStatementSplitter::ScanPiece(const char* p, const char* end, IStatementSink& sink) {
    linePos_ = p;
    seg_ = p;
    dataSeg_ = p;
    markStart_ = nullptr;
    while (p < end) p = Scan(p, end, sink);
    KeepSpan(seg_, end);
    if (InCopyData()) FlushCopyData(end, sink);
    LineAt(end);
    linePos_ = nullptr;
    seg_ = nullptr;
    dataSeg_ = nullptr;
}

void TStatementSplitter::Finish(IStatementSink& sink) {
    if (state_ == State::Backslash) StartHeldMetaCommand();  // a lone "\" ends the script
    // The rest of a COPY's line may hold another COPY whose data the script also lacks, or
    // a command left open, which may send a COPY in turn.
    for (;;) {
        if (state_ >= State::CopyLineRest) FinishCopy(sink);
        else if (state_ == State::MetaCommand) EndMetaCommand(meta_, sink);
        else break;
    }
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
        if (EmitStatement(sink, current_, line_ + 1)) sink.OnCopyEnd(false);
    } else {
        ResetStatement();
        current_.clear();
    }
}

// ---- TCopyEndLines

// Lines end as the splitter ends them: at LF, at CRLF, and at a CR that no LF follows.
void TCopyEndLines::Feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char c = *p++;
        if (c == '\n' || c == '\r') {
            const bool crlf = c == '\n' && lastWasCr_;
            lastWasCr_ = c == '\r';
            if (crlf) continue;  // counted with its CR
            EndLine();
            ++line_;
            continue;
        }
        lastWasCr_ = false;
        if (head_.size() < kHead) {
            head_.push_back(c);
            continue;
        }
        longLine_ = true;
        p = FindLineEnd(p, end);
    }
}

namespace {

// The words that begin a statement (PostgreSQL's commands), lower-case and sorted.
constexpr std::string_view kStatementWords[] = {
    "abort",    "alter",   "analyze", "begin",   "call",     "checkpoint", "close",    "cluster",  "comment",
    "commit",   "copy",    "create",  "deallocate", "declare", "delete",   "discard",  "do",       "drop",
    "end",      "execute", "explain", "fetch",   "grant",    "import",     "insert",   "listen",   "load",
    "lock",     "merge",   "move",    "notify",  "prepare",  "reassign",   "refresh",  "reindex",  "release",
    "reset",    "revoke",  "rollback", "savepoint", "security", "select",  "set",      "show",     "start",
    "table",    "truncate", "unlisten", "update", "vacuum",   "values",     "with"};

bool IsBlankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\f'; });
}

// The line's first word, lower-cased, and whether something that may follow a statement's
// first word comes after it (a space, "(", ";", the line's end).
std::string FirstWord(std::string_view head, bool longLine, bool& endsWell) {
    size_t i = 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    std::string word;
    while (i < head.size() && IsAsciiLetter(static_cast<unsigned char>(head[i]))) word.push_back(ToLowerAscii(head[i++]));
    endsWell = i < head.size() ? head[i] == ' ' || head[i] == '\t' || head[i] == '(' || head[i] == ';' : !longLine;
    return word;
}

// psql's "\copy" command, which reads no data of its own unless it says so.
bool IsPsqlCopyLine(std::string_view head) {
    constexpr std::string_view kCommand = "\\copy";
    return head.substr(0, kCommand.size()) == kCommand &&
           (head.size() == kCommand.size() || head[kCommand.size()] == ' ' || head[kCommand.size()] == '\t');
}

}  // namespace

void TCopyEndLines::EndLine() {
    const std::string_view head = head_;
    const bool blank = !longLine_ && IsBlankText(head);
    if (!longLine_ && head == "\\.") lines_.push_back(line_);
    bool endsWell = false;
    const std::string word = FirstWord(head, longLine_, endsWell);
    const bool statementWord = endsWell && std::binary_search(std::begin(kStatementWords), std::end(kStatementWords), word);
    if ((statementWord && (word == "copy" || previousBlank_)) || IsPsqlCopyLine(head) || head.rfind("-- Name: ", 0) == 0 ||
        head.rfind("-- Data for Name: ", 0) == 0)
        starts_.push_back(line_);
    previousBlank_ = blank;
    head_.clear();
    longLine_ = false;
}

void TCopyEndLines::Finish() {
    if (!head_.empty() || longLine_) EndLine();
}

int TCopyEndLines::FirstFrom(int line) const {
    const auto found = std::lower_bound(lines_.begin(), lines_.end(), line);
    if (found == lines_.end()) return 0;
    const auto start = std::lower_bound(starts_.begin(), starts_.end(), line);
    if (start != starts_.end() && *start < *found) return 0;
    return *found;
}

}  // namespace tarpelo::db
