// The program update in this process: efetuarUpdate and dowloadArquivoUpdate against a
// scripted HTTP server on loopback, the company record in the PostgreSQL sandbox, real zip
// archives, and the failure box read from a watcher thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "datamodule/DataModule.h"
#include "window/Principal.h"
#include "datamodule/Settings.h"
#include "core/Paths.h"
#include "http/IdHTTP.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/PgTestDb.h"
#include "support/TlsTestServer.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "threads/Thread.h"
#include "vcl/Application.h"
#include "win/Files.h"
#include "win/Win32Error.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// Runs the program update of frmAtualizar end to end against scripted loopback servers. Each test
// installs a program folder under a fresh temporary root, points the company row's
// local_executavel at it, and writes a settings file whose update link targets an HttpTestServer
// or a TLS front. It then runs efetuarUpdate and checks the exception, the kept cause, the boxes a
// BoxWatcher caught, the requests the server saw, and which of Bravelo.zip, the staged .tmp and
// the unpacked Bravelo.exe exist. The tests share frmAtualizar, dmPrincipal and one sandbox
// database, so each test rewrites the settings and the company row before its run.
const String kFailureBox = L"Não foi possivel baixar o arquivo !";
// Path put into every update link; each server is expected to record it back verbatim in its
// single request.
const char* kPath = "/tramoleia/Bravelo.zip";
// Database named both in the settings file the program reads and in every direct query here, so
// the program and the tests see the same company table.
constexpr wchar_t kDatabase[] = L"tarpelo_update";

// Converts to UTF-8 so gtest can compare and print the program's accented messages as std::string.
std::string Narrow(const String& s) { return Utf16ToUtf8(s); }

// The settings file beside this test program, as the program reads it.
void WriteSettings(const std::string& linkUpdate) { WriteWholeFile(SettingsFileName(), SandboxSettingsIni(kDatabase, linkUpdate)); }

// The test database with an empty company table; made before the module connects.
class UpdateEnvironment : public ::testing::Environment {
public:
    // The order matters: the thread runtime and Application come first, and frmAtualizar is made
    // even without a server. dmPrincipal is made last, only after the company table and a settings
    // file with an empty link exist.
    void SetUp() override {
        threads::TThread::InitMainThread();
        vcl::Application->Initialize();
        vcl::Application->CreateForm(frmAtualizar);
        // Without a server dmPrincipal is never created, and Update::SetUp fails each test on its
        // own instead of this setup aborting the run.
        if (!HaveSandboxServer()) return;
        OpenSandboxDatabase(kDatabase)->QueryRows(kCreateEmpresa);
        WriteSettings("");
        vcl::Application->CreateForm(dmPrincipal);
    }
};
// Registering at namespace scope has gtest run SetUp once before any test; the returned pointer is
// not used again.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new UpdateEnvironment);

// Leaves at most one company row. nullopt leaves the table empty, while an empty String stores an
// empty local_executavel. Single quotes are doubled for the SQL literal, so a folder named it's is
// written as 'it''s'.
void SetLocation(const std::optional<String>& location) {
    auto c = OpenSandboxDatabase(kDatabase);
    // Deleting first means an Install replaces the previous row instead of adding a second
    // company.
    c->QueryRows(L"delete from empresa");
    if (!location) return;
    String quoted;
    for (wchar_t ch : *location) quoted += ch == L'\'' ? String(L"''") : String(1, ch);
    c->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + quoted + L"')");
}

// Reads and dismisses every message box of this process from a thread of its own.
class BoxWatcher {
public:
    // Returns a copy taken under the lock, because the poller thread may still be appending while
    // the test reads.
    std::vector<String> Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    // The thread that owned each box.
    std::vector<DWORD> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    // The poller may report the same open box on several polls; seen_ makes each handle count
    // once, even before the box has closed.
    void OnBox(HWND hwnd) {
        if (seen_.count(hwnd)) return;
        ::Sleep(50);  // let the box fill in its text
        const MessageBoxInfo info = ReadMessageBox(hwnd);
        seen_.insert(hwnd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(info.text);
            // Read while the box still exists, before DismissMessageBox closes it.
            threads_.push_back(::GetWindowThreadProcessId(hwnd, nullptr));
        }
        DismissMessageBox(hwnd);
    }
    std::set<HWND> seen_;  // the poller's thread only
    std::mutex mutex_;
    std::vector<String> texts_;
    std::vector<DWORD> threads_;
    // Declared last, so it is constructed after the mutex and vectors OnBox uses and destroyed
    // before them. It scans every top window of the process, so a box owned by any thread, a
    // worker's included, is caught.
    MessageBoxPoller poller_{[] { return TopWindowsOfProcess(::GetCurrentProcessId()); },
                             [this](HWND hwnd) { OnBox(hwnd); }};
};

