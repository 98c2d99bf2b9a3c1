// Unpacking real archives into real folders (under Wine): targets, times, attributes,
// replacing, refused names and damaged archives.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "zip/ZipFile.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// Writes the archive beside the target and unpacks it; returns the error message or "".
String Unpack(const TempFolder& tmp, ZipWriter& z, const String& target) {
    // Unpack always writes the archive to a.zip in the fixture's own folder, beside whatever
    // target the caller passes. RefusedNamesWriteNothingOutsideTheTarget relies on that name when
    // it lists the fixture.
    const std::wstring archive = tmp / L"a.zip";
    // Build serialises every entry added so far. A second Unpack on the same fixture overwrites
    // a.zip.
    WriteWholeFile(archive, z.Build());
    try {
        TZipFile f;
        f.Open(archive, TZipMode::zmRead);
        // ExtractAll gets the target exactly as the caller gave it, so tests can pass missing
        // levels or a trailing separator.
        f.ExtractAll(target);
        f.Close();
        // An empty String means success, and every test compares the result against L"".
        return String();
    } catch (const Exception& e) {
        // An exception with an empty message must still read as a failure. It is replaced by a
        // non-empty placeholder that cannot equal the success value.
        return e.Message().empty() ? L"(empty message)" : e.Message();
    }
}

// Each name is converted to UTF-8 and followed by "; ". An empty list prints nothing, and
// {L"a.zip"} prints "a.zip; ".
std::string Join(const std::vector<std::wstring>& v) {
    std::string s;
    for (const auto& x : v) s += Utf16ToUtf8(x) + "; ";
    return s;
}

TEST(ZipFile, UnpacksFilesAndFoldersIntoTheTarget) {
    TempFolder tmp(L"zf");
    ZipWriter z;
    // Method 0 stores this entry while the others use the writer's default method, so one archive
    // exercises both kinds of data.
    z.Add("001.sql", "select 1;", 0);
    // No file lies under this folder, so only the folder entry itself can create out\SQL\empty.
    z.AddFolder("empty/");
    z.Add("sub/deep/002.sql", "select 2;");
    // Bit 0x0800 marks the stored bytes as UTF-8. They must reach disk as the name checked below,
    // not as code page 437 characters.
    z.Add("A\xC3\xA7\xC3\xA3o.sql", "utf8").flags = 0x0800;
    // 3 * 1024 * 1024 + 5 = 3,145,733 bytes: several megabytes, and not a multiple of 1024.
    const std::string big(3 * 1024 * 1024 + 5, 'q');
    z.Add("big.bin", big);
    // Neither out nor out\SQL exists yet, so ExtractAll has to create both before it writes the
    // first file.
    const std::wstring target = tmp / L"out\\SQL";  // two missing levels
    ASSERT_EQ(Unpack(tmp, z, target), L"");
    EXPECT_EQ(ReadWholeFile(target + L"\\001.sql"), "select 1;");
    EXPECT_EQ(ReadWholeFile(target + L"\\sub\\deep\\002.sql"), "select 2;");
    EXPECT_EQ(ReadWholeFile(target + L"\\A\u00E7\u00E3o.sql"), "utf8");
    // EXPECT_TRUE reports only that the comparison failed, rather than printing two multi-megabyte
    // strings as EXPECT_EQ would.
    EXPECT_TRUE(ReadWholeFile(target + L"\\big.bin") == big);
    const DWORD attrs = ::GetFileAttributesW((target + L"\\empty").c_str());
    // INVALID_FILE_ATTRIBUTES means the folder was not made at all. The raw value is streamed so a
    // plain file there shows up too.
    EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) << attrs;
    // A target that already ends in a separator gets no second one.
    ZipWriter again;
    again.Add("x.sql", "x");
    // The same target with one trailing backslash. The file must still land directly in out\SQL.
    ASSERT_EQ(Unpack(tmp, again, target + L"\\"), L"");
    EXPECT_EQ(ReadWholeFile(target + L"\\x.sql"), "x");
}

// An archive with no entries is a success, yet the target folder must not be created when no entry
// needs it.
TEST(ZipFile, ArchiveWithoutEntriesCreatesNothing) {
    TempFolder tmp(L"zf");
    ZipWriter z;
    EXPECT_EQ(Unpack(tmp, z, tmp / L"out"), L"");
    EXPECT_FALSE(PathExists(tmp / L"out"));
}

