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
        // No row sets a password, so it stays empty in each.
        EXPECT_TRUE(s.Password.empty()) << "row " << i;
        EXPECT_EQ(s.linkUpdate, rows[i].expected.linkUpdate) << "row " << i;
    }
    // The default values themselves, which every row above relies on.
    EXPECT_EQ(defaults.Server, L"127.0.0.1");
    EXPECT_EQ(defaults.Database, L"postgres");
    EXPECT_EQ(defaults.User_Name, L"postgres");
}

// The file as Notepad saves it in each of its encodings: read as written, left alone by
// reading, and the clear password replaced by its protected form only when asked to (after a
// connection with it succeeded), every other line kept as it was.
TEST(Settings, PasswordIsReadInTheFilesEncodingAndProtectedOnlyWhenAsked) {
    TempFolder folder(L"ini");
    struct Row {
        const char* what;
        std::string content;
        std::string protectedForm;  // the file afterwards, with PROTECTED for the protected value
    };
    // The same settings in three encodings: ANSI bytes for the accented letters and the euro sign,
    // and their UTF-8 forms without and with a byte order mark; the third also has bare line feeds
    // and no final line break, which the rewrite must keep.
    const Row rows[] = {
        {"ANSI (code page 1252)", "[Conexao]\r\nServer=Filial S\xE3o Paulo\r\nPassword=A\xE7\xFA" "car-\x80\r\nUser_Name=caixa\r\n",
         "[Conexao]\r\nServer=Filial S\xE3o Paulo\r\nPasswordProtected=PROTECTED\r\nUser_Name=caixa\r\n"},
        {"UTF-8 without a mark", "[Conexao]\r\nServer=Filial S\xC3\xA3o Paulo\r\nPassword=A\xC3\xA7\xC3\xBA" "car-\xE2\x82\xAC\r\nUser_Name=caixa\r\n",
         "[Conexao]\r\nServer=Filial S\xC3\xA3o Paulo\r\nPasswordProtected=PROTECTED\r\nUser_Name=caixa\r\n"},
        {"UTF-8 with a mark, Unix line breaks",
         "\xEF\xBB\xBF[Conexao]\nServer=Filial S\xC3\xA3o Paulo\nPassword=A\xC3\xA7\xC3\xBA" "car-\xE2\x82\xAC\nUser_Name=caixa",
         "\xEF\xBB\xBF[Conexao]\nServer=Filial S\xC3\xA3o Paulo\nPasswordProtected=PROTECTED\nUser_Name=caixa"},
    };
    // What the password in every row must decode to.
    const String password = L"A\u00e7\u00facar-\u20ac";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"p" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, rows[i].content);
        const TSettings s = TSettings::Load(ini);
        EXPECT_TRUE(s.Password == password) << "row " << i << " (" << rows[i].what << "): " << Utf16ToUtf8(s.Password);
        EXPECT_EQ(s.Server, L"Filial S\u00e3o Paulo") << "row " << i;
        EXPECT_TRUE(s.PasswordInClear) << "row " << i;
        // Load alone must leave the file byte for byte as written.
        EXPECT_EQ(ReadWholeFile(ini), rows[i].content) << "row " << i << ": reading rewrote the file";

        s.ProtectClearPassword();
        const std::string after = ReadWholeFile(ini);
        // The protected value is not known in advance, so the expected file is built by taking
        // that value from the actual one.
        const size_t at = after.find("PasswordProtected=");
        ASSERT_NE(at, std::string::npos) << "row " << i << ": " << after;
        // find_first_of gives npos when the value ends the file, as in the third row.
        const size_t valueEnd = after.find_first_of("\r\n", at);
        std::string expected = rows[i].protectedForm;
        // 18 is the length of "PasswordProtected=" and 9 that of PROTECTED: the value runs from
        // after the key to the line break, or to the end of a file with no final break, and
        // replaces the placeholder.
        expected.replace(expected.find("PROTECTED"), 9, after.substr(at + 18, valueEnd == std::string::npos ? std::string::npos : valueEnd - at - 18));
        EXPECT_EQ(after, expected) << "row " << i << " (" << rows[i].what << ")";
        // No clear Password key is left behind.
        EXPECT_EQ(after.find("Password="), std::string::npos) << "row " << i;

        const TSettings again = TSettings::Load(ini);
        EXPECT_TRUE(again.Password == password) << "row " << i << ": the protected password reads back wrong";
        // Read back from the protected form, the password is no longer flagged as in the clear.
        EXPECT_FALSE(again.PasswordInClear) << "row " << i;
        again.ProtectClearPassword();
        // A second ProtectClearPassword finds nothing in the clear and must not rewrite the file.
        EXPECT_EQ(ReadWholeFile(ini), after) << "row " << i << ": a protected password was written again";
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
    // Load only reads, so it succeeds while another handle allows just reading.
    const TSettings s = TSettings::Load(ini);
    EXPECT_TRUE(s.Password == L"abc");
    // Writing the protected form fails here; the call must not throw, and the file must stay as it
    // was.
    s.ProtectClearPassword();
    ::CloseHandle(holder);
    EXPECT_EQ(ReadWholeFile(ini), content);

    const String bad = folder / L"bad.ini";
    // A protected value that cannot be turned back into a password makes Load raise ESettingsError
    // naming the file.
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
    // ReadLinkUpdate returns the linkUpdate address alone: a clear password is neither protected
    // nor read, a damaged protected value does not stop it, and no [Atualizacao] section gives an
    // empty text.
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
        // Compared as UTF-8 so a failure prints readable text.
        EXPECT_EQ(Utf16ToUtf8(ReadLinkUpdate(ini)), Utf16ToUtf8(rows[i].expected)) << "row " << i;
        EXPECT_EQ(ReadWholeFile(ini), rows[i].content) << "row " << i << ": the file was rewritten";
    }
}

