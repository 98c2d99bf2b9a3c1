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
#include "zip/ZipFile.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// What a folder holds: "path=content" for each file (long contents as size and CRC-32),
// "path\" for each folder, sorted.
std::vector<std::string> Snapshot(const std::wstring& folder) {
    std::vector<std::string> out;
    for (const std::wstring& path : ListTree(folder)) {
        const std::wstring full = folder + L"\\" + path;
        const DWORD attributes = ::GetFileAttributesW(full.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            out.push_back(Utf16ToUtf8(path) + "\\");
            continue;
        }
        const std::string content = ReadWholeFile(full);
        if (content.size() <= 64) {
            out.push_back(Utf16ToUtf8(path) + "=" + content);
        } else {
            char digest[64];
            snprintf(digest, sizeof digest, "<%zu bytes, crc %08x>", content.size(), static_cast<unsigned>(Crc32(content)));
            out.push_back(Utf16ToUtf8(path) + "=" + digest);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + " | ";
    return s;
}

std::string Digest(const std::string& content) {
    char digest[64];
    snprintf(digest, sizeof digest, "<%zu bytes, crc %08x>", content.size(), static_cast<unsigned>(Crc32(content)));
    return digest;
}

// Text that deflates well but not trivially.
std::string Compressible(size_t n, const std::string& seed = "x") {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "insert into " + seed + " values (" + std::to_string(i) + ");\n";
    s.resize(n);
    return s;
}

// Makes the files (content) and folders (a name ending in "\") a row finds in the target.
void Place(const std::wstring& folder, const std::vector<std::pair<std::wstring, std::string>>& items) {
    if (items.empty()) return;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    for (const auto& [path, content] : items) {
        if (!path.empty() && path.back() == L'\\')
            ::CreateDirectoryW((folder + L"\\" + path).c_str(), nullptr);
        else
            WriteWholeFile(folder + L"\\" + path, content);
    }
}

struct Outcome {
    String error;
    bool aborted = false;
};

Outcome UnpackFile(const std::wstring& archive, const std::wstring& target, const std::atomic<bool>* cancel = nullptr) {
    Outcome out;
    try {
        TZipFile f;
        f.CancelFlag = cancel;
        f.Open(archive, TZipMode::zmRead);
        f.ExtractAll(target);
        f.Close();
    } catch (const EAbort& e) {
        out.aborted = true;
        out.error = e.Message();
    } catch (const Exception& e) {
        out.error = e.Message().empty() ? L"(empty message)" : e.Message();
    }
    return out;
}

TEST(ZipUnpack, ArchivesFromOtherToolsHostileAndDamagedOnes) {
    struct Row {
        const char* what;
        std::function<std::string()> archive;
        std::vector<std::pair<std::wstring, std::string>> before;  // in the target already
        const wchar_t* error;                                      // nullptr: unpacks
        std::vector<std::string> after;                            // Snapshot of the target
    };
    auto build = [](std::function<void(ZipWriter&)> fill) {
        return [fill] {
            ZipWriter z;
            fill(z);
            return z.Build();
        };
    };
    const std::string big = Compressible(3 * 1024 * 1024, "big");
    const std::vector<Row> rows = {
        {"bsdtar's ./ names",
         build([](ZipWriter& z) {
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
             z.stub = "MZ" + std::string(30000, '\x90');
             z.Add("001.sql", "one");
             z.Add("sub/002.sql", "two", 0);
         }),
         {}, nullptr, {"001.sql=one", "sub\\", "sub\\002.sql=two"}},
        {"stub before a ZIP64 archive",
         build([](ZipWriter& z) {
             z.stub = std::string(1000, 'S');
             z.zip64End = true;
             z.Add("a.sql", "alpha").zip64 = true;
         }),
         {}, nullptr, {"a.sql=alpha"}},
        {"20 records sharing one entry's data",
         build([](ZipWriter& z) {
             z.Add("bomb.sql", std::string(1000000, 'b'));
             for (int i = 0; i < 20; ++i) z.Add("copy" + std::to_string(i) + ".sql", "").sharesDataOf = 0;
         }),
         {{L"old.sql", "old"}}, L"bomba zip", {"old.sql=old"}},
        {"CRC-32 mismatch keeps the old file",
         build([](ZipWriter& z) {
             z.Add("a.sql", "new a");
             z.Add("crc.sql", "new crc").crcOverride = 42;
             z.Add("z.sql", "new z");
         }),
         {{L"crc.sql", "old crc"}}, L"a entrada \"crc.sql\" está danificada (CRC-32 não confere)",
         {"a.sql=new a", "crc.sql=old crc"}},
        {"damaged deflate stream keeps the old file",
         build([](ZipWriter& z) { z.Add("d.sql", "text").payloadOverride = std::string(40, '\xFF'); }),
         {{L"d.sql", "old d"}}, L"os dados comprimidos da entrada \"d.sql\" estão danificados", {"d.sql=old d"}},
        {"large entry cut short keeps the old file",
         [&] {
             ZipWriter z;
             auto& e = z.Add("big.sql", big);
             std::string deflated = Deflate(big);
             deflated.resize(deflated.size() / 2);
             e.payloadOverride = deflated;
             return z.Build();
         },
         {{L"big.sql", "old big"}}, L"estão danificados", {"big.sql=old big"}},
        {"encrypted third entry writes nothing",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("002.sql", "new 2");
             z.Add("003.sql", "new 3").flags = 0x0001;
         }),
         {{L"001.sql", "old 1"}}, L"a entrada \"003.sql\" está protegida por senha (criptografada)",
         {"001.sql=old 1"}},
        {"BZip2 third entry writes nothing",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("new/002.sql", "new 2");
             z.Add("003.sql", "new 3", 12);
         }),
         {{L"001.sql", "old 1"}}, L"BZip2 (12), que não é suportado; gere o arquivo zip novamente com o método Deflate",
         {"001.sql=old 1"}},
        {"unsafe last name writes nothing, not even the target",
         build([](ZipWriter& z) {
             z.Add("001.sql", "new 1");
             z.Add("sub/../../fora.sql", "x");
         }),
         {}, L"o nome da entrada \"sub/../../fora.sql\" sobe para a pasta acima", {}},
        {"download cut short",
         [] {
             ZipWriter z;
             z.Add("001.sql", std::string(20000, '1'), 0);
             z.Add("002.sql", std::string(20000, '2'), 0);
             return z.Build().substr(0, 25000);
         },
         {{L"001.sql", "old 1"}}, L"o arquivo está incompleto ou corrompido", {"001.sql=old 1"}},
        {"a file and a folder of one name in the archive",
         build([](ZipWriter& z) {
             z.Add("sub", "file");
             z.Add("sub/x.sql", "x");
         }),
         {}, L"usam o nome \"sub\" tanto para um arquivo quanto para uma pasta", {}},
        {"a folder in the target where a file goes",
         build([](ZipWriter& z) {
             z.Add("a.sql", "a");
             z.Add("x.sql", "x");
         }),
         {{L"x.sql\\", ""}, {L"keep.sql", "keep"}}, L"x.sql: já existe uma pasta com esse nome",
         {"a.sql=a", "keep.sql=keep", "x.sql\\"}},
        {"a file in the target where a folder goes",
         build([](ZipWriter& z) { z.Add("sub/x.sql", "x"); }),
         {{L"sub", "file"}}, L"sub: já existe um arquivo com esse nome", {"sub=file"}},
        {"control characters in a refused name are shown escaped",
         build([](ZipWriter& z) { z.Add(std::string("a\x01\x00z.sql", 8), "x"); }),
         {}, L"o nome da entrada \"a\\x01\\x00z.sql\" tem caracteres não permitidos", {}},
        {"a later entry of the same name wins",
         build([](ZipWriter& z) {
             z.Add("dup.sql", "first");
             z.Add("dup.sql", "second", 0);
         }),
         {{L"dup.sql", "old"}}, nullptr, {"dup.sql=second"}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        TempFolder tmp(L"zu");
        const std::wstring out = tmp / L"out";
        Place(out, rows[i].before);
        WriteWholeFile(tmp / L"a.zip", rows[i].archive());
        const Outcome got = UnpackFile(tmp / L"a.zip", out);
        if (rows[i].error) {
            EXPECT_NE(got.error.find(rows[i].error), String::npos)
                << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
            for (wchar_t c : got.error) ASSERT_GE(c, 0x20) << "row " << i << ": a raw control character in the message";
        } else {
            EXPECT_EQ(got.error, L"") << "row " << i << " (" << rows[i].what << ")";
        }
        EXPECT_EQ(Snapshot(out), rows[i].after) << "row " << i << " (" << rows[i].what << "): " << Join(Snapshot(out));
        // Nothing beside the target either: only the archive and the target (when there is one).
        const std::vector<std::string> around = Snapshot(tmp.path());
        EXPECT_EQ(std::count_if(around.begin(), around.end(),
                                [](const std::string& x) { return x.rfind("out\\", 0) != 0 && x.rfind("a.zip=", 0) != 0; }),
                  0)
            << "row " << i << ": " << Join(around);
        if (rows[i].before.empty() && rows[i].after.empty()) {
            EXPECT_FALSE(PathExists(out)) << "row " << i << " (" << rows[i].what << ")";
        }
    }
}

