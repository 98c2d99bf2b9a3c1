// The copies of the database kept in the backup folder: their names
// ("<database>-<yyyymmdd-hhmmss>-<n>.dump"), which ones to keep, how they are listed, and the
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

// The database's name as it goes into a file name, so that two names never give one on a
// folder that ignores case: lower-case ASCII letters, digits, "_" and "-" stay; an upper-case
// ASCII letter becomes "^" and the letter in lower case; anything else "%" and its UTF-16
// code in four lower-case hex digits ("Café" -> "^caf%00e9").
String BackupNamePart(const String& database);

// The name of a copy: the database, the time, and its number among the copies of that
// database, which orders them whatever the clock said: "loja-20261214-073105-12.dump".
String BackupFileName(const String& database, const TBackupStamp& stamp, uint64_t sequence);

// The name the copy has while pg_dump writes it; renamed to the final name once it succeeded,
// so a file under a final name is always a whole copy.
String PartialBackupFileName(const String& finalName);
bool IsPartialFileName(const String& fileName);

struct TBackupName {
    TBackupStamp Stamp;
    // 0 for a copy named before copies were numbered ("loja-20261214-073105.dump"): older
    // than any numbered one.
    uint64_t Sequence = 0;
};

// The time and number in a copy's name when it is a copy of this database; nothing otherwise
// (another database's copy, a partial copy, any other file). Names without a number are read
// when the database's name went into them unchanged.
std::optional<TBackupName> ParseBackupFileName(const String& fileName, const String& database);

struct TBackupCopy {
    String FileName;
    TBackupStamp Stamp;
    uint64_t Size = 0;
    uint64_t Sequence = 0;
    String Preceded;  // the run the copy was made before ("SQL.zip de 14/12/2026 07:30:00"), if known
};

// The copies of the database among the files found, newest (highest number) first.
std::vector<TBackupCopy> CopiesNewestFirst(const std::vector<TBackupCopy>& files, const String& database);

// The number for the next copy of the database: one above any in the folder, partial copies
// included.
uint64_t NextBackupSequence(const std::vector<TBackupCopy>& files, const String& database);

// The copies to remove so that keep remain (keep is at least 1): the copy just made (current,
// a file name) always stays, with the newest keep - 1 of the others.
std::vector<TBackupCopy> CopiesBeyond(const std::vector<TBackupCopy>& files, const String& database, int keep,
                                      const String& current);

// "512 KB" below one megabyte (2^20 bytes; a started kilobyte counts whole), one decimal
// above: "1,5 MB", "1.234,5 MB".
String SizeText(uint64_t bytes);

// "Salvando cópia de segurança do banco… 12,3 MB"
String TextoSalvandoCopia(uint64_t bytes);

// "14/12/2026 07:31:05"
String StampText(const TBackupStamp& stamp);

}  // namespace tarpelo
