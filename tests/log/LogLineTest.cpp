/*
 * Checks the text form of log lines. Timestamps must format and parse back unchanged, refuse
 * malformed input and compare by UTC instant. Event fields must be quoted and escaped only when
 * needed, and must parse back to the same values. Over-long values and events are cut and marked,
 * and a whole line is one timestamp, a bracketed process id and an event ending in CRLF. Most
 * tests walk a table of rows and report the failing row's index.
 */
#include "log/LogLine.h"

#include <gtest/gtest.h>

using namespace tarpelo;
using namespace tarpelo::log;

namespace {

// OffsetMinutes carries the sign of the written offset: -180 formats as -03:00 and 345 as +05:45.
TLogTime Time(int y, int mo, int d, int h, int mi, int s, int ms, int offset) {
    TLogTime t;
    t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s, t.Millisecond = ms;
    t.OffsetMinutes = offset;
    return t;
}

// Counts text as valid when a round trip through UTF-16 gives back exactly the same bytes.
bool IsValidUtf8(const std::string& s) { return Utf16ToUtf8(Utf8ToUtf16(s)) == s; }

}  // namespace

// The rows cover a negative offset, a leap day, offsets that are not whole hours, and milliseconds
// padded to three digits (7 becomes .007). Each text is formatted, parsed and formatted again.
TEST(LogTime, FormatsAndReadsBack) {
    struct Row { TLogTime time; const char* text; };
    const Row rows[] = {
        {Time(2026, 12, 14, 7, 31, 5, 123, -180), "2026-12-14T07:31:05.123-03:00"},
        {Time(2024, 2, 29, 23, 59, 59, 999, 0), "2024-02-29T23:59:59.999+00:00"},
        {Time(2026, 1, 2, 0, 0, 0, 7, 345), "2026-01-02T00:00:00.007+05:45"},
        {Time(2026, 6, 1, 12, 0, 0, 0, -570), "2026-06-01T12:00:00.000-09:30"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(FormatLogTime(rows[i].time), rows[i].text) << "row " << i;
        const std::optional<TLogTime> back = ParseLogTime(rows[i].text);
        ASSERT_TRUE(back) << "row " << i;
        EXPECT_EQ(FormatLogTime(*back), rows[i].text) << "row " << i;
    }
}

// Each row differs from a good timestamp in one way: missing milliseconds, a blank instead of T,
// month 13, 29 February of a non-leap year, hour 24, offset -15:00, a one-digit offset hour, no
// sign, or a letter O in the year.
TEST(LogTime, RefusesWhatItDoesNotWrite) {
    const char* rows[] = {
        "",
        "2026-12-14",
        "2026-12-14T07:31:05-03:00",       // no milliseconds
        "2026-12-14 07:31:05.123-03:00",   // blank instead of T
        "2026-13-14T07:31:05.123-03:00",
        "2026-02-29T07:31:05.123-03:00",   // not a leap year
        "2026-12-14T24:00:00.000-03:00",
        "2026-12-14T07:31:05.123-15:00",
        "2026-12-14T07:31:05.123 03:00",
        "2026-12-14T07:31:05.123-3:00",
        "2O26-12-14T07:31:05.123-03:00",
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_FALSE(ParseLogTime(rows[i])) << "row " << i << ": " << rows[i];
}

// 22:00 at -03:00 on 31 December is 01:00 UTC the next day, so a and b must match. A trailing Z is
// accepted on input even though the formatter writes +00:00.
TEST(LogTime, SameInstantUnderDifferentOffsetsComparesEqual) {
    const auto a = ParseLogTime("2026-12-31T22:00:00.000-03:00");
    const auto b = ParseLogTime("2027-01-01T01:00:00.000Z");
    const auto c = ParseLogTime("2027-01-01T01:00:00.001+00:00");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->UtcMilliseconds(), b->UtcMilliseconds());
    EXPECT_EQ(c->UtcMilliseconds() - b->UtcMilliseconds(), 1);
}

// A value is quoted when it is empty or holds a blank, a backslash, a quote, '=' or control bytes.
// Inside quotes, CR, LF and tab become \r, \n and \t, and other control bytes become \x with two
// uppercase hex digits. Non-ASCII UTF-8 is left bare. Add returns the event, so calls chain.
TEST(LogEvent, QuotesWhatWouldBreakAFieldAndReadsItBack) {
    struct Row { std::string value; const char* written; };
    const Row rows[] = {
        {"001.sql", "e k=001.sql"},
        {"", "e k=\"\""},
        {"a b", "e k=\"a b\""},
        {"C:\\Loja\\Update\\SQL.zip", "e k=\"C:\\\\Loja\\\\Update\\\\SQL.zip\""},
        {"say \"hi\"", "e k=\"say \\\"hi\\\"\""},
        {"x=1", "e k=\"x=1\""},
        {"one\r\ntwo\tthree", "e k=\"one\\r\\ntwo\\tthree\""},
        {std::string("\x01\x7f", 2), "e k=\"\\x01\\x7F\""},
        {"a\xc3\xa7\xc3\xa3o", "e k=a\xc3\xa7\xc3\xa3o"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TLogEvent event("e");
        event.Add("k", std::string_view(rows[i].value)).Add("n", 42);
        EXPECT_EQ(event.Text(), std::string(rows[i].written) + " n=42") << "row " << i;
        const std::optional<TParsedEvent> parsed = ParseLogEvent(event.Text());
        ASSERT_TRUE(parsed) << "row " << i << ": " << event.Text();
        EXPECT_EQ(parsed->Name, "e") << "row " << i;
        EXPECT_EQ(parsed->Field("k").value_or("<none>"), rows[i].value) << "row " << i;
        EXPECT_EQ(parsed->Field("n").value_or("<none>"), "42") << "row " << i;
    }
}

// Refused here: an unterminated quote, text after a closing quote, a bare quote or backslash
// outside quotes, an empty key, a key without '=', a double blank, an unknown escape, \x with one
// digit, a trailing backslash, a trailing blank and a leading quote.
TEST(LogEvent, RefusesMalformedEvents) {
    const char* rows[] = {
        "",
        "e k=\"open",
        "e k=\"a\"b",
        "e k=a\"b",
        "e k=a\\b",
        "e =v",
        "e k",
        "e  k=v",
        "e k=\"\\q\"",
        "e k=\"\\x4\"",
        "e k=\"\\",
        "e k=v ",
        "\"e k=v",
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_FALSE(ParseLogEvent(rows[i])) << "row " << i << ": " << rows[i];
}

// 20000 two-byte characters make 40000 bytes. The cut must not split a character, and the kept
// value ends with the 12-byte marker.
TEST(LogEvent, LongValueIsCutOnACharacterAndMarked) {
    std::string value;
    for (int i = 0; i < 20000; ++i) value += "\xc3\xa3";  // 40000 bytes
    TLogEvent event("e");
    event.Add("k", std::string_view(value));
    EXPECT_LT(event.Text().size(), 17 * 1024u);
    EXPECT_TRUE(IsValidUtf8(event.Text()));
    const std::optional<TParsedEvent> parsed = ParseLogEvent(event.Text());
    ASSERT_TRUE(parsed);
    const std::string_view kept = *parsed->Field("k");
    EXPECT_EQ(kept.substr(kept.size() - 12), "...[cortado]");
    EXPECT_EQ(kept.substr(0, 100), value.substr(0, 100));
}

// The event is escaped once more at line level, so the only real line break is the final CRLF.
// Parsing returns the event in that escaped form, not the original.
TEST(LogLine, OneLineWhateverTheEventHolds) {
    const TLogTime t = Time(2026, 12, 14, 7, 31, 5, 123, -180);
    const std::string line = FormatLogLine(t, 4321, "execucao.mensagem texto=\"a\"\nsegunda linha\r\x1b");
    EXPECT_EQ(line, "2026-12-14T07:31:05.123-03:00 [4321] execucao.mensagem texto=\"a\"\\nsegunda linha\\r\\x1B\r\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    const std::optional<TParsedLine> parsed = ParseLogLine(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(FormatLogTime(parsed->Time), "2026-12-14T07:31:05.123-03:00");
    EXPECT_EQ(parsed->ProcessId, 4321u);
    EXPECT_EQ(parsed->Event, "execucao.mensagem texto=\"a\"\\nsegunda linha\\r\\x1B");
}

// The event is cut before the CRLF, so the marker sits just before the line end.
TEST(LogLine, HugeEventIsCut) {
    const std::string event = "e k=" + std::string(200000, 'x');
    const std::string line = FormatLogLine(Time(2026, 1, 1, 0, 0, 0, 0, 0), 1, event);
    EXPECT_LT(line.size(), kMaxEventBytes + 100);
    EXPECT_EQ(line.substr(line.size() - 14), "...[cortado]\r\n");
}

// A line without CRLF, or ending in a bare CR, is accepted. The process id must be bracketed,
// non-empty, all digits and not too large, and a blank must follow the closing bracket.
TEST(LogLine, ReadsOnlyWellFormedLines) {
    struct Row { const char* line; bool ok; };
    const Row rows[] = {
        {"2026-12-14T07:31:05.123-03:00 [1] e", true},
        {"2026-12-14T07:31:05.123Z [1] e k=v\r", true},
        {"2026-12-14T07:31:05.123-03:00 [] e", false},
        {"2026-12-14T07:31:05.123-03:00 [12x] e", false},
        {"2026-12-14T07:31:05.123-03:00 [99999999999] e", false},
        {"2026-12-14T07:31:05.123-03:00 1 e", false},
        {"2026-12-14T07:31:05.123-03:00 [1]e", false},
        {"garbage", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(ParseLogLine(rows[i].line).has_value(), rows[i].ok) << "row " << i << ": " << rows[i].line;
}
