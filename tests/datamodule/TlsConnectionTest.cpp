// The connection's port and TLS settings, against the TLS-only sandbox server (hostssl
// lines only, a certificate for "localhost" from the sandbox's own authority): the database
// module built in this process, and the real Tarpelo.exe started with them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

#include "datamodule/DataModule.h"
#include "datamodule/Settings.h"
#include "support/AppProcess.h"
#include "support/PgTestDb.h"
#include "support/CommandRun.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "vcl/Application.h"
#include "win/Files.h"

using namespace tarpelo;
using namespace tarpelo::testing;

namespace {

constexpr int kStartTimeoutMs = 60000;

// The sandbox's certificate folder as this process sees it: Wine shows the Unix root as Z:.
String TlsFile(const wchar_t* name) {
    String path = L"Z:" + EnvText("TARPELO_PG_TLS_DIR", L"") + L"\\" + name;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

std::string TlsPort() { return Utf16ToUtf8(EnvText("TARPELO_PG_TLS_PORT", L"")); }

// The settings of one row: the sandbox's database and user; the password from PGPASSWORD.
std::string Ini(const std::string& connection) {
    return "[Conexao]\r\nDatabase=postgres\r\nUser_Name=" + Utf16ToUtf8(EnvText("PGUSER", L"postgres")) + "\r\n" +
           connection;
}

// Whether the module's session is encrypted, as the server sees it.
String SessionSsl(db::TFDConnection* c) {
    const db::TRowSet rows = c->QueryRows(L"select ssl from pg_stat_ssl where pid = pg_backend_pid()");
    return rows.Rows.empty() || !rows.Rows[0][0] ? String(L"<none>") : *rows.Rows[0][0];
}

class TlsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TARPELO_PG_TLS_PORT") || !std::getenv("PGPORT"))
            GTEST_FAIL() << "TARPELO_PG_TLS_PORT or PGPORT is not set: no sandbox servers";
    }
    void TearDown() override {
        delete dmPrincipal;
        dmPrincipal = nullptr;
        ::DeleteFileW(SettingsFileName().c_str());
        ::DeleteFileW((win::ProgramFolder() + L"tarpelo-test-ca.crt").c_str());
    }
};

}  // namespace

