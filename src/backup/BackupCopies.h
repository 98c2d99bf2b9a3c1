// The copies of the database kept in the backup folder: their names
// ("<database>-<yyyymmdd-hhmmss>.dump"), which ones to keep, how they are listed, and the
// texts that speak of them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

// The local time a copy was started, to the second.
struct TBackupStamp {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;

    friend bool operator<(const TBackupStamp& a, const TBackupStamp& b);
    friend bool operator==(const TBackupStamp& a, const TBackupStamp& b);
};

// The database's name as it goes into a file name: characters Windows refuses in a name
// (and control characters) become "_"; trailing dots and blanks too, which it would drop.
String BackupNamePart(const String& database);

// "loja-20261214-073105.dump"
String BackupFileName(const String& database, const TBackupStamp& stamp);

// The name the copy has while pg_dump writes it; renamed to the final name once it succeeded,
// so a file under a final name is always a whole copy.
String PartialBackupFileName(const String& finalName);

// The time in a copy's name when it is a copy of this database; nothing otherwise (another
// database's copy, a partial copy, any other file).
std::optional<TBackupStamp> ParseBackupFileName(const String& fileName, const String& database);

struct TBackupCopy {
    String FileName;
    TBackupStamp Stamp;
    uint64_t Size = 0;
};

// The copies of the database among the files found, newest first.
std::vector<TBackupCopy> CopiesNewestFirst(const std::vector<TBackupCopy>& files, const String& database);

// The copies beyond the newest keep (keep is at least 1), which are to be removed.
std::vector<TBackupCopy> CopiesBeyond(const std::vector<TBackupCopy>& files, const String& database, int keep);

// "123 MB": whole megabytes (2^20 bytes), grouped as "1.234 MB"; below one, "0 MB".
String MegabytesText(uint64_t bytes);

// "Salvando cópia de segurança do banco… 123 MB"
String TextoSalvandoCopia(uint64_t bytes);

// "14/12/2026 07:31:05"
String StampText(const TBackupStamp& stamp);

}  // namespace tarpelo
