// The settings file: defaults, values, and a password that never stays in the clear.
#include <gtest/gtest.h>

#include <windows.h>

#include "datamodule/Settings.h"
#include "support/WinTestFiles.h"

using namespace tarpelo;
using tarpelo::testing::ReadWholeFile;
using tarpelo::testing::TempFolder;
using tarpelo::testing::WriteWholeFile;

TEST(Settings, DefaultsForMissingFileAndKeys) {
    TempFolder folder(L"ini");
    struct Row { std::string content; TSettings expected; };
    TSettings defaults;
    TSettings some = defaults;
    some.Server = L"db.loja";
    some.linkUpdate = L"http://update.local/Bravelo.zip";
    const Row rows[] = {
        {"<none>", defaults},
        {"", defaults},
        {"[Conexao]\r\nServer=db.loja\r\n[Atualizacao]\r\nlinkUpdate=http://update.local/Bravelo.zip\r\n", some},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"t" + std::to_wstring(i) + L".ini");
        if (rows[i].content != "<none>") WriteWholeFile(ini, rows[i].content);
        const TSettings s = TSettings::Load(ini);
        EXPECT_EQ(s.Server, rows[i].expected.Server) << "row " << i;
        EXPECT_EQ(s.Database, rows[i].expected.Database) << "row " << i;
        EXPECT_EQ(s.User_Name, rows[i].expected.User_Name) << "row " << i;
        EXPECT_TRUE(s.Password.empty()) << "row " << i;
        EXPECT_EQ(s.linkUpdate, rows[i].expected.linkUpdate) << "row " << i;
    }
    EXPECT_EQ(defaults.Server, L"127.0.0.1");
    EXPECT_EQ(defaults.Database, L"postgres");
    EXPECT_EQ(defaults.User_Name, L"postgres");
}

TEST(Settings, PlainPasswordIsReplacedByItsProtectedForm) {
    TempFolder folder(L"ini");
    const String ini = folder / L"Tarpelo.ini";
    const std::string secret = "Segredo-de-loja-42";
    WriteWholeFile(ini, "[Conexao]\r\nServer=10.0.0.5\r\nPassword=" + secret + "\r\nUser_Name=caixa\r\n");
    EXPECT_TRUE(TSettings::Load(ini).Password == Utf8ToUtf16(secret)) << "the plain password was not used";

    const std::string after = ReadWholeFile(ini);
    EXPECT_EQ(after.find(secret), std::string::npos) << "the password is still in the clear";
    EXPECT_EQ(after.find("Password="), std::string::npos) << after;
    EXPECT_NE(after.find("PasswordProtected="), std::string::npos) << after;
    EXPECT_NE(after.find("User_Name=caixa"), std::string::npos) << after;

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
    EXPECT_EQ(ReadWholeFile(ini), content);

    const String bad = folder / L"bad.ini";
    WriteWholeFile(bad, "[Conexao]\r\nPasswordProtected=AAAAbm90IGEgYmxvYg==\r\n");
    try {
        TSettings::Load(bad);
        ADD_FAILURE() << "a damaged protected password was accepted";
    } catch (const ESettingsError& e) {
        EXPECT_NE(e.Message().find(L"bad.ini"), String::npos) << Utf16ToUtf8(e.Message());
    }
}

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
        EXPECT_EQ(ReadWholeFile(ini), rows[i].content) << "row " << i << ": the file was rewritten";
    }
}

TEST(Settings, PortAndSslModeAreCheckedAndNamedInTheError) {
    TempFolder folder(L"ini");
    struct Row { std::string keys; int port; const wchar_t* mode; const wchar_t* error; };  // error: null when accepted
    const Row rows[] = {
        {"", 0, L"", nullptr},
        {"Port=55516\r\nSSLMode=require\r\n", 55516, L"require", nullptr},
        {"Port=\r\nSSLMode=\r\n", 0, L"", nullptr},  // left blank: the defaults, as when absent
        {"SSLMode=Verify-Full\r\n", 0, L"verify-full", nullptr},
        {"Port=  5433  \r\n", 5433, L"", nullptr},
        {"Port=abc\r\n", 0, L"", L"A chave Port da seção [Conexao] de \"t5.ini\" tem o valor \"abc\", que não é aceito. "
                                 L"Use um número de 1 a 65535, ou retire a chave para usar a porta padrão."},
        {"Port=0\r\n", 0, L"", L"o valor \"0\""},
        {"Port=70000\r\n", 0, L"", L"o valor \"70000\""},
        {"SSLMode=requer\r\n", 0, L"", L"A chave SSLMode da seção [Conexao] de \"t8.ini\" tem o valor \"requer\", que não é "
                                       L"aceito. Valores aceitos: disable, allow, prefer, require, verify-ca, verify-full."},
        {"SSLMode=verify_full\r\nPort=5432\r\n", 0, L"", L"o valor \"verify_full\""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"t" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, "[Conexao]\r\nServer=db.loja\r\n" + rows[i].keys);
        try {
            const TSettings s = TSettings::Load(ini);
            EXPECT_EQ(rows[i].error, nullptr) << "row " << i << ": accepted with port " << s.Port;
            EXPECT_EQ(s.Port, rows[i].port) << "row " << i;
            EXPECT_EQ(s.SSLMode, rows[i].mode) << "row " << i;
            EXPECT_EQ(s.Server, L"db.loja") << "row " << i;
        } catch (const ESettingsError& e) {
            ASSERT_NE(rows[i].error, nullptr) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            EXPECT_NE(e.Message().find(rows[i].error), String::npos) << "row " << i << ": " << Utf16ToUtf8(e.Message());
        }
    }
}

