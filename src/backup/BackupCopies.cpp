#include "backup/BackupCopies.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace tarpelo {

namespace {

constexpr const wchar_t* kExtension = L".dump";
constexpr const wchar_t* kPartialExtension = L".parcial";
// "-yyyymmdd-hhmmss.dump"
constexpr size_t kStampPartLength = 1 + 8 + 1 + 6 + 5;

bool IsRefusedInName(wchar_t c) {
    return c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'/' || c == L'\\' || c == L'|' ||
           c == L'?' || c == L'*';
}

String TwoDigits(int value) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%02d", value);
    return text;
}

// Digits only, exactly count of them, from text at "at".
std::optional<int> Digits(const String& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
        value = value * 10 + (text[i] - L'0');
    }
    return value;
}

bool IsValidStamp(const TBackupStamp& s) {
    return s.Year >= 1 && s.Month >= 1 && s.Month <= 12 && s.Day >= 1 && s.Day <= 31 && s.Hour <= 23 &&
           s.Minute <= 59 && s.Second <= 59;
}

}  // namespace

bool operator<(const TBackupStamp& a, const TBackupStamp& b) {
    return std::tie(a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second) <
           std::tie(b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second);
}

bool operator==(const TBackupStamp& a, const TBackupStamp& b) { return !(a < b) && !(b < a); }

String BackupNamePart(const String& database) {
    String part = database;
    for (wchar_t& c : part)
        if (IsRefusedInName(c)) c = L'_';
    for (size_t i = part.size(); i > 0 && (part[i - 1] == L'.' || part[i - 1] == L' '); --i) part[i - 1] = L'_';
    return part.empty() ? String(L"_") : part;
}

String BackupFileName(const String& database, const TBackupStamp& s) {
    wchar_t year[8];
    std::swprintf(year, 8, L"%04d", s.Year);
    return BackupNamePart(database) + L"-" + year + TwoDigits(s.Month) + TwoDigits(s.Day) + L"-" + TwoDigits(s.Hour) +
           TwoDigits(s.Minute) + TwoDigits(s.Second) + kExtension;
}

String PartialBackupFileName(const String& finalName) { return finalName + kPartialExtension; }

std::optional<TBackupStamp> ParseBackupFileName(const String& fileName, const String& database) {
    const String prefix = BackupNamePart(database);
    if (fileName.size() != prefix.size() + kStampPartLength) return std::nullopt;
    // Windows compares names without regard to case: so does this, for the database's part
    // and the extension alike.
    auto same = [](const String& a, size_t at, const String& b) {
        for (size_t i = 0; i < b.size(); ++i) {
            wchar_t x = a[at + i], y = b[i];
            if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
            if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
            if (x != y) return false;
        }
        return true;
    };
    const size_t at = prefix.size();
    if (!same(fileName, 0, prefix) || fileName[at] != L'-' || fileName[at + 9] != L'-' ||
        !same(fileName, at + 16, kExtension))
        return std::nullopt;
    const auto year = Digits(fileName, at + 1, 4), month = Digits(fileName, at + 5, 2), day = Digits(fileName, at + 7, 2);
    const auto hour = Digits(fileName, at + 10, 2), minute = Digits(fileName, at + 12, 2),
               second = Digits(fileName, at + 14, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const TBackupStamp stamp{*year, *month, *day, *hour, *minute, *second};
    if (!IsValidStamp(stamp)) return std::nullopt;
    return stamp;
}

std::vector<TBackupCopy> CopiesNewestFirst(const std::vector<TBackupCopy>& files, const String& database) {
    std::vector<TBackupCopy> copies;
    for (const TBackupCopy& f : files) {
        if (const auto stamp = ParseBackupFileName(f.FileName, database)) {
            copies.push_back(f);
            copies.back().Stamp = *stamp;
        }
    }
    // Two copies of one second (the clock set back) keep a fixed order: by name.
    std::sort(copies.begin(), copies.end(), [](const TBackupCopy& a, const TBackupCopy& b) {
        if (a.Stamp == b.Stamp) return a.FileName > b.FileName;
        return b.Stamp < a.Stamp;
    });
    return copies;
}

std::vector<TBackupCopy> CopiesBeyond(const std::vector<TBackupCopy>& files, const String& database, int keep) {
    std::vector<TBackupCopy> copies = CopiesNewestFirst(files, database);
    const size_t kept = static_cast<size_t>(std::max(keep, 1));
    if (copies.size() <= kept) return {};
    return std::vector<TBackupCopy>(copies.begin() + static_cast<long>(kept), copies.end());
}

String MegabytesText(uint64_t bytes) { return GroupThousands(static_cast<long long>(bytes >> 20)) + L" MB"; }

String TextoSalvandoCopia(uint64_t bytes) {
    return L"Salvando cópia de segurança do banco… " + MegabytesText(bytes);
}

String StampText(const TBackupStamp& s) {
    wchar_t year[8];
    std::swprintf(year, 8, L"%04d", s.Year);
    return TwoDigits(s.Day) + L"/" + TwoDigits(s.Month) + L"/" + year + L" " + TwoDigits(s.Hour) + L":" +
           TwoDigits(s.Minute) + L":" + TwoDigits(s.Second);
}

}  // namespace tarpelo
