// Unpacking under Wine as a shop meets it: archives from other tools, hostile and damaged ones,
// each with what the target folder holds afterwards; the order kept by the two unpacking
// threads; cancelling.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "win/Handles.h"
#include "zip/ZipFile.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// What a folder holds: "path=content" for each file (long contents as size and CRC-32),
// "path\" for each folder, sorted.
std::vector<std::string> Snapshot(const std::wstring& folder) {
    // Lists every path under the folder, relative to it, and turns each into one text line so a
    // whole target can be compared with one EXPECT_EQ.
    std::vector<std::string> out;
    for (const std::wstring& path : ListTree(folder)) {
        const std::wstring full = folder + L"\\" + path;
        const DWORD attributes = ::GetFileAttributesW(full.c_str());
        // A folder is written as its path with a closing backslash, so "sub\" and the files
        // "sub\..." stand apart and the folder sorts just before its contents.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            out.push_back(Utf16ToUtf8(path) + "\\");
            continue;
        }
        const std::string content = ReadWholeFile(full);
        // Contents up to 64 bytes are shown as they are; larger ones (the multi-megabyte entries)
        // would swamp a failure message, so they are shown in the same form Digest gives.
        if (content.size() <= 64) {
            out.push_back(Utf16ToUtf8(path) + "=" + content);
        } else {
            char digest[64];
            // The format must match Digest's exactly, since a test compares a Snapshot line
            // against "big.sql=" + Digest(big).
            snprintf(digest, sizeof digest, "<%zu bytes, crc %08x>", content.size(), static_cast<unsigned>(Crc32(content)));
            out.push_back(Utf16ToUtf8(path) + "=" + digest);
        }
    }
    // Sorting makes the result independent of the order the tree was listed in; expected lists are
    // written in this sorted order.
    std::sort(out.begin(), out.end());
    return out;
}

// Used only to print a snapshot in a failure message; each item is followed by " | ", including
// the last.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + " | ";
    return s;
}

// Size and CRC-32 of a content, for comparing a large file's line from Snapshot.
std::string Digest(const std::string& content) {
    char digest[64];
    snprintf(digest, sizeof digest, "<%zu bytes, crc %08x>", content.size(), static_cast<unsigned>(Crc32(content)));
    return digest;
}

// Text that deflates well but not trivially.
std::string Compressible(size_t n, const std::string& seed = "x") {
    std::string s;
    // Appends numbered statements until the length reaches n, then cuts to exactly n; for n = 20
    // and seed "x" the first statement "insert into x values (0);\n" is 26 characters and is cut
    // to its first 20.
    for (size_t i = 0; s.size() < n; ++i) s += "insert into " + seed + " values (" + std::to_string(i) + ");\n";
    s.resize(n);
    return s;
}

// Makes the files (content), read-only files (a name ending in "!") and folders (a name ending
// in "\") a row finds in the target.
void Place(const std::wstring& folder, const std::vector<std::pair<std::wstring, std::string>>& items) {
    // An empty list creates nothing, not even the folder, so rows that expect no target afterwards
    // can check that the unpack did not create it.
    if (items.empty()) return;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    // Items are handled in list order, so each list names a folder before the files inside it.
    for (const auto& [path, content] : items) {
        // A trailing backslash marks a folder; the path is used as written, so the folder is
        // created with that name.
        if (!path.empty() && path.back() == L'\\') {
            ::CreateDirectoryW((folder + L"\\" + path).c_str(), nullptr);
        } else if (!path.empty() && path.back() == L'!') {
            // The trailing "!" is dropped from the name, the file is written, and only then made
            // read-only.
            const std::wstring file = folder + L"\\" + path.substr(0, path.size() - 1);
            WriteWholeFile(file, content);
            ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
        } else {
            WriteWholeFile(folder + L"\\" + path, content);
        }
    }
}

// Result of one unpack: an empty error means success; aborted tells a cancel apart from other
// failures.
struct Outcome {
    String error;
    bool aborted = false;
};

// Runs one whole unpack and turns any exception into an Outcome; a null cancel pointer means the
// unpack can never be cancelled.
Outcome UnpackFile(const std::wstring& archive, const std::wstring& target, const std::atomic<bool>* cancel = nullptr) {
    Outcome out;
    try {
        TZipFile f;
        // The flag is set before Open, so a flag already true stops the unpack before anything is
        // written.
        f.CancelFlag = cancel;
        f.Open(archive, TZipMode::zmRead);
        f.ExtractAll(target);
        // Close is reached only when ExtractAll returned; on a throw the TZipFile is left to its
        // destructor.
        f.Close();
    } catch (const EAbort& e) {
        // The EAbort handler comes first so a cancel is matched before the general Exception
        // handler and marked as aborted.
        out.aborted = true;
        out.error = e.Message();
    } catch (const Exception& e) {
        // An empty message is replaced with text, so a failure with no message can never pass a
        // check that expects the error to be empty.
        out.error = e.Message().empty() ? L"(empty message)" : e.Message();
    }
    return out;
}