// The smallest file the update takes for a Windows executable: the MS-DOS header with the
// offset of the PE signature at 0x3C, the signature and the 20-byte file header, then tag.
std::string MinimalExecutable(const std::string& tag) {
    // For the tag "nova versao", bytes 0x00-0x3F are the header with "MZ" and offset 0x40 at 0x3C.
    // "PE\0\0" sits at 0x40-0x43, twenty 0x01 bytes fill 0x44-0x57, and the tag starts at 0x58.
    std::string pe(0x40, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[0x3C] = 0x40;
    return pe + std::string("PE\0\0", 4) + std::string(20, '\1') + tag;
}
// The executable every successful case expects to find as the staged .tmp file.
const std::string kNovaVersao = MinimalExecutable("nova versao");

// Builds a zip whose entries appear in the order given; names are taken as written, including
// subfolders or a trailing slash.
std::string ZipWith(std::initializer_list<std::pair<std::string, std::string>> entries) {
    ZipWriter zw;
    for (const auto& [name, data] : entries) zw.Add(name, data);
    return zw.Build();
}

// Cuts the body into 100-byte chunks. Each chunk size is in hex and carries the extension ";n=1",
// and a trailer header follows the zero chunk. For example, a 250-byte body gives chunks of 64, 64
// and 32 hex, then 0.
std::string Chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 100) {
        const std::string piece = body.substr(at, 100);
        char size[32];
        std::snprintf(size, sizeof size, "%zx;n=1\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\nX-Fim: 1\r\n\r\n";
}

// Only the status line and headers; ScriptedReply carries the body separately, so a row can
// promise more bytes than it sends.
std::string WithLength(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// What one update did.
struct Outcome {
    std::string error;    // class name of the exception that ended it, or "none"
    std::string message;  // its message
    // Texts of the boxes seen during the run, in the order they appeared.
    std::vector<String> boxes;
    std::string cause;    // what it keeps for the log
};

// A new watcher per run means boxes from earlier runs are not counted. Only Exception-derived
// throws are caught; anything else escapes and fails the test.
Outcome RunUpdate() {
    Outcome o{"none", "", {}, ""};
    BoxWatcher watcher;
    try {
        frmAtualizar->efetuarUpdate();
    } catch (const Exception& e) {
        o.error = Narrow(e.ClassName());
        o.message = Narrow(e.Message());
        o.cause = Narrow(e.Cause);
    }
    ::Sleep(100);
    o.boxes = watcher.Texts();
    return o;
}

class Update : public ::testing::Test {
protected:
    // A new temporary root per test keeps files from earlier tests out of reach. The read timeout
    // is restored to 10 s because some tests lower it to 500 ms.
    void SetUp() override {
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no sandbox PostgreSQL server";
        root = std::make_unique<TempFolder>(L"upd");
        frmAtualizar->IdHTTP1->ReadTimeout = 10000;
    }
    // An installed program at <root>\app\<name>, with its update folder made or not.
    String Install(const String& name, bool withUpdateFolder = true) {
        // For the name Bravelo0.exe, the program folder is <root>\app\Bravelo0.exe, which is a
        // folder, and the staged file is expected beside it as <root>\app\Bravelo0.tmp. Failures
        // of CreateDirectoryW are ignored, so an existing app folder is reused.
        const String app = *root / L"app";
        ::CreateDirectoryW(app.c_str(), nullptr);
        const String location = app + L"\\" + name;
        ::CreateDirectoryW(location.c_str(), nullptr);
        if (withUpdateFolder) ::CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
        SetLocation(location);
        return location;
    }
    void Serve(HttpTestServer& server) {
        // Rewrites the settings, so the next update fetches from this server's port.
        WriteSettings("http://127.0.0.1:" + std::to_string(server.Port()) + kPath);
    }
    static std::string Request(HttpTestServer& server) {
        return ExpectedRequest(kPath, "127.0.0.1:" + std::to_string(server.Port()));
    }
    std::unique_ptr<TempFolder> root;
};

// Every row gets its own program folder and server, so a file left by an earlier row cannot
// satisfy a later row's checks.
TEST_F(Update, RepliesTable) {
    const std::string zip = ZipWith({{"Bravelo.exe", kNovaVersao}, {"leiame.txt", "ok"}});
    const std::string html = "<html><body>manutencao</body></html>";
    const struct Row {
        ScriptedReply reply;
        const char* error;          // "none", or the class of the exception that ends the update
        const char* messagePart;    // a part of its message
        bool failureBox;            // the transfer's own box was shown (exactly once)
        std::string archive;        // what Bravelo.zip holds afterwards
        bool staged;                // Bravelo.tmp holds the new executable
    } rows[] = {
        {{WithLength(zip), zip}, "none", "", false, zip, true},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Chunked(zip)}, "none", "", false, zip, true},
        {{"HTTP/1.0 200 OK\r\n\r\n", zip}, "none", "", false, zip, true},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""}, "EUpdateError", "descompactar", false, "", false},
        // A refused or cut transfer leaves no Bravelo.zip at all.
        {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", "not found"}, "EAbort", "", true, "<missing>", false},
        {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", ""}, "EAbort", "", true, "<missing>",
         false},
        {{WithLength(zip), zip.substr(0, zip.size() / 2)}, "EAbort", "", true, "<missing>", false},
        {{WithLength(html), html}, "EUpdateError", "descompactar", false, html, false},
        {{WithLength(ZipWith({{"Outro.exe", "x"}})), ZipWith({{"Outro.exe", "x"}})}, "EUpdateError", "Bravelo.exe",
         false, ZipWith({{"Outro.exe", "x"}}), false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Rows install Bravelo0.exe, Bravelo1.exe and so on, each with its own Update folder and
        // .tmp name.
        const String location = Install(L"Bravelo" + IntToStr(static_cast<long long>(i)) + L".exe");
        HttpTestServer server(r.reply);
        Serve(server);
        const Outcome o = RunUpdate();
        EXPECT_EQ(o.error, r.error) << "row " << i << ": " << o.message;
        EXPECT_NE(o.message.find(r.messagePart), std::string::npos) << "row " << i << ": " << o.message;
        // ASSERT ends the whole test on a mismatch, so boxes[0] below is only read when exactly
        // one box came.
        ASSERT_EQ(o.boxes.size(), r.failureBox ? 1u : 0u) << "row " << i;
        if (r.failureBox) {
            EXPECT_EQ(Narrow(o.boxes[0]), Narrow(kFailureBox)) << "row " << i;
        }
        const auto requests = server.Requests();
        // Exactly one request per row: the update neither retries nor fetches twice.
        ASSERT_EQ(requests.size(), 1u) << "row " << i;
        EXPECT_EQ(requests[0], Request(server)) << "row " << i;
        // "<missing>" is the value the rows compare against when the file does not exist.
        EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), r.archive) << "row " << i;
        const String staged = ChangeFileExt(location, L".tmp");
        EXPECT_EQ(ReadWholeFile(staged), r.staged ? kNovaVersao : std::string("<missing>")) << "row " << i;
        // Rows ending in EUpdateError are left out, since their archive arrived and may have been
        // unpacked.
        if (!r.staged && r.error != std::string("EUpdateError")) {
            EXPECT_FALSE(PathExists(location + L"\\Update\\Bravelo.exe")) << "row " << i << ": nothing unpacked";
        }
    }
}

