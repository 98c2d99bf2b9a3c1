#include "db/PsqlCopy.h"

#include "core/Ascii.h"

namespace tarpelo::db {

namespace {

constexpr std::string_view kNameDelimiters = ".,()";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view text, std::string_view also = {}) {
    auto drop = [&](char c) { return IsSpace(c) || also.find(c) != std::string_view::npos; };
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return text;
}

// psql's tokens for \copy: a run up to a blank, a delimiter or a quote; each delimiter a
// token of its own; a token that opens with a quote runs to its match (doubled inside it).
class TTokens {
public:
    explicit TTokens(std::string_view text) : text_(text) {}

    // Empty at the end of the line.
    std::string_view Next(std::string_view delimiters, std::string_view quotes) {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
        start_ = pos_;
        if (pos_ == text_.size()) return {};
        const char first = text_[pos_];
        if (delimiters.find(first) != std::string_view::npos) return text_.substr(pos_++, 1);
        if (quotes.find(first) != std::string_view::npos) {
            ++pos_;
            while (pos_ < text_.size()) {
                if (text_[pos_++] != first) continue;
                if (pos_ < text_.size() && text_[pos_] == first) {
                    ++pos_;
                    continue;
                }
                break;
            }
        } else {
            while (pos_ < text_.size() && !IsSpace(text_[pos_]) && delimiters.find(text_[pos_]) == std::string_view::npos &&
                   quotes.find(text_[pos_]) == std::string_view::npos)
                ++pos_;
        }
        return text_.substr(start_, pos_ - start_);
    }

    size_t Start() const { return start_; }  // of the token Next returned last
    std::string_view Rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t start_ = 0;
};

bool Is(std::string_view token, std::string_view word) { return EqualsIgnoreCaseAscii(token, word); }

// From the token after the table (or query) on: the rest of the table's name, its columns,
// FROM or TO. False when psql would call the line a parse error.
bool SkipToDirection(TTokens& tokens, std::string_view& token) {
    token = tokens.Next(kNameDelimiters, "\"");
    if (token == ".") {  // schema . table
        if (tokens.Next(kNameDelimiters, "\"").empty()) return false;
        token = tokens.Next(kNameDelimiters, "\"");
    }
    if (token == "(") {  // the column list, which nests nothing
        do {
            token = tokens.Next("()", "\"");
            if (token.empty()) return false;
        } while (token != ")");
        token = tokens.Next(kNameDelimiters, "\"");
    }
    return Is(token, "from") || Is(token, "to");
}

// A parenthesised query, up to its closing parenthesis.
bool SkipQuery(TTokens& tokens) {
    for (int depth = 1; depth > 0;) {
        const std::string_view token = tokens.Next("()", "\"'");
        if (token.empty()) return false;
        if (token == "(") ++depth;
        if (token == ")") --depth;
    }
    return true;
}

}  // namespace

TPsqlCopy ReadPsqlCopy(std::string_view line) {
    size_t nameEnd = 0;
    while (nameEnd < line.size() && !IsSpace(line[nameEnd])) ++nameEnd;
    const std::string_view args = line.substr(nameEnd);
    TTokens tokens(args);
    TPsqlCopy copy;
    std::string_view token = tokens.Next(kNameDelimiters, "\"");
    if (Is(token, "binary")) token = tokens.Next(kNameDelimiters, "\"");
    if (token.empty() || (token == "(" && !SkipQuery(tokens))) return copy;
    if (!SkipToDirection(tokens, token)) return copy;
    const bool from = Is(token, "from");
    const std::string_view target = Trim(args.substr(0, tokens.Start()));
    const std::string_view source = tokens.Next(";", "'");
    if (source.empty()) return copy;
    if (!from) {
        copy.Form = TPsqlCopyForm::To;
    } else if (Is(source, "program")) {
        copy.Form = TPsqlCopyForm::FromProgram;
    } else if (Is(source, "stdin") || Is(source, "stdout") || Is(source, "pstdin") || Is(source, "pstdout")) {
        copy.Form = TPsqlCopyForm::FromScript;
        // psql sends the rest of the line as written; a ";" after it only ends the text.
        const std::string_view options = Trim(tokens.Rest(), ";");
        copy.Statement = "COPY " + std::string(target) + " FROM STDIN";
        if (!options.empty()) copy.Statement += " " + std::string(options);
    } else {
        copy.Form = TPsqlCopyForm::FromFile;
    }
    return copy;
}

}  // namespace tarpelo::db