TEST(ZipUnpack, ArchivesFromOtherToolsHostileAndDamagedOnes) {
    // One unpack case: an archive to build, files placed in the target beforehand, an expected
    // piece of the error message (or none) and the target's expected Snapshot afterwards.
    struct Row {
        const char* what;
        std::function<std::string()> archive;
        std::vector<std::pair<std::wstring, std::string>> before;  // in the target already
        const wchar_t* error;                                      // nullptr: unpacks
        std::vector<std::string> after;                            // Snapshot of the target
    };
    // Wraps a filling step into a generator, so each row's archive is built only when the loop
    // reaches that row.
    auto build = [](std::function<void(ZipWriter&)> fill) {
        return [fill] {
            ZipWriter z;
            fill(z);
            return z.Build();
        };
    };
    // Shared by reference with the "large entry cut short" row, whose generator captures it with
    // [&].
    const std::string big = Compressible(3 * 1024 * 1024, "big");
    const std::vector<Row> rows = {
        {"bsdtar's ./ names",
         build([](ZipWriter& z) {
             // Names that begin with "./" must land directly in the target, as the expected list
             // shows, with no "." folder.
             z.AddFolder("./");
             z.Add("./001.sql", "select 1;");
             z.AddFolder("./sub/");
             z.Add("./sub/002.sql", "select 2;");
         }),
         {}, nullptr, {"001.sql=select 1;", "sub\\", "sub\\002.sql=select 2;"}},
        {". and empty segments inside names",
         build([](ZipWriter& z) {
             z.Add("dir/./x.sql", "x");
             z.Add("dir//y.sql", "y");
         }),
         {}, nullptr, {"dir\\", "dir\\x.sql=x", "dir\\y.sql=y"}},
        {"stub before the archive, offsets not adjusted",
         build([](ZipWriter& z) {
             // Bytes placed before the archive proper; the row name states that the recorded
             // offsets are left unadjusted, and the unpack still has to find every entry.
             z.stub = "MZ" + std::string(30000, '\x90');
             z.Add("001.sql", "one");
             // A third argument of 0 stores the entry uncompressed; 8, as used elsewhere, deflates
             // it.
             z.Add("sub/002.sql", "two", 0);
         }),
         {}, nullptr, {"001.sql=one", "sub\\", "sub\\002.sql=two"}},
        {"stub before a ZIP64 archive",
         build([](ZipWriter& z) {
             z.stub = std::string(1000, 'S');
             z.zip64End = true;
             // ZIP64 records both in the end structures and on the entry, behind a stub, still
             // yield the single file.
             z.Add("a.sql", "alpha").zip64 = true;
         }),
         {}, nullptr, {"a.sql=alpha"}},
        {"20 records sharing one entry's data",
         build([](ZipWriter& z) {
             z.Add("bomb.sql", std::string(1000000, 'b'));
             // Twenty more central records all point at entry 0's data; the unpack must refuse the
             // archive and leave the target as it was.
             for (int i = 0; i < 20; ++i) z.Add("copy" + std::to_string(i) + ".sql", "").sharesDataOf = 0;
         }),
         {{L"old.sql", "old"}}, L"bomba zip", {"old.sql=old"}},
        {"CRC-32 mismatch after sound entries replaces nothing",
         build([](ZipWriter& z) {
             z.Add("a.sql", "new a");
             z.Add("sub/b.sql", "new b");
             // The declared CRC-32 is wrong; a.sql and sub/b.sql before it are sound, yet
             // afterwards a.sql keeps its old content and neither sub nor z.sql appears.
             z.Add("crc.sql", "new crc").crcOverride = 42;
             z.Add("z.sql", "new z");
         }),
         {{L"a.sql", "old a"}, {L"crc.sql", "old crc"}}, L"a entrada \"crc.sql\" está danificada (CRC-32 não confere)",
         {"a.sql=old a", "crc.sql=old crc"}},
        {"wrong declared size in the last entry replaces nothing",
         build([](ZipWriter& z) {
             z.Add("a.sql", "new a");
             // Declares 3 bytes where "new b" has 5; the expected error needs only to name the
             // entry.
             z.Add("b.sql", "new b").uncompressedSizeOverride = 3;
         }),
         {{L"a.sql", "old a"}, {L"b.sql", "old b"}}, L"\"b.sql\"", {"a.sql=old a", "b.sql=old b"}},
        {"damaged deflate stream after a sound entry replaces nothing",
         build([](ZipWriter& z) {
             z.Add("c.sql", "new c");
             // Forty 0xFF bytes replace the compressed data; the expected message says the
             // compressed data are damaged.
             z.Add("d.sql", "text").payloadOverride = std::string(40, '\xFF');
         }),
         {{L"c.sql", "old c"}, {L"d.sql", "old d"}}, L"os dados comprimidos da entrada \"d.sql\" estão danificados",
         {"c.sql=old c", "d.sql=old d"}},
        {"large entry cut short keeps the old file",
         [&] {
             ZipWriter z;
             auto& e = z.Add("big.sql", big);
             std::string deflated = Deflate(big);
             // Half the deflated stream is kept, so inflation runs out of input in the middle of a
             // 3 MiB entry.
             deflated.resize(deflated.size() / 2);
             e.payloadOverride = deflated;
             return z.Build();
         },
         {{L"big.sql", "old big"}}, L"estão danificados", {"big.sql=old big"}},
        {"encrypted third entry writes nothing",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("002.sql", "new 2");
             // Bit 0 of the general purpose flags marks an entry as encrypted in the ZIP format.
             z.Add("003.sql", "new 3").flags = 0x0001;
         }),
         {{L"001.sql", "old 1"}}, L"a entrada \"003.sql\" está protegida por senha (criptografada)",
         {"001.sql=old 1"}},
        {"BZip2 third entry writes nothing",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("new/002.sql", "new 2");
             // Method 12 is BZip2, which the expected message reports as unsupported and asks for
             // Deflate instead.
             z.Add("003.sql", "new 3", 12);
         }),
         {{L"001.sql", "old 1"}}, L"BZip2 (12), que não é suportado; gere o arquivo zip novamente com o método Deflate",
         {"001.sql=old 1"}},
        {"unsafe last name writes nothing, not even the target",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             // "sub/../../" climbs two levels from one, so the name resolves above the target; the
             // expected empty snapshot also requires that the target folder is never created.
             z.Add("sub/../../fora.sql", "x");
         }),
         {}, L"o nome da entrada \"sub/../../fora.sql\" sobe para a pasta acima", {}},
        {"download cut short",
         [] {
             ZipWriter z;
             z.Add("001.sql", std::string(20000, '1'), 0);
             z.Add("002.sql", std::string(20000, '2'), 0);
             // Two stored entries of 20000 bytes each are cut at 25000 bytes, inside the second
             // entry's data, so everything after that point is gone.
             return z.Build().substr(0, 25000);
         },
         {{L"001.sql", "old 1"}}, L"o arquivo está incompleto ou corrompido", {"001.sql=old 1"}},
        {"a file and a folder of one name in the archive",
         build([](ZipWriter& z) {
             // "sub" is both a file and the folder of "sub/x.sql"; this must be refused before
             // anything is written.
             z.Add("sub", "file");
             z.Add("sub/x.sql", "x");
         }),
         {}, L"usam o nome \"sub\" tanto para um arquivo quanto para uma pasta", {}},
        {"a folder in the target where a file goes",
         build([](ZipWriter& z) {
             // The target already holds a folder named x.sql; a.sql, which could be written, must
             // not appear either.
             z.Add("a.sql", "a");
             z.Add("x.sql", "x");
         }),
         {{L"x.sql\\", ""}, {L"keep.sql", "keep"}}, L"x.sql (entrada \"x.sql\"): já existe uma pasta com esse nome",
         {"keep.sql=keep", "x.sql\\"}},
        {"a file in the target where a folder goes",
         build([](ZipWriter& z) { z.Add("sub/x.sql", "x"); }),
         {{L"sub", "file"}}, L"sub (entrada \"sub/x.sql\"): já existe um arquivo com esse nome", {"sub=file"}},
        {"control characters in a refused name are shown escaped",
         build([](ZipWriter& z) { z.Add(std::string("a\x01\x00z.sql", 8), "x"); }),
         {}, L"o nome da entrada \"a\\x01\\x00z.sql\" tem caracteres não permitidos", {}},
        {"two entries of one name apart only in case",
         build([](ZipWriter& z) {
             z.Add("dup.sql", "first");
             // The names differ only in letter case, so on Windows they would be one file; the old
             // dup.sql must stay.
             z.Add("DUP.sql", "second", 0);
         }),
         {{L"dup.sql", "old"}}, L"as entradas \"dup.sql\" e \"DUP.sql\" são o mesmo arquivo no Windows",
         {"dup.sql=old"}},
        {"an end record that hides the last entry",
         [] {
             ZipWriter z;
             z.Add("001.sql", "new 1");
             z.Add("002.sql", "new 2");
             std::string s = z.Build();
             // Offset 10 of the end-of-central-directory record holds the total entry count;
             // setting it to 1 leaves the second central record uncounted, and the unpack must
             // notice the entry left out.
             Poke16(s, z.layout().eocd + 10, 1);
             return s;
         },
         {{L"001.sql", "old 1"}}, L"ficariam de fora \"002.sql\"", {"001.sql=old 1"}},
        {"a read-only file among the targets replaces nothing",
         build([](ZipWriter& z) {
             z.Add("a.sql", "new a");
             // ro.sql is placed read-only (the "!" suffix in the before list), so replacing it
             // fails and a.sql must not be replaced either.
             z.Add("ro.sql", "new ro");
         }),
         {{L"a.sql", "old a"}, {L"ro.sql!", "old ro"}},
         L"ro.sql (entrada \"ro.sql\"): ele é somente leitura", {"a.sql=old a", "ro.sql=old ro"}},
        {"a symbolic link from Unix, refused before anything is written",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             ZipEntry& link = z.Add("002.sql", "/etc/passwd", 0);
             // The upper byte of "version made by" names the host system, 3 being Unix in the ZIP
             // format, so the upper half of the external attributes is read as a Unix mode.
             link.versionMadeBy = 0x031E;
             // Octal 0120000 in a Unix mode is the symbolic link file type; the entry's data,
             // stored uncompressed, is the link's target text.
             link.externalAttributes = 0120777u << 16;
         }),
         {{L"001.sql", "old 1"}}, L"a entrada \"002.sql\" é um link simbólico, que não pode ser descompactado",
         {"001.sql=old 1"}},
        // The file system cannot take this name (180 characters, 360 bytes in UTF-8 where the
        // limit is 255 bytes), which shows only at its rename: the renames before it are undone.
        {"a rename refused after the checks puts the old files back",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("sub/002.sql", "new 2");
             z.Add("003.sql", "new 3");
             std::string name;
             // Each repetition is two bytes, giving the 180-character, 360-byte name the comment
             // above describes.
             for (int k = 0; k < 180; ++k) name += "\xC3\xA3";
             // Flag 0x0800 marks the name as UTF-8 in the ZIP format, so its bytes are read as
             // UTF-8 and not as an older code page.
             z.Add(name + ".sql", "long").flags = 0x0800;
         }),
         {{L"001.sql", "old 1"}, {L"sub\\", ""}, {L"sub\\002.sql", "old 2"}},
         L".sql\"): o Windows não aceita esse caminho.", {"001.sql=old 1", "sub\\", "sub\\002.sql=old 2"}},
    };
    // Each row gets its own temporary folder, so no row can see another row's files.
    for (size_t i = 0; i < rows.size(); ++i) {
        TempFolder tmp(L"zu");
        const std::wstring out = tmp / L"out";
        Place(out, rows[i].before);
        WriteWholeFile(tmp / L"a.zip", rows[i].archive());
        const Outcome got = UnpackFile(tmp / L"a.zip", out);
        if (rows[i].error) {
            EXPECT_NE(got.error.find(rows[i].error), String::npos)
                << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
            // Every character of the message must be printable (at or above 0x20); control
            // characters from names must appear escaped, as the row with \x01 and \x00 expects.
            for (wchar_t c : got.error) ASSERT_GE(c, 0x20) << "row " << i << ": a raw control character in the message";
        } else {
            // With no expected error the message must be empty; UnpackFile never reports success
            // with an empty message in any other way.
            EXPECT_EQ(got.error, L"") << "row " << i << " (" << rows[i].what << ")";
        }
        EXPECT_EQ(Snapshot(out), rows[i].after) << "row " << i << " (" << rows[i].what << "): " << Join(Snapshot(out));
        // Nothing beside the target either: only the archive and the target (when there is one).
        const std::vector<std::string> around = Snapshot(tmp.path());
        // Counts lines of the parent folder's snapshot that are neither the target nor under it,
        // nor the archive; any temporary or stray file left beside the target makes the count
        // non-zero.
        EXPECT_EQ(std::count_if(around.begin(), around.end(),
                                [](const std::string& x) { return x.rfind("out\\", 0) != 0 && x.rfind("a.zip=", 0) != 0; }),
                  0)
            << "row " << i << ": " << Join(around);
        // Rows with nothing placed beforehand and nothing expected afterwards also require that
        // the target folder itself was never created.
        if (rows[i].before.empty() && rows[i].after.empty()) {
            EXPECT_FALSE(PathExists(out)) << "row " << i << " (" << rows[i].what << ")";
        }
    }
}