TEST(Settings, PortAndSslModeAreCheckedAndNamedInTheError) {
    TempFolder folder(L"ini");
    struct Row { std::string keys; int port; const wchar_t* mode; const wchar_t* error; };  // error: null when accepted
    // Blank or absent keys give port 0 and an empty mode; spaces around the port are dropped and
    // the mode is folded to lower case. Out-of-range ports (0, 70000) and unknown modes raise an
    // error naming the key, section, file and value; the file names t5 and t8 follow the row
    // index. In the last row the bad mode is reported even though Port is fine.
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
        // Every file starts with Server, so accepted rows also check that the other keys are still
        // read.
        WriteWholeFile(ini, "[Conexao]\r\nServer=db.loja\r\n" + rows[i].keys);
        try {
            const TSettings s = TSettings::Load(ini);
            // Reaching here means Load accepted the file, which only rows without an expected
            // error may do.
            EXPECT_EQ(rows[i].error, nullptr) << "row " << i << ": accepted with port " << s.Port;
            EXPECT_EQ(s.Port, rows[i].port) << "row " << i;
            EXPECT_EQ(s.SSLMode, rows[i].mode) << "row " << i;
            EXPECT_EQ(s.Server, L"db.loja") << "row " << i;
        } catch (const ESettingsError& e) {
            ASSERT_NE(rows[i].error, nullptr) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            // Most rows match only part of the message; the full wording is pinned by the two
            // longer ones.
            EXPECT_NE(e.Message().find(rows[i].error), String::npos) << "row " << i << ": " << Utf16ToUtf8(e.Message());
        }
    }
}

// No connection is made with settings that cannot be used, so the password stays as typed.
TEST(Settings, WrongKeyLeavesThePasswordAsTypedAndNeverShowsIt) {
    TempFolder folder(L"ini");
    const String ini = folder / L"Tarpelo.ini";
    // SSLMode=sim is refused; the error must not include any part of the password, checked by
    // searching for its start.
    const std::string content = "[Conexao]\r\nPassword=Segredo-99\r\nSSLMode=sim\r\n";
    WriteWholeFile(ini, content);
    try {
        TSettings::Load(ini);
        ADD_FAILURE() << "SSLMode=sim was accepted";
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message().find(L"Segredo"), String::npos) << Utf16ToUtf8(e.Message());
    }
    EXPECT_EQ(ReadWholeFile(ini), content);
}

