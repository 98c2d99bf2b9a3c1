// Signed archives in the real Tarpelo.exe. With the publisher's key in Tarpelo.ini, SQL.zip and
// the downloaded Bravelo.zip are unpacked only when the minisign signature beside them
// verifies; otherwise nothing is unpacked, run or staged, the exit code is 2 and the output or
// the box says why. Keys and signatures come from the minisign tool, as a publisher makes them.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <sstream>

#include "log/LogLine.h"
#include "support/AppProcess.h"
#include "support/CommandRun.h"
#include "support/HttpTestServer.h"
#include "support/LogEvents.h"
#include "support/MinisignTool.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// The sandbox database that both the program's settings and the test's own connection name, so the
// checks read the same tables the program writes.
constexpr wchar_t kDatabase[] = L"tarpelo_signed";
constexpr UINT kUpdateCommand = 0x0110;  // the system-menu item "Atualizar programa"

// An empty part is found in any text, so cases whose printed text is "" pass whatever the output
// says.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Field(const std::vector<log::TParsedEvent>& events, const std::string& name, const char* key) {
    for (const auto& e : events)
        if (e.Name == name) return std::string(e.Field(key).value_or("<none>"));
    return "<no " + name + ">";
}

// A one-entry archive built in memory.
std::string Zip(const std::string& name, const std::string& data) {
    ZipWriter z;
    z.Add(name, data);
    return z.Build();
}