TEST(ZipUnpack, TargetWrittenWithForwardSlashesAndSeveralMissingLevels) {
    TempFolder tmp(L"zu");
    ZipWriter z;
    z.Add("001.sql", "one");
    z.Add("sub/002.sql", "two");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    std::wstring target = tmp.path() + L"/Update/SQL/deep";
    std::replace(target.begin(), target.end(), L'\\', L'/');
    EXPECT_EQ(UnpackFile(tmp / L"a.zip", target).error, L"");
    EXPECT_EQ(Snapshot(tmp / L"Update"),
              (std::vector<std::string>{"SQL\\", "SQL\\deep\\", "SQL\\deep\\001.sql=one", "SQL\\deep\\sub\\",
                                        "SQL\\deep\\sub\\002.sql=two"}))
        << Join(Snapshot(tmp / L"Update"));
    // Mixed separators and a closing one.
    EXPECT_EQ(UnpackFile(tmp / L"a.zip", tmp.path() + L"/Mixed\\level/").error, L"");
    EXPECT_EQ(ReadWholeFile(tmp / L"Mixed\\level\\sub\\002.sql"), "two");
}

// Archives large enough to be unpacked by two threads: names still resolve in archive order.
TEST(ZipUnpack, TwoThreadsKeepTheArchiveOrder) {
    TempFolder tmp(L"zu");
    const std::string first = Compressible(4 * 1024 * 1024, "first");
    const std::string other = Compressible(2 * 1024 * 1024, "other");
    ZipWriter z;
    z.Add("dup.sql", first);  // slow to write; the second dup.sql is ready long before it
    z.Add("dup.sql", "second", 0);
    z.Add("sub/other.sql", other);
    z.Add("Dup.sql", "third");
    z.Add("sub/last.sql", "last");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(UnpackFile(tmp / L"a.zip", tmp / L"out").error, L"") << "run " << run;
        const std::vector<std::string> got = Snapshot(tmp / L"out");
        ASSERT_EQ(got.size(), 4u) << "run " << run << ": " << Join(got);
        // Which spelling of the name stays is the file system's choice; the content is the last entry's.
        EXPECT_EQ(ReadWholeFile(tmp / L"out\\dup.sql"), "third") << "run " << run;
        EXPECT_EQ(got[1], "sub\\") << "run " << run;
        EXPECT_EQ(got[2], "sub\\last.sql=last") << "run " << run;
        EXPECT_EQ(got[3], "sub\\other.sql=" + Digest(other)) << "run " << run;
    }
}

