// The settings file: defaults, values, and a password that never stays in the clear.
#include <gtest/gtest.h>

#include <windows.h>

#include "Settings.h"
#include "support/WinTestFiles.h"

using namespace tarpelo;
using tarpelo::testing::ReadWholeFile;
using tarpelo::testing::TempFolder;
using tarpelo::testing::WriteWholeFile;

TEST(Settings, DefaultsForMissingFileAndKeys) {
    TempFolder folder(L"ini");
    struct Row { std::string content; TSettings expected; };
    // The expectations are copies of a default-constructed TSettings, so the rows follow whatever
    // the constructor sets; the checks after the loop pin those values down.
    TSettings defaults;
    TSettings some = defaults;
    some.Server = L"db.loja";
    some.linkUpdate = L"http://update.local/Bravelo.zip";
    const Row rows[] = {
        {"<none>", defaults},
        {"", defaults},
        {"[Conexao]\r\nServer=db.loja\r\n[Atualizacao]\r\nlinkUpdate=http://update.local/Bravelo.zip\r\n", some},
    };
    // A separate name per row (t0.ini, t1.ini, t2.ini) keeps a file written for one row from being
    // read by another; t0.ini is never created.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"t" + std::to_wstring(i) + L".ini");
        if (rows[i].content != "<none>") WriteWholeFile(ini, rows[i].content);
        const TSettings s = TSettings::Load(ini);
        EXPECT_EQ(s.Server, rows[i].expected.Server) << "row " << i;
        EXPECT_EQ(s.Database, rows[i].expected.Database) << "row " << i;
        EXPECT_EQ(s.User_Name, rows[i].expected.User_Name) << "row " << i;
        // No row has a password key, so Password stays empty even in the row that sets other keys.
        EXPECT_TRUE(s.Password.empty()) << "row " << i;
        EXPECT_EQ(s.linkUpdate, rows[i].expected.linkUpdate) << "row " << i;
    }
    // These pin the defaults that the first two rows were compared against, so a change to the
    // constructor cannot pass unnoticed just because Load falls back to the same values.
    EXPECT_EQ(defaults.Server, L"127.0.0.1");
    EXPECT_EQ(defaults.Database, L"postgres");
    EXPECT_EQ(defaults.User_Name, L"postgres");
}

TEST(Settings, PlainPasswordIsReplacedByItsProtectedForm) {
    TempFolder folder(L"ini");
    const String ini = folder / L"Tarpelo.ini";
    const std::string secret = "Segredo-de-loja-42";
    WriteWholeFile(ini, "[Conexao]\r\nServer=10.0.0.5\r\nPassword=" + secret + "\r\nUser_Name=caixa\r\n");
    // A plain Password key must still be returned as the password by the same Load that rewrites
    // the file. Comparing with == under EXPECT_TRUE keeps the password's value out of the failure
    // message.
    EXPECT_TRUE(TSettings::Load(ini).Password == Utf8ToUtf16(secret)) << "the plain password was not used";

    // The rewritten file must hold neither the secret nor a Password= key. It must have a
    // PasswordProtected= key and keep the unrelated User_Name line.
    const std::string after = ReadWholeFile(ini);
    EXPECT_EQ(after.find(secret), std::string::npos) << "the password is still in the clear";
    EXPECT_EQ(after.find("Password="), std::string::npos) << after;
    EXPECT_NE(after.find("PasswordProtected="), std::string::npos) << after;
    EXPECT_NE(after.find("User_Name=caixa"), std::string::npos) << after;

    // Two further loads must turn the protected form back into the same password and leave the
    // file byte for byte as it was. Only a plain password causes a rewrite.
    for (int round = 0; round < 2; ++round) {
        const TSettings again = TSettings::Load(ini);
        EXPECT_TRUE(again.Password == Utf8ToUtf16(secret)) << "round " << round << ": the protected password reads back wrong";
        EXPECT_EQ(again.Server, L"10.0.0.5");
        EXPECT_EQ(ReadWholeFile(ini), after) << "round " << round << ": reading rewrote the file";
    }
}

TEST(Settings, UnwritableFileKeepsWorkingAndBadProtectedValueIsAClearError) {
    TempFolder folder(L"ini");
    const String ini = folder / L"ro.ini";
    const std::string content = "[Conexao]\r\nPassword=abc\r\n";
    WriteWholeFile(ini, content);
    // Another program holds the file and lets nobody write it (a read-only attribute does
    // not stop Wine running as root).
    HANDLE holder = ::CreateFileW(ini.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(TSettings::Load(ini).Password == L"abc");
    ::CloseHandle(holder);
    // Once the holder is closed, the file still has its original bytes: the refused rewrite left
    // nothing half written.
    EXPECT_EQ(ReadWholeFile(ini), content);

    const String bad = folder / L"bad.ini";
    // A PasswordProtected value that cannot be turned back into a password must raise
    // ESettingsError, and its message must name the file.
    WriteWholeFile(bad, "[Conexao]\r\nPasswordProtected=AAAAbm90IGEgYmxvYg==\r\n");
    try {
        TSettings::Load(bad);
        ADD_FAILURE() << "a damaged protected password was accepted";
    } catch (const ESettingsError& e) {
        EXPECT_NE(e.Message().find(L"bad.ini"), String::npos) << Utf16ToUtf8(e.Message());
    }
}

// ReadLinkUpdate returns only the update address. It never rewrites a file holding a plain
// password, it does not fail on a protected value that Load rejects, and it gives an empty string
// when the key is absent.
TEST(Settings, LinkUpdateAloneNeitherRewritesTheFileNorReadsThePassword) {
    TempFolder folder(L"ini");
    struct Row { std::string content; const wchar_t* expected; };
    const Row rows[] = {
        {"[Conexao]\r\nPassword=em-claro\r\n[Atualizacao]\r\nlinkUpdate=http://h/B.zip\r\n", L"http://h/B.zip"},
        // A protected value from another machine: Load raises, the address is still read.
        {"[Conexao]\r\nPasswordProtected=AAAAbm90IGEgYmxvYg==\r\n[Atualizacao]\r\nlinkUpdate=http://h/C.zip\r\n",
         L"http://h/C.zip"},
        {"[Conexao]\r\nPassword=em-claro\r\n", L""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"l" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, rows[i].content);
        EXPECT_EQ(Utf16ToUtf8(ReadLinkUpdate(ini)), Utf16ToUtf8(rows[i].expected)) << "row " << i;
        // Comparing the raw bytes with what was written catches any rewrite, even one that keeps
        // the same keys.
        EXPECT_EQ(ReadWholeFile(ini), rows[i].content) << "row " << i << ": the file was rewritten";
    }
}