TEST(ZipFile, ArchiveThatCannotBeOpenedFailsWithoutCreatingTheTarget) {
    // Each row gives a case name, a way to put something (or nothing) at the archive path, and a
    // fragment of the message that must appear.
    struct Row {
        const char* what;
        std::function<void(const std::wstring& archive)> make;
        const wchar_t* reason;
    };
    const std::vector<Row> rows = {
        {"missing", [](const std::wstring&) {}, L"não foi encontrado"},
        {"empty", [](const std::wstring& a) { WriteWholeFile(a, ""); }, L"vazio"},
        {"text", [](const std::wstring& a) { WriteWholeFile(a, "not a zip at all, just words"); }, L"não é um arquivo zip"},
        {"download cut short",
         [](const std::wstring& a) {
             ZipWriter z;
             z.Add("001.sql", std::string(20000, 'x'), 0);
             // A stored entry of 20000 bytes makes the archive longer than 20000 bytes. Keeping
             // only the first 12000 cuts inside the entry's data, so everything after it,
             // including the central directory, is lost.
             WriteWholeFile(a, z.Build().substr(0, 12000));
         },
         L"o arquivo está incompleto ou corrompido"},
        {"folder", [](const std::wstring& a) { ::CreateDirectoryW(a.c_str(), nullptr); }, L"abrir"},
    };
    // Each row gets a fresh fixture, so the target check in one row cannot see another row's
    // leftovers.
    for (size_t i = 0; i < rows.size(); ++i) {
        TempFolder tmp(L"zf");
        const std::wstring archive = tmp / L"SQL.zip";
        // The "missing" row writes nothing, so no file exists at archive when Open runs.
        rows[i].make(archive);
        String why;
        try {
            TZipFile f;
            f.Open(archive, TZipMode::zmRead);
            // If nothing throws, why stays empty and the find check below reports the row as
            // failed.
            f.ExtractAll(tmp / L"SQL");
        } catch (const Exception& e) {
            why = e.Message();
        }
        EXPECT_NE(why.find(rows[i].reason), String::npos) << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(why);
        // Opening must fail before any folder is made, so SQL may not exist afterwards.
        EXPECT_FALSE(PathExists(tmp / L"SQL")) << "row " << i;
    }
}

