// The pure zip reader over archives built in memory by the test zip writer: the records, and
// each entry's data streamed out with its checks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include "support/ZipWriter.h"
#include "zip/ZipArchive.h"
#include "zip/ZipEntryStream.h"
#include "zip/ZipNames.h"

namespace {

using namespace tarpelo;
using namespace tarpelo::zip;
using namespace tarpelo::testing;

// Collects all that the stream writes and the largest single Write, so a test can hold every piece
// to ZipArchive::MaxPiece.
class StringSink : public IWriteSink {
public:
    void Write(const void* data, size_t count) override {
        text.append(static_cast<const char*>(data), count);
        largestPiece = std::max(largestPiece, count);
    }
    std::string text;
    size_t largestPiece = 0;
};

struct Unpacked {
    std::vector<std::pair<String, std::string>> entries;  // name, data
    String error;                                          // empty when every entry came out
    // The exception's Cause, kept apart from its message; damaged rows search it for the
    // underlying reason, such as a zlib error.
    String cause;
};

// Lists and streams out every entry, one after the other, stopping at the first error.
Unpacked UnpackAll(const std::string& bytes, size_t* largestPiece = nullptr) {
    Unpacked out;
    try {
        // One reader serves the archive, which parses the records, and the stream, which is built
        // once and so is reused for every entry here as well.
        MemoryReader reader(bytes.data(), bytes.size());
        ZipArchive archive(reader);
        ZipEntryStream stream(reader);
        for (const ZipEntryInfo& e : archive.Entries()) {
            // The stored name comes from the local header, so a row's expected name checks what
            // ReadLocalHeader parsed, not only the central directory.
            const ZipLocalEntry local = archive.ReadLocalHeader(e);
            StringSink sink;
            stream.CopyTo(e, local.dataOffset, sink);
            if (largestPiece) *largestPiece = std::max(*largestPiece, sink.largestPiece);
            out.entries.emplace_back(local.name, sink.text);
        }
    } catch (const EZipException& e) {
        out.error = e.Message();
        out.cause = e.Cause;
    }
    return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Text that deflates well but not trivially.
std::string Compressible(size_t n) {
    std::string s;
    // Each line carries a rising number, so no stretch repeats exactly; resize then cuts the last
    // line to give exactly n bytes.
    for (size_t i = 0; s.size() < n; ++i) s += "insert into t values (" + std::to_string(i) + ");\n";
    s.resize(n);
    return s;
}

TEST(ZipArchive, SoundArchivesUnpackEveryEntryWithItsData) {
    struct Row {
        const char* what;
        std::function<std::string()> build;
        std::vector<std::pair<String, std::string>> expected;
    };
    // Sizes of several MiB with odd remainders make the data span many pieces and end on a partial
    // one.
    const std::string big = Compressible(3 * 1024 * 1024 + 17);
    const std::string noise = RandomBytes(2 * 1024 * 1024 + 3, 7);
    const std::vector<Row> rows = {
        {"stored and deflated",
         [] {
             ZipWriter z;
             // The third argument is the zip method number: 0 stored, 8 deflated.
             z.Add("001.sql", "select 1;", 0);
             z.Add("002.sql", "select 2;\nselect 3;", 8);
             return z.Build();
         },
         {{L"001.sql", "select 1;"}, {L"002.sql", "select 2;\nselect 3;"}}},
        {"no entries", [] { return ZipWriter().Build(); }, {}},
        {"folder entry and nested file",
         [] {
             ZipWriter z;
             z.AddFolder("sub/");
             z.Add("sub/a.sql", "a");
             return z.Build();
         },
         {{L"sub/", ""}, {L"sub/a.sql", "a"}}},
        {"empty files, stored and deflated",
         [] {
             ZipWriter z;
             // Zero-length data in each method must come out as an empty string.
             z.Add("e0", "", 0);
             z.Add("e8", "", 8);
             return z.Build();
         },
         {{L"e0", ""}, {L"e8", ""}}},
        {"data descriptor (flag bit 3)",
         [] {
             ZipWriter z;
             // Bit 3 puts the CRC and sizes after the data, so the local header does not give
             // them; the entry after it checks that the reader still reaches the next local
             // header.
             z.Add("d.sql", "described later").flags = 0x0008;
             z.Add("after", "x");
             return z.Build();
         },
         {{L"d.sql", "described later"}, {L"after", "x"}}},
        {"ZIP64 extra fields and end records",
         [] {
             ZipWriter z;
             z.zip64End = true;
             z.Add("a", "sixty-four").zip64 = true;
             z.Add("b", "plain", 0);
             return z.Build();
         },
         {{L"a", "sixty-four"}, {L"b", "plain"}}},
        {"comment holding a false end signature",
         [] {
             ZipWriter z;
             z.Add("x", "y");
             // PK\x05\x06 is the end record's signature; a search back from the file's end meets
             // this copy in the comment first and must not take it for the real record.
             z.comment = std::string("PK\x05\x06", 4) + std::string(30, 'c');
             return z.Build();
         },
         {{L"x", "y"}}},
        {"stub before the archive, offsets not adjusted",
         [] {
             ZipWriter z;
             // These bytes are left out of the recorded offsets, as in a self-extracting file, so
             // the reader must find the shift between recorded and real positions.
             z.stub = "MZ" + std::string(5000, '\x90');
             z.Add("001.sql", "select 1;");
             z.Add("002.sql", "select 2;", 0);
             return z.Build();
         },
         {{L"001.sql", "select 1;"}, {L"002.sql", "select 2;"}}},
        {"stub before a ZIP64 archive, offsets not adjusted",
         [] {
             ZipWriter z;
             // The same shift, but with the records reached through the ZIP64 locator and end
             // record.
             z.stub = std::string(777, 'S');
             z.zip64End = true;
             z.Add("a", "sixty-four").zip64 = true;
             return z.Build();
         },
         {{L"a", "sixty-four"}}},
        {"stub counted in the offsets",
         [] {
             ZipWriter z;
             // Unlike stub, these bytes are counted in the recorded offsets, so here no shift may
             // be applied.
             z.prefix = std::string(300, 'P');
             z.Add("x", "y");
             return z.Build();
         },
         {{L"x", "y"}}},
        {"large deflated entry",
         [&] {
             ZipWriter z;
             z.Add("big.sql", big);
             return z.Build();
         },
         {{L"big.sql", big}}},
        {"large stored entry",
         [&] {
             ZipWriter z;
             z.Add("noise.bin", noise, 0);
             return z.Build();
         },
         {{L"noise.bin", noise}}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        size_t largest = 0;
        // largest collects the biggest Write over all entries of the row.
        const Unpacked got = UnpackAll(rows[i].build(), &largest);
        EXPECT_EQ(got.error, L"") << "row " << i << " (" << rows[i].what << ")";
        ASSERT_EQ(got.entries.size(), rows[i].expected.size()) << "row " << i << " (" << rows[i].what << ")";
        for (size_t k = 0; k < got.entries.size(); ++k) {
            EXPECT_EQ(got.entries[k].first, rows[i].expected[k].first) << "row " << i << " entry " << k;
            // EXPECT_TRUE rather than EXPECT_EQ keeps multi-MiB strings out of the failure output;
            // the message prints only the sizes.
            EXPECT_TRUE(got.entries[k].second == rows[i].expected[k].second)
                << "row " << i << " entry " << k << ": " << got.entries[k].second.size() << " bytes, expected "
                << rows[i].expected[k].second.size();
        }
        EXPECT_LE(largest, ZipArchive::MaxPiece) << "row " << i;
    }
}

TEST(ZipArchive, DamagedOrUnsupportedArchivesFailWithAReason) {
    struct Row {
        const char* what;
        std::function<std::string()> build;
        const wchar_t* reason;  // part of the message
        size_t entriesBefore;   // entries that came out before the failure
        const wchar_t* cause = L"";  // part of what is kept behind the message
    };
    // Two entries give the damaged rows a second local header and a second directory record to
    // break.
    auto two = [](ZipWriter& z) {
        z.Add("001.sql", "select 1;");
        z.Add("002.sql", Compressible(5000));
    };
    const std::vector<Row> rows = {
        {"empty file", [] { return std::string(); }, L"vazio", 0},
        {"not a zip", [] { return RandomBytes(5000, 3); }, L"não é um arquivo zip", 0},
        {"end record cut short",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // Cutting 5 bytes off the end leaves the end record shorter than its fixed 22 bytes.
             s.resize(s.size() - 5);
             return s;
         },
         L"o arquivo está incompleto ou corrompido", 0},
        {"download cut in half",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // Half the file keeps the first local headers but loses the directory and the end
             // record, as an interrupted download would.
             s.resize(s.size() / 2);
             return s;
         },
         L"o arquivo está incompleto ou corrompido", 0},
        {"HTML page instead of an archive",
         [] { return std::string("<html><body>404 Not Found</body></html>"); }, L"o arquivo não é um arquivo zip", 0},
        {"central directory with wrong signature",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // layout() reports where the writer put each record, so each poke hits an exact
             // field.
             Poke32(s, z.layout().centralDirectory, 0x12345678);
             return s;
         },
         L"diretório central tem assinatura errada", 0},
        {"central directory past the end record",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // Offset 16 of the end record holds the central directory's offset; the file's size
             // puts the directory past the last byte.
             Poke32(s, z.layout().eocd + 16, static_cast<uint32_t>(s.size()));
             return s;
         },
         L"fora do arquivo", 0},
        {"more entries than the directory holds",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // Offset 10 holds the total entry count; 3 where the directory has 2 sends the reader
             // looking for a record past the directory.
             Poke16(s, z.layout().eocd + 10, 3);
             return s;
         },
         L"diretório central", 0},
        {"end record counting fewer entries than the directory holds",
         [&] {
             ZipWriter z;
             two(z);
             z.Add("003.sql", "select 3;");
             std::string s = z.Build();
             // With 3 entries counted as 1, the message must name both that would be left out,
             // 002.sql and 003.sql.
             Poke16(s, z.layout().eocd + 10, 1);
             return s;
         },
         L"o arquivo está corrompido: o registro de fim conta menos entradas (1) do que o diretório central tem, e "
         L"ficariam de fora \"002.sql\", \"003.sql\"",
         0},
        {"fewer entries and a directory size that leaves the rest out",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             Poke16(s, z.layout().eocd + 10, 1);
             // Offset 12 holds the directory's size; shrinking it to the first record's length
             // makes size and count agree, yet the record after it must still be found and named.
             Poke32(s, z.layout().eocd + 12,
                    static_cast<uint32_t>(z.layout().centralHeader[1] - z.layout().centralHeader[0]));
             return s;
         },
         L"ficariam de fora \"002.sql\"", 0},
        {"ZIP64 end record counting fewer entries",
         [&] {
             ZipWriter z;
             z.zip64End = true;
             two(z);
             std::string s = z.Build();
             // Offset 32 of the ZIP64 end record starts the 8-byte total entry count; only its low
             // 4 bytes are poked, which is enough while the count is 2.
             Poke32(s, z.layout().eocd64 + 32, 1);
             return s;
         },
         L"ficariam de fora \"002.sql\"", 0},
        {"many uncounted entries are named up to five",
         [&] {
             ZipWriter z;
             for (int i = 1; i <= 8; ++i) z.Add("00" + std::to_string(i) + ".sql", "x");
             std::string s = z.Build();
             // 8 entries counted as 2 leave 6 out: 003.sql to 007.sql are named and the sixth,
             // 008.sql, is summed up as "e mais 1".
             Poke16(s, z.layout().eocd + 10, 2);
             return s;
         },
         L"\"003.sql\", \"004.sql\", \"005.sql\", \"006.sql\", \"007.sql\" e mais 1", 0},
        {"huge entry count",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // 0xFFFF is the largest 16-bit count; with no ZIP64 end record present, the test
             // expects the "não cabe" message.
             Poke16(s, z.layout().eocd + 10, 0xFFFF);
             return s;
         },
         L"não cabe", 0},
        {"second local header with wrong signature",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // A zeroed signature on the second local header lets 001.sql come out first, so one
             // entry precedes the failure.
             Poke32(s, z.layout().localHeader[1], 0);
             return s;
         },
         L"cabeçalho local da entrada \"002.sql\" tem assinatura errada", 1},
        {"local header offset past the end",
         [&] {
             ZipWriter z;
             two(z);
             std::string s = z.Build();
             // Offset 42 of a central header holds the local header's offset; unlike the wrong
             // signature above, the test expects this to fail before any entry comes out.
             Poke32(s, z.layout().centralHeader[1] + 42, 0x7FFFFFF0);
             return s;
         },
         L"incompleto ou corrompido (o cabeçalho local da entrada \"002.sql\" está fora do arquivo)", 0},
        {"CRC mismatch, deflated",
         [&] {
             ZipWriter z;
             two(z);
             // entries() reaches records already added, so the CRC of 002.sql is changed without
             // touching its data.
             z.entries()[1].crcOverride = 0xDEADBEEF;
             return z.Build();
         },
         L"CRC-32", 1},
        {"CRC mismatch, stored",
         [] {
             ZipWriter z;
             z.Add("s", "stored", 0).crcOverride = 1;
             return z.Build();
         },
         L"CRC-32", 0},
        {"encrypted entry",
         [&] {
             ZipWriter z;
             two(z);
             // Flag bit 0 marks an encrypted entry; set on the first entry, the failure comes
             // before any data is written.
             z.entries()[0].flags = 0x0001;
             return z.Build();
         },
         L"criptografada", 0},
        {"unsupported method",
         [] {
             ZipWriter z;
             // Method 12 is BZip2; the message names the method and its number and tells the user
             // to rebuild with Deflate.
             z.Add("bz", "data", 12);
             return z.Build();
         },
         L"usa o método de compressão BZip2 (12), que não é suportado; gere o arquivo zip novamente com o método Deflate",
         0},
        {"more data than the declared size",
         [] {
             ZipWriter z;
             // 100000 bytes declared as 1000: the message stays general, while the cause says the
             // data passes the declared size.
             z.Add("d", Compressible(100000)).uncompressedSizeOverride = 1000;
             return z.Build();
         },
         L"os dados comprimidos da entrada \"d\" estão danificados", 0, L"passa do tamanho declarado"},
        {"less data than the declared size",
         [] {
             ZipWriter z;
             // The reverse: 5 bytes against a declared 100, and the cause gives the 5 that came
             // out.
             z.Add("d", "short").uncompressedSizeOverride = 100;
             return z.Build();
         },
         L"os dados comprimidos da entrada \"d\" estão danificados", 0, L"termina com 5 bytes"},
        {"compressed size past the end of the file",
         [] {
             ZipWriter z;
             // 0x7FFFFFFF bytes of compressed data cannot fit in this small archive.
             z.Add("d", "x").compressedSizeOverride = 0x7FFFFFFF;
             return z.Build();
         },
         L"passam do fim do arquivo", 0},
        {"deflate stream cut short",
         [] {
             ZipWriter z;
             auto& e = z.Add("d", Compressible(200000));
             // Half the deflated bytes end the data before its final block; the cause names that
             // case apart from a data error.
             std::string deflated = Deflate(e.data);
             deflated.resize(deflated.size() / 2);
             e.payloadOverride = deflated;
             return z.Build();
         },
         L"os dados comprimidos da entrada \"d\" estão danificados", 0, L"sem seu bloco final"},
        {"garbage instead of deflate data",
         [] {
             ZipWriter z;
             // A first byte of 0xFF sets the reserved deflate block type, so inflate reports
             // Z_DATA_ERROR, which the cause carries by name.
             z.Add("d", "text").payloadOverride = std::string(40, '\xFF');
             return z.Build();
         },
         L"os dados comprimidos da entrada \"d\" estão danificados", 0, L"inflate: Z_DATA_ERROR"},
        {"stored sizes that differ",
         [] {
             ZipWriter z;
             // A stored entry's compressed and uncompressed sizes must match; 3 declared against 6
             // stored bytes breaks that.
             z.Add("d", "abcdef", 0).uncompressedSizeOverride = 3;
             return z.Build();
         },
         L"tamanhos diferentes", 0},
        {"saturated size without ZIP64 field",
         [] {
             ZipWriter z;
             // 0xFFFFFFFF in a 32-bit size field means the real size sits in a ZIP64 extra field;
             // with none present the entry must fail.
             z.Add("d", "abc").uncompressedSizeOverride = 0xFFFFFFFFu;
             return z.Build();
         },
         L"campo ZIP64", 0},
        {"ZIP64 end record with wrong signature",
         [] {
             ZipWriter z;
             z.zip64End = true;
             z.Add("d", "abc");
             std::string s = z.Build();
             // The locator still points at this record, but its signature is gone.
             Poke32(s, z.layout().eocd64, 0);
             return s;
         },
         L"ZIP64 tem assinatura errada", 0},
        {"ZIP64 locator pointing past the end",
         [] {
             ZipWriter z;
             z.zip64End = true;
             z.Add("d", "abc");
             std::string s = z.Build();
             // Offset 8 of the locator holds the ZIP64 end record's offset.
             Poke32(s, z.layout().eocd64Locator + 8, 0x7FFFFFF0);
             Poke32(s, z.layout().eocd64, 0);  // not where a stub would have moved it either
             return s;
         },
         L"ZIP64 está fora", 0},
        {"split archive",
         [] {
             ZipWriter z;
             z.Add("d", "abc");
             std::string s = z.Build();
             // Offset 4 of the end record is this disk's number; a nonzero one marks a split
             // archive.
             Poke16(s, z.layout().eocd + 4, 1);
             return s;
         },
         L"divididos", 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Unpacked got = UnpackAll(rows[i].build());
        // reason and cause are matched as substrings, and the default empty cause matches any
        // text.
        EXPECT_NE(got.error.find(rows[i].reason), String::npos)
            << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(got.error);
        EXPECT_EQ(got.entries.size(), rows[i].entriesBefore) << "row " << i << " (" << rows[i].what << ")";
        EXPECT_NE(got.cause.find(rows[i].cause), String::npos) << "row " << i << ": " << Utf16ToUtf8(got.cause);
    }
}

