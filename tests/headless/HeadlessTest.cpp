// The real Tarpelo.exe started with switches under Wine: exit codes, what it prints, the log
// and the JSON report checked against the sandbox database, no window at any moment, Tarpelo.com
// in front of it, and the program update without a box.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

#include "headless/CommandLine.h"
#include "TarpeloVersion.h"
#include "win/CancelSignal.h"
#include "core/Paths.h"
#include "core/Sha256.h"
#include "db/RunLock.h"
#include "log/LogLine.h"
#include "support/AppProcess.h"
#include "support/CommandRun.h"
#include "support/HttpTestServer.h"
#include "support/LogEvents.h"
#include "support/JsonReader.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"

namespace tarpelo {
namespace {

// A real Windows executable (this test program's own bytes): the update stages nothing else.
const std::string& NewVersion() {
    static const std::string bytes = [] {
        wchar_t path[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        return tarpelo::testing::ReadWholeFile(std::wstring(path, n));
    }();
    return bytes;
}

using namespace tarpelo::testing;

constexpr wchar_t kDatabase[] = L"tarpelo_headless";

std::string Narrow(const String& s) { return Utf16ToUtf8(s); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A copy of the program in a fresh folder with its settings for the test database, and a
// fallback folder of its own for the log (LOCALAPPDATA).
class Program {
public:
    Program() : exe_(PrepareAppFolder()) {
        if (exe_.empty()) return;
        folder_ = ExtractFilePath(exe_);
        CopyFileW((TestBinFolder() + L"Tarpelo.com").c_str(), (folder_ + L"Tarpelo.com").c_str(), FALSE);
        CreateDirectoryW((folder_ + L"Update").c_str(), nullptr);
        CreateDirectoryW((folder_ + L"Local").c_str(), nullptr);
        Settings("");
    }
    ~Program() {
        if (!folder_.empty()) RemoveFolder(folder_);
    }
    bool Built() const { return !exe_.empty(); }
    const std::wstring& Folder() const { return folder_; }
    void Settings(const std::string& linkUpdate, const String& database = kDatabase) {
        WriteWholeFile(folder_ + L"Tarpelo.ini", SandboxSettingsIni(database, linkUpdate));
    }
    // The sandbox's settings with more lines after them ("[Execucao]\r\nRepetirAplicados=0\r\n").
    void SettingsWith(const std::string& more) {
        WriteWholeFile(folder_ + L"Tarpelo.ini", SandboxSettingsIni(kDatabase, "") + more);
    }
    void Archive(const std::string& bytes) { WriteWholeFile(folder_ + L"Update\\SQL.zip", bytes); }
    std::string Log() const { return ReadWholeFile(folder_ + L"Tarpelo.log"); }

    // Starts the program (or its companion) with args, its output going to a file. With
    // cancelFirst, its cancel event is made set before the program runs its first instruction,
    // as a Ctrl+C that came while it was starting leaves it.
    void Start(const std::wstring& args, EnvChanges env = {}, const wchar_t* program = L"Tarpelo.exe",
               bool cancelFirst = false) {
        env.insert(env.begin(), {L"LOCALAPPDATA", folder_ + L"Local"});  // unless the caller says otherwise
        const std::wstring path = folder_ + program;
        std::wstring command = L"\"" + path + L"\" " + args;
        std::wstring block = EnvironmentWith(env);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out = CreateFileW((folder_ + L"saida.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        const PROCESS_INFORMATION pi =
            StartWithOutput(path, command, folder_, block, out, cancelFirst ? CREATE_SUSPENDED : 0);
        ASSERT_TRUE(pi.hProcess != nullptr);
        CloseHandle(out);
        if (cancelFirst) {
            cancel_ = CreateEventW(nullptr, TRUE, TRUE, win::CancelEventName(pi.dwProcessId).c_str());
            ResumeThread(pi.hThread);
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    DWORD Pid() const { return pid_; }
    bool Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    // The exit code (999 when it did not end in time); its output is Output().
    DWORD Wait(DWORD ms = 60000) {
        DWORD code = 999;
        if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
        else TerminateProcess(process_, 255);
        CloseHandle(process_);
        process_ = nullptr;
        if (cancel_) CloseHandle(cancel_);
        cancel_ = nullptr;
        return code;
    }
    std::string Output() const { return ReadWholeFile(folder_ + L"saida.txt"); }
    // Runs to the end; the exit code.
    DWORD Run(const std::wstring& args, EnvChanges env = {}) {
        Start(args, std::move(env));
        return Wait();
    }

private:
    std::wstring exe_;
    std::wstring folder_;
    HANDLE process_ = nullptr;
    HANDLE cancel_ = nullptr;
    DWORD pid_ = 0;
};

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no database sandbox";
        ASSERT_TRUE(app.Built()) << "Tarpelo.exe is not built";
        db = OpenSandboxDatabase(kDatabase);
        db->QueryRows(L"drop table if exists produto; drop table if exists lote; drop schema if exists tarpelo cascade");
    }
    String Column(const String& sql) { return testing::Column(*db, sql); }
    // The sales application installed beside the program, with its Update folder, and the
    // company's row pointing at it: what the program update needs.
    void InstallSalesApplication();
    Program app;
    std::unique_ptr<db::TFDConnection> db;
};

std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
    ZipWriter z;
    for (const auto& [name, text] : files) z.Add(name, text);
    return z.Build();
}

void Headless::InstallSalesApplication() {
    db->QueryRows(kCreateEmpresa);
    const std::wstring location = app.Folder() + L"Bravelo\\Bravelo.exe";
    CreateDirectoryW((app.Folder() + L"Bravelo").c_str(), nullptr);
    CreateDirectoryW(location.c_str(), nullptr);
    CreateDirectoryW((location + L"\\Update").c_str(), nullptr);
    db->QueryRows(L"insert into empresa (fantasia, local_executavel) values ('Loja', '" + location + L"')");
}

// The server's reply that hands over an archive.
std::string OkHead(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

const std::string kCreate = "create table produto (id integer primary key, nome text);\n";
const std::string kFill = "insert into produto values (1, 'arroz');\ninsert into produto values (2, 'feijao');\n";
const std::string kFailing = "insert into produto values (3, 'sal');\ninsert into produto values (3, 'sal de novo');\n";

TEST_F(Headless, ExitCodesAndWhatIsPrinted) {
    struct Row {
        const char* name;
        std::string archive;  // empty: none
        std::wstring args;
        EnvChanges env;
        DWORD code;
        std::string printed;
        String rows;  // the table afterwards ("-" when it does not exist)
    };
    const std::string damaged = Zip({{"001.sql", kCreate}}).substr(0, 40);
    // A folder named like a script: listed, but the runner cannot read it, and 003.sql never runs.
    ZipWriter folderScript;
    folderScript.Add("001.sql", kCreate);
    folderScript.AddFolder("002.sql/");
    folderScript.Add("003.sql", kFill);
    const std::string unreadable = folderScript.Build();
    // A symbolic link made on Unix, and two names Windows takes for one (fullwidth a and A).
    ZipWriter linked;
    linked.Add("001.sql", kCreate);
    ZipEntry& link = linked.Add("002.sql", "/etc/passwd", 0);
    link.versionMadeBy = 0x031E;
    link.externalAttributes = 0120777u << 16;
    ZipWriter alike;
    alike.Add("\xEF\xBD\x81.sql", kCreate).flags = 0x0800;
    alike.Add("\xEF\xBC\xA1.sql", kFill).flags = 0x0800;
    const Row rows[] = {
        {"clean", Zip({{"001.sql", kCreate}, {"002.sql", kFill}}), L"/executar", {}, 0,
         "— 2 scripts, 3 comandos, sem falhas", L"arroz|feijao"},
        {"failing statement", Zip({{"001.sql", kCreate + kFailing}}), L"-EXECUTAR", {}, 1,
         "A execução terminou com falhas em 1 script:\r\n\r\n001.sql: 1 comando falhou\r\n    linha 3 [23505]: "
         "duplicate key value violates unique constraint \"produto_pkey\"",
         L"sal"},
        {"missing archive", "", L"/executar", {}, 2, "Não foi possível descompactar o arquivo ", L"-"},
        {"damaged archive", damaged, L"/Executar", {}, 2, "— o arquivo SQL.zip não pôde ser usado", L"-"},
        {"a symbolic link", linked.Build(), L"/executar", {}, 2, "a entrada \"002.sql\" é um link simbólico", L"-"},
        {"names Windows takes for one", alike.Build(), L"/executar", {}, 2, "são o mesmo arquivo no Windows", L"-"},
        {"no server", Zip({{"001.sql", kCreate}}), L"/executar", {{L"PGPORT", L"1"}}, 2,
         "Nenhum script foi executado. Não foi possível conectar ao banco de dados: ", L"-"},
        {"unknown switch", Zip({{"001.sql", kCreate}}), L"/executa", {}, 3, "Opção desconhecida: \"/executa\".", L"-"},
        {"report in a missing folder", Zip({{"001.sql", kCreate}}), L"/executar /relatorio:nada\\r.json", {}, 3,
         "A pasta do relatório não existe", L"-"},
        {"usage", "", L"-?", {}, 0, "Uso: Tarpelo [/executar", L"-"},
        {"usage names the version", "", L"/?", {}, 0, "Tarpelo versão " TARPELO_VERSION "\r\n", L"-"},
        {"script that cannot be read", unreadable, L"/executar", {}, 2, "— 2 scripts, 1 comando, interrompida",
         L""},
        // Transactions the scripts open themselves end as they say.
        {"script ending inside a block", Zip({{"001.sql", kCreate + "begin;\ninsert into produto values (3, 'sal');\n"}, {"002.sql", kFill}}),
         L"/executar", {}, 1, "linha 3: o script terminou com uma transação aberta; ela foi desfeita", L"arroz|feijao"},
        {"forgiven DROP failing a block", Zip({{"001.sql", kCreate + "begin;\n" + kFill + "drop table inexistente;\ncommit;\n"}}),
         L"/executar", {}, 1, "linha 6 [25P02]: A transação não foi confirmada", L""},
        {"DROP of two objects, one missing", Zip({{"001.sql", kCreate + "drop table inexistente, produto;\n" + kFill}}),
         L"/executar", {}, 1, "linha 2 [42P01]", L"arroz|feijao"},
        {"session ended by the server", Zip({{"001.sql", kCreate + "select pg_terminate_backend(pg_backend_pid());\n" + kFill}}),
         L"/executar", {}, 1, "linha 2 [57P01]", L"arroz|feijao"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        db->QueryRows(L"drop table if exists produto");
        DeleteFileW((app.Folder() + L"Update\\SQL.zip").c_str());
        RemoveTree(app.Folder() + L"Update\\SQL");  // scripts left there would run again
        if (!r.archive.empty()) app.Archive(r.archive);
        EXPECT_EQ(app.Run(r.args, r.env), r.code) << r.name;
        EXPECT_TRUE(Contains(app.Output(), r.printed)) << r.name << ": " << app.Output();
        const bool exists = Column(L"select count(*) from pg_tables where tablename = 'produto'") == L"1";
        EXPECT_EQ(Narrow(exists ? Column(L"select nome from produto order by id") : L"-"), Narrow(r.rows)) << r.name;
    }
}

// Whoever reads the output of a run that waits for another learns it at once, not at the end.
TEST_F(Headless, WaitingForAnotherRunIsPrintedWhileItWaits) {
    app.Archive(Zip({{"001.sql", kCreate}}));
    db::TRunLock other(*db);
    std::atomic<bool> never{false};
    ASSERT_EQ(other.Acquire(never, std::chrono::milliseconds(0), nullptr), db::TRunLock::TResult::Taken);
    app.Start(L"/executar");
    const std::string waiting = "Aguardando outra execução\u2026 (Tarpelo em ";
    EXPECT_TRUE(WaitUntil([&] { return Contains(app.Output(), waiting); }, 30000)) << app.Output();
    EXPECT_TRUE(app.Running()) << "said only at the end";
    other.Release();
    EXPECT_EQ(app.Wait(), 0u) << app.Output();
    EXPECT_EQ(Column(L"select count(*) from produto"), L"0");
}

// The folder search for "*.sql" also matches 8.3 short names; only a file whose own extension
// is ".sql", in any case, is a script.
TEST_F(Headless, OnlyFilesWhoseOwnExtensionIsSqlRun) {
    struct Row { const char* name; bool runs; };
    const Row rows[] = {
        {"001.sql", true}, {"d.SQL", true}, {"e.Sql", true}, {"003_ajuste.sql_old", false},
        {"x.sqlite", false}, {"x.sqlx", false}, {"x.sql~", false}, {"sql", false}, {"x.sql.txt", false},
    };
    ZipWriter z;
    z.Add("000.sql", kCreate);
    for (size_t i = 0; i < std::size(rows); ++i)
        z.Add(rows[i].name, "insert into produto values (" + std::to_string(i + 1) + ", '" + rows[i].name + "');\n");
    app.Archive(z.Build());
    EXPECT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    const String ran = L"|" + Column(L"select nome from produto order by nome") + L"|";
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json")));
    std::string scripts = "|";
    for (const JsonValue& script : report["scripts"].items) scripts += script["name"].text + "|";
    EXPECT_EQ(scripts, "|000.sql|001.sql|d.SQL|e.Sql|");
    for (size_t i = 0; i < std::size(rows); ++i) {
        const bool found = ran.find(L"|" + Utf8ToUtf16(rows[i].name) + L"|") != String::npos;
        EXPECT_EQ(found, rows[i].runs) << "row " << i << " (" << rows[i].name << "): " << Narrow(ran);
    }
}

// psql's commands that scripts use: \i and \ir read a file of the archive in their place (a
// script that another one includes runs only there, as psql runs only the files it is given,
// and one in a subfolder never runs on its own), \copy takes the lines after it as its rows,
// "\;" joins statements; a failure in an included file names that file in the report, the
// log and the end text.
TEST_F(Headless, PsqlIncludesCopyAndJoinedStatementsRunAsInPsql) {
    const std::string main = kCreate +
                             "\\i 000_dados.sql\n"
                             "\\i partes/mais.sql\n"
                             "\\copy produto (id, nome) from stdin\n5\tsal\n6\tmilho\n\\.\n"
                             "insert into produto values (7, 'cafe') \\; insert into produto values (8, 'cha');\n"
                             "\\ir partes/falha.sql\n";
    app.Archive(Zip({{"000_dados.sql", kFill},
                     {"001_principal.sql", main},
                     {"partes/mais.sql", "insert into produto values (4, 'oleo');\n"},
                     {"partes/falha.sql", "insert into produto values (9, 'mel');\n\ninsert into produto values (1, 'arroz');\n"}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 1u) << app.Output();
    EXPECT_EQ(Narrow(Column(L"select string_agg(id::text, ',' order by id) from produto")), "1,2,4,5,6,7,8,9");
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json")));
    const JsonValue& scripts = report["scripts"];
    ASSERT_EQ(scripts.items.size(), 2u);
    EXPECT_EQ(scripts[0]["name"].text, "000_dados.sql");
    EXPECT_EQ(scripts[0]["skipped"].text, "included");
    EXPECT_EQ(scripts[0]["statements"].Int(), 0);
    EXPECT_EQ(scripts[1]["name"].text, "001_principal.sql");
    EXPECT_EQ(scripts[1]["failures"].Int(), 1);
    const JsonValue& error = scripts[1]["errors"][0];
    EXPECT_EQ(error["line"].Int(), 3);
    EXPECT_EQ(error["included_file"].text, "partes\\falha.sql");
    EXPECT_EQ(error["sqlstate"].text, "23505");
    const auto events = Events(app.Log());
    const auto* failure = Find(events, "execucao.falha");
    EXPECT_EQ(Field(failure, "script"), "001_principal.sql") << app.Log();
    EXPECT_EQ(Field(failure, "incluido"), "partes\\falha.sql") << app.Log();
    EXPECT_EQ(Field(failure, "linha"), "3") << app.Log();
    EXPECT_EQ(Field(Find(events, "execucao.script", 0), "pulado"), "incluido") << app.Log();
    EXPECT_TRUE(Contains(app.Output(), "partes\\falha.sql, linha 3 [23505]")) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "outro script os inclui (\\i) e eles foram executados ali: 000_dados.sql."))
        << app.Output();
}

// Which scripts of an archive run on their own when they include one another: those no other
// script includes; what they include, at any depth, runs only there; scripts that only
// include each other all run, each refusing to include itself again.
TEST_F(Headless, ScriptsIncludedByAnotherRunOnlyWhereIncluded) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> files;
        DWORD exitCode;
        std::string ran;      // the scripts run on their own, in order
        std::string skipped;  // those skipped as included
        std::string names;    // produto's names, in the order inserted
    };
    const std::string create = "create table produto (seq serial, nome text);\n";
    auto insert = [](const char* name) { return std::string("insert into produto (nome) values ('") + name + "');\n"; };
    const Row rows[] = {
        // 0: 003 includes 001, which includes 002: only 003 runs
        {{{"001.sql", insert("b") + "\\i 002.sql\n"}, {"002.sql", insert("c")}, {"003.sql", create + "\\i 001.sql\n" + insert("d")}},
         0, "|003.sql|", "|001.sql|002.sql|", "b|c|d"},
        // 1: 001 and 002 include each other and nothing else includes them: both run, and
        // neither includes itself again
        {{{"000.sql", create}, {"001.sql", insert("a") + "\\i 002.sql\n"}, {"002.sql", insert("b") + "\\i 001.sql\n"}},
         1, "|000.sql|001.sql|002.sql|", "|", "a|b|b|a"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        db->QueryRows(L"drop table if exists produto; drop schema if exists tarpelo cascade");
        RemoveFolder(app.Folder() + L"Update\\SQL");  // no script of the row before
        app.Archive(Zip(rows[i].files));
        EXPECT_EQ(app.Run(L"/executar /relatorio:r.json"), rows[i].exitCode) << "row " << i << ": " << app.Output();
        JsonValue report;
        ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json"))) << "row " << i;
        std::string ran = "|", skipped = "|";
        for (const JsonValue& script : report["scripts"].items) {
            if (script["skipped"].text == "included") skipped += script["name"].text + "|";
            else ran += script["name"].text + "|";
        }
        EXPECT_EQ(ran, rows[i].ran) << "row " << i;
        EXPECT_EQ(skipped, rows[i].skipped) << "row " << i;
        EXPECT_EQ(Narrow(Column(L"select string_agg(nome, '|' order by seq) from produto")), rows[i].names) << "row " << i;
    }
}

// The report is written whole or not at all, and a caller never reads the previous run's: a
// folder named as the report is refused before the run; a report that cannot be written takes
// the old one away and ends with exit code 2.
TEST_F(Headless, ReportReplacedWholeOrNotLeftBehind) {
    struct Row {
        const char* what;
        std::wstring args;
        const char* old;        // the earlier report's content, or nullptr
        bool held;              // another program holds it, letting nobody delete it
        DWORD code;
        std::string printed;
        const char* after;      // "json": this run's report; nullptr: no report; else that content
        bool ran;
    };
    const Row rows[] = {
        {"report named a folder", L"/executar /relatorio:relatorios", nullptr, false, 3,
         "O relatório indicado é uma pasta: \"", nullptr, false},
        {"earlier report replaced", L"/executar /relatorio:r.json", "anterior", false, 0,
         "sem falhas", "json", true},
        {"earlier report held open", L"/executar /relatorio:r.json", "anterior", true, 2,
         "O relatório anterior também não pôde ser apagado: não o use.", "anterior", true},
    };
    CreateDirectoryW((app.Folder() + L"relatorios").c_str(), nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        db->QueryRows(L"drop table if exists produto");
        RemoveTree(app.Folder() + L"Update\\SQL");
        app.Archive(Zip({{"001.sql", kCreate}}));
        const std::wstring report = app.Folder() + L"r.json";
        SetFileAttributesW(report.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(report.c_str());
        if (r.old) WriteWholeFile(report, r.old);
        HANDLE holder = r.held ? CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                               : INVALID_HANDLE_VALUE;
        EXPECT_EQ(app.Run(r.args), r.code) << "row " << i << " (" << r.what << "): " << app.Output();
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        EXPECT_TRUE(Contains(app.Output(), r.printed)) << "row " << i << " (" << r.what << "): " << app.Output();
        if (!r.after) {
            EXPECT_FALSE(PathExists(report)) << "row " << i << " (" << r.what << ")";
        } else if (std::string(r.after) == "json") {
            JsonValue json;
            ASSERT_NO_THROW(json = JsonReader::Parse(ReadWholeFile(report))) << "row " << i;
            EXPECT_EQ(json["exit_code"].Int(), 0) << "row " << i;
        } else {
            EXPECT_EQ(ReadWholeFile(report), r.after) << "row " << i;
        }
        const bool exists = Column(L"select count(*) from pg_tables where tablename = 'produto'") == L"1";
        EXPECT_EQ(exists, r.ran) << "row " << i << " (" << r.what << ")";
        // No temporary file of the report stays beside it.
        for (const std::wstring& name : ListTree(app.Folder()))
            EXPECT_EQ(name.find(L".tmp"), std::wstring::npos) << "row " << i << ": " << Narrow(name);
    }
    SetFileAttributesW((app.Folder() + L"r.json").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A cancel that comes while the program is still starting (before the settings and the
// connection) is kept: the run ends with exit code 2 and nothing unpacked or run; the program
// update stages nothing.
TEST_F(Headless, CancelBeforeTheRunStartsRunsNothing) {
    InstallSalesApplication();
    const std::string zip = Zip({{"Bravelo.exe", NewVersion()}});
    HttpTestServer server({OkHead(zip), zip});
    app.Settings("http://127.0.0.1:" + std::to_string(server.Port()) + "/Bravelo.zip");
    app.Archive(Zip({{"001.sql", kCreate}}));
    struct Row { std::wstring args; std::string printed; const char* endEvent; const char* endField; const char* outcome; };
    const Row rows[] = {
        {L"/executar /relatorio:r.json", "A execução foi cancelada antes de qualquer script.", "execucao.fim", "resultado",
         "cancelada"},
        {L"/atualizar", "Atualização cancelada; nada foi atualizado.", "atualizacao.fim", "resultado", "falhou"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        DeleteFileW((app.Folder() + L"Tarpelo.log").c_str());
        app.Start(rows[i].args, {}, L"Tarpelo.exe", true);
        EXPECT_EQ(app.Wait(), 2u) << "row " << i << ": " << app.Output();
        EXPECT_TRUE(Contains(app.Output(), rows[i].printed)) << "row " << i << ": " << app.Output();
        EXPECT_EQ(Field(Find(Events(app.Log()), rows[i].endEvent), rows[i].endField), rows[i].outcome)
            << "row " << i << ": " << app.Log();
    }
    EXPECT_EQ(Column(L"select count(*) from pg_tables where tablename = 'produto'"), L"0");
    EXPECT_FALSE(PathExists(app.Folder() + L"Update\\SQL")) << "the archive was unpacked";
    EXPECT_FALSE(PathExists(app.Folder() + L"Bravelo\\Bravelo.tmp")) << "the update was staged";
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json")));
    EXPECT_TRUE(report["cancelled"].boolean);
    EXPECT_EQ(report["exit_code"].Int(), 2);
}

// The password typed into Tarpelo.ini, in the encoding Notepad saved it in, logs in; it is
// protected only then, and one that does not log in stays as typed.
TEST_F(Headless, PasswordIsProtectedOnlyAfterItLoggedIn) {
    db->QueryRows(L"drop role if exists tarpelo_acento");
    db->QueryRows(L"create role tarpelo_acento login password 'A\u00e7\u00facar-\u20ac'");
    // The copy before the run logs in with the same password: the role must be able to read
    // what it saves.
    db->QueryRows(L"grant pg_read_all_data to tarpelo_acento");
    struct Row { const char* what; std::string password; DWORD code; bool protectedAfter; };
    const Row rows[] = {
        {"UTF-8 without a mark", "A\xC3\xA7\xC3\xBA" "car-\xE2\x82\xAC", 0, true},
        {"ANSI (code page 1252)", "A\xE7\xFA" "car-\x80", 0, true},
        {"UTF-8, a wrong password", "A\xC3\xA7\xC3\xBA" "car", 2, false},
    };
    app.Archive(Zip({{"001.sql", "select 1;\n"}}));
    for (size_t i = 0; i < std::size(rows); ++i) {
        RemoveTree(app.Folder() + L"Update\\SQL");
        const std::string ini = "[Conexao]\r\nServer=" + Narrow(EnvText("PGHOST", L"127.0.0.1")) + "\r\nDatabase=" +
                                Narrow(kDatabase) + "\r\nUser_Name=tarpelo_acento\r\nPassword=" + rows[i].password +
                                "\r\nPort=" + Narrow(EnvText("PGPORT", L"")) + "\r\n";
        WriteWholeFile(app.Folder() + L"Tarpelo.ini", ini);
        EXPECT_EQ(app.Run(L"/executar"), rows[i].code) << "row " << i << " (" << rows[i].what << "): " << app.Output();
        const std::string after = ReadWholeFile(app.Folder() + L"Tarpelo.ini");
        if (rows[i].protectedAfter) {
            EXPECT_EQ(after.find("Password="), std::string::npos) << "row " << i << ": " << after;
            EXPECT_TRUE(Contains(after, "\r\nPasswordProtected=")) << "row " << i << ": " << after;
            EXPECT_TRUE(Contains(after, "User_Name=tarpelo_acento\r\n")) << "row " << i << ": " << after;
            // And the protected form logs in again.
            EXPECT_EQ(app.Run(L"/executar"), 0u) << "row " << i << ": " << app.Output();
        } else {
            EXPECT_EQ(after, ini) << "row " << i;
        }
    }
    app.Settings("");
    db->QueryRows(L"drop role if exists tarpelo_acento");
}

TEST_F(Headless, ReportMatchesTheDatabase) {
    const std::string second = "insert into produto values (10, 'oleo');\nselect nada();\n"
                               "insert into produto values (11, 'acucar');\n";
    const std::string archive = Zip({{"001_cria.sql", kCreate + kFill}, {"002_mais.sql", second}});
    app.Archive(archive);
    ASSERT_EQ(app.Run(L"/executar \"/relatorio:relatório da loja.json\""), 1u) << app.Output();
    const std::string text = ReadWholeFile(app.Folder() + L"relatório da loja.json");
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(text)) << text;

    EXPECT_EQ(report["version"].text, TARPELO_VERSION);
    EXPECT_EQ(report["exit_code"].Int(), 1);
    EXPECT_FALSE(report["cancelled"].boolean);
    // The sandbox offers no TLS: the session is plain, and the start of the log says so.
    EXPECT_TRUE(Contains(text, "\"tls\": null")) << text;
    EXPECT_EQ(Field(Find(Events(app.Log()), "execucao.inicio"), "tls"), "nao") << app.Log();
    EXPECT_EQ(report["archive"]["outcome"].text, "unpacked");
    EXPECT_EQ(report["archive"]["sha256"].text, Sha256Hex(archive));
    EXPECT_EQ(report["archive"]["path"].text, Narrow(app.Folder() + L"Update\\SQL.zip"));
    ASSERT_TRUE(log::ParseLogTime(report["started"].text)) << report["started"].text;
    ASSERT_TRUE(log::ParseLogTime(report["finished"].text)) << report["finished"].text;
    EXPECT_LE(log::ParseLogTime(report["started"].text)->UtcMilliseconds(),
              log::ParseLogTime(report["finished"].text)->UtcMilliseconds());

    const JsonValue& scripts = report["scripts"];
    ASSERT_EQ(scripts.items.size(), 2u);
    EXPECT_EQ(scripts[0]["name"].text, "001_cria.sql");
    EXPECT_EQ(scripts[0]["sha256"].text, Sha256Hex(kCreate + kFill));
    EXPECT_EQ(scripts[1]["sha256"].text, Sha256Hex(second));
    // What the database holds is what the report says succeeded.
    const long long rowsInTable = std::stoll(Narrow(Column(L"select count(*) from produto")));
    const long long inserts = 2 + 2;  // two in each script
    EXPECT_EQ(scripts[0]["statements"].Int() + scripts[1]["statements"].Int(), 1 + inserts + 1);
    EXPECT_EQ(scripts[0]["failures"].Int() + scripts[1]["failures"].Int(), 1);
    EXPECT_EQ(rowsInTable, inserts);
    EXPECT_EQ(report["statements"].Int(), 6);
    EXPECT_EQ(report["failures"].Int(), 1);
    const JsonValue& error = scripts[1]["errors"][0];
    EXPECT_EQ(error["line"].Int(), 2);
    EXPECT_EQ(error["sqlstate"].text, "42883");
    EXPECT_TRUE(Contains(error["message"].text, "nada()")) << error["message"].text;
    EXPECT_TRUE(Contains(error["hint"].text, "No function matches")) << error["hint"].text;
    EXPECT_EQ(Narrow(Column(L"select nome from produto where id >= 10 order by id")), "oleo|acucar");
}

// Each script of an archive starts as the first did: a search_path, a role or a string syntax
// one script set does not decide where the next one's objects land or how it is read.
TEST_F(Headless, ScriptsDoNotInheritTheSessionOfTheOneBefore) {
    app.Archive(Zip({{"001.sql", "set search_path = pg_catalog;\nset standard_conforming_strings = off;\n"},
                     {"002.sql", "create table produto (id integer primary key, nome text);\n"
                                 "insert into produto values (1, 'a\\b');\n"}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    EXPECT_EQ(Narrow(Column(L"select nome from public.produto")), "a\\b");
    const auto events = Events(app.Log());
    EXPECT_EQ(Field(Find(events, "execucao.script", 0), "sessao_restaurada"), "sim") << app.Log();
    EXPECT_EQ(Field(Find(events, "execucao.script", 1), "sessao_restaurada"), "<none>") << app.Log();
}

// A long script whose session is ended inside a transaction block it opened: no statement of
// the lost block commits on its own, nothing is sent before what was queued ahead of it, and
// the report counts as failures exactly the lines the table lacks.
TEST_F(Headless, LostBlockIsReportedAsTheDatabaseHasIt) {
    db->QueryRows(L"create table produto (id integer primary key, nome text)");
    std::string script;
    for (int line = 1; line <= 1502; ++line) {
        const std::string n = std::to_string(line);
        script += line == 400   ? "begin;\n"
                  : line == 500 ? "select pg_terminate_backend(pg_backend_pid());\n"
                  : line == 1200 ? "commit;\n"
                                 : "insert into produto values (" + n + ", 'item " + n + "');\n";
    }
    app.Archive(Zip({{"001.sql", script}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 1u) << app.Output();
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json")));
    // Lines 401 to 1200 took no effect: the block's inserts before the break were undone with
    // it, the break is its own failure, the rest of the block never ran.
    EXPECT_EQ(Narrow(Column(L"select count(*) from produto where id between 401 and 1200")), "0");
    EXPECT_EQ(Narrow(Column(L"select count(*) from produto")), "701");
    EXPECT_EQ(report["failures"].Int(), 800);
    EXPECT_EQ(report["statements"].Int(), 1502);
    const JsonValue& errors = report["scripts"][0]["errors"];
    ASSERT_FALSE(errors.items.empty());
    EXPECT_EQ(errors[0]["line"].Int(), 401);
    for (const JsonValue& e : errors.items) {
        const long long line = e["line"].Int();
        EXPECT_TRUE(line >= 401 && line <= 1200) << "line " << line << " counted as failed but took effect";
    }
}

// The run's own session is ended in the middle of its script, and another run waiting for the
// database takes it in that moment: the run does not go on beside it. It stops there with
// exit code 2, naming the other run; what was left of its script never runs.
TEST_F(Headless, RunStopsWhenAnotherTookTheDatabaseAtAReconnect) {
    db->QueryRows(L"create table produto (id integer primary key, nome text)");
    app.Archive(Zip({{"001.sql", "select pg_sleep(2);\ninsert into produto values (1, 'arroz');\n"
                                 "select pg_terminate_backend(pg_backend_pid());\ninsert into produto values (3, 'sal');\n"}}));
    app.Start(L"/executar /relatorio:r.json");
    const String held = L"select count(*) from pg_locks where locktype = 'advisory' and granted and objsubid = 2 "
                        L"and (classid, objid) = (1415672432, 6646895)";
    for (int i = 0; i < 300 && Column(held) != L"1"; ++i) ::Sleep(50);
    ASSERT_EQ(Column(held), L"1") << "the run never took its lock";
    // Waits in the server, and gets the lock the moment the run's session ends.
    auto other = OpenSandboxDatabase(kDatabase);
    std::thread waiter([&] { other->QueryRows(L"select pg_advisory_lock(1415672432, 6646895)"); });
    const DWORD code = app.Wait();
    waiter.join();
    EXPECT_EQ(code, 2u) << app.Output();
    EXPECT_EQ(Narrow(Column(L"select string_agg(id::text, ',') from produto")), "1");
    const std::string report = ReadWholeFile(app.Folder() + L"r.json");
    EXPECT_TRUE(Contains(report, "outra execução (Tarpelo em 127.0.0.1)")) << report;
    EXPECT_TRUE(Contains(app.Output(), "outra execução")) << app.Output();
    other->QueryRows(L"select pg_advisory_unlock_all()");
}

// Scripts in every encoding a shop's files come in, run into a LATIN1 database: the database
// holds the files' text, a character LATIN1 lacks is a failure, a file mixing encodings is not
// run, a refused COPY's data is passed over and counted, COPY FROM STDOUT and data ending with
// the file load, "\g" sends; the report and the log say how each script was read.
TEST_F(Headless, ScriptsReachALatin1DatabaseAsWritten) {
    const String database = L"tarpelo_headless_latin1";
    {
        db::TFDConnection admin(nullptr);
        admin.Params = SandboxParams(L"postgres");
        admin.Open();
        admin.QueryRows(L"drop database if exists " + database + L" with (force)");
        admin.QueryRows(L"create database " + database + L" encoding 'LATIN1' lc_collate 'C' lc_ctype 'C' template template0");
    }
    app.Settings("", database);
    std::string utf16 = "\xFF\xFE";
    for (wchar_t c : std::wstring(L"insert into texto values (3, 'café');\r\n")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    struct Row {
        const char* name;
        std::string bytes;
        const char* encoding;  // in the report; empty: null
        std::string failures;  // "line[SQLSTATE]" with "+skipped" for a refused COPY's data
    };
    const Row rows[] = {
        {"001_utf8.sql", "create table texto (n int, v text);\ninsert into texto values (1, 'a\xC3\xA7\xC3\xA3o \xC3\xA9');\n",
         "utf-8", ""},
        {"002_ansi.sql", "insert into texto values (2, 'p\xE3o \xE9');\r\n", "ansi", ""},
        {"003_utf16.sql", utf16, "utf-16le", ""},
        {"004_euro.sql", "insert into texto values (4, '\xE2\x82\xAC');\n", "utf-8", "1[22P05]"},
        {"005_mista.sql", "insert into texto values (5, 'a\xC3\xA7\xC3\xA3o');\n-- \x96\n", "", "2[22021]"},
        {"006_copy.sql",
         "\xEF\xBB\xBF" "copy nao_existe from stdin;\n1\tx\n2\ty\n\\.\ninsert into texto values (6, 'ok');\n"
         "copy texto from stdout;\n7\tfim\n",
         "utf-8-bom", "1[42P01]+2"},
        {"007_meta.sql", "insert into texto values (8, 'g') \\g\n", "ansi", ""},
        // 008: Notepad's ANSI whose C3 94 would read as UTF-8 is ANSI; LATIN1 lacks the quotes
        {"008_aspas.sql", "insert into texto values (9, '\x93IRM\xC3\x94');\n", "ansi", "1[22P05]"},
        // 009: a file in a code page naming its encoding goes as its bytes, as psql sends them
        {"009_latin1.sql", "set client_encoding to 'LATIN1';\ninsert into texto values (10, 'a\xE7\xE3o \xC3\xA9');\n", "ansi",
         ""},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const Row& r : rows) files.emplace_back(r.name, r.bytes);
    app.Archive(Zip(files));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 1u) << app.Output();
    auto latin1 = OpenSandboxDatabase(database);
    EXPECT_EQ(Narrow(testing::Column(*latin1, L"select n || ':' || v from texto order by n")),
              "1:a\xC3\xA7\xC3\xA3o \xC3\xA9|2:p\xC3\xA3o \xC3\xA9|3:caf\xC3\xA9|6:ok|7:fim|8:g|"
              "10:a\xC3\xA7\xC3\xA3o \xC3\x83\xC2\xA9");
    const std::string text = ReadWholeFile(app.Folder() + L"r.json");
    JsonValue report;
    ASSERT_NO_THROW(report = JsonReader::Parse(text)) << text;
    const JsonValue& scripts = report["scripts"];
    ASSERT_EQ(scripts.items.size(), std::size(rows)) << text;
    const auto events = Events(app.Log());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const JsonValue& s = scripts[i];
        EXPECT_EQ(s["name"].text, rows[i].name) << "row " << i;
        EXPECT_EQ(s["encoding"].text, rows[i].encoding) << "row " << i;
        std::string failures;
        for (const JsonValue& e : s["errors"].items) {
            failures += (failures.empty() ? "" : ",") + std::to_string(e["line"].Int()) + "[" + e["sqlstate"].text + "]";
            if (e["skipped_data_lines"].Int() > 0) failures += "+" + std::to_string(e["skipped_data_lines"].Int());
        }
        EXPECT_EQ(failures, rows[i].failures) << "row " << i << ": " << text;
        EXPECT_EQ(Field(Find(events, "execucao.script", i), "codificacao"), *rows[i].encoding ? rows[i].encoding : "<none>")
            << "row " << i;
    }
    const log::TParsedEvent* copyFailure = Find(events, "execucao.falha", 2);
    EXPECT_EQ(Field(copyFailure, "script"), "006_copy.sql");
    EXPECT_EQ(Field(copyFailure, "linhas_de_dados_ignoradas"), "2");
    EXPECT_TRUE(Contains(Field(Find(events, "execucao.falha", 1), "mensagem"), "O arquivo mistura codifica"))
        << app.Log();
}

// One run: a script with a NOTICE, a WARNING and failures carrying DETAIL and HINT, then a
// script whose long statement is cancelled through the event Tarpelo.com sets on Ctrl+C. No
// window exists at any moment; the log tells it all, and never the password.
TEST_F(Headless, LogOfARunWithFailuresANoticeAndACancellation) {
    const std::string first =
        kCreate +
        "do $$ begin raise notice 'aviso % da carga', 1 using detail = 'detalhe do aviso', hint = 'dica do aviso'; end $$;\n"
        "do $$ begin raise warning 'cuidado'; end $$;\n"
        "do $$ begin raise exception 'falhou aqui' using detail = 'linha A\nlinha B', hint = 'veja \"x\"'; end $$;\n"
        + kFailing;
    app.Archive(Zip({{"001.sql", first}, {"002.sql", "select pg_sleep(60);\n"}, {"003.sql", kFill}}));
    app.Start(L"/executar");
    std::vector<HWND> windows;
    const bool sleeping = WaitUntil(
        [&] {
            for (HWND w : TopWindowsOfProcess(app.Pid())) windows.push_back(w);
            return Column(L"select count(*) from pg_stat_activity where state = 'active' and "
                          L"query like 'select pg_sleep(60)%'") == L"1";
        },
        30000, 50);
    ASSERT_TRUE(sleeping) << app.Output();
    HANDLE cancel = OpenEventW(EVENT_MODIFY_STATE, FALSE, win::CancelEventName(app.Pid()).c_str());
    ASSERT_NE(cancel, nullptr);
    SetEvent(cancel);
    CloseHandle(cancel);
    EXPECT_EQ(app.Wait(20000), 2u) << app.Output();
    EXPECT_TRUE(windows.empty()) << windows.size() << " window(s), the first of class " << Narrow(WindowClass(windows[0]));
    EXPECT_EQ(Column(L"select count(*) from produto"), L"1");  // 003.sql never ran

    const std::string text = app.Log();
    const auto events = Events(text);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.Name);
    const std::vector<std::string> expected = {
        "execucao.inicio", "execucao.assinatura", "execucao.arquivo", "execucao.copia", "execucao.aviso", "execucao.aviso",
        "execucao.falha", "execucao.falha", "execucao.script", "execucao.script", "execucao.cancelada", "execucao.mensagem",
        "execucao.fim"};
    EXPECT_EQ(names, expected) << text;

    const auto* start = Find(events, "execucao.inicio");
    EXPECT_EQ(Field(start, "versao"), TARPELO_VERSION);
    EXPECT_EQ(Field(start, "banco"), Narrow(kDatabase));
    EXPECT_EQ(Field(start, "modo"), "linha-de-comando");
    const auto* notice = Find(events, "execucao.aviso");
    EXPECT_EQ(Field(notice, "script"), "001.sql");
    EXPECT_EQ(Field(notice, "linha"), "2");
    EXPECT_EQ(Field(notice, "gravidade"), "NOTICE");
    EXPECT_EQ(Field(notice, "mensagem"), "aviso 1 da carga");
    EXPECT_EQ(Field(notice, "detalhe"), "detalhe do aviso");
    EXPECT_EQ(Field(notice, "dica"), "dica do aviso");
    EXPECT_EQ(Field(Find(events, "execucao.aviso", 1), "gravidade"), "WARNING");
    const auto* failure = Find(events, "execucao.falha");
    EXPECT_EQ(Field(failure, "linha"), "4");
    EXPECT_EQ(Field(failure, "sqlstate"), "P0001");
    EXPECT_EQ(Field(failure, "mensagem"), "falhou aqui");
    EXPECT_EQ(Field(failure, "detalhe"), "linha A\nlinha B");
    EXPECT_EQ(Field(failure, "dica"), "veja \"x\"");
    EXPECT_EQ(Field(Find(events, "execucao.falha", 1), "sqlstate"), "23505");
    const auto* script = Find(events, "execucao.script");
    EXPECT_EQ(Field(script, "sha256"), Sha256Hex(first));
    EXPECT_EQ(Field(script, "comandos"), "6");
    EXPECT_EQ(Field(script, "falhas"), "2");
    const auto* cancelled = Find(events, "execucao.cancelada");
    EXPECT_EQ(Field(cancelled, "script"), "002.sql");
    EXPECT_EQ(Field(cancelled, "comandos"), "0");  // the cancelled statement is not counted
    const auto* end = Find(events, "execucao.fim");
    EXPECT_EQ(Field(end, "resultado"), "cancelada");
    EXPECT_EQ(Field(end, "scripts"), "2");
    EXPECT_EQ(Field(end, "falhas"), "2");
    EXPECT_EQ(Field(end, "codigo"), "2");
    // The whole run's count, and the script's where they differ.
    EXPECT_TRUE(Contains(app.Output(), "A execução foi cancelada em 002.sql, após 6 comandos (0 deste script).")) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "— 2 scripts, 6 comandos, cancelada")) << app.Output();

    // The password: neither in the clear nor in the protected form the settings now hold.
    const std::string password = Narrow(EnvText("PGPASSWORD", L""));
    ASSERT_FALSE(password.empty());
    const std::string ini = ReadWholeFile(app.Folder() + L"Tarpelo.ini");
    const size_t at = ini.find("PasswordProtected=");
    ASSERT_NE(at, std::string::npos) << ini;
    const std::string protectedForm = ini.substr(at + 18, ini.find_first_of("\r\n", at) - at - 18);
    ASSERT_GT(protectedForm.size(), 8u);
    EXPECT_FALSE(Contains(ini, "Password=" + password));
    EXPECT_FALSE(Contains(text, password));
    EXPECT_FALSE(Contains(text, protectedForm));
    EXPECT_FALSE(Contains(text, protectedForm.substr(0, 16)));
}

TEST_F(Headless, LogGoesToTheFallbackFolderOrTheEndSaysItCouldNot) {
    app.Archive(Zip({{"001.sql", kCreate}}));
    // The program's folder refuses the log: its name is taken by a folder.
    CreateDirectoryW((app.Folder() + L"Tarpelo.log").c_str(), nullptr);
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::string fallback = ReadWholeFile(app.Folder() + L"Local\\Tarpelo\\Tarpelo.log");
    const auto events = Events(fallback);
    ASSERT_FALSE(events.empty()) << fallback;
    EXPECT_EQ(events.front().Name, "execucao.inicio");
    EXPECT_EQ(Field(Find(events, "execucao.fim"), "resultado"), "sucesso");
    EXPECT_FALSE(Contains(app.Output(), "Atenção")) << app.Output();

    // Neither place can be written: the run still runs, and its end says the log is missing.
    db->QueryRows(L"drop table produto");
    WriteWholeFile(app.Folder() + L"arquivo", "x");
    ASSERT_EQ(app.Run(L"/executar", {{L"LOCALAPPDATA", app.Folder() + L"arquivo"}}), 0u) << app.Output();
    EXPECT_EQ(Column(L"select count(*) from pg_tables where tablename = 'produto'"), L"1");
    EXPECT_TRUE(Contains(app.Output(), "Atenção: o registro (Tarpelo.log) não pôde ser gravado: ")) << app.Output();
}

TEST_F(Headless, ComCompanionWaitsPrintsAndReturnsTheExitCode) {
    app.Archive(Zip({{"001.sql", kCreate + kFailing}}));
    const std::wstring com = app.Folder() + L"Tarpelo.com";
    const CommandOutcome out =
        RunCommand(com, L"\"" + com + L"\" /executar", app.Folder(), EnvironmentWith({{L"LOCALAPPDATA", app.Folder() + L"Local"}}));
    EXPECT_EQ(out.exitCode, 1u);
    EXPECT_TRUE(Contains(out.output, "001.sql: 1 comando falhou")) << out.output;
    EXPECT_TRUE(Contains(out.output, "— 1 script, 3 comandos, 1 falha\r\n")) << out.output;
    EXPECT_EQ(Column(L"select nome from produto"), L"sal");

    const CommandOutcome bad = RunCommand(com, L"\"" + com + L"\" /nada", app.Folder());
    EXPECT_EQ(bad.exitCode, 3u);
    EXPECT_TRUE(Contains(bad.output, "Opção desconhecida: \"/nada\".")) << bad.output;
}

// The program update with /atualizar: staged, or refused by the server, never a box; the log
// records the address, the status, the bytes and the digests.
TEST_F(Headless, ProgramUpdateWithoutABox) {
    InstallSalesApplication();
    const std::string zip = Zip({{"Bravelo.exe", NewVersion()}});
    struct Row {
        std::string head;
        std::string body;
        DWORD code;
        std::string printed;
        const char* status;
        std::string received;  // what Bravelo.zip holds: a refused reply's body is not kept
        const char* outcome;
    };
    const Row rows[] = {
        {OkHead(zip), zip, 0,
         "Altualização concluida", "200", zip, "preparada"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n", "nada", 2, "Não foi possivel baixar o arquivo ! (", "404",
         "", "falhou"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        DeleteFileW((app.Folder() + L"Tarpelo.log").c_str());
        DeleteFileW((app.Folder() + L"Bravelo\\Bravelo.tmp").c_str());
        HttpTestServer server({rows[i].head, rows[i].body});
        const std::string link = "http://127.0.0.1:" + std::to_string(server.Port()) + "/Bravelo.zip";
        app.Settings(link);
        app.Start(L"/atualizar /relatorio:atualizacao.json");
        std::vector<HWND> windows;
        WaitUntil(
            [&] {
                for (HWND w : TopWindowsOfProcess(app.Pid())) windows.push_back(w);
                return !app.Running();
            },
            30000, 50);
        EXPECT_EQ(app.Wait(30000), rows[i].code) << "row " << i << ": " << app.Output();
        EXPECT_TRUE(windows.empty()) << "row " << i << ": a window or box appeared";
        EXPECT_TRUE(Contains(app.Output(), rows[i].printed)) << "row " << i << ": " << app.Output();
        const auto events = Events(app.Log());
        const auto* download = Find(events, "atualizacao.download");
        EXPECT_EQ(Field(download, "endereco"), link) << "row " << i;
        EXPECT_EQ(Field(download, "status"), rows[i].status) << "row " << i;
        EXPECT_EQ(Field(download, "bytes"), std::to_string(rows[i].received.size())) << "row " << i;
        // A transfer that failed has no digest: there is no whole file to name.
        EXPECT_EQ(Field(download, "sha256"), i == 0 ? Sha256Hex(rows[i].received) : "<none>") << "row " << i;
        EXPECT_EQ(Field(Find(events, "atualizacao.fim"), "resultado"), rows[i].outcome) << "row " << i;
        // The report says the same, with the shop's identity and, when nothing was staged, why.
        JsonValue report;
        ASSERT_NO_THROW(report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"atualizacao.json"))) << "row " << i;
        EXPECT_EQ(report["database"].text, Narrow(kDatabase)) << "row " << i;
        EXPECT_FALSE(report["machine"].text.empty()) << "row " << i;
        EXPECT_EQ(report["download"]["http_status"].Int(), std::stoi(rows[i].status)) << "row " << i;
        EXPECT_EQ(report["exit_code"].Int(), static_cast<int>(rows[i].code)) << "row " << i;
        EXPECT_EQ(report["outcome"].text, i == 0 ? "staged" : "not_staged") << "row " << i;
        EXPECT_EQ(report["reason"].kind == JsonValue::Kind::Null, i == 0) << "row " << i;
        if (i == 0) {
            EXPECT_EQ(report["staged"]["sha256"].text, Sha256Hex(NewVersion()));
        } else {
            EXPECT_TRUE(Contains(report["reason"].text, "404")) << report["reason"].text;
        }
        if (i == 0) {
            const auto* staged = Find(events, "atualizacao.preparada");
            EXPECT_EQ(Field(staged, "caminho"), Narrow(app.Folder() + L"Bravelo\\Bravelo.tmp"));
            EXPECT_EQ(Field(staged, "sha256"), Sha256Hex(NewVersion()));
        } else {
            EXPECT_TRUE(Contains(Field(Find(events, "atualizacao.falhou"), "motivo"), "404")) << app.Log();
            // The layer's own words go to the log's detail, not to the output.
            EXPECT_FALSE(Contains(app.Output(), "EIdHTTPProtocolException")) << app.Output();
            EXPECT_TRUE(Contains(app.Output(), "confira linkUpdate")) << app.Output();
            EXPECT_TRUE(Contains(Field(Find(events, "atualizacao.detalhe"), "causa"), "EIdHTTPProtocolException"))
                << app.Log();
        }
    }
}

// The same update started from the window's command: its box as before, and the same lines in
// the log, marked as the window's.
TEST_F(Headless, ProgramUpdateFromTheWindowIsLoggedToo) {
    InstallSalesApplication();
    const std::string zip = Zip({{"Bravelo.exe", NewVersion()}});
    HttpTestServer server({OkHead(zip), zip});
    app.Settings("http://127.0.0.1:" + std::to_string(server.Port()) + "/Bravelo.zip");

    AppProcess window = AppProcess::Start(app.Folder() + L"Tarpelo.exe", {{L"LOCALAPPDATA", app.Folder() + L"Local"}});
    HWND main = window.WaitForWindow(L"TfrmAtualizar", 60000);
    ASSERT_NE(main, nullptr) << "no main window";
    constexpr UINT kUpdateCommand = 0x0110;
    PostMessageW(main, WM_SYSCOMMAND, kUpdateCommand, 0);
    const auto box = window.WaitForMessageBox(30000);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(Narrow(box->text), "Altualização concluida");
    DismissMessageBox(box->hwnd);
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(window.WaitForExit(20000).has_value());

    const auto events = Events(app.Log());
    EXPECT_EQ(Field(Find(events, "atualizacao.inicio"), "modo"), "janela") << app.Log();
    EXPECT_EQ(Field(Find(events, "atualizacao.download"), "status"), "200");
    EXPECT_EQ(Field(Find(events, "atualizacao.download"), "sha256"), Sha256Hex(zip));
    EXPECT_EQ(Field(Find(events, "atualizacao.preparada"), "sha256"), Sha256Hex(NewVersion()));
    EXPECT_EQ(Field(Find(events, "atualizacao.fim"), "codigo"), "0");
}

// The history kept in the database: two archives in turn (the first one's scripts left in
// Update\SQL are listed as not in the archive), the same archive twice (previously applied
// listed, then skipped with RepetirAplicados=0, or left out with SomenteDoArquivo=1), and
// /situacao before and after.
TEST_F(Headless, HistoryListsReRunsAndStraysAndSkipsOnRequest) {
    const std::string create = "create table if not exists produto (id integer primary key, nome text);\n";
    const std::string raise = "update produto set nome = nome || '+';\n";
    const std::string fill = "insert into produto values (1, 'arroz') on conflict do nothing;\n";
    ASSERT_EQ(app.Run(L"/situacao /relatorio:antes.json"), 0u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "Nenhuma execução registrada")) << app.Output();
    JsonValue before = JsonReader::Parse(ReadWholeFile(app.Folder() + L"antes.json"));
    EXPECT_FALSE(before["history"]["exists"].boolean);
    EXPECT_EQ(before["archive"]["scripts"].items.size(), 0u);

    app.Archive(Zip({{"001_cria.sql", create + fill}, {"002_aumento.sql", raise}}));
    ASSERT_EQ(app.Run(L"/situacao /relatorio:antes.json"), 0u) << app.Output();
    before = JsonReader::Parse(ReadWholeFile(app.Folder() + L"antes.json"));
    ASSERT_EQ(before["archive"]["scripts"].items.size(), 2u);
    EXPECT_EQ(before["archive"]["scripts"][1]["state"].text, "new");
    EXPECT_EQ(GetFileAttributesW((app.Folder() + L"Update\\SQL").c_str()), INVALID_FILE_ATTRIBUTES)
        << "/situacao unpacked into Update\\SQL";

    struct Row {
        const char* name;
        std::string archive;   // empty: the one already there
        std::string settings;  // [Execucao] lines
        // Per script in Update\SQL: statements run, in the archive, previously applied, skipped.
        std::vector<std::tuple<const char*, long long, bool, bool, const char*>> scripts;
        const char* table;     // produto's names afterwards
        const char* printed;
    };
    const Row rows[] = {
        {"first run", "", "", {{"001_cria.sql", 2, true, false, ""}, {"002_aumento.sql", 1, true, false, ""}}, "arroz+",
         "sem falhas"},
        {"same archive again", "", "",
         {{"001_cria.sql", 2, true, true, ""}, {"002_aumento.sql", 1, true, true, ""}}, "arroz++",
         "Já tinham sido executados sem falhas neste banco, com o mesmo conteúdo, e foram executados de novo: "
         "001_cria.sql, 002_aumento.sql."},
        {"RepetirAplicados=0", "", "[Execucao]\r\nRepetirAplicados=0\r\n",
         {{"001_cria.sql", 0, true, true, "previously_applied"}, {"002_aumento.sql", 0, true, true, "previously_applied"}},
         "arroz++", "(RepetirAplicados=0): 001_cria.sql, 002_aumento.sql."},
        {"a second archive", Zip({{"003_mais.sql", "insert into produto values (2, 'sal') on conflict do nothing;\n"}}), "",
         {{"001_cria.sql", 2, false, true, ""}, {"002_aumento.sql", 1, false, true, ""}, {"003_mais.sql", 1, true, false, ""}},
         "arroz+++|sal", "Não estão no SQL.zip atual (ficaram em Update\\SQL de um arquivo anterior) e foram executados: "
         "001_cria.sql, 002_aumento.sql."},
        {"SomenteDoArquivo=1", "", "[Execucao]\r\nSomenteDoArquivo=1\r\n",
         {{"001_cria.sql", 0, false, true, "not_in_archive"}, {"002_aumento.sql", 0, false, true, "not_in_archive"},
          {"003_mais.sql", 0, true, false, "sql"}},
         "arroz+++|sal", "(SomenteDoArquivo=1): 001_cria.sql, 002_aumento.sql."},
    };
    for (const Row& r : rows) {
        if (!r.archive.empty()) app.Archive(r.archive);
        app.SettingsWith(r.settings);
        ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << r.name << ": " << app.Output();
        EXPECT_TRUE(Contains(app.Output(), r.printed)) << r.name << ": " << app.Output();
        const JsonValue report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json"));
        EXPECT_EQ(report["history"]["outcome"].text, "kept") << r.name;
        ASSERT_EQ(report["scripts"].items.size(), r.scripts.size()) << r.name;
        const auto events = Events(app.Log());
        for (size_t i = 0; i < r.scripts.size(); ++i) {
            const auto& [name, statements, inArchive, applied, skipped] = r.scripts[i];
            const JsonValue& s = report["scripts"][i];
            EXPECT_EQ(s["name"].text, name) << r.name;
            // A script that ran (the third of the last row, run before) says so; "sql": ran.
            if (std::string(skipped) == "sql") {
                EXPECT_EQ(s["skipped"].kind, JsonValue::Kind::Null) << r.name << " " << name;
                continue;
            }
            EXPECT_EQ(s["statements"].Int(), statements) << r.name << " " << name;
            EXPECT_EQ(s["in_archive"].boolean, inArchive) << r.name << " " << name;
            EXPECT_EQ(s["previously_applied"].kind == JsonValue::Kind::String, applied) << r.name << " " << name;
            // UTC, as the history keeps it: 2026-12-15T03:21:50.123Z
            if (applied) {
                EXPECT_EQ(s["previously_applied"].text.size(), 24u) << s["previously_applied"].text;
            }
            EXPECT_EQ(s["skipped"].text, skipped) << r.name << " " << name;
        }
        EXPECT_EQ(Narrow(Column(L"select nome from produto order by id")), r.table) << r.name;
    }
    // One row per script per run, in a schema of its own, with what the run knew.
    EXPECT_EQ(Narrow(Column(L"select count(*) from tarpelo.historico_execucao")), "12");
    EXPECT_EQ(Narrow(Column(L"select count(distinct execucao) from tarpelo.historico_execucao")), "5");
    EXPECT_EQ(Narrow(Column(L"select resultado || ':' || count(*) from tarpelo.historico_execucao group by resultado order by resultado")),
              "pulado:4|sucesso:8");
    EXPECT_EQ(Narrow(Column(L"select distinct usuario_banco || ' ' || versao from tarpelo.historico_execucao")),
              Narrow(EnvText("PGUSER", L"postgres")) + " " TARPELO_VERSION);
    EXPECT_EQ(Narrow(Column(L"select script_sha256 from tarpelo.historico_execucao where script = '002_aumento.sql' limit 1")),
              Sha256Hex(raise));

    ASSERT_EQ(app.Run(L"/situacao /relatorio:depois.json"), 0u) << app.Output();
    const JsonValue after = JsonReader::Parse(ReadWholeFile(app.Folder() + L"depois.json"));
    EXPECT_TRUE(after["history"]["exists"].boolean);
    EXPECT_EQ(after["history"]["rows"].items.size(), 12u);
    EXPECT_EQ(after["history"]["rows"][0]["script"].text, "003_mais.sql");  // newest first
    EXPECT_EQ(after["history"]["rows"][0]["outcome"].text, "sucesso");
    EXPECT_EQ(after["history"]["rows"][1]["outcome"].text, "pulado");
    ASSERT_EQ(after["archive"]["scripts"].items.size(), 1u);
    EXPECT_EQ(after["archive"]["scripts"][0]["name"].text, "003_mais.sql");
    EXPECT_EQ(after["archive"]["scripts"][0]["state"].text, "applied");
    EXPECT_TRUE(Contains(app.Output(), "003_mais.sql  já aplicado")) << app.Output();
}

// A database user who may not create the history's schema: the run goes on as before, and
// the log, the output and the report say so once.
TEST_F(Headless, HistoryWithoutTheRightToCreateItRunsAndSaysSoOnce) {
    db->QueryRows(L"drop role if exists tarpelo_sem_esquema");
    db->QueryRows(L"create role tarpelo_sem_esquema login password 'caixa'");
    db->QueryRows(L"revoke create on database " + String(kDatabase) + L" from public");
    db->QueryRows(L"grant create on schema public to tarpelo_sem_esquema");
    WriteWholeFile(app.Folder() + L"Tarpelo.ini",
                   "[Conexao]\r\nServer=" + Narrow(EnvText("PGHOST", L"127.0.0.1")) + "\r\nDatabase=" + Narrow(kDatabase) +
                       "\r\nUser_Name=tarpelo_sem_esquema\r\nPassword=caixa\r\n"
                       // Its copy would need to read other users' tables: not what is tried here.
                       "[Backup]\r\nAtivo=0\r\n");
    app.Archive(Zip({{"001.sql", kCreate}, {"002.sql", kFill}}));
    const DWORD code = app.Run(L"/executar /relatorio:r.json");
    db->QueryRows(L"drop table if exists produto; drop owned by tarpelo_sem_esquema; drop role tarpelo_sem_esquema");
    ASSERT_EQ(code, 0u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "O histórico de execuções não pôde ser guardado no banco")) << app.Output();
    const auto events = Events(app.Log());
    EXPECT_NE(Find(events, "execucao.historico"), nullptr) << app.Log();
    EXPECT_EQ(Find(events, "execucao.historico", 1), nullptr) << "said more than once:\n" << app.Log();
    const JsonValue report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json"));
    EXPECT_EQ(report["history"]["outcome"].text, "unavailable");
    EXPECT_TRUE(Contains(report["history"]["reason"].text, "permission denied")) << report["history"]["reason"].text;
    EXPECT_EQ(report["statements"].Int(), 3);
    EXPECT_EQ(report["database_user"].text, "tarpelo_sem_esquema");
    EXPECT_EQ(Narrow(Column(L"select count(*) from pg_namespace where nspname = 'tarpelo'")), "0");
}

// Every ending with exit code 2 names the shop and gives one reason beside its detail.
TEST_F(Headless, ReportNamesTheShopAndOneReasonForEveryExitCode2) {
    struct Row { const char* name; std::string archive; EnvChanges env; const char* outcome; const char* reason; };
    const Row rows[] = {
        {"missing archive", "", {}, "archive_failed", "Não foi possível descompactar o arquivo "},
        {"damaged archive", Zip({{"001.sql", kCreate}}).substr(0, 40), {}, "archive_failed", "Não foi possível descompactar"},
        {"no server", Zip({{"001.sql", kCreate}}), {{L"PGPORT", L"1"}}, "not_started", "Nenhum script foi executado"},
    };
    for (const Row& r : rows) {
        DeleteFileW((app.Folder() + L"Update\\SQL.zip").c_str());
        if (!r.archive.empty()) app.Archive(r.archive);
        ASSERT_EQ(app.Run(L"/executar /relatorio:r.json", r.env), 2u) << r.name << ": " << app.Output();
        const JsonValue report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"r.json"));
        EXPECT_EQ(report["outcome"].text, r.outcome) << r.name;
        EXPECT_TRUE(Contains(report["reason"].text, r.reason)) << r.name << ": " << report["reason"].text;
        EXPECT_FALSE(report["machine"].text.empty()) << r.name;
        EXPECT_FALSE(report["windows_user"].text.empty()) << r.name;
        EXPECT_EQ(report["server"].text, Narrow(EnvText("PGHOST", L"127.0.0.1"))) << r.name;
        EXPECT_EQ(report["database"].text, Narrow(kDatabase)) << r.name;
        EXPECT_EQ(report["database_user"].text, Narrow(EnvText("PGUSER", L"postgres"))) << r.name;
        const std::string port = r.env.empty() ? std::getenv("PGPORT") : "1";
        EXPECT_EQ(report["port"].Int(), std::stoi(port)) << r.name;
    }
}

// A scheduled run and a click in one folder a moment apart: the second waits for the first,
// says so, and neither meets the other's scripts in use.
TEST_F(Headless, TwoRunsInOneFolderTakeTurns) {
    app.Archive(Zip({{"001.sql", kCreate + "select pg_sleep(4);\n"}, {"002.sql", kFill}}));
    Program& first = app;
    first.Start(L"/executar /relatorio:primeira.json");
    Sleep(1500);
    // The second one from the same folder, through a second handle on the same program.
    const std::wstring exe = app.Folder() + L"Tarpelo.exe";
    const CommandOutcome second =
        RunCommand(exe, L"\"" + exe + L"\" /executar /relatorio:segunda.json", app.Folder());
    EXPECT_EQ(first.Wait(), 0u) << first.Output();
    EXPECT_EQ(second.exitCode, 1u) << second.output;  // the rows exist by then: its statements fail
    const auto events = Events(app.Log());
    const auto* waiting = Find(events, "execucao.aguardando");
    EXPECT_EQ(Field(waiting, "detentor"), "outra execução do Tarpelo nesta mesma pasta") << app.Log();
    for (const auto& e : events) {
        if (e.Name == "execucao.arquivo") {
            EXPECT_EQ(Field(&e, "resultado"), "descompactado") << app.Log();
        }
    }
    const JsonValue report = JsonReader::Parse(ReadWholeFile(app.Folder() + L"segunda.json"));
    EXPECT_EQ(report["archive"]["outcome"].text, "unpacked");
}

// The installer's /configurar: a new Tarpelo.ini with its values, never over an existing one.
TEST_F(Headless, ConfigureWritesTheSettingsOnlyWhenNoneExist) {
    const std::wstring ini = app.Folder() + L"Tarpelo.ini";
    DeleteFileW(ini.c_str());
    const std::wstring args = L"/configurar \"/servidor:" + EnvText("PGHOST", L"127.0.0.1") + L"\" \"/porta:" +
                              Utf8ToUtf16(std::getenv("PGPORT")) + L"\" /banco:" + kDatabase + L" \"/usuario:" +
                              EnvText("PGUSER", L"postgres") + L"\" \"/senha:" + EnvText("PGPASSWORD", L"") +
                              L"\" /sslmode:";
    ASSERT_EQ(app.Run(args), 0u) << app.Output();
    const std::string written = ReadWholeFile(ini);
    EXPECT_TRUE(Contains(written, "Database=" + Narrow(kDatabase) + "\r\n")) << written;
    EXPECT_FALSE(Contains(written, "SSLMode")) << written;
    EXPECT_FALSE(Contains(app.Log(), Narrow(EnvText("PGPASSWORD", L"x")))) << "the password reached the log";
    // The file works: a run connects with it, and the password is then protected.
    app.Archive(Zip({{"001.sql", kCreate}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    EXPECT_TRUE(Contains(ReadWholeFile(ini), "PasswordProtected=")) << ReadWholeFile(ini);
    const std::string kept = ReadWholeFile(ini);
    ASSERT_EQ(app.Run(L"/configurar /servidor:10.9.9.9"), 0u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "já existe e foi mantido como estava")) << app.Output();
    EXPECT_EQ(ReadWholeFile(ini), kept);
    EXPECT_EQ(app.Run(L"/configurar /porta:70000"), 3u) << app.Output();
}

}  // namespace
}  // namespace tarpelo