// A real Windows executable (this test program's own bytes): the update stages nothing else.
const std::string& NewVersion() {
    // The lambda runs once, on the first call; later calls return the same bytes.
    // GetModuleFileNameW(nullptr, ...) names this process's own file, and n keeps the string to
    // the characters actually written.
    static const std::string bytes = [] {
        wchar_t path[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        return ReadWholeFile(std::wstring(path, n));
    }();
    return bytes;
}

// How the archive reaches the program, signed or not.
enum class Signing {
    Prehashed,     // minisign -S, by the configured key
    Legacy,        // minisign -S -l, by the configured key
    None,          // no signature file
    OtherKey,      // minisign -S by another publisher's key
    Damaged,       // the signature file cut short
    ChangedAfter,  // signed, then one byte of the archive changed
};

// The publisher's side: two key pairs ("a" is the one the shop trusts) and the signing.
class Publisher {
public:
    // folder_ is declared before keyLine_, so it exists when the initializer calls
    // MakeMinisignKeys. The public key of pair "b" is never handed to the program, which is what
    // makes OtherKey signatures come from an untrusted key.
    Publisher() : keyLine_(MakeMinisignKeys(folder_.path(), "a")) { MakeMinisignKeys(folder_.path(), "b"); }
    const std::string& KeyLine() const { return keyLine_; }

    // The archive as the program will find it, and its signature file ("" for none).
    std::pair<std::string, std::string> Sign(const std::string& archive, Signing how, const std::string& comment) {
        // Any signature left from an earlier call is deleted first, so a None case cannot read one
        // back.
        WriteWholeFile(folder_ / L"arquivo.zip", archive);
        DeleteFileW((folder_ / L"arquivo.zip.minisig").c_str());
        if (how == Signing::None) return {archive, ""};
        const std::string key = how == Signing::OtherKey ? "b" : "a";
        // -l gives the legacy signature. The -t text is minisign's trusted comment, which the
        // tests later expect back as the log's "comentario".
        RunMinisign(folder_.path(), "-S " + std::string(how == Signing::Legacy ? "-l " : "") + "-s " + key +
                                        ".key -m arquivo.zip -t \"" + comment + "\"");
        std::string signature = ReadWholeFile(folder_ / L"arquivo.zip.minisig");
        std::string served = archive;
        // Damaged keeps the first half of the signature file; the archive served is unchanged.
        if (how == Signing::Damaged) signature.resize(signature.size() / 2);
        // ChangedAfter flips the lowest bit of the byte one third of the way in, for example byte
        // 300 of a 900-byte archive. The signature still matches the unchanged archive.
        if (how == Signing::ChangedAfter) served[served.size() / 3] ^= 0x01;
        return {served, signature};
    }

private:
    TempFolder folder_{L"publisher"};
    std::string keyLine_;
};

// A copy of the program in a fresh folder, with its settings for the test database.
class Program {
public:
    // PrepareAppFolder gives the copied exe's path, or an empty one when it is not built; then
    // folder_ stays empty, Built() is false and the destructor removes nothing. folder_ keeps the
    // trailing backslash, so "C:\t\x\Tarpelo.exe" gives "C:\t\x\".
    Program() : exe_(PrepareAppFolder()) {
        if (exe_.empty()) return;
        folder_ = exe_.substr(0, exe_.find_last_of(L'\\') + 1);
        CreateDirectoryW((folder_ + L"Update").c_str(), nullptr);
        CreateDirectoryW((folder_ + L"Local").c_str(), nullptr);
    }
    ~Program() {
        if (!folder_.empty()) RemoveFolder(folder_);
    }
    bool Built() const { return !exe_.empty(); }
    const std::wstring& Folder() const { return folder_; }
    const std::wstring& Exe() const { return exe_; }
    // The sandbox settings, the update address, and lines added to [Atualizacao] and [Execucao].
    void Settings(const std::string& linkUpdate, const std::string& updateKey, const std::string& sqlKey) {
        std::string ini = SandboxSettingsIni(kDatabase, linkUpdate);
        if (!updateKey.empty()) ini += "ChavePublica=" + updateKey + "\r\n";
        if (!sqlKey.empty()) ini += "[Execucao]\r\nChavePublica=" + sqlKey + "\r\n";
        WriteWholeFile(folder_ + L"Tarpelo.ini", ini);
    }
    std::string Log() const { return ReadWholeFile(folder_ + L"Tarpelo.log"); }
    // The old log is deleted first, so Log() and Events() see only this run. The exe is quoted as
    // the first argument, the working folder is the copy, and LOCALAPPDATA points into the copy so
    // the program's per-user files are removed with it.
    CommandOutcome Run(const std::wstring& args) {
        DeleteFileW((folder_ + L"Tarpelo.log").c_str());
        return RunCommand(exe_, L"\"" + exe_ + L"\" " + args, folder_,
                          EnvironmentWith({{L"LOCALAPPDATA", folder_ + L"Local"}}));
    }

private:
    std::wstring exe_;
    std::wstring folder_;
};

// gtest builds a fresh fixture for each test, so every test gets a new program copy and new key
// pairs.
class SignedArchives : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test runs without the sandbox server or a
    // built exe.
    void SetUp() override {
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
        ASSERT_TRUE(app.Built()) << "Tarpelo.exe is not built";
        db = OpenSandboxDatabase(kDatabase);
    }
    // The installed sales application lives under the program's folder, with its Update folder.
    std::wstring InstallSalesApplication() {
        // The recorded location is itself a folder named Bravelo.exe with an Update folder inside.
        // CreateDirectoryW makes one level at a time, so the parents are created first.
        const std::wstring location = app.Folder() + L"Bravelo\\Bravelo.exe";
        CreateDirectoryW((app.Folder() + L"Bravelo").c_str(), nullptr);
        CreateDirectoryW(location.c_str(), nullptr);
        CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
        db->QueryRows(kCreateEmpresa);
        db->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + location + L"')");
        return location;
    }
    // Only the script inside SQL.zip creates the table assinado, so a count of "1" means the
    // script ran.
    bool TableExists() {
        return Column(*db, L"select count(*) from pg_tables where tablename = 'assinado'") == L"1";
    }
    Program app;
    Publisher publisher;
    std::unique_ptr<db::TFDConnection> db;
};

// One row serves both per-case tests. keyConfigured decides whether the publisher's key line goes
// into the settings. code is the expected exit code, and printed must appear in the output, where
// "" matches anything.
struct Case {
    const char* name;
    bool keyConfigured;
    Signing signing;
    DWORD code;
    const char* printed;
    const char* logResult;  // the signature event's resultado
};

// Only rows with a configured key and a failing signature expect exit code 2. With no key, even a
// signed archive is accepted and logged "nao-verificada".
const Case kCases[] = {
    {"good signature", true, Signing::Prehashed, 0, "", "valida"},
    {"legacy signature", true, Signing::Legacy, 0, "", "valida"},
    {"changed after signing", true, Signing::ChangedAfter, 2, "assinatura inválida", "invalida"},
    {"signature missing", true, Signing::None, 2, "assinatura ausente", "ausente"},
    {"another key", true, Signing::OtherKey, 2, "assinada por outra chave", "outra-chave"},
    {"damaged signature file", true, Signing::Damaged, 2, "assinatura inválida", "invalida"},
    {"no key configured", false, Signing::None, 0, "", "nao-verificada"},
    {"no key, signed anyway", false, Signing::Prehashed, 0, "", "nao-verificada"},
};