TEST(Settings, WrongKeyStillProtectsThePasswordAndNeverShowsIt) {
    TempFolder folder(L"ini");
    const String ini = folder / L"Tarpelo.ini";
    WriteWholeFile(ini, "[Conexao]\r\nPassword=Segredo-99\r\nSSLMode=sim\r\n");
    try {
        TSettings::Load(ini);
        ADD_FAILURE() << "SSLMode=sim was accepted";
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message().find(L"Segredo"), String::npos) << Utf16ToUtf8(e.Message());
    }
    const std::string after = ReadWholeFile(ini);
    EXPECT_EQ(after.find("Segredo-99"), std::string::npos) << after;
    EXPECT_NE(after.find("PasswordProtected="), std::string::npos) << after;
    EXPECT_NE(after.find("SSLMode=sim"), std::string::npos) << "the wrong value must stay for the technician to see";
}

TEST(Settings, RootCertificateIsAFullPathToAnExistingFile) {
    TempFolder folder(L"ini");
    WriteWholeFile(folder / L"ca.crt", "-----BEGIN CERTIFICATE-----\r\n");
    ASSERT_TRUE(::CreateDirectoryW((folder / L"certs").c_str(), nullptr));
    WriteWholeFile(folder / L"certs\\loja.crt", "-----BEGIN CERTIFICATE-----\r\n");
    struct Row { String value; String expected; String error; };  // error: empty when accepted
    const Row rows[] = {
        {L"", L"", L""},
        // Relative to the settings file's folder, which is the program's.
        {L"ca.crt", folder / L"ca.crt", L""},
        {L"certs\\loja.crt", folder / L"certs\\loja.crt", L""},
        {L"certs\\..\\ca.crt", folder / L"ca.crt", L""},
        {L".\\certs/loja.crt", folder / L"certs\\loja.crt", L""},
        {folder / L"certs\\loja.crt", folder / L"certs\\loja.crt", L""},
        {L"falta.crt", L"", L"O arquivo \"" + (folder / L"falta.crt") + L"\", indicado na chave SSLRootCert da seção "
                            L"[Conexao] de \"t6.ini\", não existe."},
        {L"certs", L"", L"não existe"},  // a folder is no certificate
        {L"C:\\tarpelo-no-such-folder\\ca.crt", L"", L"\"C:\\tarpelo-no-such-folder\\ca.crt\""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"t" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, "[Conexao]\r\nSSLRootCert=" + Utf16ToUtf8(rows[i].value) + "\r\n");
        try {
            const TSettings s = TSettings::Load(ini);
            EXPECT_TRUE(rows[i].error.empty()) << "row " << i << ": accepted as " << Utf16ToUtf8(s.SSLRootCert);
            EXPECT_TRUE(_wcsicmp(s.SSLRootCert.c_str(), rows[i].expected.c_str()) == 0)
                << "row " << i << ": " << Utf16ToUtf8(s.SSLRootCert);
        } catch (const ESettingsError& e) {
            ASSERT_FALSE(rows[i].error.empty()) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            EXPECT_NE(e.Message().find(rows[i].error), String::npos) << "row " << i << ": " << Utf16ToUtf8(e.Message());
        }
    }
}

TEST(Settings, RootCertificateUnderAnAccentedFolderGoesByAnAsciiName) {
    TempFolder folder(L"ini");
    const String accented = folder / L"Certificação";
    ASSERT_TRUE(::CreateDirectoryW(accented.c_str(), nullptr));
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\nteste\r\n";
    WriteWholeFile(accented + L"\\ca.crt", pem);
    // Written as Notepad's "ANSI" does (code page 1252), which is how the settings are read.
    WriteWholeFile(folder / L"Tarpelo.ini", "[Conexao]\r\nSSLRootCert=Certifica\xE7\xE3o\\ca.crt\r\n");
    const TSettings s = TSettings::Load(folder / L"Tarpelo.ini");
    for (wchar_t c : s.SSLRootCert) ASSERT_LT(c, 0x80) << Utf16ToUtf8(s.SSLRootCert);
    // The ASCII name leads to the same file, through the ANSI functions the library uses.
    const std::string ansi(s.SSLRootCert.begin(), s.SSLRootCert.end());
    HANDLE h = ::CreateFileA(ansi.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ansi;
    char buffer[64] = {};
    DWORD got = 0;
    ::ReadFile(h, buffer, sizeof buffer, &got, nullptr);
    ::CloseHandle(h);
    EXPECT_EQ(std::string(buffer, got), pem);
}
