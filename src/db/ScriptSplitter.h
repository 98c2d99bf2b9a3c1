// Splits an SQL script into statements as it streams past, following PostgreSQL's lexical
// rules the way its interactive client applies them. Pure: bytes in, statements out.
//
// A ";" ends a statement unless it stands inside '...' (with '' escapes), "..." (with ""),
// E'...' (backslash escapes), a -- or nested /* */ comment, parentheses, a dollar-quoted
// text $tag$...$tag$, or the BEGIN ... END body of CREATE [OR REPLACE] FUNCTION/PROCEDURE.
// Input is UTF-8 (or any ASCII-compatible encoding); it may arrive in chunks of any size,
// and only the statement being read is kept, so memory follows the longest statement,
// not the script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarpelo::db {

struct TSqlStatement {
    std::string_view Text;     // without the closing ";", leading comments or outer blanks
    int Line = 0;              // 1-based line of the statement's first token
    std::string_view Keyword;  // its first word in lower case ("drop", "insert", ...), or empty
    bool CopyFromStdin = false; // COPY ... FROM STDIN: its inline data follows through OnCopyData/OnCopyEnd
};

// A psql backslash command line.
struct TSqlMetaCommand {
    std::string_view Name;  // the command without its backslash: "restrict", "connect", "i", "set", ...
    std::string_view Text;  // the whole line as written, without its line end
    int Line = 0;
};

class IStatementSink {
public:
    virtual ~IStatementSink() = default;
    virtual void OnStatement(const TSqlStatement& statement) = 0;
    virtual void OnMetaCommand(const TSqlMetaCommand& command) {}
    // Inline data of the COPY ... FROM STDIN statement just handed to OnStatement: its lines,
    // line ends included, in pieces of any size, up to but not including the line holding only "\.".
    virtual void OnCopyData(std::string_view data) {}
    // The end of that data: true at the "\." line, false when the script ended first.
    virtual void OnCopyEnd(bool terminated) {}
};

class TStatementSplitter {
public:
    TStatementSplitter();

    // Scans the next piece of the script; every statement it completes goes to sink.
    void Feed(const char* data, size_t size, IStatementSink& sink);
    // The end of the script: a statement left open (no ";", or an unterminated quote or
    // comment) is handed over as it stands, so that nothing is dropped silently.
    void Finish(IStatementSink& sink);
    // How '...' is read: on (the default) a backslash is an ordinary character; off, it escapes
    // the next character as in E'...'. May be called from inside a sink callback; it applies
    // from the next byte scanned.
    void SetStandardConformingStrings(bool on) { standardStrings_ = on; }

private:
    // The lexer's states, named after psql's where they match. Each has a scan function of
    // its own that reads from p and returns where it stopped; Feed only dispatches.
    enum class State : uint8_t {
        Normal,
        Word,           // inside an identifier, keyword or number
        Dash,           // after "-": a comment if another "-" follows
        Slash,          // after "/": a comment if "*" follows
        LineComment,
        BlockComment,
        BlockStar,      // in a comment, after "*"
        BlockSlash,     // in a comment, after "/"
        SingleQuote,
        DoubleQuote,
        EString,
        EStringEscape,  // after a backslash in E'...'
        EStringQuote,   // after "'" in E'...': '' is an escaped quote
        DollarTag,      // after "$": reading a possible dollar-quote tag
        DollarQuote,
    };

    // The words the statement's structure depends on.
    enum class Keyword : uint8_t { None, Create, Or, Replace, Function, Procedure, Begin, Case, End };

    const char* Scan(const char* p, const char* end, IStatementSink& sink);
    const char* ScanNormal(const char* p, const char* end, IStatementSink& sink);
    const char* ScanWord(const char* p, const char* end);
    const char* ScanDash(const char* p);
    const char* ScanSlash(const char* p);
    const char* ScanLineComment(const char* p, const char* end);
    const char* ScanBlockComment(const char* p, const char* end);
    const char* ScanBlockStar(const char* p);
    const char* ScanBlockSlash(const char* p);
    const char* ScanQuoted(const char* p, const char* end, char quote);
    const char* ScanEString(const char* p, const char* end);
    const char* ScanEStringQuote(const char* p);
    const char* ScanDollarTag(const char* p);
    const char* ScanDollarQuote(const char* p, const char* end);

    bool FinishWord(char next);
    Keyword WordKeyword() const;
    // The statement's first word, its first words, and a routine's body are all that the
    // splitter reads words for.
    bool WordMatters() const { return keywordOpen_ || identifierCount_ < kRoutineWords || routine_; }
    void CountRoutineWord(Keyword word);
    void MarkContent(const char* p, char pending) {
        if (!hasContent_) StartContent(p, pending);
    }
    void StartContent(const char* p, char pending);
    void OtherToken(const char* p, char pending);
    void KeepSpan(const char* from, const char* to);
    void EmitStatement(IStatementSink& sink, std::string_view text);
    void ResetStatement();
    int LineAt(const char* p);

    State state_ = State::Normal;
    std::string current_;      // text of the statement being read
    bool hasContent_ = false;  // a token other than blanks and comments has been seen
    bool leadingComment_ = false;  // a block comment before any content is being kept
    int startLine_ = 1;
    int commentLine_ = 1;

    // Lines are counted lazily: line_ is the line at linePos_ within the current chunk.
    int line_ = 1;
    const char* linePos_ = nullptr;
    bool lastWasCr_ = false;  // the byte before linePos_ was a CR: an LF there ends no line
    const char* seg_ = nullptr;  // first byte of the chunk not yet copied into current_

    int parenDepth_ = 0;
    int beginDepth_ = 0;
    int64_t commentDepth_ = 0;

    // The word being read: its length, whether it is a number, and its first letters in
    // lower case (enough to recognise the keywords above).
    static constexpr size_t kWordKeep = 10;
    size_t wordLen_ = 0;
    bool wordIsNumber_ = false;
    char word_[kWordKeep] = {};

    // The first words of the statement, the way psql recognises CREATE [OR REPLACE]
    // FUNCTION/PROCEDURE before counting BEGIN/CASE/END.
    static constexpr int kRoutineWords = 4;
    int identifierCount_ = 0;
    Keyword identifiers_[kRoutineWords] = {};
    bool routine_ = false;  // the statement is CREATE [OR REPLACE] FUNCTION/PROCEDURE
    char keyword_[kWordKeep] = {};  // the statement's first token, when it is a word
    size_t keywordLen_ = 0;
    bool keywordOpen_ = true;       // no token of the statement has been seen yet

    bool standardStrings_ = true;

    std::string dollarDelim_;  // "$tag$" while reading or inside a dollar quote
    size_t dollarMatch_ = 0;   // bytes of the closing delimiter matched so far
};

}  // namespace tarpelo::db