// A root certificate means the server is to be checked against it: a mode that would not
// check becomes verify-ca; a mode that checks, or refuses TLS, stays.
TEST(Settings, RootCertificateMakesAnUncheckedModeVerifyCa) {
    TempFolder folder(L"ini");
    // A one-line file is enough: these rows only need the certificate to exist.
    WriteWholeFile(folder / L"ca.crt", "-----BEGIN CERTIFICATE-----\r\n");
    struct Row { std::string keys; const wchar_t* mode; };
    // With a certificate, no mode or prefer in any case becomes verify-ca, while require,
    // verify-full and disable stay; without one, prefer stays and a missing mode stays empty.
    const Row rows[] = {
        {"SSLRootCert=ca.crt\r\n", L"verify-ca"},
        {"SSLRootCert=ca.crt\r\nSSLMode=prefer\r\n", L"verify-ca"},
        {"SSLRootCert=ca.crt\r\nSSLMode=Prefer\r\n", L"verify-ca"},
        {"SSLRootCert=ca.crt\r\nSSLMode=require\r\n", L"require"},
        {"SSLRootCert=ca.crt\r\nSSLMode=verify-full\r\n", L"verify-full"},
        {"SSLRootCert=ca.crt\r\nSSLMode=disable\r\n", L"disable"},
        {"SSLMode=prefer\r\n", L"prefer"},
        {"", L""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"c" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, "[Conexao]\r\n" + rows[i].keys);
        EXPECT_EQ(TSettings::Load(ini).SSLMode, rows[i].mode) << "row " << i;
    }
}

