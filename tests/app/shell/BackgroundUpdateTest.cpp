// The background update command in the real Tarpelo.exe: started from the system menu with
// the transfer held by a stalling HTTP server, the overlay over the window, closing refused,
// then the failed transfer's own box and no second one.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/SysUtils.h"
#include "db/Connection.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

constexpr UINT kUpdateCommand = 0x0110;  // the system-menu item "Atualizar programa"
constexpr wchar_t kDatabase[] = L"tarpelo_shell";

// An empty variable counts as unset, so PGHOST set to "" still gives the fallback 127.0.0.1.
std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The host, user and password come from the environment with the same fallbacks as the ini written
// below. The connection is opened before it is returned.
std::unique_ptr<db::TFDConnection> Connect(const String& database) {
    auto c = std::make_unique<db::TFDConnection>(nullptr);
    c->Params.Server = Utf8ToUtf16(Env("PGHOST", "127.0.0.1"));
    c->Params.Database = database;
    c->Params.User_Name = Utf8ToUtf16(Env("PGUSER", "postgres"));
    c->Params.Password = Utf8ToUtf16(Env("PGPASSWORD", ""));
    c->Open();
    return c;
}

// The company table as the database module's layout reads it.
const wchar_t kCreateEmpresa[] =
    L"drop table if exists empresa; create table empresa ("
    L"cod_empresa serial primary key, caixa integer, loja integer, ecf integer, serie varchar(20), "
    L"fantasia varchar(50), razao_social varchar(50), cnpj varchar(18), inscricao_estadual varchar(15), "
    L"telefone varchar(15), endereco varchar(50), bairro varchar(30), cidade varchar(30), estado varchar(2), "
    L"cep varchar(9), inscricao_municipal varchar(15), p001 varchar(48), p002 varchar(48), p003 varchar(48), "
    L"id_caixa integer, id_caixa_erp integer, pis numeric(12,2), cofins numeric(12,2), cliente_coringa integer, "
    L"cliente_consumidor integer, coo_inicial integer, coo_final integer, gt_inicial numeric(18,2), "
    L"gt_final numeric(18,2), code varchar(32), ibge varchar(10), nfce varchar(9), hash varchar(32), "
    L"numero varchar(10), cfop_avista integer, cfop_tributado_interno integer, cfop_tributado_externo integer, "
    L"cfop_subst_interno integer, cfop_subst_externo integer, cfop_naoincidencia_interno integer, "
    L"cfop_naoincidencia_externo integer, cfop_isento_interno integer, cfop_isento_externo integer, "
    L"id_caixa_sangria integer, cpf varchar(14), codigo_seguranca_fichas varchar(255), "
    L"representante_legal varchar(100), caminho_winrar varchar(150), local_executavel varchar(200))";

// Collects the program's visible windows of class TForm. While the transfer is held the test
// expects exactly two of them.
std::vector<HWND> VisibleOverlay(const AppProcess& app) {
    std::vector<HWND> found;
    for (HWND hwnd : app.Windows())
        if (WindowClass(hwnd) == L"TForm" && IsWindowVisible(hwnd)) found.push_back(hwnd);
    return found;
}

