/*
 * Tokenizes one SQL statement and reads a few facts off its leading and top-level tokens, without
 * running it. Tokens splits the text into words, whole quoted or dollar-quoted pieces and single
 * punctuation characters, each tagged with its parenthesis depth, while whitespace and comments
 * are dropped. FactsOf builds that vector once and passes it to each predicate, and every
 * predicate reads it without changing it. A statement that is only whitespace or comments yields
 * no tokens and gets default facts.
 */
#include "db/StatementFacts.h"

#include <cstddef>
#include <string>
#include <vector>

#include "core/Ascii.h"

namespace tarpelo::db {

namespace {

struct TToken {
    // A view into the statement, so the statement text must outlive the tokens.
    std::string_view Text;  // a word, a quoted name or literal whole, or one punctuation character
    // A "(" is pushed before depth rises and a ")" after it falls, so both parentheses of a pair
    // carry the depth outside them.
    int Depth = 0;          // parentheses around it
    bool Word = false;
};

bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above count as word characters, so UTF-8 identifiers stay one token.
    return IsAsciiAlnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// Where the quoted text starting at `at` (its opening quote) ends, past its closing quote.
size_t SkipQuoted(std::string_view s, size_t at, char quote, bool backslashes) {
    // A doubled quote is part of the text, and an unterminated quote runs to the end. For 'it''s',
    // the quotes at 3 and 4 are skipped as a pair and 7 is returned.
    size_t i = at + 1;
    while (i < s.size()) {
        if (backslashes && s[i] == '\\') {
            i += 2;
            continue;
        }
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return s.size();
}

// A dollar-quote tag ("$$", "$body$") starting at `at`, or empty.
std::string_view DollarTag(std::string_view s, size_t at) {
    size_t i = at + 1;
    while (i < s.size() && s[i] != '$') {
        const auto u = static_cast<unsigned char>(s[i]);
        // A digit is accepted only after the first tag character, so "$1" is not a tag. A "$" with
        // no closing "$" also yields empty.
        if (!(IsAsciiLetter(u) || s[i] == '_' || u >= 0x80 || (i > at + 1 && IsAsciiDigit(u)))) return {};
        ++i;
    }
    return i < s.size() ? s.substr(at, i - at + 1) : std::string_view();
}

std::vector<TToken> Tokens(std::string_view s) {
    std::vector<TToken> tokens;
    int depth = 0;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            int nested = 0;
            do {
                if (s.compare(i, 2, "/*") == 0) ++nested, i += 2;
                else if (s.compare(i, 2, "*/") == 0) --nested, i += 2;
                else ++i;
            } while (nested > 0 && i < s.size());
        } else if (c == '\'' || c == '"') {
            // Backslashes escape only in E'...', which means a one-letter word E or e directly
            // adjacent to the quote.
            const bool escapes = c == '\'' && !tokens.empty() && tokens.back().Word &&
                                 tokens.back().Text.size() == 1 && ToLowerAscii(tokens.back().Text[0]) == 'e' &&
                                 tokens.back().Text.data() + 1 == s.data() + i;
            const size_t end = SkipQuoted(s, i, c, escapes);
            tokens.push_back({s.substr(i, end - i), depth, false});
            i = end;
        } else if (c == '$' && !DollarTag(s, i).empty()) {
            const std::string_view tag = DollarTag(s, i);
            const size_t close = s.find(tag, i + tag.size());
            // An unclosed dollar quote takes the rest of the statement.
            const size_t end = close == std::string_view::npos ? s.size() : close + tag.size();
            tokens.push_back({s.substr(i, end - i), depth, false});
            i = end;
        } else if (IsWordChar(c)) {
            const size_t start = i;
            while (i < s.size() && IsWordChar(s[i])) ++i;
            tokens.push_back({s.substr(start, i - start), depth, true});
        } else {
            // Depth never goes below zero on a stray ")".
            if (c == ')' && depth > 0) --depth;
            tokens.push_back({s.substr(i, 1), depth, false});
            if (c == '(') ++depth;
            ++i;
        }
    }
    return tokens;
}

bool Is(const TToken& token, std::string_view lowerWord) {
    return token.Word && EqualsIgnoreCaseAscii(token.Text, lowerWord);
}

bool HasWord(const std::vector<TToken>& tokens, size_t from, std::string_view lowerWord) {
    // Only depth-0 words count, so words inside parentheses are ignored.
    for (size_t i = from; i < tokens.size(); ++i)
        if (tokens[i].Depth == 0 && Is(tokens[i], lowerWord)) return true;
    return false;
}

// "AND CHAIN" opens the next transaction at once; "AND NO CHAIN" does not.
bool Chains(const std::vector<TToken>& tokens) {
    for (size_t i = 1; i < tokens.size(); ++i)
        if (Is(tokens[i], "chain") && !Is(tokens[i - 1], "no")) return true;
    return false;
}

TBlockEffect BlockEffectOf(const std::vector<TToken>& t) {
    // t must not be empty; FactsOf makes sure of that.
    const TToken& first = t[0];
    if (Is(first, "begin")) return TBlockEffect::Opens;
    if (Is(first, "start")) return t.size() > 1 && Is(t[1], "transaction") ? TBlockEffect::Opens : TBlockEffect::None;
    if (Is(first, "commit") || Is(first, "end") || Is(first, "abort")) {
        if (t.size() > 1 && Is(t[1], "prepared")) return TBlockEffect::None;  // runs outside any block
        return Chains(t) ? TBlockEffect::None : TBlockEffect::Ends;
    }
    if (Is(first, "rollback")) {
        if (t.size() > 1 && Is(t[1], "prepared")) return TBlockEffect::None;
        // Both "rollback to savepoint x" and "rollback and chain" leave the block open.
        return HasWord(t, 1, "to") || Chains(t) ? TBlockEffect::None : TBlockEffect::Ends;
    }
    if (Is(first, "prepare")) return t.size() > 1 && Is(t[1], "transaction") ? TBlockEffect::Ends : TBlockEffect::None;
    return TBlockEffect::None;
}

// set_config's third argument says whether the setting lasts only for the transaction.
bool SetsConfigForTheSession(const std::vector<TToken>& t) {
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (!Is(t[i], "set_config") || t[i + 1].Text != "(") continue;
        // Collects the tokens of the third argument at the call's own depth. The loop ends at the
        // closing ")", whose depth is lower.
        const int depth = t[i + 1].Depth + 1;
        int argument = 0;
        std::string_view third;
        size_t thirdTokens = 0;
        for (size_t k = i + 2; k < t.size() && t[k].Depth >= depth; ++k) {
            // Commas inside nested calls, and the parentheses themselves, are not argument
            // separators.
            const bool nested = t[k].Depth > depth || t[k].Text == "(" || t[k].Text == ")";
            if (!nested && t[k].Text == ",") {
                ++argument;
            } else if (argument == 2) {
                third = t[k].Text;
                ++thirdTokens;
            }
        }
        // Local only when the third argument is a single true literal. An expression or a missing
        // third argument counts as a session change. For example, set_config('a','b',true) is
        // local, but set_config('a','b',x) is not.
        const bool local = thirdTokens == 1 &&
                           (EqualsIgnoreCaseAscii(third, "true") || EqualsIgnoreCaseAscii(third, "'t'") ||
                            EqualsIgnoreCaseAscii(third, "'true'") || EqualsIgnoreCaseAscii(third, "'on'") ||
                            EqualsIgnoreCaseAscii(third, "'yes'") || third == "'1'");
        // The first non-local call anywhere in the statement decides the result.
        if (!local) return true;
    }
    return false;
}