TEST_F(SignedArchives, SqlArchiveRunsOnlyWhenItsSignatureVerifies) {
    const std::string archive = Zip("001.sql", "create table assinado (id integer);\ninsert into assinado values (1);\n");
    const std::wstring zip = app.Folder() + L"Update\\SQL.zip";
    // Each case starts with no table and no unpacked folder, and the key goes only to [Execucao].
    for (const Case& c : kCases) {
        db->QueryRows(L"drop table if exists assinado");
        RemoveTree(app.Folder() + L"Update\\SQL");
        const auto [served, signature] = publisher.Sign(archive, c.signing, "scripts de 14/12");
        WriteWholeFile(zip, served);
        // A signature from the previous case is removed, so the None case really has none beside
        // SQL.zip.
        DeleteFileW((zip + L".minisig").c_str());
        if (!signature.empty()) WriteWholeFile(zip + L".minisig", signature);
        app.Settings("", "", c.keyConfigured ? publisher.KeyLine() : "");

        const CommandOutcome run = app.Run(L"/executar");
        EXPECT_EQ(run.exitCode, c.code) << c.name << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, c.printed)) << c.name << ": " << run.output;
        // Exit code 0 must come with both the table and the unpacked folder, and 2 with neither;
        // this rules out a rejection that unpacked anyway.
        const bool accepted = c.code == 0;
        EXPECT_EQ(TableExists(), accepted) << c.name;
        EXPECT_EQ(PathExists(app.Folder() + L"Update\\SQL"), accepted) << c.name << ": unpacked all the same";
        const auto events = Events(app.Log());
        EXPECT_EQ(Field(events, "execucao.assinatura", "resultado"), c.logResult) << c.name << ":\n" << app.Log();
        // The comment is only checked for a valid signature, since the trusted comment is only
        // vouched for once the signature verifies.
        if (std::string(c.logResult) == "valida") {
            EXPECT_EQ(Field(events, "execucao.assinatura", "comentario"), "scripts de 14/12") << c.name;
        }
        EXPECT_EQ(Field(events, "execucao.fim", "codigo"), std::to_string(c.code)) << c.name;
    }
}

TEST_F(SignedArchives, ProgramUpdateStagesOnlyASignedArchive) {
    // The archive holds this test program as Bravelo.exe. A successful case leaves it unpacked in
    // the application's Update folder and staged as Bravelo.tmp beside it.
    const std::wstring location = InstallSalesApplication();
    const std::wstring updateFolder = location + L"\\Update\\";
    const std::wstring staged = app.Folder() + L"Bravelo\\Bravelo.tmp";
    const std::string archive = Zip("Bravelo.exe", NewVersion());
    for (const Case& c : kCases) {
        DeleteFileW(staged.c_str());
        // The trailing backslash is dropped to name the folder itself. It is then recreated empty,
        // so nothing from the previous case remains.
        RemoveTree(updateFolder.substr(0, updateFolder.size() - 1));
        CreateDirectoryW(updateFolder.c_str(), nullptr);
        const auto [served, signature] = publisher.Sign(archive, c.signing, "Bravelo 2.4.1");
        HttpTestServer::ByPath replies;
        // The Content-Length matches the body exactly, so the download is complete and only the
        // signature decides.
        replies.replies["/loja/Bravelo.zip"] = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(served.size()) +
                                                    "\r\n\r\n",
                                                served};
        // The signature is served beside the archive at the archive's address plus ".minisig", and
        // only when Sign produced one.
        if (!signature.empty())
            replies.replies["/loja/Bravelo.zip.minisig"] = {
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(signature.size()) + "\r\n\r\n", signature};
        HttpTestServer server(std::move(replies));
        // Here the key goes only to [Atualizacao], through the second argument.
        app.Settings("http://127.0.0.1:" + std::to_string(server.Port()) + "/loja/Bravelo.zip",
                     c.keyConfigured ? publisher.KeyLine() : "", "");

        const CommandOutcome run = app.Run(L"/atualizar");
        EXPECT_EQ(run.exitCode, c.code) << c.name << ": " << run.output;
        const bool accepted = c.code == 0;
        EXPECT_TRUE(Contains(run.output, accepted ? "Altualização concluida" : c.printed)) << c.name << ": " << run.output;
        EXPECT_EQ(PathExists(staged), accepted) << c.name;
        EXPECT_EQ(PathExists(updateFolder + L"Bravelo.exe"), accepted) << c.name << ": unpacked all the same";
        // With a key the program also asks for the .minisig, even in the None case where the
        // server has no reply for it. Without a key it never asks, so there is one request.
        EXPECT_EQ(server.Requests().size(), c.keyConfigured ? 2u : 1u) << c.name;
        const auto events = Events(app.Log());
        EXPECT_EQ(Field(events, "atualizacao.assinatura", "resultado"), c.logResult) << c.name << ":\n" << app.Log();
        if (std::string(c.logResult) == "valida") {
            EXPECT_EQ(Field(events, "atualizacao.assinatura", "comentario"), "Bravelo 2.4.1") << c.name;
        }
        EXPECT_EQ(Field(events, "atualizacao.fim", "codigo"), std::to_string(c.code)) << c.name;
    }
}