TEST(ZipFile, ArchiveIsSharedForReadingOnlyWhileOpen) {
    TempFolder tmp(L"zf");
    ZipWriter z;
    z.Add("a", "b");
    const std::wstring archive = tmp / L"a.zip";
    WriteWholeFile(archive, z.Build());
    TZipFile f;
    // The archive stays open until Close below. The two CreateFileW calls probe the sharing it was
    // opened with.
    f.Open(archive, TZipMode::zmRead);
    ::SetLastError(0xdeadbeef);
    // This asks for write access while letting others read and write. It must fail with a sharing
    // violation, because the open archive does not share writing.
    HANDLE writer = ::CreateFileW(archive.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    // Read access that shares only reading can succeed only if the archive's own handle holds no
    // write access and admits readers.
    HANDLE reader = ::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    f.Close();
    // The archive is only read: still there, unchanged.
    EXPECT_EQ(ReadWholeFile(archive), z.Build());
}

// File times on disk are UTC. This converts one to a UTC SYSTEMTIME, then to local time in the
// active time zone (nullptr), so it can be compared with the DOS fields.
SYSTEMTIME LocalTimeOf(const FILETIME& ft) {
    SYSTEMTIME utc{}, local{};
    ::FileTimeToSystemTime(&ft, &utc);
    ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    return local;
}

// DOS date and time carry no time zone, and they are expected to be read as local time. Converting
// the file times back to local must give the stored fields exactly.
TEST(ZipFile, FileTimesComeFromTheEntryAsLocalTime) {
    TempFolder tmp(L"zf");
    ZipWriter z;
    auto& valid = z.Add("valid.sql", "v");
    valid.dosDate = DosDate(2019, 7, 4);
    // The seconds are even because DOS time keeps seconds in two-second steps. An odd value would
    // come back one lower.
    valid.dosTime = DosTime(21, 15, 30);
    auto& winter = z.Add("winter.sql", "w");
    winter.dosDate = DosDate(2021, 1, 31);
    // A January date beside the July one, so the expectation holds under whatever daylight-saving
    // offset the zone applies to each date.
    winter.dosTime = DosTime(0, 0, 2);
    auto& invalid = z.Add("invalid.sql", "i");
    // Month 13 and day 40 make the date invalid. Unpack still succeeds and leaves the file's own
    // times in place.
    invalid.dosDate = DosDate(2019, 13, 40);
    ASSERT_EQ(Unpack(tmp, z, tmp / L"out"), L"");

    struct Row {
        const wchar_t* name;
        WORD y, mo, d, h, mi, s;
    };
    const Row rows[] = {{L"valid.sql", 2019, 7, 4, 21, 15, 30}, {L"winter.sql", 2021, 1, 31, 0, 0, 2}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(::GetFileAttributesExW((tmp / L"out\\" + rows[i].name).c_str(), GetFileExInfoStandard, &data));
        // Both the creation time and the last-write time must carry the entry's time.
        for (const FILETIME& ft : {data.ftLastWriteTime, data.ftCreationTime}) {
            const SYSTEMTIME t = LocalTimeOf(ft);
            EXPECT_TRUE(t.wYear == rows[i].y && t.wMonth == rows[i].mo && t.wDay == rows[i].d && t.wHour == rows[i].h &&
                        t.wMinute == rows[i].mi && t.wSecond == rows[i].s)
                << "row " << i << ": " << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":"
                << t.wMinute << ":" << t.wSecond;
        }
    }
    // An invalid date leaves the time the file got when it was written.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(::GetFileAttributesExW((tmp / L"out\\invalid.sql").c_str(), GetFileExInfoStandard, &data));
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    // Only the year is compared, so the moments between writing the file and this check cannot
    // matter.
    EXPECT_EQ(LocalTimeOf(data.ftLastWriteTime).wYear, now.wYear);
}

// Only entries whose made-by says MS-DOS get their low attribute bits applied. Unix and NTFS
// made-by values leave the file with none of the three bits checked here.
TEST(ZipFile, DosAttributesApplyOnlyToEntriesMadeOnMsDos) {
    struct Row {
        const char* name;
        uint16_t madeBy;
        uint32_t external;
        DWORD expected;  // among read-only, hidden, system
    };
    // In dir-bit.sql, the 0x10 directory bit on a file entry is dropped while 0x01 still applies.
    // unix.sql has a read-only regular-file mode in the upper half and 0x01 in the lower half, yet
    // stays plain because it was made on Unix.
    const Row rows[] = {
        {"ro.sql", MadeBy(0), 0x01, FILE_ATTRIBUTE_READONLY},
        {"hs.sql", MadeBy(0), 0x06, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"dir-bit.sql", MadeBy(0), 0x10 | 0x01, FILE_ATTRIBUTE_READONLY},
        {"plain.sql", MadeBy(0), 0x00, 0},
        {"unix.sql", MadeBy(3), (0100444u << 16) | 0x01, 0},
        {"ntfs.sql", MadeBy(10), 0x01, 0},
    };
    TempFolder tmp(L"zf");
    ZipWriter z;
    for (const Row& r : rows) {
        // The made-by and external attributes are set after Add, so each row controls both fields.
        auto& e = z.Add(r.name, "x");
        e.versionMadeBy = r.madeBy;
        e.externalAttributes = r.external;
    }
    ASSERT_EQ(Unpack(tmp, z, tmp / L"out"), L"");
    // The archive bit is left out: the file system may set it on any file it writes (Wine
    // reports it on every file).
    const DWORD mask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The names here are ASCII, so Utf8ToUtf16 gives the same characters.
        const DWORD attrs = ::GetFileAttributesW((tmp / L"out\\" + Utf8ToUtf16(rows[i].name)).c_str());
        ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << "row " << i;
        // Only the read-only, hidden and system bits are compared, and the full value is shown in
        // hex on failure.
        EXPECT_EQ(attrs & mask, rows[i].expected) << "row " << i << ": " << std::hex << attrs;
    }
}

TEST(ZipFile, ReadOnlyEntryBlocksTheNextUnpackAndKeepsItsContent) {
    TempFolder tmp(L"zf");
    ZipWriter first;
    auto& e = first.Add("ro.sql", "old");
    // With the writer's default made-by, 0x01 becomes read-only on disk, as the second unpack's
    // refusal shows.
    e.externalAttributes = 0x01;
    ASSERT_EQ(Unpack(tmp, first, tmp / L"out"), L"");
    ZipWriter second;
    // Same name, new content and no attributes. Only the existing read-only file stands in the
    // way.
    second.Add("ro.sql", "new");
    const String why = Unpack(tmp, second, tmp / L"out");
    // The message must name the full target path, the quoted entry name and the read-only reason.
    EXPECT_NE(why.find(L"não foi possível substituir o arquivo " + tmp / L"out\\ro.sql" +
                       L" (entrada \"ro.sql\"): ele é somente leitura."),
              String::npos)
        << Utf16ToUtf8(why);
    // The refusal leaves the earlier content untouched.
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\ro.sql"), "old");
}

