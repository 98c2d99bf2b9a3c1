// Splits an SQL script into statements as it streams past, following PostgreSQL's lexical
// rules the way its interactive client (psql) applies them. Pure: bytes in, statements out.
//
// A ";" ends a statement unless it stands inside '...' (with '' escapes, and backslash
// escapes while standard_conforming_strings is off), "..." (with ""), E'...' (backslash
// escapes), a -- or nested /* */ comment, parentheses, a dollar-quoted text $tag$...$tag$,
// or the BEGIN ... END body of CREATE [OR REPLACE] FUNCTION/PROCEDURE. U&'...' never takes
// backslash escapes.
// A backslash outside quotes and comments starts a psql meta-command, which runs to the end
// of its line. Inside a statement it ends the statement's text there, as in psql: "\g" sends
// the statement; after any other command the statement goes on on the next line. "\;" and
// "\:" are no commands: their ";" or ":" goes into the statement, which goes on, so
// statements joined by "\;" travel as one query string. The inline data of COPY ... FROM
// STDIN (or FROM STDOUT, its synonym), and of psql's "\copy ... from stdin", is passed through
// raw up to a line holding only "\.".
// Lines end at CR, LF or CRLF. Input is UTF-8 (or any ASCII-compatible encoding); it may
// arrive in chunks of any size, and only the statement being read is kept, so memory
// follows the longest statement (or line), not the script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarpelo::db {

struct TSqlStatement {
    std::string_view Text;     // without the closing ";", leading comments or outer blanks
    int Line = 0;              // 1-based line of the statement's first token
    std::string_view Keyword;  // its first word in lower case ("drop", "insert", ...), or empty
    bool CopyFromStdin = false; // COPY ... FROM STDIN: its inline data follows through OnCopyData/OnCopyEnd
    int DataLine = 0;           // with CopyFromStdin: the line its inline data starts on
    // Holds statements joined by "\;": one query string, which the server runs as one
    // implicit transaction, as psql sends it.
    bool Joined = false;
};

// A psql backslash command: a backslash outside quotes and comments, up to the end of its line.
struct TSqlMetaCommand {
    std::string_view Name;  // the command without its backslash: "restrict", "connect", "i", "set", ...
    std::string_view Text;  // the line as written from its backslash on, without its line end
    int Line = 0;
    // Met after part of a statement (not "\g", which sends it): that part stays and goes on
    // on the next line.
    bool InStatement = false;
    // "\gset" or "\gexec" after part of a statement: that part was handed over first, as
    // psql sends it, but psql would also use its rows itself (as variables, as statements).
    bool SentStatement = false;
    // "\gdesc" after part of a statement, which psql only describes: that part goes with
    // the command. Either way the next line starts a new statement.
    bool DropsStatement = false;
};

class IStatementSink {
public:
    virtual ~IStatementSink() = default;
    virtual void OnStatement(const TSqlStatement& statement) = 0;
    virtual void OnMetaCommand(const TSqlMetaCommand& command) {}
    // Inline data of the COPY ... FROM STDIN statement just handed to OnStatement: its lines,
    // line ends included, in pieces of any size, up to but not including the line holding only "\.".
    // As in psql the data starts on the line after the one holding the ";"; what follows the
    // ";" on that line is read as SQL once the data has ended.
    virtual void OnCopyData(std::string_view data) {}
    // The end of that data: true at the "\." line (ended by LF, CRLF, CR or the end of the
    // script), false when the script ended first. Follows every CopyFromStdin statement but
    // one whose data NoCopyDataFollows() declined.
    virtual void OnCopyEnd(bool terminated) {}
};

class TStatementSplitter {
public:
    TStatementSplitter();

