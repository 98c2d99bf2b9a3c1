/*
 * Checks win::HashFile, which returns a file's size and its SHA-256 as hex. It covers empty, short
 * and multi-read files, a file another handle holds open for appending, and a missing file, which
 * throws EFOpenError naming the path and CreateFileW.
 */
#include "win/FileHash.h"

#include <gtest/gtest.h>

#include "core/Sha256.h"
#include "support/WinTestFiles.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

TEST(FileHash, SizeAndDigestOfFiles) {
    TempFolder dir(L"hash");
    std::string big;
    // 700 KiB of a varying pattern, so a read loop that dropped or repeated a block would change
    // the digest.
    for (int i = 0; i < 700 * 1024; ++i) big.push_back(static_cast<char>(i * 31 + (i >> 9)));  // several reads
    struct Row { std::string bytes; const char* digest; };
    const Row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {big, nullptr},  // checked against the in-memory digest, itself checked against the standard's vectors
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::wstring path = dir / (L"f" + std::to_wstring(i));
        WriteWholeFile(path, rows[i].bytes);
        const win::TFileDigest digest = win::HashFile(path);
        EXPECT_EQ(digest.Size, rows[i].bytes.size()) << "row " << i;
        // Rows with no fixed digest are compared with Sha256Hex over the same bytes.
        EXPECT_EQ(digest.Sha256, rows[i].digest ? rows[i].digest : Sha256Hex(rows[i].bytes)) << "row " << i;
    }
}

TEST(FileHash, FileHeldOpenForWritingIsStillRead) {
    TempFolder dir(L"hash");
    const std::wstring path = dir / L"Tarpelo.log";
    WriteWholeFile(path, "abc");
    // The writer shares read, write and delete, so HashFile passes only if its own open allows a
    // concurrent writer.
    HANDLE writer = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::HashFile(path).Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CloseHandle(writer);
}

TEST(FileHash, MissingFileNamesItself) {
    TempFolder dir(L"hash");
    const std::wstring path = dir / L"SQL.zip";
    try {
        win::HashFile(path);
        FAIL() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find(L"\"" + path + L"\""), String::npos) << Utf16ToUtf8(e.Message());
        EXPECT_NE(e.Cause.find(L"CreateFileW"), String::npos) << Utf16ToUtf8(e.Cause);
    }
}

}  // namespace
}  // namespace tarpelo
