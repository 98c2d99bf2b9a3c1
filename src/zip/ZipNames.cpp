/*
 * Turns an entry's stored name bytes into text, turns that text into a relative Windows target
 * path, and judges whether the path may be unpacked. Names are read as UTF-8 or through a code
 * page 437 table, or from a Unicode Path extra field whose CRC-32 (zlib) matches the stored bytes.
 * TargetOf normalizes separators and drops "." and empty segments, then passes what is left to
 * NameRefusal, which checks each segment through SegmentRefusal. Quoted escapes hidden characters
 * in names shown in messages, and DecodeDosDateTime checks MS-DOS timestamps. No state is kept
 * between calls.
 */
#include "zip/ZipNames.h"

#include <zlib.h>

#include <array>

#include "core/Ascii.h"
#include "zip/ZipArchive.h"
#include "zip/ZipFormat.h"

namespace tarpelo::zip {

namespace {

// Code page 437 from 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Only the backslash counts, so callers must turn "/" into "\" first, as TargetOf does.
bool IsSeparator(wchar_t c) { return c == L'\\'; }

bool IsForbiddenCharacter(wchar_t c) {
    // The test c < 0x20 covers NUL and every other C0 control.
    return c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' ||
           c == L'?' || c == L'*';
}

// Characters a message must not show raw: C0 and C1 controls (NUL included), DEL, and the
// marks that reorder or hide text on screen (a name could otherwise pass for another).
bool IsHiddenOnScreen(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Windows opens a device for these names whatever extension follows, and also when spaces
// come before the extension ("NUL .txt").
bool IsReservedDeviceName(std::wstring_view segment) {
    // When there is no dot, substr(0, npos) keeps the whole segment. Otherwise everything from the
    // first dot counts as extension, so "CON.tar.gz" gives the stem "CON". Trailing spaces are
    // then trimmed, so "NUL .txt" gives "NUL".
    std::wstring_view stem = segment.substr(0, segment.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
    String upper;
    for (wchar_t c : stem) upper += ToUpperAscii(c);
    if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" ||
        upper == L"CONIN$" || upper == L"CONOUT$")
        return true;
    // Only names of exactly four characters match here: "COM1" is reserved, but "COM10" falls
    // through to false.
    if (upper.size() == 4 && (upper.compare(0, 3, L"COM") == 0 || upper.compare(0, 3, L"LPT") == 0)) {
        const wchar_t d = upper[3];
        // Windows also reserves the superscript digits 1, 2 and 3 here.
        return (d >= L'1' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    }
    return false;
}

String SegmentRefusal(std::wstring_view segment) {
    if (segment.empty()) return L"tem um segmento vazio";
    if (segment == L"..") return L"sobe para a pasta acima (\"..\")";
    for (wchar_t c : segment)
        if (IsForbiddenCharacter(c)) return L"tem caracteres não permitidos em nomes do Windows";
    if (segment.back() == L'.' || segment.back() == L' ')
        return L"tem um segmento que termina em ponto ou espaço";
    if (IsReservedDeviceName(segment)) return L"usa um nome reservado de dispositivo";
    // The length is counted in wchar_t units, not in characters.
    if (segment.size() > kMaxSegment)
        return L"tem um nome de pasta ou de arquivo com mais de " + IntToStr(static_cast<long long>(kMaxSegment)) +
               L" caracteres, o limite do Windows";
    return String();
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers must pass a month from 1 to 12; DecodeDosDateTime checks the month before calling.
    // Under the Gregorian rule a year divisible by 100 is not leap unless it is divisible by 400;
    // this matters because DOS years reach 2107.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

String DecodeCp437(std::string_view bytes) {
    String out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const uint8_t b = static_cast<uint8_t>(ch);
        // Bytes below 0x80 keep their value. Higher bytes index the table at b - 0x80, so byte
        // 0x80 reads entry 0.
        out += b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437High[b - 0x80]);
    }
    return out;
}

String DecodeStoredName(std::string_view bytes, uint16_t flags) {
    // Bit 0x0800 is the same flag as format::kFlagUtf8.
    return (flags & 0x0800) != 0 ? Utf8ToUtf16(bytes) : DecodeCp437(bytes);
}

std::optional<String> UnicodePathName(std::string_view extra, std::string_view storedName) {
    const auto body = format::FindExtraField(extra, format::kExtraUnicodePath);
    // The body is one version byte, then the CRC-32 of the stored name, then the UTF-8 name. A
    // body shorter than 5 bytes, or with any version but 1, is ignored, so the caller keeps the
    // stored name.
    if (!body || body->size() < 5 || static_cast<uint8_t>((*body)[0]) != 1) return std::nullopt;
    const uint32_t expected = format::Read32(format::Bytes(*body) + 1);
    // A seed of 0 starts a fresh CRC-32. If the stored name was changed after the field was
    // written, the CRCs differ and the field is ignored.
    const uint32_t actual = static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(storedName.data()), static_cast<uInt>(storedName.size())));
    if (expected != actual) return std::nullopt;
    return Utf8ToUtf16(body->substr(5));
}

String NameRefusal(std::wstring_view name) {
    if (name.empty()) return L"não tem nome";
    if (IsSeparator(name.front())) return L"é um caminho absoluto";
    // This catches both "C:\x" and "C:x" and gives a clearer message than the forbidden ':' test
    // would.
    if (name.size() >= 2 && name[1] == L':') return L"começa com uma unidade de disco";
    size_t start = 0;
    while (true) {
        const size_t end = name.find(L'\\', start);
        // When no separator is left, end is npos and substr takes the rest. A trailing "\"
        // therefore yields an empty last segment, which is refused.
        const String why = SegmentRefusal(name.substr(start, end == std::wstring_view::npos ? name.npos : end - start));
        if (!why.empty()) return why;
        if (end == std::wstring_view::npos) break;
        start = end + 1;
    }
    return String();
}

EntryTarget TargetOf(const String& entryName) {
    String name = entryName;
    for (wchar_t& c : name)
        if (c == L'/') c = L'\\';
    auto refuse = [&](const String& why) { return EZipException(L"o nome da entrada " + Quoted(entryName) + L" " + why); };
    if (name.empty()) throw refuse(L"está vazio");
    if (IsSeparator(name.front())) throw refuse(L"é um caminho absoluto");
    EntryTarget target{String(), IsSeparator(name.back())};
    size_t start = 0;
    // The test uses <= so that the segment after the last separator is still visited. For example,
    // "./a.sql" becomes "a.sql", and "dir//a.sql" becomes "dir\a.sql".
    while (start <= name.size()) {
        size_t end = name.find(L'\\', start);
        if (end == String::npos) end = name.size();
        const std::wstring_view segment(name.data() + start, end - start);
        // ".." is not dropped here; it stays in the path so that NameRefusal refuses it.
        if (!segment.empty() && segment != L".") {
            if (!target.path.empty()) target.path += L'\\';
            target.path += segment;
        }
        start = end + 1;
    }
    // "." or "./" names the target folder itself: fine for a folder entry, not for a file.
    if (target.path.empty()) {
        if (target.isFolder) return target;
        throw refuse(L"não nomeia nenhum arquivo");
    }
    const String why = NameRefusal(target.path);
    if (!why.empty()) throw refuse(why);
    return target;
}

String AsciiNameCase::Upper(std::wstring_view name) const {
    String upper(name);
    for (wchar_t& c : upper) c = ToUpperAscii(c);
    return upper;
}

String Quoted(std::wstring_view name) {
    constexpr size_t kMaxShown = 200;
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    String out = L"\"";
    for (size_t i = 0; i < name.size(); ++i) {
        // The cut comes after 200 input characters, counted before escaping, so the quoted text
        // can be longer than that.
        if (i == kMaxShown) {
            out += L"...";
            break;
        }
        const wchar_t c = name[i];
        if (IsHiddenOnScreen(c)) {
            const bool small = c <= 0xFF;
            out += small ? L"\\x" : L"\\u";
            for (int shift = small ? 4 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
            out += c;
        }
    }
    return out + L"\"";
}

std::optional<DosDateTime> DecodeDosDateTime(uint16_t dosDate, uint16_t dosTime) {
    DosDateTime t{};
    // The date packs a 7-bit year counted from 1980, a 4-bit month and a 5-bit day. The time packs
    // a 5-bit hour, a 6-bit minute and seconds in two-second units.
    t.Year = 1980 + (dosDate >> 9);
    t.Month = (dosDate >> 5) & 0x0F;
    t.Day = dosDate & 0x1F;
    t.Hour = dosTime >> 11;
    t.Minute = (dosTime >> 5) & 0x3F;
    t.Second = (dosTime & 0x1F) * 2;
    // The month is checked before DaysInMonth indexes its table. February 29 passes only in leap
    // years.
    if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return std::nullopt;
    // The five-bit seconds field can reach 31 and so give 62 seconds; any value above 29 fails
    // here, since 30 × 2 = 60.
    if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
    return t;
}

}  // namespace tarpelo::zip
