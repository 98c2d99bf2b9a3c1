/*
 * Builds, reads and orders the names of the database's backup copies, and formats the sizes and
 * times shown for them. BackupFileName writes "<part>-<yyyymmdd>-<hhmmss>-<n>.dump" through
 * BackupNamePart, and ParseBackupFileName reads that form or the older unnumbered one back,
 * accepting a name only for the given database. CopiesNewestFirst, NextBackupSequence and
 * CopiesBeyond all filter a folder listing through ParseBackupFileName, so a file it rejects is
 * never listed, numbered against or removed.
 */
#include "backup/BackupCopies.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace tarpelo {

namespace {

constexpr const wchar_t* kExtension = L".dump";
constexpr const wchar_t* kPartialExtension = L".parcial";
constexpr size_t kMaxSequenceDigits = 18;

String TwoDigits(int value) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%02d", value);
    return text;
}

// Digits only, exactly count of them, from text at "at".
std::optional<int> Digits(const String& text, size_t at, size_t count) {
    // Reads text[at] to text[at + count - 1] with no bounds check, so the caller must first make
    // sure the text is that long, as StampAt does.
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
        value = value * 10 + (text[i] - L'0');
    }
    return value;
}

// Each field's range is checked on its own, without matching the day to the month; the time fields
// need no lower bound because Digits only yields non-negative values.
bool IsValidStamp(const TBackupStamp& s) {
    return s.Year >= 1 && s.Month >= 1 && s.Month <= 12 && s.Day >= 1 && s.Day <= 31 && s.Hour <= 23 &&
           s.Minute <= 59 && s.Second <= 59;
}

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool EndsWithNoCase(const String& text, const String& end) {
    if (text.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (LowerAscii(text[text.size() - end.size() + i]) != LowerAscii(end[i])) return false;
    return true;
}

bool SameNoCase(const String& a, const String& b) { return a.size() == b.size() && EndsWithNoCase(a, b); }

// How names were made before copies were numbered: characters Windows refuses in a name
// (and control characters) became "_", trailing dots and blanks too.
bool LegacyNameIsTheDatabase(const String& database) {
    // A name rejected here could not have gone unchanged into an unnumbered file name, so
    // ParseBackupFileName never tries that form for it.
    if (database.empty()) return false;
    for (wchar_t c : database)
        if (c < 32 || wcschr(L"<>:\"/\\|?*", c)) return false;
    return database.back() != L'.' && database.back() != L' ';
}

// "-yyyymmdd-hhmmss" at text[at...]: the stamp.
std::optional<TBackupStamp> StampAt(const String& text, size_t at) {
    // The stamp is 16 characters: "at" is the dash before the date and at + 9 the dash before the
    // time, as in "-20261214-073105".
    if (text.size() < at + 16 || text[at] != L'-' || text[at + 9] != L'-') return std::nullopt;
    const auto year = Digits(text, at + 1, 4), month = Digits(text, at + 5, 2), day = Digits(text, at + 7, 2);
    const auto hour = Digits(text, at + 10, 2), minute = Digits(text, at + 12, 2), second = Digits(text, at + 14, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const TBackupStamp stamp{*year, *month, *day, *hour, *minute, *second};
    if (!IsValidStamp(stamp)) return std::nullopt;
    return stamp;
}

}  // namespace

bool operator<(const TBackupStamp& a, const TBackupStamp& b) {
    return std::tie(a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second) <
           std::tie(b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second);
}

bool operator==(const TBackupStamp& a, const TBackupStamp& b) { return !(a < b) && !(b < a); }

String BackupNamePart(const String& database) {
    String part;
    for (wchar_t c : database) {
        // The "^" escape keeps "Loja" ("^loja") apart from "loja" on a case-blind folder, and "%"
        // with four hex digits covers any UTF-16 unit: "Loja 1" gives "^loja%00201".
        if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-') {
            part += c;
        } else if (c >= L'A' && c <= L'Z') {
            part += L'^';
            part += LowerAscii(c);
        } else {
            wchar_t code[8];
            std::swprintf(code, 8, L"%%%04x", static_cast<unsigned>(c));
            part += code;
        }
    }
    // An empty name cannot be a database's; kept apart from every real one all the same.
    return part.empty() ? String(L"%") : part;
}

// The year is padded to four digits so the stamp keeps the fixed 16-character form StampAt reads,
// and the sequence has no leading zeros, which ParseBackupFileName requires.
String BackupFileName(const String& database, const TBackupStamp& s, uint64_t sequence) {
    wchar_t year[8];
    std::swprintf(year, 8, L"%04d", s.Year);
    return BackupNamePart(database) + L"-" + year + TwoDigits(s.Month) + TwoDigits(s.Day) + L"-" + TwoDigits(s.Hour) +
           TwoDigits(s.Minute) + TwoDigits(s.Second) + L"-" + std::to_wstring(sequence) + kExtension;
}

String PartialBackupFileName(const String& finalName) { return finalName + kPartialExtension; }

bool IsPartialFileName(const String& fileName) { return EndsWithNoCase(fileName, kPartialExtension); }

