// The log's line format, written and read. Pure.
//
// A line is "<time> [<process id>] <event>", the time local, in ISO 8601 with milliseconds and
// the offset from UTC ("2026-12-14T07:31:05.123-03:00"), so lines of two programs or two
// machines still sort. An event is a name and fields, "execucao.script nome=001.sql
// comandos=12": a value holding a blank, a quote, a backslash, an "=" or a control character
// (or an empty one) is quoted, with \" \\ \r \n \t and \xNN inside. Whatever an event holds,
// it never spans lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::log {

struct TLogTime {
    int Year = 1970, Month = 1, Day = 1;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
    int OffsetMinutes = 0;  // local time minus UTC

    // Minutes since 1970-01-01 UTC, to order times written under different offsets.
    long long UtcMinutes() const;
    long long UtcMilliseconds() const { return (UtcMinutes() * 60 + Second) * 1000 + Millisecond; }
};

std::string FormatLogTime(const TLogTime& time);
// The time at the start of text; nothing when it is not one FormatLogTime writes.
std::optional<TLogTime> ParseLogTime(std::string_view text);

// An event's name and fields, built in order.
class TLogEvent {
public:
    explicit TLogEvent(std::string_view name) : text_(name) {}
    TLogEvent& Add(std::string_view key, std::string_view utf8Value);
    TLogEvent& Add(std::string_view key, const String& value) { return Add(key, std::string_view(Utf16ToUtf8(value))); }
    TLogEvent& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
    TLogEvent& Add(std::string_view key, long long value);
    TLogEvent& Add(std::string_view key, int value) { return Add(key, static_cast<long long>(value)); }
    TLogEvent& Add(std::string_view key, unsigned long long value);
    TLogEvent& AddSeconds(std::string_view key, double seconds);  // "0.123"
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Longest event kept whole; a longer one is cut (on a character's boundary) and marked.
constexpr size_t kMaxEventBytes = 64 * 1024;

// "<time> [<pid>] <event>\r\n", any control character left in event escaped.
std::string FormatLogLine(const TLogTime& time, uint32_t processId, std::string_view event);

// A line read back (without its line end).
struct TParsedLine {
    TLogTime Time;
    uint32_t ProcessId = 0;
    std::string_view Event;
};
std::optional<TParsedLine> ParseLogLine(std::string_view line);

// An event read back: its name and its fields with their values unquoted.
struct TParsedEvent {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Fields;
    // The value of the first field named key, when there is one.
    std::optional<std::string_view> Field(std::string_view key) const;
};
// Nothing when the event is not in the form TLogEvent writes.
std::optional<TParsedEvent> ParseLogEvent(std::string_view event);

}  // namespace tarpelo::log