// The unpacked files of earlier updates stay in the update folder: only a Bravelo.exe this
// archive holds, and only a Windows executable, may be staged.
TEST_F(Update, OnlyAWindowsExecutableTheArchiveHoldsIsStaged) {
    // A valid executable planted in the Update folder; the update must not stage it in place of
    // the archive's entry.
    const std::string earlier = MinimalExecutable("versao anterior");
    const std::string html = "<html><body>Erro 500</body></html>";
    // Only the 64-byte MS-DOS header is kept, so the file ends before any signature could be read.
    std::string peBeyondEnd = MinimalExecutable("x").substr(0, 0x40);
    peBeyondEnd[0x3C] = '\x00';
    peBeyondEnd[0x3D] = '\x10';  // the signature would lie at 0x1000
    std::string notPe = kNovaVersao;
    notPe[0x40] = 'N';  // "NE\0\0": a 16-bit executable's signature
    // Cut 10 bytes into the 20-byte file header: 0x40 plus 4 signature bytes plus 10.
    const std::string truncatedHeader = kNovaVersao.substr(0, 0x40 + 4 + 10);
    // This test program itself, a complete executable, must pass the same checks the tiny one
    // passes.
    const std::string realProgram = ReadWholeFile(win::ExeFileName());
    const struct Row {
        std::vector<std::pair<std::string, std::string>> entries;
        bool earlierInFolder;     // Update\Bravelo.exe left by an earlier update
        const char* error;        // "none" or the class that ends the update
        const char* messagePart;
        std::string staged;       // what Bravelo.tmp holds afterwards
    } rows[] = {
        {{{"leiame.txt", "ok"}}, true, "EUpdateError", "não contém Bravelo.exe", "<missing>"},
        {{{"sub/Bravelo.exe", kNovaVersao}}, true, "EUpdateError", "não contém Bravelo.exe", "<missing>"},
        {{{"Bravelo.exe/", ""}}, false, "EUpdateError", "não contém Bravelo.exe", "<missing>"},
        {{{"bravelo.EXE", kNovaVersao}}, true, "none", "", kNovaVersao},
        {{{"Bravelo.exe", html}}, true, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", ""}}, false, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", "MZ"}}, false, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", peBeyondEnd}}, false, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", notPe}}, false, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", truncatedHeader}}, false, "EUpdateError", "não é um executável do Windows", "<missing>"},
        {{{"Bravelo.exe", realProgram}}, false, "none", "", realProgram},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const String location = Install(L"Bravelo" + IntToStr(static_cast<long long>(i)) + L".exe");
        const String unpacked = location + L"\\Update\\Bravelo.exe";
        // Planted before the run, so a row that wrongly staged the folder's file would show it in
        // Bravelo.tmp.
        if (r.earlierInFolder) WriteWholeFile(unpacked, earlier);
        ZipWriter zw;
        for (const auto& [name, data] : r.entries) zw.Add(name, data);
        const std::string zip = zw.Build();
        HttpTestServer server({WithLength(zip), zip});
        Serve(server);
        const Outcome o = RunUpdate();
        EXPECT_EQ(o.error, r.error) << "row " << i << ": " << o.message;
        EXPECT_NE(o.message.find(r.messagePart), std::string::npos) << "row " << i << ": " << o.message;
        EXPECT_TRUE(o.boxes.empty()) << "row " << i;
        const String staged = ChangeFileExt(location, L".tmp");
        EXPECT_TRUE(ReadWholeFile(staged) == r.staged) << "row " << i << ": a wrong file was staged";
        // StagedPath stays empty whenever nothing was staged.
        EXPECT_EQ(Narrow(frmAtualizar->UltimaAtualizacao.StagedPath), r.staged == "<missing>" ? "" : Narrow(staged))
            << "row " << i;
        // An archive without Bravelo.exe leaves the earlier one (its unpacking only adds files).
        if (r.earlierInFolder && std::string(r.messagePart).find("não contém") != std::string::npos) {
            EXPECT_EQ(ReadWholeFile(unpacked), earlier) << "row " << i << ": the earlier file must stay as it was";
        }
    }
}

