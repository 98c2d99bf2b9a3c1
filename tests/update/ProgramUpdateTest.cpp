// The program update in the real Tarpelo.exe, started from its system menu once per row in
// one run of the program: https:// with a trusted certificate stages the new version; an
// archive without Bravelo.exe, a Bravelo.exe that is no executable and every refused TLS
// server stage nothing and say so; the hand-made chain table gets the same verdicts as in
// the client's own tests, the refusal's words in the log.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>

#include "core/SysUtils.h"
#include "support/AppProcess.h"
#include "support/ChainTable.h"
#include "support/HttpTestServer.h"
#include "support/PgTestDb.h"
#include "support/TlsTestServer.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

constexpr UINT kUpdateCommand = 0x0110;  // the system-menu item "Atualizar programa"
// Both tests use this sandbox database. PrepareLocation writes the staging folder into it, and the
// settings file written for every row names it.
constexpr wchar_t kDatabase[] = L"tarpelo_program_update";
const char* kPath = "/tramoleia/Bravelo.zip";

// This builds a minimal image: "MZ" at offset 0, and the offset field at 0x3C set to 0x40. There
// the "PE\0\0" signature follows, then 20 filler bytes in place of the file header, then the tag.
std::string Executable(const std::string& tag) {
    std::string pe(0x40, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[0x3C] = 0x40;
    return pe + std::string("PE\0\0", 4) + std::string(20, '\1') + tag;
}

// This builds an archive with a single entry, deflated by the writer's default method 8.
std::string Zip(const std::string& name, const std::string& data) {
    ZipWriter zw;
    zw.Add(name, data);
    return zw.Build();
}

// Only the status line and headers are built here. Callers pass the body as the next element given
// to HttpTestServer.
std::string WithLength(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// A visible window of class TForm among the program's windows counts as the update's overlay. Each
// row waits for it to go before checking files.
bool OverlayShown(const AppProcess& app) {
    for (HWND hwnd : app.Windows())
        if (WindowClass(hwnd) == L"TForm" && IsWindowVisible(hwnd)) return true;
    return false;
}

// The sales application's folder the update stages into, named in the sandbox database.
void PrepareLocation(const std::wstring& location) {
    // A failure because the folder already exists is ignored, so every test and row can call this
    // again.
    CreateDirectoryW(location.c_str(), nullptr);
    CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
    auto c = OpenSandboxDatabase(kDatabase);
    // After the delete and the insert, the table holds exactly one row, whose executable location
    // is the given path.
    c->QueryRows(kCreateEmpresa);
    c->QueryRows(L"delete from empresa");
    c->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + location + L"')");
}

// A copy of the program in a folder of its own, beside which the sales application lives.
class ProgramUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running.
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
        exe = PrepareAppFolder();
        if (exe.empty()) GTEST_FAIL() << "Tarpelo.exe is not built";
        // The folder keeps its trailing backslash, so file names are appended to it directly.
        folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
    }
    std::wstring exe;
    std::wstring folder;
};

TEST_F(ProgramUpdate, StagesOnlyANewWindowsExecutableFromATrustedServer) {
    const std::wstring location = folder + L"Bravelo.exe";
    const std::wstring staged = folder + L"Bravelo.tmp";
    PrepareLocation(location);
    const std::string fresh = Executable("nova versao");
    const std::string html = "<html><body>Erro 500</body></html>";
    const std::wstring failureBox = L"Não foi possivel baixar o arquivo !";
    const struct Row {
        std::string archive;
        TlsCertificate certificate;
        TlsMode mode;
        std::wstring boxPart;      // the update's one box
        std::string staged;        // what Bravelo.tmp holds afterwards
    } rows[] = {
        {Zip("Bravelo.exe", fresh), TlsCertificate::Trusted, TlsMode::Tls12, L"Altualização concluida", fresh},
        // Update\Bravelo.exe from the row above is still there.
        {Zip("leiame.txt", "ok"), TlsCertificate::Trusted, TlsMode::Tls12, L"não contém Bravelo.exe", "<missing>"},
        {Zip("Bravelo.exe", html), TlsCertificate::Trusted, TlsMode::Tls12, L"não é um executável do Windows",
         "<missing>"},
        {Zip("Bravelo.exe", fresh), TlsCertificate::SelfSigned, TlsMode::Tls12, failureBox, "<missing>"},
        {Zip("Bravelo.exe", fresh), TlsCertificate::UnknownIssuer, TlsMode::Tls12, failureBox, "<missing>"},
        {Zip("Bravelo.exe", fresh), TlsCertificate::Expired, TlsMode::Tls12, failureBox, "<missing>"},
        {Zip("Bravelo.exe", fresh), TlsCertificate::OtherHost, TlsMode::Tls12, failureBox, "<missing>"},
        {Zip("Bravelo.exe", fresh), TlsCertificate::Trusted, TlsMode::Tls10Only, failureBox, "<missing>"},
    };

    // The program starts on the first row and serves every later one. The window found then
    // receives each row's update command.
    std::unique_ptr<AppProcess> app;
    HWND main = nullptr;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Deleting the staged file first means each row's check sees only what that row's update
        // wrote.
        DeleteFileW(staged.c_str());
        // Both servers live for this iteration only, so each row gets fresh ports and an empty
        // request record. The TLS front uses the row's certificate and protocol mode in front of
        // the backend's port.
        HttpTestServer backend({WithLength(r.archive), r.archive});
        TlsFront front(backend.Port(), r.certificate, r.mode);
        // Read afresh by every update, so one run of the program serves every row.
        WriteWholeFile(folder + L"Tarpelo.ini",
                       SandboxSettingsIni(kDatabase, "https://localhost:" + std::to_string(front.Port()) + kPath));
        if (!app) {
            app = std::make_unique<AppProcess>(AppProcess::Start(exe));
            main = app->WaitForWindow(L"TfrmAtualizar", 60000);
            ASSERT_NE(main, nullptr) << "no main window";
        }
        PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
        const auto box = app->WaitForMessageBox(30000);
        ASSERT_TRUE(box.has_value()) << "row " << i << ": no box";
        EXPECT_NE(box->text.find(r.boxPart), std::wstring::npos) << "row " << i << ": " << Utf16ToUtf8(box->text);
        DismissMessageBox(box->hwnd);
        // The files are checked only after the box is gone and the overlay is hidden, so the
        // update has finished.
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd) && !OverlayShown(*app); }, 10000)) << "row " << i;
        // For a refused server, a second box within 1 s would mean the failure was reported twice
        // or the update went on.
        if (r.boxPart == failureBox) {
            EXPECT_FALSE(app->WaitForMessageBox(1000).has_value()) << "row " << i << ": a box after the failed transfer";
        }
        EXPECT_TRUE(ReadWholeFile(staged) == r.staged) << "row " << i << ": the wrong file was staged";
        // Refused TLS rows must never reach the backend. Every other row makes exactly one
        // request, including the two whose archive is rejected after download.
        const size_t expectedRequests = r.boxPart == failureBox ? 0 : 1;
        ASSERT_EQ(backend.Requests().size(), expectedRequests) << "row " << i;
        if (expectedRequests) {
            EXPECT_EQ(backend.Requests()[0], ExpectedRequest(kPath, "localhost:" + std::to_string(front.Port())))
                << "row " << i;
        }
    }
    // The program must close on WM_CLOSE with exit code 0. The process is released before
    // RemoveFolder deletes its copy.
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(app->WaitForExit(20000), std::optional<DWORD>(0));
    app.reset();
    RemoveFolder(folder);
}