TEST(BackgroundUpdateTest, HeldTransferKeepsTheOverlayAndTheWindowOpen) {
    // Both skips come before anything is created, so a machine without the database sandbox or the
    // built program leaves no folder or database behind.
    if (!std::getenv("PGPORT")) GTEST_SKIP() << "PGPORT is not set: no database sandbox";
    const std::wstring exe = PrepareAppFolder();
    if (exe.empty()) GTEST_SKIP() << "Tarpelo.exe is not built";
    // The folder keeps its trailing backslash, because substr runs up to and including the last
    // one, so names are appended to it directly.
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);

    {
        // CREATE DATABASE fails on a name that already exists, so the database is created only
        // when pg_database lacks it. The block closes the admin connection before the test
        // database is opened.
        auto admin = Connect(L"postgres");
        if (admin->QueryRows(L"select 1 from pg_database where datname = 'tarpelo_shell'").Rows.empty())
            admin->QueryRows(L"create database tarpelo_shell");
    }
    // A folder named like an executable, with an Update subfolder, is stored as the company's
    // local_executavel. The results of CreateDirectoryW are ignored, so folders left by an earlier
    // run are reused.
    const std::wstring location = folder + L"Bravelo.exe";
    CreateDirectoryW(location.c_str(), nullptr);
    CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
    {
        auto c = Connect(kDatabase);
        // Dropping and recreating the table leaves exactly one company row on every run.
        c->QueryRows(kCreateEmpresa);
        c->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + location + L"')");
    }
    // The server is held through a unique_ptr so that server.reset() can destroy it mid-test,
    // which ends the held transfer.
    auto server = std::make_unique<HttpTestServer>(ScriptedReply{"", "", 0, true});
    // The ini points the program at the test database and at the server's port. Binary mode keeps
    // each \r\n exactly as written.
    std::ofstream(Utf16ToUtf8(folder + L"Tarpelo.ini"), std::ios::binary)
        << "[Conexao]\r\nServer=" << Env("PGHOST", "127.0.0.1") << "\r\nDatabase=" << Utf16ToUtf8(kDatabase)
        << "\r\nUser_Name=" << Env("PGUSER", "postgres") << "\r\nPassword=" << Env("PGPASSWORD", "")
        << "\r\n[Atualizacao]\r\nlinkUpdate=http://127.0.0.1:" << server->Port() << "/Bravelo.zip\r\n";

    AppProcess app = AppProcess::Start(exe);
    HWND main = app.WaitForWindow(L"TfrmAtualizar", 60000);
    ASSERT_NE(main, nullptr) << "no main window";

    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    // The test waits for both conditions, two visible overlay windows and at least one request, so
    // the checks below run while the transfer is in progress.
    ASSERT_TRUE(WaitUntil([&] { return VisibleOverlay(app).size() == 2 && !server->Requests().empty(); }, 20000))
        << "overlay windows: " << VisibleOverlay(app).size() << ", requests: " << server->Requests().size();
    RECT mainRect, covered{};
    GetWindowRect(main, &mainRect);
    // At least one overlay must have exactly the main window's rectangle, and every overlay must
    // be topmost.
    bool covers = false;
    for (HWND w : VisibleOverlay(app)) {
        GetWindowRect(w, &covered);
        covers = covers || EqualRect(&covered, &mainRect);
        EXPECT_TRUE(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    }
    EXPECT_TRUE(covers) << "no overlay window covers the main window";

    // Closing while the transfer is held is refused with a box; the program goes on.
    PostMessageW(main, WM_CLOSE, 0, 0);
    auto refusal = app.WaitForMessageBox(10000);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->text, L"Aguarde o fim da atualização do programa.");
    EXPECT_EQ(refusal->title, L"Tarpelo");
    DismissMessageBox(refusal->hwnd);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(refusal->hwnd); }, 5000));
    EXPECT_TRUE(app.Running());
    EXPECT_TRUE(IsWindowVisible(main));
    // Refusing the close leaves the overlay in place, still two windows.
    EXPECT_EQ(VisibleOverlay(app).size(), 2u);
    // A second start while it runs does nothing.
    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    // A fixed half-second wait gives the second command time to act. A request count still at 1
    // shows that it started no transfer.
    Sleep(500);
    EXPECT_EQ(server->Requests().size(), 1u);

    // The server goes away: the transfer fails, its own box shows while the worker waits,
    // and the silent end shows nothing more.
    server.reset();
    // Destroying the server makes the transfer fail. The wait allows up to 30 seconds for the
    // failure box to appear.
    auto failure = app.WaitForMessageBox(30000);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, L"Não foi possivel baixar o arquivo !");
    DismissMessageBox(failure->hwnd);
    // After the failure box is dismissed the overlay must close. The 1.5-second wait that follows
    // must find no further box.
    EXPECT_TRUE(WaitUntil([&] { return VisibleOverlay(app).empty(); }, 10000));
    EXPECT_FALSE(app.WaitForMessageBox(1500).has_value()) << "a box after the failed transfer";

    PostMessageW(main, WM_CLOSE, 0, 0);
    // Once the update has ended, closing is no longer refused: the program must exit with code 0
    // within 20 seconds. The prepared folder is then removed.
    EXPECT_EQ(app.WaitForExit(20000), std::optional<DWORD>(0));
    RemoveFolder(folder);
}

}  // namespace
}  // namespace tarpelo