// A transfer cut short leaves neither a partial Bravelo.zip nor its temporary file; a complete
// archive of an earlier update stays as it was.
TEST_F(SignedArchives, FailedTransferLeavesNoPartialArchive) {
    const std::wstring location = InstallSalesApplication();
    const std::wstring updateFolder = location + L"\\Update\\";
    const std::string archive = Zip("Bravelo.exe", NewVersion());
    struct Row {
        const char* name;
        std::string earlier;  // Bravelo.zip before the update ("" for none)
    };
    // The second row checks that a failed transfer does not remove or overwrite an archive that
    // was already complete.
    const Row rows[] = {{"first update", ""}, {"earlier archive there", "PK earlier complete archive"}};
    for (const Row& r : rows) {
        RemoveTree(updateFolder.substr(0, updateFolder.size() - 1));
        CreateDirectoryW(updateFolder.c_str(), nullptr);
        if (!r.earlier.empty()) WriteWholeFile(updateFolder + L"Bravelo.zip", r.earlier);
        // The length promises the whole archive; half of it comes before the connection ends.
        HttpTestServer server({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) + "\r\n\r\n",
                               archive.substr(0, archive.size() / 2)});
        // No key is configured, so the only cause of failure is the short transfer.
        app.Settings("http://127.0.0.1:" + std::to_string(server.Port()) + "/Bravelo.zip", "", "");
        const CommandOutcome run = app.Run(L"/atualizar");
        EXPECT_EQ(run.exitCode, 2u) << r.name << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, "Não foi possivel baixar o arquivo !")) << r.name << ": " << run.output;
        // Everything left in the Update folder is listed. Only the earlier archive may remain,
        // with no partial Bravelo.zip and no temporary file.
        const std::vector<std::wstring> left = ListTree(updateFolder.substr(0, updateFolder.size() - 1));
        EXPECT_EQ(left.size(), r.earlier.empty() ? 0u : 1u) << r.name << ": " << (left.empty() ? "" : Utf16ToUtf8(left[0]));
        EXPECT_EQ(ReadWholeFile(updateFolder + L"Bravelo.zip"), r.earlier.empty() ? "<missing>" : r.earlier) << r.name;
    }
}