// The user sees only the transfer's own box; the log can still learn why it failed.
TEST_F(Update, FailedTransferKeepsItsCause) {
    HttpTestServer notFound({"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", "not found"});
    HttpTestServer backend({WithLength("x"), "x"});
    using tarpelo::testing::TlsCertificate;
    using tarpelo::testing::TlsMode;
    // Both TLS fronts forward to the backend; one shows a self-signed certificate and the other
    // stalls its handshake.
    tarpelo::testing::TlsFront untrusted(backend.Port(), TlsCertificate::SelfSigned);
    tarpelo::testing::TlsFront stalling(backend.Port(), TlsCertificate::Trusted, TlsMode::StallHandshake);
    // Lowered so the stalled handshake ends in half a second rather than ten.
    frmAtualizar->IdHTTP1->ReadTimeout = 500;
    const struct Row {
        std::string link;
        const char* causeParts[2];
        // The expected ResponseCode; it is 0 when no HTTP response was read.
        int status;
    } rows[] = {
        {"http://127.0.0.1:" + std::to_string(notFound.Port()) + kPath, {"EIdHTTPProtocolException", "404"}, 404},
        {"https://localhost:" + std::to_string(untrusted.Port()) + kPath, {"EIdTLSError", "CERT_E_UNTRUSTEDROOT"}, 0},
        {"https://localhost:" + std::to_string(stalling.Port()) + kPath, {"EIdReadTimeout", "recv"}, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String location = Install(L"Bravelo" + IntToStr(static_cast<long long>(i)) + L".exe");
        WriteSettings(rows[i].link);
        const Outcome o = RunUpdate();
        EXPECT_EQ(o.error, "EAbort") << "row " << i;
        ASSERT_EQ(o.boxes.size(), 1u) << "row " << i;
        EXPECT_EQ(Narrow(o.boxes[0]), Narrow(kFailureBox)) << "row " << i;
        // The cause kept for the log must name both the exception class and its detail, although
        // the user sees only kFailureBox.
        for (const char* part : rows[i].causeParts) EXPECT_NE(o.cause.find(part), std::string::npos) << "row " << i << ": " << o.cause;
        // rfind with position 0 returns 0 only when Failure begins with the box text.
        EXPECT_EQ(frmAtualizar->UltimaAtualizacao.Failure.rfind(kFailureBox, 0), 0u)
            << "row " << i << ": " << Narrow(frmAtualizar->UltimaAtualizacao.Failure);
        EXPECT_EQ(frmAtualizar->IdHTTP1->ResponseCode(), rows[i].status) << "row " << i;
        EXPECT_EQ(ReadWholeFile(ChangeFileExt(location, L".tmp")), "<missing>") << "row " << i;
        EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), "<missing>") << "row " << i;
    }
    // Counted over all rows: neither TLS front may pass a request through, so the download never
    // went past a failed certificate check or handshake.
    EXPECT_EQ(backend.Connections(), 0) << "the request went to the untrusted server";
}