// The target is given with forward slashes and three missing folder levels; the unpack must create
// Update, SQL and deep and place the files inside deep.
TEST(ZipUnpack, TargetWrittenWithForwardSlashesAndSeveralMissingLevels) {
    TempFolder tmp(L"zu");
    ZipWriter z;
    z.Add("001.sql", "one");
    z.Add("sub/002.sql", "two");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    std::wstring target = tmp.path() + L"/Update/SQL/deep";
    // Replaces the backslashes of the temporary folder's own path as well, so the whole target
    // uses forward slashes only.
    std::replace(target.begin(), target.end(), L'\\', L'/');
    EXPECT_EQ(UnpackFile(tmp / L"a.zip", target).error, L"");
    EXPECT_EQ(Snapshot(tmp / L"Update"),
              (std::vector<std::string>{"SQL\\", "SQL\\deep\\", "SQL\\deep\\001.sql=one", "SQL\\deep\\sub\\",
                                        "SQL\\deep\\sub\\002.sql=two"}))
        << Join(Snapshot(tmp / L"Update"));
    // Mixed separators and a closing one.
    EXPECT_EQ(UnpackFile(tmp / L"a.zip", tmp.path() + L"/Mixed\\level/").error, L"");
    // Read back with backslashes: files written through a target of mixed separators with a
    // closing slash must sit at the plain path.
    EXPECT_EQ(ReadWholeFile(tmp / L"Mixed\\level\\sub\\002.sql"), "two");
}