// From the window: the end box of "Executar SQL" and of the update names the signature's fault.
TEST_F(SignedArchives, TheWindowSaysWhichSignatureFault) {
    // Both archives are set up to fail differently: SQL.zip has no signature and Bravelo.zip is
    // signed by key "b". Each box must name its own fault.
    InstallSalesApplication();
    db->QueryRows(L"drop table if exists assinado");
    const std::string sql = Zip("001.sql", "create table assinado (id integer);\n");
    WriteWholeFile(app.Folder() + L"Update\\SQL.zip", sql);  // no SQL.zip.minisig
    const std::string archive = Zip("Bravelo.exe", NewVersion());
    const auto [served, signature] = publisher.Sign(archive, Signing::OtherKey, "outra loja");
    HttpTestServer::ByPath replies;
    replies.replies["/Bravelo.zip"] = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(served.size()) + "\r\n\r\n",
                                       served};
    replies.replies["/Bravelo.zip.minisig"] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(signature.size()) + "\r\n\r\n", signature};
    HttpTestServer server(std::move(replies));
    app.Settings("http://127.0.0.1:" + std::to_string(server.Port()) + "/Bravelo.zip", publisher.KeyLine(),
                 publisher.KeyLine());

    // The window runs with the same LOCALAPPDATA redirect as the command runs.
    AppProcess window = AppProcess::Start(app.Exe(), {{L"LOCALAPPDATA", app.Folder() + L"Local"}});
    HWND main = window.WaitForWindow(L"TfrmAtualizar", 60000);
    ASSERT_NE(main, nullptr) << "no main window";
    const std::wstring caption = L"Executar SQL";
    ClickButton(FindChild(main, L"Button", &caption));
    auto box = window.WaitForMessageBox(30000);
    ASSERT_TRUE(box.has_value()) << "no box after Executar SQL";
    EXPECT_NE(box->text.find(L"assinatura ausente"), std::wstring::npos) << Utf16ToUtf8(box->text);
    DismissMessageBox(box->hwnd);
    // The next step waits until this box is gone, so the following WaitForMessageBox cannot return
    // the same box again.
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); }, 10000));

    // The system-menu update command is posted directly, with no menu opened.
    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    box = window.WaitForMessageBox(30000);
    ASSERT_TRUE(box.has_value()) << "no box after the update";
    EXPECT_NE(box->text.find(L"assinada por outra chave"), std::wstring::npos) << Utf16ToUtf8(box->text);
    DismissMessageBox(box->hwnd);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); }, 10000));
    PostMessageW(main, WM_CLOSE, 0, 0);
    // Closing the window after two refused archives still exits with 0.
    EXPECT_EQ(window.WaitForExit(20000), std::optional<DWORD>(0));
    // Neither archive took effect: no table, no unpacked SQL folder and nothing staged.
    EXPECT_FALSE(TableExists());
    EXPECT_FALSE(PathExists(app.Folder() + L"Update\\SQL"));
    EXPECT_FALSE(PathExists(app.Folder() + L"Bravelo\\Bravelo.tmp"));
}

// A key line that is not a minisign public key ends start-up with the "Application Error" box
// naming the key, and /executar with exit code 2, before anything is run.
TEST_F(SignedArchives, BadKeyLineStopsStartUp) {
    struct Row {
        const char* name;
        std::string updateKey, sqlKey;
        const wchar_t* section;
    };
    // The first 40 characters of a valid key line give a key that is cut short.
    const std::string cut = publisher.KeyLine().substr(0, 40);
    const Row rows[] = {
        {"update key cut short", cut, "", L"[Atualizacao]"},
        {"sql key that is a file name", "", "minisign.pub", L"[Execucao]"},
    };
    for (const Row& r : rows) {
        app.Settings("", r.updateKey, r.sqlKey);
        AppProcess window = AppProcess::Start(app.Exe(), {{L"LOCALAPPDATA", app.Folder() + L"Local"}});
        const auto box = window.WaitForMessageBox(60000);
        ASSERT_TRUE(box.has_value()) << r.name << ": no box";
        EXPECT_EQ(box->title, L"Application Error") << r.name;
        EXPECT_NE(box->text.find(L"ChavePublica"), std::wstring::npos) << r.name << ": " << Utf16ToUtf8(box->text);
        EXPECT_NE(box->text.find(r.section), std::wstring::npos) << r.name << ": " << Utf16ToUtf8(box->text);
        DismissMessageBox(box->hwnd);
        // After the box is dismissed, start-up ends with exit code 1.
        EXPECT_EQ(window.WaitForExit(20000), std::optional<DWORD>(1)) << r.name;

        // The first row has a bad key only in [Atualizacao], yet /executar still fails with 2. So
        // a bad key line in either section stops the program before any command.
        const CommandOutcome run = app.Run(L"/executar");
        EXPECT_EQ(run.exitCode, 2u) << r.name << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, "ChavePublica")) << r.name << ": " << run.output;
    }
}

}  // namespace
}  // namespace tarpelo