    // Scans the next piece of the script; every statement, meta-command and piece of COPY
    // data it completes goes to sink.
    void Feed(const char* data, size_t size, IStatementSink& sink);
    // The end of the script: a statement left open (no ";", or an unterminated quote or
    // comment) is handed over as it stands, so that nothing is dropped silently.
    void Finish(IStatementSink& sink);
    // How '...' is read: on (the default) a backslash is an ordinary character; off, it escapes
    // the next character as in E'...'. May be called from inside a sink callback; it applies
    // from the next byte scanned.
    void SetStandardConformingStrings(bool on) { standardStrings_ = on; }
    // From OnStatement of a CopyFromStdin statement: its data is not in the script (the
    // server refused the COPY and no "\." line follows it), so what comes after the
    // statement is read as SQL; no OnCopyData or OnCopyEnd follows for it.
    void NoCopyDataFollows() { noCopyData_ = true; }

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
        EString,        // E'...', and '...' while standard_conforming_strings is off
        EStringEscape,  // after a backslash in E'...'
        EStringQuote,   // after "'" in E'...': '' is an escaped quote
        DollarTag,      // after "$": reading a possible dollar-quote tag
        DollarQuote,
        UAmpersand,     // after the word "u" and "&": a "'" next opens U&'...'
        Backslash,      // a backslash ended the last piece: "\;", "\:" or a command
        MetaCommand,    // a backslash command, up to the end of its line
        // COPY ... FROM STDIN: the rest of the line holding its ";" is kept to be read as SQL
        // once the data is over (psql reads the data from the next line on), then the data.
        CopyLineRest,
        CopyLineRestCr,     // the rest ended at CR: an LF next belongs to it
        CopyLineStart,      // at the start of a data line
        CopyBackslash,      // a data line begins with "\"
        CopyBackslashDot,   // a data line begins with "\.": the end if the line ends here
        CopyLine,           // inside data lines
        CopyLineCr,         // after a CR in the data: an LF next belongs to the same line end
    };

    // The words the statement's structure depends on.
    enum class Keyword : uint8_t {
        None, Create, Or, Replace, Function, Procedure, Begin, Case, End, Copy, From, Stdin, Stdout,
    };

    void ScanPiece(const char* p, const char* end, IStatementSink& sink);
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
    const char* ScanUAmpersand(const char* p);
    const char* ScanBackslash(const char* p);
    const char* EscapedCharacter(const char* p);
    const char* ScanMetaCommand(const char* p, const char* end, IStatementSink& sink);
    const char* ScanCopyLineRest(const char* p, const char* end);
    const char* ScanCopyLineRestCr(const char* p);
    const char* ScanCopyLineStart(const char* p);
    const char* ScanCopyBackslash(const char* p, IStatementSink& sink);
    const char* ScanCopyBackslashDot(const char* p, IStatementSink& sink);
    const char* ScanCopyLine(const char* p, const char* end);
    const char* ScanCopyLineCr(const char* p);

    const char* EndStatement(const char* p, IStatementSink& sink);
    void StartMetaCommand(const char* p);
    void StartHeldMetaCommand();
    bool EmitPsqlCopy(const std::string& statement, IStatementSink& sink);
    void EndMetaCommand(std::string_view text, IStatementSink& sink);
    bool FinishWord(char next);
    void NoteWord(bool firstToken, bool afterFrom);
    Keyword WordKeyword() const;
    // The statement's first word, its first words, a routine's body and the words of a
    // COPY are all that the splitter reads words for.
    bool WordMatters() const {
        return keywordOpen_ || identifierCount_ < kRoutineWords || routine_ || copyStatement_;
    }
    void CountRoutineWord(Keyword word);
    void NoteCopyWord(Keyword word, bool afterFrom);
    void MarkContent(const char* p, char pending) {
        if (!hasContent_) StartContent(p, pending);
    }
    void StartContent(const char* p, char pending);
    void OtherToken(const char* p, char pending);
    void KeepSpan(const char* from, const char* to);
    // Hands the statement over; true when its COPY data follows in the script (then the
    // data is read from dataLine on).
    bool EmitStatement(IStatementSink& sink, std::string_view text, int dataLine);
    void EnterCopyData(int line);
    void EmitMetaCommand(std::string_view text, IStatementSink& sink, bool sent, bool dropped);
    void ResetStatement();
    int LineAt(const char* p);

    bool InCopyData() const { return state_ >= State::CopyLineStart; }
    void ReleaseHeldMarker(IStatementSink& sink);
    void FlushCopyData(const char* end, IStatementSink& sink);
    const char* EndCopy(const char* resume, IStatementSink& sink);
    void ScanCopyLineRestAgain(const char* resume, IStatementSink& sink);
    void FinishCopy(IStatementSink& sink);

    State state_ = State::Normal;
    std::string current_;      // text of the statement being read
    std::string meta_;         // text of the meta-command being read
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

    // COPY ... FROM STDIN: FROM and STDIN as consecutive tokens outside parentheses.
    bool copyStatement_ = false;   // the first word is COPY
    bool afterFrom_ = false;       // the last token was FROM
    bool copyFromStdin_ = false;
    bool noCopyData_ = false;      // the sink declined the data of the COPY just handed over
    bool joined_ = false;          // a "\;" joined another statement to this one
    bool subStatementStart_ = false;  // right after "\;": the next word may begin a COPY      // the sink declined the data of the COPY just handed over

    bool standardStrings_ = true;

    std::string dollarDelim_;  // "$tag$" while reading or inside a dollar quote
    size_t dollarMatch_ = 0;   // bytes of the closing delimiter matched so far

    int metaLine_ = 1;
    bool metaInStatement_ = false;  // the meta-command interrupts a statement

    // The inline data of a COPY: data not yet handed over starts at dataSeg_ in the chunk.
    // A line beginning "\" or "\." might be the end marker: its bytes are held back until
    // that is decided, from markStart_ in this chunk, or heldMarker_ bytes of earlier ones.
    std::string copyLineRest_;
    int copyLine_ = 1;
    int restResumeLine_ = 0;  // while the rest of a COPY's line is read again: the line after its data
    const char* dataSeg_ = nullptr;
    const char* markStart_ = nullptr;
    size_t heldMarker_ = 0;
};

// The lines of a script that hold only "\." (the end of a COPY's inline data), numbered as
// the splitter numbers them, and the lines where another statement plainly begins. Tells,
// before a refused COPY's data would be skipped, whether that data ends before anything that
// is clearly not data: a COPY statement or psql's "\copy", a pg_dump section comment ("-- Name: ...", "-- Data
// for Name: ..."), or, after a blank line, a line whose first word begins a statement
// ("COMMIT;", "SET SESSION AUTHORIZATION ..."). Fed the script's text in pieces of any size.
class TCopyEndLines {
public:
    void Feed(const char* data, size_t size);
    void Finish();
    // The first end line at or after `line`, or 0 when there is none, or a statement plainly
    // begins before it (the data then ends nowhere, and what follows is statements).
    int FirstFrom(int line) const;
    const std::vector<int>& Lines() const { return lines_; }
    const std::vector<int>& StatementStarts() const { return starts_; }

private:
    static constexpr size_t kHead = 40;  // of a line's bytes, enough to judge it
    void EndLine();

    std::vector<int> lines_;
    std::vector<int> starts_;
    int line_ = 1;
    std::string head_;           // the line's first bytes, up to kHead
    bool longLine_ = false;      // the line goes on past head_
    bool lastWasCr_ = false;
    bool previousBlank_ = true;  // the script's start counts as one
};

}  // namespace tarpelo::db