// An archive large enough for two threads, with more entries than may wait open: every file
// lands with its own content.
TEST(ZipUnpack, TwoThreadsAndManyWaitingEntriesPutEveryFileInPlace) {
    // The target holds an old sub\f0007.sql, which must be replaced, and keep.sql, which the
    // archive does not name and must keep.
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    Place(out, {{L"sub\\", ""}, {L"sub\\f0007.sql", "old 7"}, {L"keep.sql", "keep"}});
    const std::string big = Compressible(4 * 1024 * 1024, "first");
    ZipWriter z;
    z.Add("big.sql", big);  // slow to write; the small ones after it are ready long before
    for (int i = 0; i < 300; ++i) {
        char name[32];
        snprintf(name, sizeof name, "sub/f%04d.sql", i);
        // Odd i stores the entry (0), even i deflates it (8), so both methods pass through the
        // threads in turn.
        z.Add(name, "content " + std::to_string(i), i % 2 ? 0 : 8);
    }
    WriteWholeFile(tmp / L"a.zip", z.Build());
    // The second run unpacks over the first run's files, so replacing existing files is tested
    // with the same count.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(UnpackFile(tmp / L"a.zip", out).error, L"") << "run " << run;
        const std::vector<std::string> got = Snapshot(out);
        // 303 lines: big.sql, keep.sql, the folder sub and its 300 files.
        ASSERT_EQ(got.size(), 303u) << "run " << run << ": " << Join(got);
        // Sorted order puts big.sql first, then keep.sql, then "sub\" before "sub\f0000.sql" since
        // a prefix sorts before its extensions.
        EXPECT_EQ(got[0], "big.sql=" + Digest(big)) << "run " << run;
        EXPECT_EQ(got[1], "keep.sql=keep") << "run " << run;
        EXPECT_EQ(got[2], "sub\\") << "run " << run;
        for (int i = 0; i < 300; ++i) {
            char expected[64];
            // The four-digit zero padding in the names keeps the sorted order equal to entry
            // order, so got[3 + i] is entry i.
            snprintf(expected, sizeof expected, "sub\\f%04d.sql=content %d", i, i);
            EXPECT_EQ(got[3 + i], expected) << "run " << run;
        }
    }
}

