// Writes an indented JSON document for the reports: objects and arrays open and close,
// members are added with their keys; commas and indentation follow. Pure.
#pragma once

#include <cstdio>
#include <string>

#include "core/SysUtils.h"

namespace tarpelo {

// A JSON string literal, quotes included; lone surrogates become U+FFFD.
std::string JsonString(const String& text);

// Each Open must be paired with its Close. first_ records that the open container has no member
// yet, which decides whether a comma comes first. Trace: OpenObject(), Number("a", 1),
// CloseObject(), Done() gives "{\n  \"a\": 1\n}\n".
class JsonWriter {
public:
    void OpenObject(const char* key = nullptr) { Open(key, '{'); }
    void OpenArray(const char* key = nullptr) { Open(key, '['); }
    void CloseObject() { Close('}'); }
    void CloseArray() { Close(']'); }
    void Raw(const char* key, const std::string& json) {
        Member(key);
        out_ += json;
    }
    // An empty string is written as null, not as "".
    void Text(const char* key, const String& value) { Raw(key, value.empty() ? "null" : JsonString(value)); }
    void Ascii(const char* key, const std::string& value) { Raw(key, value.empty() ? "null" : "\"" + value + "\""); }
    void Number(const char* key, long long value) { Raw(key, std::to_string(value)); }
    void Seconds(const char* key, double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value < 0 ? 0.0 : value);
        Raw(key, text);
    }
    void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
    std::string Done() { return std::move(out_) + "\n"; }

private:
    // The comma is written before each member after the first, so the last member has none. At
    // depth 0 there is no newline, so the document starts on the first line.
    void Member(const char* key) {
        if (!first_) out_ += ',';
        first_ = false;
        if (depth_ > 0) {
            out_ += '\n';
            out_.append(2 * depth_, ' ');
        }
        if (key) {
            out_ += '"';
            out_ += key;
            out_ += "\": ";
        }
    }
    void Open(const char* key, char bracket) {
        Member(key);
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    // A container that got no member closes on the same line, as "{}" or "[]". Setting first_ to
    // false makes the next sibling get its comma.
    void Close(char bracket) {
        --depth_;
        if (!first_) {
            out_ += '\n';
            out_.append(2 * depth_, ' ');
        }
        out_ += bracket;
        first_ = false;
    }

    std::string out_;
    int depth_ = 0;
    bool first_ = true;
};

}  // namespace tarpelo