TEST_F(Update, HttpsAddressStagesTheNewVersion) {
    const String location = Install(L"Bravelo.exe");
    const std::string zip = ZipWith({{"Bravelo.exe", kNovaVersao}});
    HttpTestServer backend({WithLength(zip), zip});
    tarpelo::testing::TlsFront front(backend.Port());
    WriteSettings("https://localhost:" + std::to_string(front.Port()) + kPath);
    const Outcome o = RunUpdate();
    EXPECT_EQ(o.error, "none") << o.message << " / " << o.cause;
    EXPECT_TRUE(o.boxes.empty());
    const String staged = ChangeFileExt(location, L".tmp");
    EXPECT_EQ(ReadWholeFile(staged), kNovaVersao);
    EXPECT_EQ(Narrow(frmAtualizar->UltimaAtualizacao.StagedPath), Narrow(staged));
    EXPECT_EQ(frmAtualizar->IdHTTP1->ResponseCode(), 200);
    // Counts only the body, so it must equal the archive size.
    EXPECT_EQ(frmAtualizar->IdHTTP1->BytesReceived(), zip.size());
    ASSERT_EQ(backend.Requests().size(), 1u);
    // The backend sees the host and port of the front, not its own.
    EXPECT_EQ(backend.Requests()[0], ExpectedRequest(kPath, "localhost:" + std::to_string(front.Port())));
}

TEST_F(Update, RedirectsFailTheTransferWithoutFetchingTheLocation) {
    for (int status : {301, 302}) {
        const String location = Install(L"Bravelo" + IntToStr(status) + L".exe");
        HttpTestServer target({WithLength("x"), "x"});
        HttpTestServer server({"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: http://127.0.0.1:" +
                                   std::to_string(target.Port()) + kPath + "\r\nContent-Length: 0\r\n\r\n",
                               ""});
        Serve(server);
        const Outcome o = RunUpdate();
        EXPECT_EQ(o.error, "EAbort") << status;
        ASSERT_EQ(o.boxes.size(), 1u) << status;
        EXPECT_EQ(Narrow(o.boxes[0]), Narrow(kFailureBox));
        // A single connection: the redirect is reported as a failure and never followed.
        EXPECT_EQ(server.Connections(), 1) << status;
        EXPECT_EQ(target.Connections(), 0) << status << ": the location was fetched";
        EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), "<missing>") << status;
    }
}