// Eight MiB of one repeated byte, declared as 10 bytes: the stream must throw before the sink
// receives more than the declared size.
TEST(ZipArchive, DataRunningPastTheDeclaredSizeNeverReachesTheSink) {
    ZipWriter z;
    z.Add("bomb", std::string(8 * 1024 * 1024, 'A')).uncompressedSizeOverride = 10;
    const std::string bytes = z.Build();
    MemoryReader reader(bytes.data(), bytes.size());
    ZipArchive archive(reader);
    ZipEntryStream stream(reader);
    StringSink sink;
    const ZipEntryInfo& e = archive.Entries().at(0);
    EXPECT_THROW(stream.CopyTo(e, archive.ReadLocalHeader(e).dataOffset, sink), EZipException);
    EXPECT_LE(sink.text.size(), 10u);
}

// Cancelling is seen between pieces, in the middle of an entry, for both methods.
TEST(ZipArchive, CancelStopsBetweenPieces) {
    class CancellingSink : public IWriteSink {
    public:
        explicit CancellingSink(std::atomic<bool>& flag) : flag_(flag) {}
        // Raising the flag on the first piece means any second Write would show that the flag was
        // not checked between pieces.
        void Write(const void*, size_t) override {
            ++pieces;
            flag_ = true;
        }
        int pieces = 0;

    private:
        std::atomic<bool>& flag_;
    };
    // Five pieces' worth of data keeps the entry from finishing in one Write, so a single piece
    // proves the stop.
    const std::string big = Compressible(5 * ZipArchive::MaxPiece);
    for (const uint16_t method : {kStored, kDeflated}) {
        ZipWriter z;
        z.Add("big.sql", big, method);
        const std::string bytes = z.Build();
        MemoryReader reader(bytes.data(), bytes.size());
        ZipArchive archive(reader);
        std::atomic<bool> cancel{false};
        // Only the stream gets the flag; the archive only parses records.
        ZipEntryStream stream(reader, &cancel);
        CancellingSink sink(cancel);
        const ZipEntryInfo& e = archive.Entries().at(0);
        String message;
        try {
            stream.CopyTo(e, archive.ReadLocalHeader(e).dataOffset, sink);
        } catch (const EAbort& error) {
            message = error.Message();
        }
        // Cancelling throws EAbort, not EZipException, with its own message.
        EXPECT_EQ(message, L"Descompactação cancelada") << "method " << method;
        EXPECT_EQ(sink.pieces, 1) << "method " << method;
    }
}

