/*
 * Writes and reads back the log's line format. TLogEvent builds "name key=value ..." text with
 * quoting and escapes, and FormatLogLine puts FormatLogTime and the process id in front of it,
 * escaping any control character so the line stays on one line. The Parse functions undo these
 * steps in reverse order. ParseLogLine splits off the time and process id and leaves the event as
 * a view into the caller's line. ParseLogEvent then splits that event into its name and unquoted
 * fields. Values and events over their limits are cut on a UTF-8 boundary and followed by the cut
 * mark, so a cut line still parses.
 */
#include "log/LogLine.h"

#include <algorithm>
#include <cstdio>

#include "core/Ascii.h"

namespace tarpelo::log {

namespace {

// Longest value kept whole: a server message with a long DETAIL still fits many times.
constexpr size_t kMaxValueBytes = 16 * 1024;
// The mark has no blank, quote, backslash or "=", so it can follow an unquoted value without
// making it need quotes.
constexpr std::string_view kCutMark = "...[cortado]";

// Only 0x00 to 0x1F and DEL count as control bytes; bytes from 0x80 up pass through, so UTF-8 text
// stays as it is.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// An empty value is quoted, so its field reads key="" rather than ending at the "=".
bool NeedsQuotes(std::string_view value) {
    if (value.empty()) return true;
    for (unsigned char c : value)
        if (c == ' ' || c == '"' || c == '\\' || c == '=' || IsControl(c)) return true;
    return false;
}

// Control bytes other than CR, LF and tab become \x and two upper-case hex digits, so 0x1B gives
// "\x1B"; the five-byte buffer holds those four characters and the terminator.
void AppendControlEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
}

// The longest prefix of text within limit bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // Starts at the byte just past the limit and steps back while that byte is a UTF-8
    // continuation byte (10xxxxxx), so the cut falls before a sequence's lead byte. For example,
    // limit 5 on "abcdé", with é in bytes 4 and 5: text[5] is a continuation byte, so the result
    // is "abcd".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Reads exactly count decimal digits starting at at; a text too short or any non-digit fails it.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!IsAsciiDigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool Expect(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

// month must already be in 1..12, which ParseLogTime checks before calling. Leap years follow the
// Gregorian rule, so February 2000 has 29 days and February 1900 has 28.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
    // The year is counted from March so that the leap day ends it, and 400-year eras of 146097
    // days keep the division right for negative years. Trace for 1970-01-01: y becomes 1969, era
    // is 4, yoe 369, doy 306, doe 135080; 4*146097+135080 is 719468, which the last line subtracts
    // to give 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Called only on bytes already checked as hex digits, so a-f and A-F map to 10-15.
int HexValue(char c) {
    if (IsAsciiDigit(static_cast<unsigned char>(c))) return c - '0';
    return ToLowerAscii(c) - 'a' + 10;
}

// One quoted value from text at (just after its opening quote); at ends after the closing one.
bool ReadQuoted(std::string_view text, size_t& at, std::string& value) {
    // Fails on an unknown escape, on a \x without two hex digits, on a trailing backslash, or when
    // the text ends before the closing quote.
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') return true;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        if (at >= text.size()) return false;
        const char e = text[at++];
        switch (e) {
            case '"': value.push_back('"'); break;
            case '\\': value.push_back('\\'); break;
            case 'r': value.push_back('\r'); break;
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'x': {
                if (at + 2 > text.size() || !IsAsciiHexDigit(static_cast<unsigned char>(text[at])) ||
                    !IsAsciiHexDigit(static_cast<unsigned char>(text[at + 1])))
                    return false;
                value.push_back(static_cast<char>(HexValue(text[at]) * 16 + HexValue(text[at + 1])));
                at += 2;
                break;
            }
            default: return false;
        }
    }
    return false;
}

}  // namespace

// For example, 2026-12-14 07:31 at offset -180 becomes 10:31 UTC on the same day.
long long TLogTime::UtcMinutes() const {
    return (DaysFromCivil(Year, Month, Day) * 24 + Hour) * 60 + Minute - OffsetMinutes;
}

std::string FormatLogTime(const TLogTime& t) {
    // The sign is written apart from the absolute offset, so -90 gives "-01:30".
    const int offset = t.OffsetMinutes < 0 ? -t.OffsetMinutes : t.OffsetMinutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second, t.Millisecond, t.OffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

std::optional<TLogTime> ParseLogTime(std::string_view s) {
    TLogTime t;
    // The fields sit at fixed positions: "2026-12-14T07:31:05.123" fills bytes 0 to 22, and the
    // zone starts at byte 23.
    if (!ReadDigits(s, 0, 4, t.Year) || !Expect(s, 4, '-') || !ReadDigits(s, 5, 2, t.Month) || !Expect(s, 7, '-') ||
        !ReadDigits(s, 8, 2, t.Day) || !Expect(s, 10, 'T') || !ReadDigits(s, 11, 2, t.Hour) || !Expect(s, 13, ':') ||
        !ReadDigits(s, 14, 2, t.Minute) || !Expect(s, 16, ':') || !ReadDigits(s, 17, 2, t.Second) ||
        !Expect(s, 19, '.') || !ReadDigits(s, 20, 3, t.Millisecond))
        return std::nullopt;
    // A second of 60 is accepted, which admits a leap second.
    if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month) || t.Hour > 23 ||
        t.Minute > 59 || t.Second > 60)
        return std::nullopt;
    if (Expect(s, 23, 'Z')) return t;
    int hours = 0, minutes = 0;
    // An offset over 14 hours, or with minutes over 59, is refused; "-03:00" gives -180.
    if (!(Expect(s, 23, '+') || Expect(s, 23, '-')) || !ReadDigits(s, 24, 2, hours) || !Expect(s, 26, ':') ||
        !ReadDigits(s, 27, 2, minutes) || hours > 14 || minutes > 59)
        return std::nullopt;
    t.OffsetMinutes = (hours * 60 + minutes) * (s[23] == '-' ? -1 : 1);
    return t;
}