TEST_F(ProgramUpdate, HandMadeChainsTable) {
    const std::wstring staged = folder + L"Bravelo.tmp";
    const std::wstring log = folder + L"Tarpelo.log";
    PrepareLocation(folder + L"Bravelo.exe");
    const std::string fresh = Executable("nova versao");
    const std::string archive = Zip("Bravelo.exe", fresh);

    std::unique_ptr<AppProcess> app;
    HWND main = nullptr;
    for (size_t i = 0; i < std::size(kChainRows); ++i) {
        const ChainRow& r = kChainRows[i];
        // A chain row counts as accepted only when its expected message part equals kAccepted. All
        // other rows must be refused.
        const bool accepted = r.messagePart == kAccepted;
        DeleteFileW(staged.c_str());
        // The log is deleted each row, so the search at 692 can only find this row's refusal.
        DeleteFileW(log.c_str());
        HttpTestServer backend({WithLength(archive), archive});
        TlsFront front(backend.Port(), r.chain);
        // The row's host name goes into the URL, so the server's chain is checked against that
        // name.
        WriteWholeFile(folder + L"Tarpelo.ini", SandboxSettingsIni(kDatabase, "https://" + std::string(r.host) + ":" +
                                                                                  std::to_string(front.Port()) + kPath));
        if (!app) {
            app = std::make_unique<AppProcess>(AppProcess::Start(exe));
            main = app->WaitForWindow(L"TfrmAtualizar", 60000);
            ASSERT_NE(main, nullptr) << "no main window";
        }
        PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
        const auto box = app->WaitForMessageBox(30000);
        ASSERT_TRUE(box.has_value()) << "row " << i << " (" << r.chain << "): no box";
        const std::wstring boxPart = accepted ? L"Altualização concluida" : L"Não foi possivel baixar o arquivo !";
        EXPECT_NE(box->text.find(boxPart), std::wstring::npos) << "row " << i << " (" << r.chain << "): "
                                                               << Utf16ToUtf8(box->text);
        DismissMessageBox(box->hwnd);
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd) && !OverlayShown(*app); }, 10000)) << "row " << i;
        EXPECT_TRUE(ReadWholeFile(staged) == (accepted ? fresh : std::string("<missing>")))
            << "row " << i << " (" << r.chain << "): the wrong file was staged";
        // The request count follows the verdict: one request for an accepted chain, none for a
        // refused one.
        EXPECT_EQ(backend.Requests().size(), accepted ? 1u : 0u) << "row " << i << " (" << r.chain << ")";
        if (accepted) continue;
        // The refusal's message and cause reach the log once the update has finished.
        const auto logged = [&] {
            const std::string text = ReadWholeFile(log);
            return text.find(r.messagePart) != std::string::npos && text.find(r.causePart) != std::string::npos;
        };
        EXPECT_TRUE(WaitUntil(logged, 10000)) << "row " << i << " (" << r.chain << "): " << ReadWholeFile(log);
    }
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(app->WaitForExit(20000), std::optional<DWORD>(0));
    app.reset();
    // The folder is removed only after the program has exited and its process has been released.
    RemoveFolder(folder);
}

}  // namespace
}  // namespace tarpelo