TEST(Settings, RootCertificateIsAFullPathToAnExistingFile) {
    TempFolder folder(L"ini");
    WriteWholeFile(folder / L"ca.crt", "-----BEGIN CERTIFICATE-----\r\n");
    ASSERT_TRUE(::CreateDirectoryW((folder / L"certs").c_str(), nullptr));
    WriteWholeFile(folder / L"certs\\loja.crt", "-----BEGIN CERTIFICATE-----\r\n");
    // Relative values resolve against the settings file's folder, with "..", "." and forward
    // slashes folded into a plain backslash path, and a full path stays. A missing file, a folder,
    // or a path under a missing folder raises an error quoting the full path; t6 in the message
    // follows the row index.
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
            // Compared without regard to case, as Windows paths are.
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
    // Written as Notepad's "ANSI" does (code page 1252) and as it saves by default (UTF-8
    // without a mark): both lead to the file.
    WriteWholeFile(folder / L"ansi.ini", "[Conexao]\r\nSSLRootCert=Certifica\xE7\xE3o\\ca.crt\r\n");
    WriteWholeFile(folder / L"utf8.ini", "[Conexao]\r\nSSLRootCert=Certifica\xC3\xA7\xC3\xA3o\\ca.crt\r\n");
    for (const wchar_t* name : {L"ansi.ini", L"utf8.ini"}) {
        const TSettings s = TSettings::Load(folder / name);
        // The resolved path must be pure ASCII even though the folder's real name is accented.
        for (wchar_t c : s.SSLRootCert) ASSERT_LT(c, 0x80) << Utf16ToUtf8(s.SSLRootCert);
        // The ASCII name leads to the same file, through the ANSI functions the library uses.
        const std::string ansi(s.SSLRootCert.begin(), s.SSLRootCert.end());
        HANDLE h = ::CreateFileA(ansi.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ansi;
        char buffer[64] = {};
        DWORD got = 0;
        ::ReadFile(h, buffer, sizeof buffer, &got, nullptr);
        ::CloseHandle(h);
        // The bytes read through the narrow name must be the certificate written under the
        // accented folder.
        EXPECT_EQ(std::string(buffer, got), pem) << Utf16ToUtf8(name);
    }
}

// [Execucao]'s choices of what a run runs and keeps: 0 or 1, the defaults when absent.
TEST(Settings, RunChoicesAreZeroOrOne) {
    TempFolder folder(L"ini");
    struct Row { std::string keys; bool history, repeat, onlyArchive; const wchar_t* error; };
    // Absent keys turn History and RepeatApplied on and OnlyFromArchive off; any value other than
    // 0 or 1, such as "nao" or 2, raises an error naming the key.
    const Row rows[] = {
        {"", true, true, false, nullptr},
        {"[Execucao]\r\nHistorico=0\r\nRepetirAplicados=0\r\nSomenteDoArquivo=1\r\n", false, false, true, nullptr},
        {"[Execucao]\r\nRepetirAplicados=nao\r\n", true, true, false,
         L"A chave RepetirAplicados da seção [Execucao] de \"t2.ini\" tem o valor \"nao\", que não é aceito."},
        {"[Execucao]\r\nSomenteDoArquivo=2\r\n", true, true, false, L"SomenteDoArquivo"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String ini = folder / (L"t" + std::to_wstring(i) + L".ini");
        WriteWholeFile(ini, "[Conexao]\r\nServer=db.loja\r\n" + rows[i].keys);
        try {
            const TRunSettings r = ReadRunSettings(ini);
            EXPECT_EQ(rows[i].error, nullptr) << "row " << i;
            EXPECT_EQ(r.History, rows[i].history) << "row " << i;
            EXPECT_EQ(r.RepeatApplied, rows[i].repeat) << "row " << i;
            EXPECT_EQ(r.OnlyFromArchive, rows[i].onlyArchive) << "row " << i;
            // TSettings::Load reads the same section into its Run member.
            EXPECT_EQ(TSettings::Load(ini).Run.OnlyFromArchive, rows[i].onlyArchive) << "row " << i;
        } catch (const ESettingsError& e) {
            ASSERT_NE(rows[i].error, nullptr) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            EXPECT_NE(e.Message().find(rows[i].error), String::npos) << "row " << i << ": " << Utf16ToUtf8(e.Message());
        }
    }
}

// The installer's values become a new settings file, read back as typed; an existing file is
// never touched.
TEST(Settings, CreatedFromTheInstallersValuesOnlyWhenNoneExists) {
    TempFolder folder(L"ini");
    const String ini = folder / L"Tarpelo.ini";
    db::TFDConnectionParams params;
    params.Server = L"192.168.0.7";
    params.Port = 5433;
    params.Database = L"loja_são_paulo";
    params.User_Name = L"caixa";
    params.Password = L"s3gr3do da loja#1";
    // No file exists yet, so the installer's values are written and Created is returned.
    ASSERT_EQ(CreateSettingsFile(ini, params), TCreateResult::Created);
    const TSettings s = TSettings::Load(ini);
    EXPECT_EQ(s.Server, params.Server);
    EXPECT_EQ(s.Port, 5433);
    EXPECT_EQ(s.Database, params.Database);
    // The password comes back as typed, spaces and # included, and stays flagged as in the clear
    // until ProtectClearPassword is called.
    EXPECT_EQ(s.Password, params.Password);
    EXPECT_TRUE(s.PasswordInClear);
    // No SSL mode is written, so it reads back empty.
    EXPECT_EQ(s.SSLMode, L"");
    const std::string before = ReadWholeFile(ini);
    params.Server = L"10.9.9.9";
    // With the file now present, a second call returns AlreadyThere and leaves every byte as it
    // was, even though the server changed.
    EXPECT_EQ(CreateSettingsFile(ini, params), TCreateResult::AlreadyThere);
    EXPECT_EQ(ReadWholeFile(ini), before);
}