TEST(ZipFile, ExistingFilesAreReplaced) {
    TempFolder tmp(L"zf");
    ::CreateDirectoryW((tmp / L"out").c_str(), nullptr);
    // 10000 bytes are replaced by 5, so the new file must be cut to its new length, not just
    // overwritten at the start.
    WriteWholeFile(tmp / L"out\\long.sql", std::string(10000, 'o'));
    WriteWholeFile(tmp / L"out\\hidden.sql", "old hidden");
    ::SetFileAttributesW((tmp / L"out\\hidden.sql").c_str(), FILE_ATTRIBUTE_HIDDEN);
    ZipWriter z;
    z.Add("long.sql", "short");
    z.Add("hidden.sql", "new hidden");
    ASSERT_EQ(Unpack(tmp, z, tmp / L"out"), L"");
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\long.sql"), "short");
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\hidden.sql"), "new hidden");
}

TEST(ZipFile, TargetHeldOpenByAnotherProgramFails) {
    TempFolder tmp(L"zf");
    ::CreateDirectoryW((tmp / L"out").c_str(), nullptr);
    WriteWholeFile(tmp / L"out\\busy.sql", "busy");
    // The handle shares only reading, so writing or deleting busy.sql is refused while it is held.
    HANDLE other = ::CreateFileW((tmp / L"out\\busy.sql").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ZipWriter z;
    z.Add("busy.sql", "new");
    const String why = Unpack(tmp, z, tmp / L"out");
    ::CloseHandle(other);
    // Only the file name must appear in the message; its wording is not checked.
    EXPECT_NE(why.find(L"busy.sql"), String::npos) << Utf16ToUtf8(why);
    // The held file keeps its old content.
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\busy.sql"), "busy");
}

TEST(ZipFile, RefusedNamesWriteNothingOutsideTheTarget) {
    // Each name tries to leave the target, names a device, carries a character Windows forbids, or
    // has a segment ending in a dot or a space.
    const char* names[] = {
        "../evil.sql",    "..\\evil.sql",    "sub/../../evil.sql", "/evil.sql",  "\\evil.sql",
        "C:evil.sql",     "C:/evil.sql",     "CON",                "nul.sql",    "sub/aux.txt",
        "COM1.sql",       "LPT9",            "evil.sql.",          "evil<.sql",  "evil|.sql",
        "evil:ads.sql",   "evil?.sql",       "evil*.sql",          "ev\x01il.sql", "sub/./../../evil.sql",
        "./../evil.sql",  "sub/ /evil.sql",
    };
    for (size_t i = 0; i < std::size(names); ++i) {
        TempFolder tmp(L"zn");
        const std::wstring target = tmp / L"work\\SQL";
        ZipWriter z;
        // The refused entry comes first and a sound one after it. The whole archive must be
        // refused, so after.sql is not written either.
        z.Add(names[i], "drop table everything;");
        z.Add("after.sql", "never");
        const String why = Unpack(tmp, z, target);
        // "nome da entrada" is the fragment shared by every name refusal.
        EXPECT_NE(why.find(L"nome da entrada"), String::npos) << "row " << i << " (" << names[i] << "): " << Utf16ToUtf8(why);
        // Only the archive itself is left in the fixture: no file or folder anywhere else.
        const std::vector<std::wstring> tree = ListTree(tmp.path());
        EXPECT_EQ(tree, std::vector<std::wstring>{L"a.zip"}) << "row " << i << ": " << Join(tree);
    }
    // Nothing landed at the root of the drive either.
    EXPECT_FALSE(PathExists(L"C:\\evil.sql"));
    EXPECT_FALSE(PathExists(L"\\evil.sql"));
}

TEST(ZipFile, Zip64ArchiveUnpacks) {
    TempFolder tmp(L"zf");
    ZipWriter z;
    // zip64End asks the writer for the ZIP64 end records, and each entry sets its own zip64 flag,
    // so both the directory end and the per-entry ZIP64 fields are read.
    z.zip64End = true;
    z.Add("a.sql", "alpha").zip64 = true;
    // Method 0 stores b.sql while a.sql keeps the default method.
    z.Add("b.sql", "beta", 0).zip64 = true;
    ASSERT_EQ(Unpack(tmp, z, tmp / L"out"), L"");
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\a.sql"), "alpha");
    EXPECT_EQ(ReadWholeFile(tmp / L"out\\b.sql"), "beta");
}

}  // namespace