// The first entry is slow to write, the second fails at once: the other thread has written the
// entries after it by the time the failure is seen, and none of them is put in place.
TEST(ZipUnpack, FailureOnTwoThreadsPutsNothingInPlace) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    // keep is an existing folder; the archive's keep/e.sql must not appear in it, and the folder
    // itself must remain.
    Place(out, {{L"a.sql", "old a"}, {L"bad.sql", "old bad"}, {L"keep\\", ""}});
    ZipWriter z;
    // 24 MiB keeps the first thread busy on a.sql while the CRC failure of bad.sql is found.
    z.Add("a.sql", Compressible(24 * 1024 * 1024, "a"));
    // A declared CRC-32 of 7 does not match "bad", so this entry fails as soon as it is checked.
    z.Add("bad.sql", "bad").crcOverride = 7;
    z.Add("later/c.sql", Compressible(512 * 1024, "c"));
    z.Add("later/deeper/d.sql", "d");
    z.Add("keep/e.sql", "e");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    const Outcome got = UnpackFile(tmp / L"a.zip", out);
    // Only the start of the message is checked; the row test above shows the full wording.
    EXPECT_NE(got.error.find(L"a entrada \"bad.sql\" está danificada"), String::npos) << Utf16ToUtf8(got.error);
    // No temporary file, and no folder made only for this archive; a folder that was there
    // before stays.
    EXPECT_EQ(Snapshot(out), (std::vector<std::string>{"a.sql=old a", "bad.sql=old bad", "keep\\"}))
        << Join(Snapshot(out));
}