TLogEvent& TLogEvent::Add(std::string_view key, std::string_view value) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    // The cut is worked out on the raw value; inside quotes the cut mark goes before the closing
    // quote, so it stays part of the value.
    const std::string_view kept = CutAtCharacter(value, kMaxValueBytes);
    if (!NeedsQuotes(value)) {
        text_ += kept;
        if (kept.size() < value.size()) text_ += kCutMark;
        return *this;
    }
    text_ += '"';
    for (unsigned char c : kept) {
        if (c == '"' || c == '\\') {
            text_ += '\\';
            text_ += static_cast<char>(c);
        } else if (IsControl(c)) {
            AppendControlEscape(text_, c);
        } else {
            text_ += static_cast<char>(c);
        }
    }
    if (kept.size() < value.size()) text_ += kCutMark;
    text_ += '"';
    return *this;
}

TLogEvent& TLogEvent::Add(std::string_view key, long long value) { return Add(key, std::to_string(value)); }

TLogEvent& TLogEvent::Add(std::string_view key, unsigned long long value) { return Add(key, std::to_string(value)); }

TLogEvent& TLogEvent::AddSeconds(std::string_view key, double seconds) {
    char text[32];
    // A negative duration is written as 0.000; otherwise the value is rounded to three decimals,
    // so 1.23456 gives "1.235".
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return Add(key, std::string_view(text));
}

std::string FormatLogLine(const TLogTime& time, uint32_t processId, std::string_view event) {
    std::string line = FormatLogTime(time);
    line += " [";
    line += std::to_string(processId);
    line += "] ";
    // The cut comes before escaping, so the finished line can run past kMaxEventBytes by its
    // escapes, stamp and mark.
    const std::string_view kept = CutAtCharacter(event, kMaxEventBytes);
    for (unsigned char c : kept) {
        if (IsControl(c))
            AppendControlEscape(line, c);
        else
            line += static_cast<char>(c);
    }
    if (kept.size() < event.size()) line += kCutMark;
    line += "\r\n";
    return line;
}

std::optional<TParsedLine> ParseLogLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::optional<TLogTime> time = ParseLogTime(line);
    if (!time) return std::nullopt;
    // The id starts at 24 after a "Z" zone and at 29 after a "+hh:mm" or "-hh:mm" zone.
    size_t at = line.size() > 23 && line[23] == 'Z' ? 24 : 29;
    if (line.substr(at, 2) != " [") return std::nullopt;
    at += 2;
    TParsedLine parsed;
    parsed.Time = *time;
    const size_t digitsStart = at;
    uint64_t pid = 0;
    // Reads at most ten digits; a longer run leaves at on a digit, so the "] " test below fails. A
    // ten-digit value over UINT32_MAX, such as 4294967296, is refused as well.
    while (at < line.size() && IsAsciiDigit(static_cast<unsigned char>(line[at])) && at - digitsStart < 10)
        pid = pid * 10 + static_cast<uint64_t>(line[at++] - '0');
    if (at == digitsStart || pid > UINT32_MAX || line.substr(at, 2) != "] ") return std::nullopt;
    parsed.ProcessId = static_cast<uint32_t>(pid);
    // Event is a view into line, so it is valid only while the caller's buffer lives.
    parsed.Event = line.substr(at + 2);
    return parsed;
}

// Linear search; for a repeated key the first value wins, and the returned view points into this
// object.
std::optional<std::string_view> TParsedEvent::Field(std::string_view key) const {
    for (const auto& [name, value] : Fields)
        if (name == key) return std::string_view(value);
    return std::nullopt;
}

std::optional<TParsedEvent> ParseLogEvent(std::string_view event) {
    TParsedEvent parsed;
    // With no blank, at is npos: the whole text is the name, and the loop adds no fields.
    size_t at = event.find(' ');
    parsed.Name = std::string(event.substr(0, at));
    if (parsed.Name.empty() || parsed.Name.find_first_of("=\"\\") != std::string::npos) return std::nullopt;
    while (at < event.size()) {
        ++at;  // the blank before a field
        // Fields are separated by exactly one blank. Two blanks, a trailing blank or a field with
        // no "=" fail, because the key would then contain a blank or be missing.
        const size_t equals = event.find('=', at);
        if (equals == std::string_view::npos || equals == at) return std::nullopt;
        std::string key(event.substr(at, equals - at));
        if (key.find_first_of(" \"\\") != std::string::npos) return std::nullopt;
        at = equals + 1;
        std::string value;
        if (at < event.size() && event[at] == '"') {
            ++at;
            if (!ReadQuoted(event, at, value)) return std::nullopt;
            // A quoted value must end the event or be followed by the blank before the next field.
            if (at < event.size() && event[at] != ' ') return std::nullopt;
        } else {
            const size_t end = std::min(event.find(' ', at), event.size());
            value = std::string(event.substr(at, end - at));
            // An unquoted value runs to the next blank and may hold "=", so "a=b=c" gives key a
            // and value "b=c".
            if (value.find_first_of("\"\\") != std::string::npos) return std::nullopt;
            at = end;
        }
        parsed.Fields.emplace_back(std::move(key), std::move(value));
    }
    return parsed;
}

}  // namespace tarpelo::log