// A stream reused from entry to entry starts each one afresh, also after a damaged one.
TEST(ZipArchive, StreamIsReusedAcrossEntries) {
    ZipWriter z;
    z.Add("a", Compressible(300000));
    // The damaged entry sits between two good ones, so the entry after it tests the stream's reset
    // after a failure.
    z.Add("bad", "text").payloadOverride = std::string(40, '\xFF');
    // The added tail keeps b from being a mere prefix of a's data, so output carried over from a
    // would not match.
    z.Add("b", Compressible(200000) + "tail");
    const std::string bytes = z.Build();
    MemoryReader reader(bytes.data(), bytes.size());
    ZipArchive archive(reader);
    ZipEntryStream stream(reader);
    std::vector<std::string> got;
    for (const ZipEntryInfo& e : archive.Entries()) {
        StringSink sink;
        try {
            stream.CopyTo(e, archive.ReadLocalHeader(e).dataOffset, sink);
            got.push_back(sink.text);
        } catch (const EZipException&) {
            got.push_back("<damaged>");
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == Compressible(300000));
    // The damaged entry throws, yet the next CopyTo on the same stream must start afresh.
    EXPECT_EQ(got[1], "<damaged>");
    EXPECT_TRUE(got[2] == Compressible(200000) + "tail");
}

TEST(ZipArchive, CentralDirectoryFieldsAreRead) {
    ZipWriter z;
    auto& e = z.Add("ro.sql", "x", 0);
    // MadeBy takes the host system and a version; host 0 is MS-DOS, 3 is Unix.
    e.versionMadeBy = MadeBy(0, 20);
    // 0x21 sets the DOS read-only (0x01) and archive (0x20) bits, which must be read back
    // unchanged.
    e.externalAttributes = 0x21;
    e.dosDate = DosDate(2023, 2, 28);
    e.dosTime = DosTime(23, 59, 58);
    z.Add("unix", "y").versionMadeBy = MadeBy(3, 30);
    const std::string bytes = z.Build();
    MemoryReader reader(bytes.data(), bytes.size());
    ZipArchive archive(reader);
    ASSERT_EQ(archive.Entries().size(), 2u);
    const ZipEntryInfo& ro = archive.Entries()[0];
    EXPECT_TRUE(ro.MadeOnMsDos());
    EXPECT_EQ(ro.externalAttributes, 0x21u);
    EXPECT_EQ(ro.dosDate, DosDate(2023, 2, 28));
    EXPECT_EQ(ro.dosTime, DosTime(23, 59, 58));
    // The entry was added with method 0, so it reads back as stored.
    EXPECT_EQ(ro.method, 0);
    // Host 3 makes the entry not one made on MS-DOS, so its attributes do not follow DOS bits.
    EXPECT_FALSE(archive.Entries()[1].MadeOnMsDos());
}

}  // namespace