std::optional<TBackupName> ParseBackupFileName(const String& fileName, const String& database) {
    // Windows compares names without regard to case: so does this, for the extension.
    if (!EndsWithNoCase(fileName, kExtension)) return std::nullopt;
    const String stem = fileName.substr(0, fileName.size() - 5);
    // Numbered: "<part>-<stamp>-<n>".
    const size_t dash = stem.rfind(L'-');
    // The number as written, without leading zeros: two names must never stand for one copy.
    if (dash != String::npos && dash + 1 < stem.size() && stem.size() - dash - 1 <= kMaxSequenceDigits &&
        dash >= 16 && stem[dash + 1] != L'0') {
        uint64_t sequence = 0;
        bool digits = true;
        for (size_t i = dash + 1; i < stem.size(); ++i) {
            if (stem[i] < L'0' || stem[i] > L'9') digits = false;
            else sequence = sequence * 10 + static_cast<uint64_t>(stem[i] - L'0');
        }
        // The stamp ends right before the number's dash: in "loja-20261214-073105-12" the dash is
        // at 20, so at is 4 and the prefix is "loja".
        const size_t at = dash - 16;
        const auto stamp = digits && sequence > 0 ? StampAt(stem, at) : std::nullopt;
        if (stamp) {
            // A well-formed numbered name of another database ends here with nothing; it is not
            // tried again as an unnumbered name.
            if (SameNoCase(stem.substr(0, at), BackupNamePart(database))) return TBackupName{*stamp, sequence};
            return std::nullopt;
        }
    }
    // Before numbers: "<database>-<stamp>", the database's name as it is, in its own case.
    if (stem.size() < 17 || !LegacyNameIsTheDatabase(database)) return std::nullopt;
    // In "loja-20261214-073105" (20 characters) the stamp starts at 4, and the prefix must equal
    // the database's name exactly, case included.
    const size_t at = stem.size() - 16;
    const auto stamp = StampAt(stem, at);
    if (!stamp || stem.substr(0, at) != database) return std::nullopt;
    return TBackupName{*stamp, 0};
}

std::vector<TBackupCopy> CopiesNewestFirst(const std::vector<TBackupCopy>& files, const String& database) {
    std::vector<TBackupCopy> copies;
    for (const TBackupCopy& f : files) {
        if (const auto name = ParseBackupFileName(f.FileName, database)) {
            copies.push_back(f);
            copies.back().Stamp = name->Stamp;
            copies.back().Sequence = name->Sequence;
        }
    }
    // The number orders them; copies from before numbers by their time, then by name.
    std::sort(copies.begin(), copies.end(), [](const TBackupCopy& a, const TBackupCopy& b) {
        // Sequence 0 marks unnumbered copies, so they come after every numbered one; equal numbers
        // fall back to the later stamp, then to the file name, descending, so the order does not
        // depend on the listing's.
        if (a.Sequence != b.Sequence) return a.Sequence > b.Sequence;
        if (a.Stamp == b.Stamp) return a.FileName > b.FileName;
        return b.Stamp < a.Stamp;
    });
    return copies;
}

uint64_t NextBackupSequence(const std::vector<TBackupCopy>& files, const String& database) {
    uint64_t highest = 0;
    for (const TBackupCopy& f : files) {
        String name = f.FileName;
        // Strips the 8 characters of ".parcial", so a copy still being written, or left behind,
        // keeps its number taken.
        if (IsPartialFileName(name)) name.resize(name.size() - 8);
        if (const auto parsed = ParseBackupFileName(name, database)) highest = std::max(highest, parsed->Sequence);
    }
    return highest + 1;
}

std::vector<TBackupCopy> CopiesBeyond(const std::vector<TBackupCopy>& files, const String& database, int keep,
                                      const String& current) {
    // Slots for copies other than current: keep 3 leaves 2, and keep 0 or below counts as 1, so
    // every listed copy but current is returned.
    const size_t others = static_cast<size_t>(std::max(keep, 1)) - 1;
    std::vector<TBackupCopy> beyond;
    size_t kept = 0;
    for (const TBackupCopy& c : CopiesNewestFirst(files, database)) {
        // Current is skipped rather than counted, so it stays even when it is not the newest
        // listed.
        if (SameNoCase(c.FileName, current)) continue;
        if (kept < others) ++kept;
        else beyond.push_back(c);
    }
    return beyond;
}

String SizeText(uint64_t bytes) {
    constexpr uint64_t kMega = uint64_t{1} << 20;
    // Below 2^20 bytes, kilobytes rounded up: 1500 bytes give 2 KB, 0 bytes give 0 KB.
    if (bytes < kMega) return IntToStr(static_cast<long long>((bytes + 1023) / 1024)) + L" KB";
    // Tenths of a megabyte, rounded.
    const uint64_t tenths = (bytes * 10 + kMega / 2) / kMega;
    // For 1,572,864 bytes, tenths = (15,728,640 + 524,288) / 1,048,576 = 15, shown as "1,5 MB".
    return GroupThousands(static_cast<long long>(tenths / 10)) + L"," + IntToStr(static_cast<long long>(tenths % 10)) +
           L" MB";
}

String TextoSalvandoCopia(uint64_t bytes) { return L"Salvando cópia de segurança do banco… " + SizeText(bytes); }

String StampText(const TBackupStamp& s) {
    wchar_t year[8];
    std::swprintf(year, 8, L"%04d", s.Year);
    return TwoDigits(s.Day) + L"/" + TwoDigits(s.Month) + L"/" + year + L" " + TwoDigits(s.Hour) + L":" +
           TwoDigits(s.Minute) + L":" + TwoDigits(s.Second);
}

}  // namespace tarpelo
