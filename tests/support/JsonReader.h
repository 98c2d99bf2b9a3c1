// Test helper: reads a JSON document into a small tree, to check a report's values rather
// than its layout. Strict enough to refuse what a JSON tool would refuse (trailing commas,
// bare control characters in strings, unknown escapes). Header-only; pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarpelo::testing {

// kind says which of the fields below carries the value; the others stay at their defaults. Object
// members stay in document order, and a repeated key is kept twice.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // UTF-8
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // A member of an object; throws when there is none, so a missing key fails the test.
    const JsonValue& operator[](const std::string& key) const {
        // A linear search from the front, so with a repeated key the first occurrence wins.
        for (const auto& [k, v] : members)
            if (k == key) return v;
        throw std::runtime_error("no member \"" + key + "\"");
    }
    // at() throws std::out_of_range for an index past the end, so a short array also fails the
    // test.
    const JsonValue& operator[](size_t i) const { return items.at(i); }
    bool IsNull() const { return kind == Kind::Null; }
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    long long Int() const { return static_cast<long long>(number); }
};

// A recursive descent over a borrowed string with a single cursor, at_. Each private method reads
// from at_ and leaves it just past what it consumed, so Fail can report where reading stopped.
class JsonReader {
public:
    // Throws std::runtime_error naming the offset of the first fault.
    static JsonValue Parse(const std::string& text) {
        JsonReader r(text);
        // Whitespace may surround the document, so it is skipped on both sides before the end
        // check.
        r.Blank();
        JsonValue v = r.Value(0);
        r.Blank();
        if (r.at_ != text.size()) r.Fail("text after the document");
        return v;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(at_));
    }
    void Blank() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    // Moves at_ only on a full match. A partial match such as "nul" leaves at_ alone and returns
    // false.
    bool Take(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    void Expect(char c) {
        if (at_ >= s_.size() || s_[at_] != c) Fail("unexpected character");
        ++at_;
    }
    JsonValue Value(int depth) {
        // The top value has depth 0, so a value nested deeper than 64 containers fails instead of
        // recursing further.
        if (depth > 64) Fail("too deep");
        if (at_ >= s_.size()) Fail("end of text");
        JsonValue v;
        const char c = s_[at_];
        // c was read before any Take, because Take moves at_ past the word it matches.
        if (Take("null")) return v;
        if (Take("true") || Take("false")) {
            v.kind = JsonValue::Kind::Bool;
            // at_ now sits just past the word. "true" ends in 'u','e' and "false" ends in 's','e',
            // so only true passes both checks.
            v.boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return v;
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            v.text = String();
            return v;
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::Array;
            ++at_;
            Blank();
            // An empty "[]" returns here. Past a comma, Value meets ']' and fails, which refuses
            // "[1,]".
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, v;
            for (;;) {
                Blank();
                v.items.push_back(Value(depth + 1));
                Blank();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                Expect(']');
                return v;
            }
        }
        if (c == '{') {
            v.kind = JsonValue::Kind::Object;
            ++at_;
            Blank();
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, v;
            for (;;) {
                Blank();
                // Keys must be strings, so {a:1} fails here.
                if (at_ >= s_.size() || s_[at_] != '"') Fail("key expected");
                std::string key = String();
                Blank();
                Expect(':');
                Blank();
                v.members.emplace_back(std::move(key), Value(depth + 1));
                Blank();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                Expect('}');
                return v;
            }
        }
        // The scan takes any run of digits, '.', 'e', 'E', '+' and '-', and stod converts it. For
        // example, "-12.5e3" gives -12500.
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = at_;
            if (s_[at_] == '-') ++at_;
            while (at_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' ||
                                       s_[at_] == 'e' || s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
                ++at_;
            v.kind = JsonValue::Kind::Number;
            v.number = std::stod(s_.substr(start, at_ - start));
            return v;
        }
        Fail("unexpected character");
    }
    // Standard UTF-8 encoding, with one to four bytes chosen by range. For example, 0xE9 becomes
    // C3 A9.
    static void AppendUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    uint32_t Hex4() {
        if (at_ + 4 > s_.size()) Fail("short \\u escape");
        const uint32_t v = static_cast<uint32_t>(std::stoul(s_.substr(at_, 4), nullptr, 16));
        at_ += 4;
        return v;
    }
    std::string String() {
        Expect('"');
        std::string out;
        for (;;) {
            if (at_ >= s_.size()) Fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return out;
            // Bytes of 0x80 and above are copied unchanged, so UTF-8 text in the source passes
            // through as is.
            if (c < 0x20) Fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) Fail("unterminated escape");
            const char e = s_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = Hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && Take("\\u")) {
                        const uint32_t low = Hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: Fail("unknown escape");
            }
        }
    }

    // Held by reference, so the text must outlive the reader. Parse keeps its argument alive for
    // the whole read.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace tarpelo::testing