bool ChangesSession(const std::vector<TToken>& t) {
    if (Is(t[0], "set")) {
        // SET LOCAL lasts for the transaction; SET TRANSACTION and SET CONSTRAINTS too.
        return !(t.size() > 1 && (Is(t[1], "local") || Is(t[1], "transaction") || Is(t[1], "constraints")));
    }
    return SetsConfigForTheSession(t);
}

bool SetsClientEncoding(const std::vector<TToken>& t) {
    if (Is(t[0], "set")) {
        // Skips an optional SESSION or LOCAL, so "set local names 'x'" counts too.
        const size_t name = t.size() > 1 && (Is(t[1], "session") || Is(t[1], "local")) ? 2 : 1;
        return name < t.size() && (Is(t[name], "client_encoding") || Is(t[name], "names"));
    }
    for (size_t i = 0; i + 2 < t.size(); ++i)
        if (Is(t[i], "set_config") && t[i + 1].Text == "(" && EqualsIgnoreCaseAscii(t[i + 2].Text, "'client_encoding'"))
            return true;
    return false;
}

}  // namespace

TStatementFacts FactsOf(std::string_view statement) {
    TStatementFacts facts;
    const std::vector<TToken> tokens = Tokens(statement);
    if (tokens.empty()) return facts;
    facts.Block = BlockEffectOf(tokens);
    // This is taken from the first word alone, independently of Block, so "commit and chain" also
    // sets it.
    facts.Commits = Is(tokens[0], "commit") || Is(tokens[0], "end");
    facts.Drop = Is(tokens[0], "drop");
    if (facts.Drop)
        for (const TToken& token : tokens)
            if (token.Depth == 0 && token.Text == ",") facts.DropsSeveral = true;
    facts.ChangesSession = ChangesSession(tokens);
    facts.SetsClientEncoding = SetsClientEncoding(tokens);
    return facts;
}

}  // namespace tarpelo::db