// A run killed in the middle leaves its temporary files; the next unpack removes those whose
// run's lock no process holds, wherever in the target they lie, and leaves every other file
// alone. A process id in a name decides nothing: under Wine every program started directly
// gets the same one, so a dead run's files can carry this very process's id.
TEST(ZipUnpack, TemporariesOfAKilledRunAreRemovedByTheNextOne) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    wchar_t self[32];
    // A temporary name built from this process's own id in hex; the expected list leaves it out,
    // so the unpack must remove it even though the id is live.
    swprintf(self, 32, L"~tz%lx-1-1.tmp", static_cast<unsigned long>(::GetCurrentProcessId()));
    // The names mix removable files (no live lock for their run) with ones that must stay: a live
    // run's files, a file held open, and names that only resemble the pattern, such as a wrong
    // suffix, a missing part, non-hex digits or a prefix before "~tz".
    Place(out, {{L"~tz7ffffff8-1.tmp", std::string(5000, 'x')},
                {L"old\\", ""},
                {L"old\\deep\\", ""},
                {L"old\\deep\\~tz7ffffff8-2a.tmp", "x"},
                {L"sub\\", ""},
                {L"sub\\~tz7ffffff4-3.tmp", "x"},
                {self, "same process id"},
                {L"~tz7ffffff8-9.lock", ""},            // a lock no process holds
                {L"~tz7ffffff8-9-1.tmp", "x"},
                {L"~tz1-2-3.tmp", "its run lives"},
                {L"sub\\~tz1-2-4.tmp", "its run lives"},
                {L"~tz5-6-7.tmp", "held"},
                {L"~tz7ffffff8-9.old\\", ""},         // a dead run's old files set aside
                {L"~tz7ffffff8-9.old\\0\\", ""},
                {L"~tz7ffffff8-9.old\\0\\1", "old"},
                {L"~tz1-2.old\\", ""},                // the live run's
                {L"~tz1-2.old\\0\\", ""},
                {L"~tz1-2.old\\0\\0", "its run lives"},
                {L"~tz7ffffff8-1.tmp.keep", "k"},
                {L"~tz7ffffff8.tmp", "k"},
                {L"~tzXYZ-1.tmp", "k"},
                {L"x~tz7ffffff8-1.tmp", "k"},
                {L"~tz7ffffff8-1.sql", "k"}});
    // A live run: a suspended process holds its lock (inherited, then let go of here), as a
    // running unpack holds its own. Another program holds one temporary file open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The lock handle is inheritable, shares nothing and deletes the file when the last handle to
    // it closes; CREATE_NEW fails if such a lock already exists.
    win::unique_hfile lock(::CreateFileW((out + L"\\~tz1-2.lock").c_str(), GENERIC_WRITE | DELETE, 0, &inherit,
                                         CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    // Without this lock there would be no live run, and the files kept for run 1-2 would be
    // expected wrongly.
    ASSERT_TRUE(lock);
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Starts this same test program suspended, so it never runs; with bInheritHandles TRUE it
    // receives a copy of the lock handle and keeps the lock held.
    ASSERT_TRUE(::CreateProcessW(program, nullptr, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    // Closing this process's handle leaves the child's copy open, so the lock file stays and is
    // held by another process.
    lock.reset();
    // Share mode 0 keeps this temporary from being deleted while the unpack runs, so it must
    // survive the first unpack.
    win::unique_hfile held(::CreateFileW((out + L"\\~tz5-6-7.tmp").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    ZipWriter z;
    z.Add("001.sql", "one");
    z.Add("sub/002.sql", "two");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    const Outcome got = UnpackFile(tmp / L"a.zip", out);
    EXPECT_EQ(got.error, L"");
    // Released before Snapshot, which could not read a file opened with share mode 0.
    held.reset();
    std::vector<std::string> expected = {"001.sql=one",
                                         "old\\",
                                         "old\\deep\\",
                                         "sub\\",
                                         "sub\\002.sql=two",
                                         "sub\\~tz1-2-4.tmp=its run lives",
                                         "~tz1-2.old\\",
                                         "~tz1-2.old\\0\\",
                                         "~tz1-2.old\\0\\0=its run lives",
                                         "~tz1-2-3.tmp=its run lives",
                                         "~tz5-6-7.tmp=held",
                                         "~tz7ffffff8-1.sql=k",
                                         "~tz7ffffff8-1.tmp.keep=k",
                                         "~tz7ffffff8.tmp=k",
                                         "~tzXYZ-1.tmp=k",
                                         "x~tz7ffffff8-1.tmp=k"};
    // Snapshot would list the held lock as well; its content cannot be read, so it is removed from
    // the comparison by name.
    std::vector<std::string> got1 = Snapshot(out);
    // The live run's lock is there too, held and so unreadable: left out of the comparison.
    got1.erase(std::remove_if(got1.begin(), got1.end(), [](const std::string& x) { return x.rfind("~tz1-2.lock", 0) == 0; }),
               got1.end());
    // The list above is in a hand-written order; "~tz1-2-3.tmp" sorts before "~tz1-2.old\" because
    // '-' (0x2D) comes before '.' (0x2E), so it is sorted to match Snapshot.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got1, expected) << Join(got1);
    // Once that process is killed, its lock goes with it and the next unpack removes its files.
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, 10000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // After termination the child's handle closes, the delete-on-close lock vanishes, and run 1-2
    // counts as dead.
    EXPECT_EQ(UnpackFile(tmp / L"a.zip", out).error, L"");
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](const std::string& x) {
                                      // All of run 1-2's temporaries and its set-aside folder must
                                      // now be removed.
                                      return x.find("its run lives") != std::string::npos || x.rfind("~tz1-2.old", 0) == 0;
                                  }),
                   expected.end());
    // The file that was held open is no longer held, and no lock of its run exists, so this unpack
    // removes it.
    expected.erase(std::find(expected.begin(), expected.end(), "~tz5-6-7.tmp=held"));
    EXPECT_EQ(Snapshot(out), expected) << Join(Snapshot(out));
}

// Names the file system takes for one are one, as Windows' own upper-casing says (letters of
// scripts and forms a hand-made table misses among them); names it keeps apart are two.
TEST(ZipUnpack, NamesAreComparedAsTheFileSystemComparesThem) {
    // Each row unpacks two UTF-8 names and states whether the file system treats them as one name;
    // the bytes are taken as written.
    const struct {
        const char* first;
        const char* second;
        bool one;
    } rows[] = {
        {"\xC7\x86.sql", "\xC7\x84.sql", true},                  // 0 dz digraph
        {"\xE1\xBA\xA1.sql", "\xE1\xBA\xA0.sql", true},          // 1 a with dot below
        {"\xEF\xBD\x81.sql", "\xEF\xBC\xA1.sql", true},          // 2 fullwidth a
        {"\xE2\x85\xB0.sql", "\xE2\x85\xA0.sql", true},          // 3 roman numeral one
        {"\xD5\xA1.sql", "\xD4\xB1.sql", true},                  // 4 Armenian ayb
        {"\xD1\xA1.sql", "\xD1\xA0.sql", true},                  // 5 Cyrillic omega
        {"\xE2\x93\x90.sql", "\xE2\x92\xB6.sql", true},          // 6 circled a
        {"fun\xC3\xA7\xC3\xA3o.sql", "FUN\xC3\x87\xC3\x83O.sql", true},  // 7
        {"\xC5\x82\xC3\xB3" "d\xC5\xBA-\xCE\xB1\xCF\x83-\xD0\xB6\xD1\x91.sql",
         "\xC5\x81\xC3\x93" "D\xC5\xB9-\xCE\x91\xCE\xA3-\xD0\x96\xD0\x81.sql", true},  // 8
        {"sub/Ajuste.sql", "SUB/ajuste.SQL", true},                       // 9
        {"stra\xC3\x9F" "e.sql", "STRASSE.sql", false},                 // 10 no one-letter capital
        {"a.sql", "b.sql", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TempFolder tmp(L"zu");
        const std::wstring out = tmp / L"out";
        ZipWriter z;
        // Both names carry the UTF-8 flag, so their bytes are read as UTF-8.
        z.Add(rows[i].first, "first").flags = 0x0800;
        z.Add(rows[i].second, "second").flags = 0x0800;
        WriteWholeFile(tmp / L"a.zip", z.Build());
        const Outcome got = UnpackFile(tmp / L"a.zip", out);
        if (rows[i].one) {
            // Names that are one must be refused as a clash before the target folder is even
            // created.
            EXPECT_NE(got.error.find(L"são o mesmo arquivo no Windows"), String::npos) << "row " << i << ": " << Utf16ToUtf8(got.error);
            EXPECT_FALSE(PathExists(out)) << "row " << i;
        } else {
            EXPECT_EQ(got.error, L"") << "row " << i;
            // Names kept apart must yield two files.
            EXPECT_EQ(Snapshot(out).size(), 2u) << "row " << i << ": " << Join(Snapshot(out));
        }
    }
}

// A failure of the file system names the entry and says in Portuguese what happened.
TEST(ZipUnpack, WriteFailuresNameTheEntryAndSayWhatHappened) {
    // Each row places a sound a.sql first, then an entry whose write fails, and checks that the
    // message contains each listed part.
    struct Row {
        const char* what;
        std::string entry;              // the entry that fails, after a sound one
        const wchar_t* held;            // a target held open by another program, or nullptr
        std::vector<const wchar_t*> reason;  // parts of the message
    };
    const std::vector<Row> rows = {
        {"target in use by another program", "usado.sql", L"usado.sql",
         {L"(entrada \"usado.sql\"): o arquivo está em uso por outro programa."}},
        {"a path longer than Windows takes", std::string(120, 'p') + "/" + std::string(120, 'q') + ".sql", nullptr,
         {L"(entrada \"pppp", L": o caminho é longo demais ("}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        TempFolder tmp(L"zu");
        const std::wstring out = tmp / L"out";
        Place(out, {{L"a.sql", "old a"}});
        win::unique_hfile held;
        if (rows[i].held) {
            WriteWholeFile(out + L"\\" + rows[i].held, "old held");
            // Share mode 0 keeps the file in use, so replacing it fails with a sharing error while
            // the handle is open.
            held.reset(::CreateFileW((out + L"\\" + rows[i].held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
            ASSERT_TRUE(held) << "row " << i;
        }
        ZipWriter z;
        z.Add("a.sql", "new a");
        z.Add(rows[i].entry, "new");
        WriteWholeFile(tmp / L"a.zip", z.Build());
        const Outcome got = UnpackFile(tmp / L"a.zip", out);
        for (const wchar_t* part : rows[i].reason)
            EXPECT_NE(got.error.find(part), String::npos) << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
        // Released before the snapshot, which must read the held file's old content.
        held.reset();
        // The sound a.sql must keep its old content although it came before the failing entry.
        std::vector<std::string> expected = {"a.sql=old a"};
        if (rows[i].held) expected.push_back(Utf16ToUtf8(rows[i].held) + std::string("=old held"));
        EXPECT_EQ(Snapshot(out), expected) << "row " << i << " (" << rows[i].what << "): " << Join(Snapshot(out));
    }
}

TEST(ZipUnpack, CancelBeforeTheFirstEntryWritesNothing) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    Place(out, {{L"001.sql", "old"}});
    ZipWriter z;
    z.Add("001.sql", "new");
    z.Add("002.sql", "new");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    // The flag is already set, so the unpack must stop before writing its first entry and report
    // the cancel.
    std::atomic<bool> cancel{true};
    const Outcome got = UnpackFile(tmp / L"a.zip", out, &cancel);
    EXPECT_TRUE(got.aborted);
    EXPECT_EQ(got.error, L"Descompactação cancelada");
    EXPECT_EQ(Snapshot(out), std::vector<std::string>{"001.sql=old"}) << Join(Snapshot(out));
}

// The flag is set while a large entry is being written: the unpack stops in the middle of it.
TEST(ZipUnpack, CancelWhileAnEntryIsWrittenKeepsTheOldFileAndNoTemporaryOne) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    Place(out, {{L"big.sql", "old big"}});
    ZipWriter z;
    // 192 MiB of zeros takes long to write, while the archive itself stays small.
    z.Add("big.sql", std::string(192 * 1024 * 1024, '\0'));  // deflates to a few hundred KB
    z.Add("after.sql", "after");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> sawTemporary{false};
    // Polls the target's top level for any .tmp file and sets the cancel flag as soon as one
    // appears, so the cancel lands while big.sql is being written.
    std::thread watcher([&] {
        // finished also lets the thread end if the unpack returns before a temporary is ever seen.
        while (!finished) {
            WIN32_FIND_DATAW fd;
            HANDLE h = ::FindFirstFileW((out + L"\\*.tmp").c_str(), &fd);
            if (h != INVALID_HANDLE_VALUE) {
                ::FindClose(h);
                sawTemporary = true;
                cancel = true;
                return;
            }
        }
    });
    const Outcome got = UnpackFile(tmp / L"a.zip", out, &cancel);
    // Set only after the unpack returns; the watcher may still be polling and must be stopped
    // before join.
    finished = true;
    watcher.join();
    // If no temporary was seen, the cancel never happened mid-entry and the checks below would
    // test nothing.
    ASSERT_TRUE(sawTemporary) << "the unpack ended before its temporary file was seen";
    EXPECT_TRUE(got.aborted) << Utf16ToUtf8(got.error);
    EXPECT_EQ(got.error, L"Descompactação cancelada");
    // The old big.sql stays, after.sql is never placed, and the temporary file is gone.
    EXPECT_EQ(Snapshot(out), std::vector<std::string>{"big.sql=old big"}) << Join(Snapshot(out));
}

}  // namespace