TEST_F(Update, SilentServerTimesOutThroughTheClientsSeam) {
    const String location = Install(L"Bravelo.exe");
    // The header promises 100 bytes, but only "PK" is sent before the server goes silent.
    HttpTestServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "PK", 0, true});
    Serve(server);
    frmAtualizar->IdHTTP1->ReadTimeout = 500;
    const ULONGLONG start = ::GetTickCount64();
    const Outcome o = RunUpdate();
    // A generous bound that catches a hang; the 500 ms read timeout is what must end the run.
    EXPECT_LT(::GetTickCount64() - start, 15000u);
    EXPECT_EQ(o.error, "EAbort");
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(Narrow(o.boxes[0]), Narrow(kFailureBox));
    // The two bytes that came before the silence were never Bravelo.zip.
    EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), "<missing>");
    // No partial file may be left either.
    EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip.parcial"), "<missing>");
}

TEST_F(Update, MissingUpdateFolderSendsNoRequestAndRaisesTheCreationError) {
    // The Update folder is not made, so creating the archive file fails.
    const String location = Install(L"Bravelo.exe", false);
    HttpTestServer server({WithLength("x"), "x"});
    Serve(server);
    const Outcome o = RunUpdate();
    EXPECT_EQ(o.error, "EFCreateError");
    EXPECT_NE(o.message.find(Narrow(location + L"\\Update\\Bravelo.zip")), std::string::npos) << o.message;
    // It says what the value is and what it must be.
    EXPECT_NE(o.message.find("local_executavel"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find("vale \"" + Narrow(location) + "\""), std::string::npos) << o.message;
    EXPECT_TRUE(o.boxes.empty());
    // No connection was made, so the archive file is opened before any request is sent.
    EXPECT_EQ(server.Connections(), 0);
    // The update does not create the missing folder itself.
    EXPECT_FALSE(PathExists(location + L"\\Update"));
}

TEST_F(Update, ArchiveHeldByAnotherTransferSendsNoRequest) {
    const String location = Install(L"Bravelo.exe");
    const String archive = location + L"\\Update\\Bravelo.zip";
    WriteWholeFile(archive, "partial");
    // Share mode 0 opens the file exclusively, so the update cannot open the archive while this
    // handle lives.
    win::unique_hfile held(::CreateFileW(archive.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    HttpTestServer server({WithLength("x"), "x"});
    Serve(server);
    const Outcome o = RunUpdate();
    // Released before the checks, so ReadWholeFile can open the file.
    held.reset();
    EXPECT_EQ(o.error, "EFCreateError");
    EXPECT_EQ(server.Connections(), 0);
    // The failed run left the earlier partial content untouched.
    EXPECT_EQ(ReadWholeFile(archive), "partial");
}

TEST_F(Update, StagedFileOfAnEarlierUpdateIsLeftAndNothingIsDownloaded) {
    const String location = Install(L"Bravelo.exe");
    const String staged = ChangeFileExt(location, L".tmp");
    WriteWholeFile(staged, "versao anterior");
    const std::string zip = ZipWith({{"Bravelo.exe", kNovaVersao}});
    HttpTestServer server({WithLength(zip), zip});
    Serve(server);
    const Outcome o = RunUpdate();
    EXPECT_EQ(o.error, "EUpdateError");
    EXPECT_NE(o.message.find("já existe"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find(Narrow(staged)), std::string::npos) << o.message;
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(ReadWholeFile(staged), "versao anterior");
    // The leftover .tmp is detected before any download starts.
    EXPECT_EQ(server.Connections(), 0) << "downloaded although nothing could be staged";
    EXPECT_FALSE(PathExists(location + L"\\Update\\Bravelo.exe"));
}

TEST_F(Update, LocationsWithAndWithoutExtension) {
    const std::string zip = ZipWith({{"Bravelo.exe", kNovaVersao}});
    const struct {
        const wchar_t* name;
        const wchar_t* staged;
    } rows[] = {
        {L"Bravelo.exe", L"Bravelo.tmp"},
        {L"Bravelo", L"Bravelo.tmp"},
        {L"Bravelo.v2.exe", L"Bravelo.v2.tmp"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Bravelo and Bravelo.exe both stage <root>\app\Bravelo.tmp. Without a new root, the
        // second row would meet the first row's file and fail with "já existe".
        root = std::make_unique<TempFolder>(L"upd");
        const String location = Install(rows[i].name);
        HttpTestServer server({WithLength(zip), zip});
        Serve(server);
        const Outcome o = RunUpdate();
        EXPECT_EQ(o.error, "none") << "row " << i << ": " << o.message;
        EXPECT_EQ(ReadWholeFile(*root / (String(L"app\\") + rows[i].staged)), kNovaVersao) << "row " << i;
        EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), zip) << "row " << i;
    }
}

TEST_F(Update, EmptyLocationUsesTheUpdateFolderAtTheRootOfTheCurrentDrive) {
    wchar_t saved[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(root->path().c_str()));
    // The drive part, such as "C:", taken from a path that starts with a drive letter.
    const String drive = root->path().substr(0, 2);
    // Checked before the run: if the drive already has an \Update folder, the run may go
    // differently and the test is skipped.
    const bool rootHasUpdate = PathExists(drive + L"\\Update");
    SetLocation(String());
    HttpTestServer server({WithLength("x"), "x"});
    Serve(server);
    const Outcome o = RunUpdate();
    ::SetCurrentDirectoryW(saved);
    if (rootHasUpdate) GTEST_SKIP() << "the drive already has a folder \\Update";
    EXPECT_EQ(o.error, "EFCreateError");
    // With an empty location, the message quotes the drive-relative path with no drive letter.
    EXPECT_NE(o.message.find("\"\\Update\\Bravelo.zip\""), std::string::npos) << o.message;
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(Update, MissingSettingsOrRecordEndWithAClearMessage) {
    Install(L"Bravelo.exe");
    HttpTestServer server({WithLength("x"), "x"});
    // An empty link must be reported by its setting name before anything else is tried.
    WriteSettings("");
    Outcome o = RunUpdate();
    EXPECT_EQ(o.error, "EUpdateError");
    EXPECT_NE(o.message.find("linkUpdate"), std::string::npos) << o.message;

    Serve(server);
    // The link now points at the server, but no company row exists.
    SetLocation(std::nullopt);
    o = RunUpdate();
    EXPECT_EQ(o.error, "EUpdateError");
    EXPECT_NE(o.message.find("Nenhuma empresa"), std::string::npos) << o.message;
    // Counts both runs, though only the second had this server's address.
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(o.boxes.empty());
}

// A company table from another version of the sales application: the message says what is
// wrong in the user's words; the query's own text, naming a component, is kept for the log.
TEST_F(Update, CompanyTableWithoutAnExpectedColumnIsSaidPlainly) {
    Install(L"Bravelo.exe");
    HttpTestServer server({WithLength("x"), "x"});
    Serve(server);
    auto c = OpenSandboxDatabase(kDatabase);
    // Renaming column caixa makes the company query fail the way an older table would.
    c->QueryRows(L"alter table empresa rename column caixa to caixa_antiga");
    const Outcome o = RunUpdate();
    // Restored before the checks, so later tests see the normal table even if a check fails.
    c->QueryRows(L"alter table empresa rename column caixa_antiga to caixa");
    EXPECT_EQ(o.error, "EUpdateError");
    EXPECT_NE(o.message.find("a tabela empresa deste banco não tem as colunas que o programa espera"), std::string::npos)
        << o.message;
    // The user's message must not name the data component, while the cause below still names the
    // missing column.
    EXPECT_EQ(o.message.find("fdEmpresa"), std::string::npos) << o.message;
    EXPECT_NE(o.cause.find("'caixa'"), std::string::npos) << o.cause;
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(o.boxes.empty());
}

// On the worker thread, as the background command runs it: the failure box is shown on the
// user-interface thread while the worker waits, and the worker ends with EAbort.
TEST_F(Update, WorkerThreadShowsTheBoxOnTheUserInterfaceThread) {
    const String location = Install(L"Bravelo.exe");
    // A 404 with no body makes the transfer fail and show its box.
    HttpTestServer server({"HTTP/1.1 404 Not Found\r\n\r\n", ""});
    Serve(server);
    BoxWatcher watcher;
    // Set by OnTerminate; atomic because PumpUntil reads it in a loop.
    std::atomic<bool> ended{false};
    std::string fatal = "none";
    auto* thread = threads::TThread::CreateAnonymousThread([&] { frmAtualizar->efetuarUpdate(); });
    // The thread object frees itself, so the test does not touch thread after Start.
    thread->FreeOnTerminate = true;
    thread->OnTerminate = [&](TObject* Sender) {
        auto* t = static_cast<threads::TThread*>(Sender);
        // FatalException holds what ended the thread's body; rethrowing it is how its class is
        // read.
        if (t->FatalException) {
            try {
                std::rethrow_exception(t->FatalException);
            } catch (const Exception& e) {
                fatal = Narrow(e.ClassName());
            } catch (...) {
                fatal = "other";
            }
        }
        ended = true;
    };
    thread->Start();
    // PumpUntil keeps the test thread handling messages for up to 20 s, which lets the worker's
    // box be shown on this thread.
    ASSERT_TRUE(PumpUntil([&] { return ended.load(); }, 20000));
    EXPECT_EQ(fatal, "EAbort");
    ::Sleep(100);
    const auto boxes = watcher.Texts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Narrow(boxes[0]), Narrow(kFailureBox));
    EXPECT_EQ(watcher.Threads()[0], ::GetCurrentThreadId()) << "the box must belong to the user-interface thread";
    EXPECT_EQ(ReadWholeFile(location + L"\\Update\\Bravelo.zip"), "<missing>");
}

// The update reads the company record on its worker while the user-interface thread runs a
// script on the same connection.
TEST_F(Update, RecordReadOverlapsAScriptPass) {
    const String location = Install(L"Bravelo.exe");
    const std::string zip = ZipWith({{"Bravelo.exe", kNovaVersao}});
    HttpTestServer server({WithLength(zip), zip});
    Serve(server);
    std::string script;
    // 300 statements of 2 ms each make at least 0.6 s of script for the update runs to overlap.
    for (int i = 0; i < 300; ++i) script += "select pg_sleep(0.002), " + std::to_string(i) + ";\n";
    const String scriptFile = *root / L"pass.sql";
    WriteWholeFile(scriptFile, script);

    std::atomic<bool> scriptDone{false};
    std::atomic<int> updates{0};
    std::mutex mutex;
    std::vector<std::string> unexpected;
    // Reruns the update until the script ends, reading the company record again and again on its
    // own thread.
    std::thread worker([&] {
        while (!scriptDone) {
            try {
                frmAtualizar->efetuarUpdate();
            } catch (const Exception& e) {
                // From the second run on the staged file is there; any other ending is a fault.
                if (Narrow(e.Message()).find("já existe") == std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex);
                    unexpected.push_back(Narrow(e.ClassName()) + ": " + Narrow(e.Message()));
                }
            }
            // Counts finished runs, whether they threw or not.
            ++updates;
        }
    });
    // The script runs on this thread, through the module's script component, while the worker uses
    // the same connection.
    dmPrincipal->fdScripts->SQLScriptFileName = scriptFile;
    const bool valid = dmPrincipal->fdScripts->ValidateAll();
    const bool executed = dmPrincipal->fdScripts->ExecuteAll();
    // The worker is signalled and then joined before the checks, so unexpected is no longer
    // written while it is read.
    scriptDone = true;
    worker.join();
    EXPECT_TRUE(valid);
    EXPECT_TRUE(executed);
    EXPECT_EQ(dmPrincipal->fdScripts->TotalErrors(), 0);
    // At least two runs, so some run must have overlapped the script.
    EXPECT_GE(updates.load(), 2) << "the update did not run alongside the script";
    for (const auto& u : unexpected) ADD_FAILURE() << u;
    // The first run staged the new version; later runs stopped at the existing .tmp.
    EXPECT_EQ(ReadWholeFile(ChangeFileExt(location, L".tmp")), kNovaVersao);
}

}  // namespace
}  // namespace tarpelo
