// The check of a whole archive before anything is written: which archives pass and where
// their entries land, which are refused and why.
#include <gtest/gtest.h>

#include <functional>

#include "support/ZipWriter.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPlan.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// Holds either the planned targets or the refusal message.
struct Planned {
    std::vector<String> targets;  // path, with a closing "\" for folders
    String error;
};

// PlanExtraction returns the whole plan or throws. On a refusal the loop never runs, so targets
// stays empty, which the refusal test checks.
Planned Plan(const std::string& bytes) {
    Planned out;
    try {
        MemoryReader reader(bytes.data(), bytes.size());
        ZipArchive archive(reader);
        // Names as the plan compares them natively; Windows' own upper-casing is exercised
        // under Wine (ZipUnpackTest).
        for (const PlannedEntry& p : PlanExtraction(archive, AsciiNameCase()))
            out.targets.push_back(p.target.path + (p.target.isFolder ? L"\\" : L""));
    } catch (const EZipException& e) {
        out.error = e.Message();
    }
    return out;
}

// Each target is converted to UTF-8 and followed by "; ", for failure output.
std::string JoinTargets(const std::vector<String>& v) {
    std::string s;
    for (const String& x : v) s += Utf16ToUtf8(x) + "; ";
    return s;
}

TEST(ZipPlan, AcceptedArchivesAndWhereTheirEntriesLand) {
    struct Row {
        const char* what;
        std::function<void(ZipWriter&)> fill;
        std::vector<String> targets;
    };
    // Targets come back in archive order, with a trailing "\" for folders. "./" becomes "\" alone,
    // the target folder itself. A folder entry is accepted even with a method that is refused for
    // files.
    const std::vector<Row> rows = {
        {"bsdtar's names with ./",
         [](ZipWriter& z) {
             z.AddFolder("./");
             z.Add("./001.sql", "select 1;");
             z.AddFolder("./sub/");
             z.Add("./sub/002.sql", "select 2;");
         },
         {L"\\", L"001.sql", L"sub\\", L"sub\\002.sql"}},
        {". and empty segments inside a name",
         [](ZipWriter& z) {
             z.Add("dir/./x.sql", "x");
             z.Add("dir//y.sql", "y");
         },
         {L"dir\\x.sql", L"dir\\y.sql"}},
        {"names apart only in letters Windows does not fold",
         [](ZipWriter& z) {
             // The literal is split because "\x9fe" would be read as one hex escape. With
             // AsciiNameCase only A to Z fold, so "straße" and "STRASSE", and "ı" and "I", stay
             // distinct.
             z.Add("stra\xc3\x9f" "e.sql", "sharp s").flags = 0x0800;
             z.Add("STRASSE.sql", "double s");
             z.Add("\xc4\xb1.sql", "dotless i").flags = 0x0800;
             z.Add("I.sql", "capital I");
         },
         {L"stra\u00dfe.sql", L"STRASSE.sql", L"\u0131.sql", L"I.sql"}},
        {"a folder named twice, once implied by a file",
         [](ZipWriter& z) {
             // A folder may be named more than once, even in another ASCII case, and may also be
             // implied by a file. Unlike two files, none of these clash.
             z.Add("a/x.sql", "x");
             z.AddFolder("a/");
             z.AddFolder("A/");
         },
         {L"a\\x.sql", L"a\\", L"A\\"}},
        {"a folder entry with a method that is never used",
         [](ZipWriter& z) { z.Add("dir/", "", 12); },
         {L"dir\\"}},
        {"stub before the archive",
         [](ZipWriter& z) {
             // 4096 bytes before the first local header, so every header sits later than in an
             // archive without the stub.
             z.stub = std::string(4096, 'M');
             z.Add("a.sql", "a");
             z.Add("b.sql", "b", 0);
         },
         {L"a.sql", L"b.sql"}},
        {"data descriptors between entries",
         [](ZipWriter& z) {
             // Bit 0x0008 puts each entry's sizes in a data descriptor after its data.
             z.Add("a.sql", "a").flags = 0x0008;
             z.Add("b.sql", "b").flags = 0x0008;
         },
         {L"a.sql", L"b.sql"}},
        {"a Unix file and folder, and MS-DOS attributes whose upper half looks like a link's mode",
         [](ZipWriter& z) {
             ZipEntry& file = z.Add("unix.sql", "u");
             // In 0x031E the upper byte 3 means Unix, so the upper half of the external attributes
             // is a Unix mode: 0100644 is a regular file and 040755 a directory, here beside the
             // DOS 0x10 bit.
             file.versionMadeBy = 0x031E;
             file.externalAttributes = 0100644u << 16;
             ZipEntry& folder = z.AddFolder("dir/");
             folder.versionMadeBy = 0x031E;
             folder.externalAttributes = (040755u << 16) | 0x10;
             ZipEntry& dos = z.Add("dos.sql", "d");
             // Upper byte 0 means MS-DOS, so 0120777 in the upper half, a symbolic link's mode
             // under Unix, is not read as a mode.
             dos.versionMadeBy = 0x0014;
             dos.externalAttributes = 0120777u << 16;
         },
         {L"unix.sql", L"dir\\", L"dos.sql"}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ZipWriter z;
        rows[i].fill(z);
        const Planned got = Plan(z.Build());
        EXPECT_EQ(got.error, L"") << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
        EXPECT_EQ(got.targets, rows[i].targets) << "row " << i << " (" << rows[i].what << "): " << JoinTargets(got.targets);
    }
}

TEST(ZipPlan, RefusedArchivesSayWhyBeforeAnyEntryIsWritten) {
    struct Row {
        const char* what;
        std::function<std::string()> build;
        const wchar_t* reason;
    };
    // Two sound entries first, so a refusal cannot come from stopping at the first entry.
    auto sound = [](ZipWriter& z) {
        z.Add("001.sql", "select 1;");
        z.Add("002.sql", std::string(3000, 'x'), 0);
    };
    // The builder adds the two sound entries and then the row's own, so each row's trouble comes
    // last.
    auto with = [sound](std::function<void(ZipWriter&)> last) {
        return [sound, last] {
            ZipWriter z;
            sound(z);
            last(z);
            return z.Build();
        };
    };
    // 0x0041 adds bit 6, strong encryption, to bit 0. "Stored with two sizes" stores 6 bytes while
    // declaring 3 uncompressed, which a stored entry cannot have.
    const std::vector<Row> rows = {
        {"encrypted third entry", with([](ZipWriter& z) { z.Add("003.sql", "x").flags = 0x0001; }),
         L"a entrada \"003.sql\" está protegida por senha (criptografada)"},
        {"strong encryption", with([](ZipWriter& z) { z.Add("003.sql", "x").flags = 0x0041; }), L"criptografada"},
        {"AES (method 99)", with([](ZipWriter& z) { z.Add("003.sql", "x", 99); }), L"criptografada"},
        {"encrypted only in the local header",
         [] {
             ZipWriter z;
             z.Add("001.sql", "x");
             std::string s = z.Build();
             // Offset 6 of a local header holds the general-purpose flags. The central directory
             // still says unencrypted, so the plan must read each local header too.
             Poke16(s, z.layout().localHeader[0] + 6, 0x0001);
             return s;
         },
         L"criptografada"},
        {"BZip2", with([](ZipWriter& z) { z.Add("003.sql", "x", 12); }),
         L"a entrada \"003.sql\" usa o método de compressão BZip2 (12), que não é suportado; gere o arquivo zip "
         L"novamente com o método Deflate"},
        {"LZMA", with([](ZipWriter& z) { z.Add("003.sql", "x", 14); }), L"LZMA (14)"},
        {"Deflate64", with([](ZipWriter& z) { z.Add("003.sql", "x", 9); }), L"Deflate64 (9)"},
        {"PPMd", with([](ZipWriter& z) { z.Add("003.sql", "x", 98); }), L"PPMd (98)"},
        {"Zstandard", with([](ZipWriter& z) { z.Add("003.sql", "x", 93); }), L"Zstandard (93)"},
        {"unknown method", with([](ZipWriter& z) { z.Add("003.sql", "x", 77); }), L"desconhecido (77)"},
        {"stored with two sizes",
         with([](ZipWriter& z) { z.Add("003.sql", "abcdef", 0).uncompressedSizeOverride = 3; }),
         L"tamanhos diferentes"},
        {"unsafe last name", with([](ZipWriter& z) { z.Add("../fora.sql", "x"); }),
         L"o nome da entrada \"../fora.sql\" sobe para a pasta acima"},
        {"device name", with([](ZipWriter& z) { z.Add("sub/aux.sql", "x"); }), L"nome reservado de dispositivo"},
        {"name with a control character", with([](ZipWriter& z) { z.Add(std::string("a\x01\x00z.sql", 8), "x"); }),
         L"o nome da entrada \"a\\x01\\x00z.sql\" tem caracteres não permitidos"},
        {"20 records sharing one entry's data",
         [] {
             ZipWriter z;
             z.Add("bomb.sql", std::string(100000, 'b'));
             // Each copy points at bomb.sql's data. The message names the first such pair,
             // bomb.sql and copy0.sql.
             for (int i = 0; i < 20; ++i) z.Add("copy" + std::to_string(i) + ".sql", "").sharesDataOf = 0;
             return z.Build();
         },
         L"as entradas \"bomb.sql\" e \"copy0.sql\" usam os mesmos dados dentro do arquivo, o que é típico de uma "
         L"bomba zip"},
        {"data running into the next entry",
         [] {
             ZipWriter z;
             z.Add("a.sql", "aaaa", 0);
             z.Add("b.sql", "bbbb", 0);
             std::string s = z.Build();
             // a.sql claims its 4 bytes plus b.sql's header, stored, sizes kept equal.
             Poke32(s, z.layout().centralHeader[0] + 20, 40);
             Poke32(s, z.layout().centralHeader[0] + 24, 40);
             return s;
         },
         L"as entradas \"a.sql\" e \"b.sql\" usam os mesmos dados"},
        {"data running into the central directory",
         [] {
             ZipWriter z;
             z.Add("a.sql", "aaaa", 0);
             std::string s = z.Build();
             // The only entry claims 30 bytes, though only 4 follow its header, so its range ends
             // inside the central directory.
             Poke32(s, z.layout().centralHeader[0] + 20, 30);
             Poke32(s, z.layout().centralHeader[0] + 24, 30);
             return s;
         },
         L"os dados da entrada \"a.sql\" avançam sobre o diretório central"},
        {"a file and a folder of one name",
         with([](ZipWriter& z) {
             // "sub" is a file, while "sub/003.sql" needs "sub" as a folder.
             z.Add("sub", "file");
             z.Add("sub/003.sql", "x");
         }),
         L"as entradas \"sub\" e \"sub/003.sql\" usam o nome \"sub\" tanto para um arquivo quanto para uma pasta"},
        {"a folder entry and a file, case apart",
         with([](ZipWriter& z) {
             // "Dir/" and "dir" differ only in ASCII case, one a folder and one a file.
             z.AddFolder("Dir/");
             z.Add("dir", "file");
         }),
         L"tanto para um arquivo quanto para uma pasta"},
        {"the same name twice",
         with([](ZipWriter& z) {
             z.Add("003.sql", "first");
             z.Add("003.sql", "second");
         }),
         L"o arquivo tem duas entradas com o nome \"003.sql\"; gere o arquivo zip novamente com uma só"},
        {"two names apart only in ASCII case, in a folder",
         with([](ZipWriter& z) {
             // Both the folder and the file name differ only in ASCII case, so the whole paths are
             // the same on Windows.
             z.Add("sub/Ajuste.sql", "first");
             z.Add("SUB/ajuste.SQL", "second");
         }),
         L"as entradas \"sub/Ajuste.sql\" e \"SUB/ajuste.SQL\" são o mesmo arquivo no Windows, que não distingue "
         L"maiúsculas de minúsculas"},
        {"a symbolic link made on Unix",
         with([](ZipWriter& z) {
             z.Add("001.sql", "select 1;");
             // The link's content is its target path, stored with method 0.
             ZipEntry& link = z.Add("002.sql", "../../Windows/win.ini", 0);
             link.versionMadeBy = 0x031E;
             // 0120777 is a symbolic link's mode, so the entry is refused whatever its name or
             // content.
             link.externalAttributes = 0120777u << 16;
         }),
         L"a entrada \"002.sql\" é um link simbólico, que não pode ser descompactado; gere o arquivo zip novamente sem ela"},
        {"a symbolic link made on macOS, as a folder's entry",
         with([](ZipWriter& z) {
             ZipEntry& link = z.Add("sub/", "target", 0);
             // In 0x1314 the upper byte 19 means OS X. Its link mode is honoured as well, even on
             // an entry whose name ends in "/".
             link.versionMadeBy = 0x1314;
             link.externalAttributes = 0120755u << 16;
         }),
         L"a entrada \"sub/\" é um link simbólico"},
        {"a file given by the Unicode Path field and one by its stored name",
         with([](ZipWriter& z) {
             z.Add("X.sql", "plain");
             // The Unicode Path block turns y.sql into x.sql, which clashes with X.sql under ASCII
             // folding. Clashes are checked on the names the reader settles on, not on the stored
             // bytes.
             z.Add("y.sql", "other").localExtra = UnicodePathExtra("y.sql", "x.sql");
         }),
         L"são o mesmo arquivo"},
        {"local header of the last entry damaged",
         [] {
             ZipWriter z;
             z.Add("001.sql", "a");
             z.Add("002.sql", "b");
             std::string s = z.Build();
             // Zeroes the signature of the second local header. The plan reads every local header
             // before writing, so the whole archive is refused.
             Poke32(s, z.layout().localHeader[1], 0);
             return s;
         },
         L"o cabeçalho local da entrada \"002.sql\" tem assinatura errada"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Planned got = Plan(rows[i].build());
        // Only a fragment must appear, so the rows stay independent of the rest of each message.
        EXPECT_NE(got.error.find(rows[i].reason), String::npos)
            << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
        // No target may come back, so the refusal happened before any entry was planned.
        EXPECT_TRUE(got.targets.empty()) << "row " << i;
    }
}

}  // namespace