// The first entry is slow to write, the second fails at once: the other thread has written the
// entries after it by the time the failure is seen.
TEST(ZipUnpack, FailureOnTwoThreadsPutsNothingAfterItInPlace) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    Place(out, {{L"bad.sql", "old bad"}, {L"keep\\", ""}});
    const std::string a = Compressible(24 * 1024 * 1024, "a");
    ZipWriter z;
    z.Add("a.sql", a);
    z.Add("bad.sql", "bad").crcOverride = 7;
    z.Add("later/c.sql", Compressible(512 * 1024, "c"));
    z.Add("later/deeper/d.sql", "d");
    z.Add("keep/e.sql", "e");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    const Outcome got = UnpackFile(tmp / L"a.zip", out);
    EXPECT_NE(got.error.find(L"a entrada \"bad.sql\" está danificada"), String::npos) << Utf16ToUtf8(got.error);
    // No temporary file, and no folder made only for entries that were never put in place;
    // a folder that was there before stays.
    EXPECT_EQ(Snapshot(out), (std::vector<std::string>{"a.sql=" + Digest(a), "bad.sql=old bad", "keep\\"}))
        << Join(Snapshot(out));
}

TEST(ZipUnpack, CancelBeforeTheFirstEntryWritesNothing) {
    TempFolder tmp(L"zu");
    const std::wstring out = tmp / L"out";
    Place(out, {{L"001.sql", "old"}});
    ZipWriter z;
    z.Add("001.sql", "new");
    z.Add("002.sql", "new");
    WriteWholeFile(tmp / L"a.zip", z.Build());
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
    z.Add("big.sql", std::string(192 * 1024 * 1024, '\0'));  // deflates to a few hundred KB
    z.Add("after.sql", "after");
    WriteWholeFile(tmp / L"a.zip", z.Build());
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> sawTemporary{false};
    std::thread watcher([&] {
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
    finished = true;
    watcher.join();
    ASSERT_TRUE(sawTemporary) << "the unpack ended before its temporary file was seen";
    EXPECT_TRUE(got.aborted) << Utf16ToUtf8(got.error);
    EXPECT_EQ(got.error, L"Descompactação cancelada");
    EXPECT_EQ(Snapshot(out), std::vector<std::string>{"big.sql=old big"}) << Join(Snapshot(out));
}

}  // namespace