// PGPORT names the plain sandbox all along, so a row that reaches the TLS server got there
// through Port.
TEST_F(TlsConnectionTest, ModesAgainstTheTlsOnlyServer) {
    ASSERT_TRUE(::CopyFileW(TlsFile(L"ca.crt").c_str(), (win::ProgramFolder() + L"tarpelo-test-ca.crt").c_str(), FALSE))
        << Utf16ToUtf8(TlsFile(L"ca.crt"));
    const std::string tls = "Port=" + TlsPort() + "\r\n";
    const std::string ca = "SSLRootCert=" + Utf16ToUtf8(TlsFile(L"ca.crt")) + "\r\n";
    const std::string other = "SSLRootCert=" + Utf16ToUtf8(TlsFile(L"other-ca.crt")) + "\r\n";
    struct Row {
        std::string connection;
        const wchar_t* ssl;                        // the session's pg_stat_ssl.ssl when it connects
        std::vector<const wchar_t*> errorParts;  // what the error says when it does not
    };
    const Row rows[] = {
        {"Server=127.0.0.1\r\n" + tls + "SSLMode=require\r\n", L"t", {}},
        // No SSLMode: the library's "prefer" encrypts where the server can...
        {"Server=127.0.0.1\r\n" + tls, L"t", {}},
        // ...and still connects to a server without TLS, as before.
        {"Server=127.0.0.1\r\n", L"f", {}},
        {"Server=localhost\r\n" + tls + "SSLMode=verify-full\r\n" + ca, L"t", {}},
        {"Server=localhost\r\n" + tls + "SSLMode=verify-ca\r\n" + ca, L"t", {}},
        // Relative to the program's folder.
        {"Server=localhost\r\n" + tls + "SSLMode=verify-full\r\nSSLRootCert=tarpelo-test-ca.crt\r\n", L"t", {}},
        {"Server=127.0.0.1\r\n" + tls + "SSLMode=verify-full\r\n" + ca,
         nullptr,
         {L"Não foi possível conectar ao banco de dados: ", L"does not match host name \"127.0.0.1\"",
          L"não foi emitido para o nome indicado em Server"}},
        {"Server=localhost\r\n" + tls + "SSLMode=verify-full\r\n" + other,
         nullptr,
         {L"certificate verify failed", L"não foi emitido pela autoridade do arquivo indicado em SSLRootCert"}},
        {"Server=localhost\r\n" + tls + "SSLMode=verify-ca\r\n" + other, nullptr, {L"certificate verify failed"}},
        // A root certificate given means the server is checked: without a mode, or with
        // "prefer", a server the authority did not sign is refused, not taken in silence.
        {"Server=localhost\r\n" + tls + other, nullptr, {L"certificate verify failed"}},
        {"Server=localhost\r\n" + tls + "SSLMode=prefer\r\n" + other, nullptr, {L"certificate verify failed"}},
        {"Server=localhost\r\n" + tls + ca, L"t", {}},
        // No root certificate anywhere: verification cannot start.
        {"Server=localhost\r\n" + tls + "SSLMode=verify-ca\r\n",
         nullptr,
         {L"root certificate file", L"indique o arquivo em SSLRootCert"}},
        {"Server=127.0.0.1\r\n" + tls + "SSLMode=disable\r\n",
         nullptr,
         {L"no pg_hba.conf entry for host \"127.0.0.1\"", L"no encryption", L"Use SSLMode=prefer, require"}},
        {"Server=127.0.0.1\r\nSSLMode=require\r\n",
         nullptr,
         {L"server does not support SSL, but SSL was required", L"O servidor não aceita conexões criptografadas"}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        WriteWholeFile(SettingsFileName(), Ini(rows[i].connection));
        try {
            vcl::Application->CreateForm(dmPrincipal);
            ASSERT_NE(dmPrincipal, nullptr) << "row " << i;
            EXPECT_NE(rows[i].ssl, nullptr) << "row " << i << ": connected";
            if (rows[i].ssl) {
                EXPECT_EQ(SessionSsl(dmPrincipal->FDConnection1), rows[i].ssl) << "row " << i;
                // What the run's start and report say: the protocol, or nothing.
                const String protocol = dmPrincipal->FDConnection1->TlsProtocol();
                if (String(rows[i].ssl) == L"t")
                    EXPECT_EQ(protocol.rfind(L"TLSv1.", 0), 0u) << "row " << i << ": " << Utf16ToUtf8(protocol);
                else
                    EXPECT_EQ(protocol, L"") << "row " << i;
            }
            delete dmPrincipal;
            dmPrincipal = nullptr;
        } catch (const db::EPgNativeException& e) {
            EXPECT_EQ(rows[i].ssl, nullptr) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            for (const wchar_t* part : rows[i].errorParts)
                EXPECT_NE(e.Message().find(part), String::npos) << "row " << i << ": " << Utf16ToUtf8(e.Message());
            EXPECT_EQ(dmPrincipal, nullptr) << "row " << i;
            EXPECT_EQ(vcl::Application->ComponentCount(), 0) << "row " << i;
        }
    }
}

// The real program, started without PGPORT: Port alone leads it to the TLS server, where it
// verifies the server against the authority beside it and opens its window.
TEST_F(TlsConnectionTest, RealProgramReachesTheServerThroughPortWithoutPgport) {
    const std::wstring exe = PrepareAppFolder();
    if (exe.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
    ASSERT_TRUE(::CopyFileW(TlsFile(L"ca.crt").c_str(), (folder + L"ca.crt").c_str(), FALSE));
    WriteWholeFile(folder + L"Tarpelo.ini",
                   Ini("Server=localhost\r\nPort=" + TlsPort() + "\r\nSSLMode=verify-full\r\nSSLRootCert=ca.crt\r\n"
                       "Password=" + Utf16ToUtf8(EnvText("PGPASSWORD", L"")) + "\r\n"));
    {
        AppProcess app = AppProcess::Start(exe, {{L"PGPORT", L""}, {L"PGPASSWORD", L""}, {L"PGHOST", L""}});
        ASSERT_TRUE(app.Started());
        HWND hwnd = app.WaitForWindow(L"TfrmAtualizar", kStartTimeoutMs);
        if (!hwnd) {
            if (auto box = app.WaitForMessageBox(1000)) FAIL() << "start-up failed: " << Utf16ToUtf8(box->text);
            FAIL() << "no main window";
        }
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(0));
    }
    RemoveFolder(folder);
}

// The real program's run over TLS: the log's start and the report name the protocol, and a
// pipelined script long enough to go out in several batches arrives whole (it checks itself).
TEST_F(TlsConnectionTest, RealProgramRunSaysItsSessionIsEncrypted) {
    const std::wstring exe = PrepareAppFolder();
    if (exe.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
    ASSERT_TRUE(::CopyFileW(TlsFile(L"ca.crt").c_str(), (folder + L"ca.crt").c_str(), FALSE));
    WriteWholeFile(folder + L"Tarpelo.ini",
                   Ini("Server=localhost\r\nPort=" + TlsPort() + "\r\nSSLRootCert=ca.crt\r\n"
                       "Password=" + Utf16ToUtf8(EnvText("PGPASSWORD", L"")) + "\r\n"));
    ::CreateDirectoryW((folder + L"Update").c_str(), nullptr);
    ZipWriter z;
    std::string script = "drop table if exists tls_lote;\ncreate table tls_lote(n int primary key, v text);\n";
    for (int n = 1; n <= 3000; ++n) script += "insert into tls_lote values (" + std::to_string(n) + ", 'linha');\n";
    script += "do $$ begin if (select count(*) from tls_lote) <> 3000 then raise exception 'faltam linhas'; end if; end $$;\n"
              "drop table tls_lote;\n";
    z.Add("001.sql", script);
    WriteWholeFile(folder + L"Update\\SQL.zip", z.Build());
    const CommandOutcome out = RunCommand(exe, L"\"" + exe + L"\" /executar /relatorio:r.json", folder);
    EXPECT_EQ(out.exitCode, 0u) << out.output;
    const std::string log = ReadWholeFile(folder + L"Tarpelo.log");
    EXPECT_NE(log.find(" tls=TLSv1."), std::string::npos) << log;
    const std::string report = ReadWholeFile(folder + L"r.json");
    EXPECT_NE(report.find("\"tls\": \"TLSv1."), std::string::npos) << report;
    RemoveFolder(folder);
}

// A setting the program cannot use, or a server that refuses it, ends start-up with the
// "Application Error" box naming the cause; the password never shows.
TEST_F(TlsConnectionTest, RealProgramStartUpErrorsForTheNewKeys) {
    struct Row { std::string connection; const wchar_t* className; std::vector<const wchar_t*> parts; };
    const Row rows[] = {
        {"SSLMode=obrigatorio\r\n", L"ESettingsError",
         {L"A chave SSLMode da seção [Conexao] de \"Tarpelo.ini\" tem o valor \"obrigatorio\", que não é aceito. "
          L"Valores aceitos: disable, allow, prefer, require, verify-ca, verify-full.\r\n"}},
        {"Port=5432x\r\n", L"ESettingsError", {L"A chave Port", L"\"5432x\"", L"de 1 a 65535"}},
        {"SSLRootCert=nao-existe.crt\r\nSSLMode=verify-full\r\n", L"ESettingsError",
         {L"nao-existe.crt\", indicado na chave SSLRootCert", L"não existe.\r\n"}},
        {"Server=127.0.0.1\r\nPort=" + TlsPort() + "\r\nSSLMode=disable\r\n", L"EPgNativeException",
         {L"no encryption", L"(SSLMode=disable)"}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::wstring exe = PrepareAppFolder();
        if (exe.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
        const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
        WriteWholeFile(folder + L"Tarpelo.ini", Ini(rows[i].connection + "Password=Segredo-Da-Loja\r\n"));
        {
            AppProcess app = AppProcess::Start(exe, {{L"PGPASSWORD", L""}});
            ASSERT_TRUE(app.Started()) << "row " << i;
            const auto box = app.WaitForMessageBox(kStartTimeoutMs);
            ASSERT_TRUE(box.has_value()) << "row " << i << ": no box; running: " << app.Running();
            EXPECT_EQ(box->title, L"Application Error") << "row " << i;
            const std::wstring head = L"Exception " + std::wstring(rows[i].className) + L" in module Tarpelo.exe at ";
            EXPECT_EQ(box->text.compare(0, head.size(), head), 0) << "row " << i << ": " << Utf16ToUtf8(box->text);
            for (const wchar_t* part : rows[i].parts)
                EXPECT_NE(box->text.find(part), std::wstring::npos) << "row " << i << ": " << Utf16ToUtf8(box->text);
            EXPECT_EQ(box->text.find(L"Segredo"), std::wstring::npos) << "row " << i;
            DismissMessageBox(box->hwnd);
            EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(1)) << "row " << i;
        }
        RemoveFolder(folder);
    }
}
