// The copy of the database before a run and its restore, with the real Tarpelo.exe (started
// with switches) and the real pg_dump.exe and pg_restore.exe under Wine, against the plain and
// the TLS-only sandbox servers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <sstream>

#include "win/CancelSignal.h"
#include "core/Paths.h"
#include "db/PgTools.h"
#include "log/LogLine.h"
#include "support/AppProcess.h"
#include "support/CommandRun.h"
#include "support/JsonReader.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "support/ZipWriter.h"
#include "win/FileHash.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

constexpr wchar_t kDatabase[] = L"tarpelo_backup";

std::string Narrow(const String& s) { return Utf16ToUtf8(s); }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
    ZipWriter z;
    for (const auto& [name, text] : files) z.Add(name, text);
    return z.Build();
}

// A shop's data: two tables, a view, a sequence in use and a few rows.
const wchar_t kShop[] =
    L"drop view if exists barato; drop table if exists produto; drop table if exists cliente; "
    L"create table produto (id serial primary key, nome text not null, preco numeric(10,2)); "
    L"create table cliente (id integer primary key, nome text); "
    L"insert into produto (nome, preco) values ('arroz', 5.5), ('feijão', 8), ('óleo', 7.25); "
    L"insert into cliente values (1, 'Ana'), (2, 'Bruno'); "
    L"create view barato as select nome from produto where preco < 8";
// What a wrong script does to it.
const std::string kDestructive = "delete from produto;\ndrop view barato;\ndrop table cliente;\n"
                                 "alter table produto add column estoque integer;\n";

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files in the backup folder (names only), in name order, but the note beside each copy
// of the run it preceded.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const std::wstring& name : ListTree(folder))
        if (!EndsWith(name, L".execucao")) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of the program in a fresh folder, with settings for a sandbox database (the plain
// server unless the extra settings say otherwise), run with switches, its output in a file.
class Program {
public:
    Program() : exe_(PrepareAppFolder()) {
        if (exe_.empty()) return;
        folder_ = ExtractFilePath(exe_);
        CreateDirectoryW((folder_ + L"Update").c_str(), nullptr);
        CreateDirectoryW((folder_ + L"Local").c_str(), nullptr);
    }
    ~Program() {
        if (!folder_.empty()) RemoveFolder(folder_);
    }
    bool Built() const { return !exe_.empty(); }
    const std::wstring& Folder() const { return folder_; }
    std::wstring BackupFolder() const { return folder_ + L"Update\\Backup"; }
    // connection: lines for [Conexao] after Database (empty: the plain sandbox); backup:
    // the [Backup] section's lines.
    void Settings(const std::string& backup, const std::string& connection = "",
                  const std::string& database = Narrow(kDatabase)) {
        std::string ini = "[Conexao]\r\nDatabase=" + database + "\r\nUser_Name=" +
                          Narrow(EnvText("PGUSER", L"postgres")) + "\r\nPassword=" + Narrow(EnvText("PGPASSWORD", L"")) +
                          "\r\n" + (connection.empty() ? "Server=" + Narrow(EnvText("PGHOST", L"127.0.0.1")) + "\r\n" : connection);
        if (!backup.empty()) ini += "[Backup]\r\n" + backup;
        WriteWholeFile(folder_ + L"Tarpelo.ini", ini);
    }
    void Archive(const std::string& bytes) {
        WriteWholeFile(folder_ + L"Update\\SQL.zip", bytes);
        RemoveTree(folder_ + L"Update\\SQL");
    }
    std::string Log() const { return ReadWholeFile(folder_ + L"Tarpelo.log"); }

    // PGPASSWORD is taken away: the password the program passes on is the settings' own.
    void Start(const std::wstring& args) {
        const std::wstring path = folder_ + L"Tarpelo.exe";
        std::wstring command = L"\"" + path + L"\" " + args;
        std::wstring block = EnvironmentWith({{L"LOCALAPPDATA", folder_ + L"Local"}, {L"PGPASSWORD", L""}});
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out = CreateFileW((folder_ + L"saida.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        const PROCESS_INFORMATION pi = StartWithOutput(path, command, folder_, block, out, 0);
        CloseHandle(out);
        ASSERT_TRUE(pi.hProcess != nullptr);
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    DWORD Pid() const { return pid_; }
    DWORD Wait(DWORD ms = 120000) {
        DWORD code = 999;
        if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
        else TerminateProcess(process_, 255);
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }
    DWORD Run(const std::wstring& args) {
        Start(args);
        return Wait();
    }
    std::string Output() const { return ReadWholeFile(folder_ + L"saida.txt"); }
    JsonValue Report() const {
        const std::string text = ReadWholeFile(folder_ + L"r.json");
        try {
            return JsonReader::Parse(text);
        } catch (...) {
            ADD_FAILURE() << "report: " << text;
            return JsonValue{};
        }
    }

private:
    std::wstring exe_;
    std::wstring folder_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveSandboxServer()) << "PGPORT is not set: start the sandbox (scripts/test-env.sh)";
        ASSERT_TRUE(app.Built()) << "Tarpelo.exe is not built";
        MakeFreshDatabase(kDatabase);
        db = OpenSandboxDatabase(kDatabase);
        db->QueryRows(kShop);
    }
    String Column(const String& sql) { return testing::Column(*db, sql); }
    std::string Dump() {
        std::string error;
        std::string dump = DumpDatabase(kDatabase, error);
        EXPECT_TRUE(error.empty()) << error;
        return dump;
    }
    // The program's settings for the TLS-only server, checked against its authority.
    void UseTheTlsServer() {
        String ca = L"Z:" + EnvText("TARPELO_PG_TLS_DIR", L"") + L"\\ca.crt";
        for (wchar_t& c : ca)
            if (c == L'/') c = L'\\';
        app.Settings("", "Server=localhost\r\nPort=" + std::string(std::getenv("TARPELO_PG_TLS_PORT")) +
                             "\r\nSSLMode=verify-full\r\nSSLRootCert=" + Narrow(ca) + "\r\n");
    }
    Program app;
    std::unique_ptr<db::TFDConnection> db;
};

// A wrong script, then the copy made before it restored: the database is the one before.
TEST_F(Backup, RunThenRestoreGivesBackTheDatabase) {
    app.Settings("");
    const std::string before = Dump();
    ASSERT_FALSE(before.empty());
    app.Archive(Zip({{"001_errado.sql", kDestructive}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    EXPECT_EQ(Column(L"select count(*) from produto"), L"0");
    ASSERT_NE(Dump(), before);

    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    const std::wstring copy = app.BackupFolder() + L"\\" + copies[0];
    EXPECT_EQ(copies[0].rfind(L"tarpelo_backup-", 0), 0u) << Narrow(copies[0]);
    // The custom format's signature: pg_restore reads it.
    EXPECT_EQ(ReadWholeFile(copy).substr(0, 5), "PGDMP");

    const JsonValue report = app.Report();
    const JsonValue& backup = report["backup"];
    const win::TFileDigest digest = win::HashFile(copy);
    EXPECT_EQ(backup["outcome"].text, "made");
    EXPECT_EQ(backup["path"].text, Narrow(copy));
    EXPECT_EQ(static_cast<uint64_t>(backup["size"].Int()), digest.Size);
    EXPECT_EQ(backup["sha256"].text, digest.Sha256);
    EXPECT_GT(backup["seconds"].number, 0.0);
    EXPECT_EQ(backup["reason"].kind, JsonValue::Kind::Null);

    const std::string log = app.Log();
    EXPECT_TRUE(Contains(log, "execucao.copia resultado=feita caminho=\"" + Narrow(copy).substr(0, 2))) << log;
    EXPECT_TRUE(Contains(log, "sha256=" + digest.Sha256)) << log;
    // Which run it preceded: the archive by its name and time, in the log and the list.
    EXPECT_TRUE(Contains(log, "antes_de=\"SQL.zip de ")) << log;
    // The copy comes after the archive and before the script.
    EXPECT_LT(log.find("execucao.arquivo"), log.find("execucao.copia"));
    EXPECT_LT(log.find("execucao.copia"), log.find("execucao.script"));
    const std::string password = Narrow(EnvText("PGPASSWORD", L""));
    ASSERT_FALSE(password.empty());
    EXPECT_FALSE(Contains(log, password));

    // The path is taken from the current folder, which here is the program's.
    ASSERT_EQ(app.Run(L"/restaurar:Update\\Backup\\" + copies[0]), 0u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "O banco tarpelo_backup foi restaurado a partir da cópia")) << app.Output();
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Column(L"select string_agg(nome, ',' order by id) from produto"), L"arroz,feijão,óleo");
    const std::string restoreLog = app.Log();
    EXPECT_TRUE(Contains(restoreLog, "restauracao.fim")) << restoreLog;
    EXPECT_TRUE(Contains(restoreLog, "resultado=restaurado")) << restoreLog;
}

// What the copy holds beyond the shop's tables: a schema of its own with a table that points
// at one in public, a function, an enum, a domain, a sequence in use, a trigger and an
// extension's type in a column, and an identity column.
const wchar_t kRichShop[] =
    L"create extension if not exists citext; "
    L"create schema estoque; "
    L"create table estoque.movimento (id bigserial primary key, produto_id integer references produto(id), "
    L"quantidade numeric(10,3) not null); "
    L"insert into estoque.movimento (produto_id, quantidade) values (1, 2.5), (2, 1); "
    L"create type situacao as enum ('aberto', 'fechado'); "
    L"create domain positivo as numeric check (value > 0); "
    L"create table pedido (id integer primary key, situacao situacao default 'aberto', total positivo, "
    L"apelido citext); "
    L"insert into pedido values (1, 'fechado', 10, 'Ana'); "
    L"create sequence pedido_seq; select setval('pedido_seq', 41); "
    L"create function preco_com_desconto(p numeric) returns numeric language sql as 'select p * 0.9'; "
    L"create function carimbo() returns trigger language plpgsql as $$begin new.nome := trim(new.nome); "
    L"return new; end$$; "
    L"create trigger produto_carimbo before insert on produto for each row execute function carimbo(); "
    L"create table nota (id integer generated always as identity primary key, valor numeric); "
    L"insert into nota (valor) values (1), (2)";

// What scripts do to a database after its copy: one script a row, each adding to what the
// copy holds or changing or dropping it.
const std::vector<std::pair<std::string, std::string>> kScriptsAfterTheCopy = {
    {"01_fk_para_tabela_da_copia.sql", "alter table cliente add column produto_id integer references produto(id);\n"},
    {"02_visao_sobre_tabela_da_copia.sql", "create view caros as select nome from produto where preco >= 7;\n"},
    {"03_esquema_novo.sql",
     "create schema relatorio;\ncreate table relatorio.venda (produto_id integer references public.produto(id));\n"
     "create view relatorio.clientes as select * from public.cliente;\n"},
    {"04_funcao_alterada_e_nova.sql",
     "create or replace function preco_com_desconto(p numeric) returns numeric language sql as 'select p * 0.5';\n"
     "create function dobro(integer) returns integer language sql as 'select $1 * 2';\n"},
    {"05_tipos.sql", "create type cor as enum ('azul');\nalter type situacao add value 'cancelado';\n"
                     "create table pintura (c cor, s situacao);\n"},
    {"06_sequencias.sql", "select setval('pedido_seq', 999);\ncreate sequence nova_seq;\n"
                          "insert into nota (valor) values (3);\n"
                          "create table recibo (id bigint generated by default as identity, nota_id integer "
                          "references nota(id));\n"},
    {"07_extensao.sql", "create extension if not exists hstore;\ncreate table atributo (a hstore);\n"},
    {"08_apagados.sql", "drop table estoque.movimento;\ndrop trigger produto_carimbo on produto;\n"
                        "drop function carimbo();\ndrop view barato;\n"},
    {"09_alterados.sql", "alter table pedido alter column id type bigint;\n"
                         "alter table pedido drop column apelido;\nalter domain positivo drop constraint positivo_check;\n"
                         "alter table produto rename to produtos;\n"},
    {"10_dados.sql", "update produtos set preco = preco * 2;\ninsert into cliente (id, nome) values (9, 'Zeca');\n"
                     "delete from pedido;\n"},
    {"11_extensao_da_copia_apagada.sql", "drop extension citext cascade;\ndrop schema estoque cascade;\n"},
};

// Whatever the scripts added, changed or dropped, the restore gives back the copy's database:
// its native dump is the one taken before the run.
TEST_F(Backup, RestoreUndoesWhateverTheScriptsAddedChangedOrDropped) {
    db->QueryRows(kRichShop);
    app.Settings("");
    const std::string before = Dump();
    ASSERT_FALSE(before.empty());
    app.Archive(Zip(kScriptsAfterTheCopy));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    const std::string after = Dump();
    // Every script did its part.
    for (const char* made : {"produto_id integer", "CREATE VIEW public.caros", "CREATE SCHEMA relatorio",
                             "p * 0.5", "'cancelado'", "CREATE EXTENSION IF NOT EXISTS hstore", "public.produtos"})
        EXPECT_TRUE(Contains(after, made)) << made;
    for (const char* gone : {"estoque", "carimbo", "citext"}) EXPECT_FALSE(Contains(after, gone)) << gone;

    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(app.Run(L"/restaurar:Update\\Backup\\" + copies[0]), 0u) << app.Output();
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Column(L"select nextval('pedido_seq')"), L"42");
    // Nothing of the restore's own work stays in the folder.
    EXPECT_EQ(FilesIn(app.BackupFolder()), copies);

    // Twice over: the restored database restores again.
    db->QueryRows(L"create table sobra (x int); alter table cliente add column y int references cliente(id)");
    ASSERT_EQ(app.Run(L"/restaurar:Update\\Backup\\" + copies[0]), 0u) << app.Output();
    EXPECT_EQ(Dump(), before);
}

// A restore that fails leaves the database as it was: pg_restore runs in one transaction.
// The real copy fails halfway, after its DROP and CREATE statements: the role that owned a
// table when it was made is gone.
TEST_F(Backup, RestoreThatFailsChangesNothing) {
    app.Settings("");
    db->QueryRows(L"drop role if exists tarpelo_dono; create role tarpelo_dono; alter table cliente owner to tarpelo_dono");
    app.Archive(Zip({{"001.sql", "select 1;\n"}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    db->QueryRows(L"alter table cliente owner to current_user; drop role tarpelo_dono; "
                  L"insert into cliente values (3, 'Carla'); drop view barato");
    const std::string before = Dump();
    WriteWholeFile(app.Folder() + L"texto.dump", "isto não é uma cópia");
    struct Row { std::wstring args; DWORD code; const char* printed; };
    const Row rows[] = {
        {L"/restaurar:Update\\Backup\\" + copies[0], 2, "tarpelo_dono"},
        {L"/restaurar:texto.dump", 2, "não foi restaurado a partir da cópia"},
        {L"/restaurar:nada.dump", 2, "não existe"},
        {L"/restaurar:", 3, "/restaurar:<arquivo>"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(app.Run(rows[i].args), rows[i].code) << "row " << i << ": " << app.Output();
        EXPECT_TRUE(Contains(app.Output(), rows[i].printed)) << "row " << i << ": " << app.Output();
        EXPECT_EQ(Dump(), before) << "row " << i;
    }
}

TEST_F(Backup, OnlyTheNewestCopiesAreKept) {
    app.Settings("Manter=2\r\n");
    // A copy of another database in the same folder is not this database's to remove.
    CreateDirectoryW(app.BackupFolder().c_str(), nullptr);
    WriteWholeFile(app.BackupFolder() + L"\\outra-20200101-000000.dump", "x");
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        app.Archive(Zip({{"001.sql", "insert into cliente values (" + std::to_string(10 + i) + ", 'x');\n"}}));
        ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << "run " << i << ": " << app.Output();
        made.push_back(app.Report()["backup"]["path"].text);
    }
    std::vector<std::wstring> expected = {L"outra-20200101-000000.dump"};
    for (int i = 1; i < 3; ++i) expected.push_back(ExtractFileName(Utf8ToUtf16(made[i])));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(app.BackupFolder()), expected);
    // The newest copy holds what the second run left, not the third's.
    EXPECT_EQ(Column(L"select count(*) from cliente"), L"5");
}

TEST_F(Backup, AtivoZeroMakesNoCopyAndTheRunGoesOn) {
    app.Settings("Ativo=0\r\n");
    app.Archive(Zip({{"001.sql", "delete from cliente;\n"}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    EXPECT_EQ(Column(L"select count(*) from cliente"), L"0");
    EXPECT_FALSE(PathExists(app.BackupFolder()));
    EXPECT_EQ(app.Report()["backup"]["outcome"].text, "off");
}

// Whatever stops the copy, no script runs and the run ends with exit code 2 and the reason.
TEST_F(Backup, ACopyThatCannotBeMadeRunsNothing) {
    struct Row {
        const char* name;
        std::string backup;          // [Backup]
        std::function<void()> prepare;
        std::string reason;          // in the output and the report
    };
    const std::wstring folder = app.Folder();
    const Row rows[] = {
        {"folder under a file", "Pasta=Tarpelo.ini\\copias\r\n", [] {}, "não pôde ser criada"},
        {"pg_dump.exe missing", "", [folder] { DeleteFileW((folder + L"pg_dump.exe").c_str()); },
         "O programa pg_dump.exe não foi encontrado"},
        // A program that is no pg_dump: it ends with code 99 and says so.
        {"pg_dump fails", "",
         [folder] { CopyFileW((TestBinFolder() + L"child_probe.exe").c_str(), (folder + L"pg_dump.exe").c_str(), FALSE); },
         "O pg_dump terminou com o código 99: unknown request"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        app.Settings(r.backup);
        r.prepare();
        app.Archive(Zip({{"001.sql", "delete from cliente;\n"}}));
        EXPECT_EQ(app.Run(L"/executar /relatorio:r.json"), 2u) << r.name << ": " << app.Output();
        EXPECT_EQ(Column(L"select count(*) from cliente"), L"2") << r.name;
        const std::string output = app.Output();
        EXPECT_TRUE(Contains(output, "Não foi possível salvar a cópia de segurança do banco: ")) << r.name << ": " << output;
        EXPECT_TRUE(Contains(output, r.reason)) << r.name << ": " << output;
        EXPECT_TRUE(Contains(output, "Nenhum script foi executado.")) << r.name << ": " << output;
        const JsonValue report = app.Report();
        EXPECT_EQ(report["backup"]["outcome"].text, "failed") << r.name;
        EXPECT_TRUE(Contains(report["backup"]["reason"].text, r.reason)) << r.name << ": " << report["backup"]["reason"].text;
        EXPECT_EQ(report["exit_code"].Int(), 2) << r.name;
        EXPECT_EQ(report["scripts"].items.size(), 0u) << r.name;
        for (const std::wstring& f : FilesIn(app.BackupFolder()))
            ADD_FAILURE() << r.name << ": left " << Narrow(f);
    }
}

// pg_dump waits for a table another session holds locked: the copy is under way when the
// run is cancelled, and nothing is left of it.
TEST_F(Backup, ACopyBeingMadeCanBeCancelled) {
    app.Settings("");
    app.Archive(Zip({{"001.sql", "delete from cliente;\n"}}));
    auto locker = OpenSandboxDatabase(kDatabase);
    locker->QueryRows(L"begin; lock table cliente in access exclusive mode");
    app.Start(L"/executar /relatorio:r.json");
    const bool waiting = WaitUntil(
        [&] {
            return Column(L"select count(*) from pg_stat_activity where datname = 'tarpelo_backup' and "
                          L"application_name = 'pg_dump' and wait_event_type = 'Lock'") == L"1";
        },
        60000, 100);
    ASSERT_TRUE(waiting) << app.Output();
    // The partial copy (beside it, the connection settings pg_dump reads).
    std::vector<std::wstring> during;
    for (const std::wstring& name : FilesIn(app.BackupFolder()))
        if (EndsWith(name, L".dump.parcial")) during.push_back(name);
    ASSERT_EQ(during.size(), 1u);
    HANDLE cancel = OpenEventW(EVENT_MODIFY_STATE, FALSE, win::CancelEventName(app.Pid()).c_str());
    ASSERT_NE(cancel, nullptr);
    SetEvent(cancel);
    CloseHandle(cancel);
    EXPECT_EQ(app.Wait(30000), 2u) << app.Output();
    locker->QueryRows(L"rollback");
    EXPECT_EQ(Column(L"select count(*) from cliente"), L"2");
    EXPECT_TRUE(FilesIn(app.BackupFolder()).empty());
    EXPECT_EQ(app.Report()["backup"]["outcome"].text, "cancelled");
    EXPECT_TRUE(Contains(app.Output(), "cancelada")) << app.Output();
    // pg_dump itself is gone too: its session ends once the lock it waited for is free.
    EXPECT_TRUE(WaitUntil(
        [&] { return Column(L"select count(*) from pg_stat_activity where application_name = 'pg_dump'") == L"0"; },
        10000, 100));
}

// A copy of another database is not restored into this one unless /outrobanco says so.
TEST_F(Backup, ACopyOfAnotherDatabaseIsRefusedUnlessAllowed) {
    MakeFreshDatabase(L"tarpelo_backup_outra");
    OpenSandboxDatabase(L"tarpelo_backup_outra")->QueryRows(L"create table fornecedor (nome text)");
    app.Settings("", "", "tarpelo_backup_outra");
    app.Archive(Zip({{"001.sql", "insert into fornecedor values ('x');\n"}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    const std::wstring copy = L"/restaurar:Update\\Backup\\" + copies[0];

    app.Settings("");
    const std::string before = Dump();
    EXPECT_EQ(app.Run(copy), 2u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "a cópia é do banco tarpelo_backup_outra, não do banco tarpelo_backup"))
        << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "/outrobanco")) << app.Output();
    EXPECT_EQ(Dump(), before);

    ASSERT_EQ(app.Run(copy + L" /outrobanco"), 0u) << app.Output();
    EXPECT_EQ(Column(L"select count(*) from fornecedor"), L"0");
    EXPECT_EQ(Column(L"select count(*) from pg_tables where tablename = 'produto'"), L"0");
}

// A restore waits while a run holds the database, and goes on when it ends.
TEST_F(Backup, ARestoreWaitsForARunOfTheDatabase) {
    app.Settings("");
    app.Archive(Zip({{"001_errado.sql", kDestructive}}));
    const std::string before = Dump();
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    // The run lock's two keys, held as a run holds them.
    auto run = OpenSandboxDatabase(kDatabase);
    run->QueryRows(L"select pg_advisory_lock(1415672432, 6646895)");
    app.Start(L"/restaurar:Update\\Backup\\" + copies[0]);
    // Its session is there, waiting: nothing restored yet.
    ASSERT_TRUE(WaitUntil([&] {
        return Column(L"select count(*) from pg_stat_activity where datname = 'tarpelo_backup' and "
                      L"application_name = 'Tarpelo' and pid <> pg_backend_pid()") == L"2";
    }, 30000, 100));
    Sleep(3000);
    EXPECT_NE(Dump(), before);
    EXPECT_EQ(Column(L"select count(*) from pg_tables where tablename = 'cliente'"), L"0");
    run->QueryRows(L"select pg_advisory_unlock(1415672432, 6646895)");
    EXPECT_EQ(app.Wait(60000), 0u) << app.Output();
    EXPECT_EQ(Dump(), before);
}

// A run started during a restore waits for it: the restore holds the run lock to its end.
// (The restore is kept going by a table the shop's application holds.)
TEST_F(Backup, ARunWaitsForARestore) {
    app.Settings("");
    app.Archive(Zip({{"001_errado.sql", kDestructive}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    auto shop = OpenSandboxDatabase(kDatabase);
    shop->QueryRows(L"begin; select count(*) from produto");
    Program restorer;
    ASSERT_TRUE(restorer.Built());
    CopyFileW((app.Folder() + L"Tarpelo.ini").c_str(), (restorer.Folder() + L"Tarpelo.ini").c_str(), FALSE);
    restorer.Start(L"/restaurar:\"" + app.BackupFolder() + L"\\" + copies[0] + L"\"");
    ASSERT_TRUE(WaitUntil([&] {
        return Column(L"select count(*) from pg_stat_activity where datname = 'tarpelo_backup' and "
                      L"wait_event_type = 'Lock' and query like '%lock table only%'") == L"1";
    }, 60000, 100)) << restorer.Output();

    app.Archive(Zip({{"001.sql", "insert into produto (nome, preco) values ('depois', 1);\n"}}));
    app.Start(L"/executar /relatorio:r.json");
    Sleep(4000);
    // The run waits for the lock before its copy and its script.
    EXPECT_TRUE(FilesIn(app.BackupFolder()) == copies);
    shop->QueryRows(L"rollback");
    EXPECT_EQ(restorer.Wait(60000), 0u) << restorer.Output();
    EXPECT_EQ(app.Wait(60000), 0u) << app.Output();
    // Restored first, then the run's script on top of it.
    EXPECT_EQ(Column(L"select string_agg(nome, ',' order by id) from produto"), L"arroz,feijão,óleo,depois");
    EXPECT_TRUE(Contains(app.Log(), "execucao.aguardando")) << app.Log();
}

// A table the shop's application keeps locked: the copy and the restore wait EsperaBloqueio
// seconds, then stop naming the table and its holder, the database as it was; Ctrl+C (or
// Cancelar) during the wait ends the restore's session on the server at once.
TEST_F(Backup, ALockedTableIsWaitedForSoLongAndNamed) {
    app.Settings("");
    app.Archive(Zip({{"001_errado.sql", kDestructive}}));
    ASSERT_EQ(app.Run(L"/executar"), 0u) << app.Output();
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    const std::wstring restore = L"/restaurar:Update\\Backup\\" + copies[0];
    auto shop = OpenSandboxDatabase(kDatabase);
    shop->QueryRows(L"begin; select count(*) from produto");
    const std::string before = Dump();

    app.Settings("EsperaBloqueio=2\r\n");
    auto start = GetTickCount64();
    EXPECT_EQ(app.Run(restore), 2u) << app.Output();
    EXPECT_LT(GetTickCount64() - start, 40000u);
    EXPECT_TRUE(Contains(app.Output(), "A tabela public.produto está bloqueada por Tarpelo em ")) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "O banco continua como estava.")) << app.Output();
    EXPECT_EQ(Dump(), before);

    // pg_dump waits only for a lock that keeps readers out.
    shop->QueryRows(L"rollback; begin; lock table produto in access exclusive mode");
    app.Archive(Zip({{"001.sql", "delete from produto;\n"}}));
    start = GetTickCount64();
    EXPECT_EQ(app.Run(L"/executar"), 2u) << app.Output();
    EXPECT_LT(GetTickCount64() - start, 40000u);
    for (const char* text : {"A tabela public.produto está bloqueada por Tarpelo em ", "(EsperaBloqueio=2 s)",
                             "Nenhum script foi executado."})
        EXPECT_TRUE(Contains(app.Output(), text)) << app.Output();
    shop->QueryRows(L"rollback; begin; select count(*) from produto");
    EXPECT_EQ(Dump(), before);

    // Cancelled while it waits: its session is gone at once, the shop's reads are not kept
    // waiting behind it.
    app.Settings("EsperaBloqueio=600\r\n");
    app.Start(restore);
    const String waiting = L"select count(*) from pg_stat_activity where datname = 'tarpelo_backup' and "
                           L"wait_event_type = 'Lock' and query like '%lock table only%'";
    ASSERT_TRUE(WaitUntil([&] { return Column(waiting) == L"1"; }, 60000, 100)) << app.Output();
    HANDLE cancel = OpenEventW(EVENT_MODIFY_STATE, FALSE, win::CancelEventName(app.Pid()).c_str());
    ASSERT_NE(cancel, nullptr);
    SetEvent(cancel);
    CloseHandle(cancel);
    EXPECT_EQ(app.Wait(30000), 2u) << app.Output();
    EXPECT_TRUE(Contains(app.Output(), "cancelada")) << app.Output();
    EXPECT_EQ(Column(waiting), L"0");
    shop->QueryRows(L"rollback");
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(FilesIn(app.BackupFolder()) == copies);
}

// A wait that is no number of seconds stops the run before anything, saying what is accepted.
TEST_F(Backup, ABadEsperaBloqueioRunsNothing) {
    for (const char* value : {"0", "abc", "10000", ""}) {
        app.Settings("EsperaBloqueio=" + std::string(value) + "\r\n");
        app.Archive(Zip({{"001.sql", "delete from cliente;\n"}}));
        EXPECT_EQ(app.Run(L"/executar"), 2u) << value << ": " << app.Output();
        EXPECT_TRUE(Contains(app.Output(), "A chave EsperaBloqueio da seção [Backup] de \"Tarpelo.ini\" tem o valor \"" +
                                               std::string(value) + "\", que não é aceito. Use um número de 1 a 9999"))
            << value << ": " << app.Output();
        EXPECT_EQ(Column(L"select count(*) from cliente"), L"2") << value;
    }
}

// The copy just made stays whatever the names of the older ones say (a clock that ran
// ahead); partial copies nobody writes any more are swept, one still held stays.
TEST_F(Backup, TheNewCopyIsKeptAndStalePartialCopiesGo) {
    app.Settings("Manter=1\r\n");
    // A copy of database TARPELO_BACKUP: not this database's, in any case.
    const wchar_t* kOtherCase = L"^t^a^r^p^e^l^o_^b^a^c^k^u^p-20990101-090000-99.dump";
    CreateDirectoryW(app.BackupFolder().c_str(), nullptr);
    const std::wstring folder = app.BackupFolder() + L"\\";
    for (const wchar_t* name : {L"tarpelo_backup-20990101-090000.dump", L"tarpelo_backup-20200101-000000-7.dump",
                                L"tarpelo_backup-20200101-000000-8.dump.parcial", kOtherCase})
        WriteWholeFile(folder + name, "x");
    // Being written by a run of another process: held open, as the program holds its own.
    const std::wstring held = folder + L"outra-20200101-000000-1.dump.parcial";
    HANDLE writer = CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    app.Archive(Zip({{"001.sql", "delete from cliente;\n"}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    CloseHandle(writer);
    const std::string made = app.Report()["backup"]["path"].text;
    EXPECT_TRUE(PathExists(Utf8ToUtf16(made))) << made;
    // Numbered above the older copies (the stale partial one was swept first); the one of
    // TARPELO_BACKUP stays.
    EXPECT_TRUE(Contains(made, "-8.dump")) << made;
    std::vector<std::wstring> expected = {kOtherCase, ExtractFileName(Utf8ToUtf16(made)),
                                          L"outra-20200101-000000-1.dump.parcial"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(app.BackupFolder()), expected);
    const std::string log = app.Log();
    EXPECT_TRUE(Contains(log, "execucao.copia resultado=feita")) << log;
}

// Names the ANSI code page cannot hold, in the database's name or the folder's: the copy and
// the restore work all the same (the tools take both in a form that keeps every character).
TEST_F(Backup, NamesOutsideTheCodePageCopyAndRestore) {
    struct Row { std::wstring database; std::string pasta; };
    const Row rows[] = {
        {L"tarpelo_café", "Pasta=Cópias Ωμέγα\r\n"},
        {L"tarpelo_ωμέγα", ""},
    };
    for (const Row& r : rows) {
        const std::string name = Narrow(r.database);
        MakeFreshDatabase(r.database);
        auto shop = OpenSandboxDatabase(r.database);
        shop->QueryRows(kShop);
        app.Settings(r.pasta, "", name);
        app.Archive(Zip({{"001_errado.sql", kDestructive}, {"002_fk.sql", "alter table produto add column c int;\n"}}));
        ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << name << ": " << app.Output();
        const JsonValue report = app.Report();
        EXPECT_EQ(report["backup"]["outcome"].text, "made") << name << ": " << report["backup"]["reason"].text;
        const std::wstring copy = Utf8ToUtf16(report["backup"]["path"].text);
        ASSERT_TRUE(PathExists(copy)) << name << ": " << Narrow(copy);
        EXPECT_EQ(testing::Column(*shop, L"select count(*) from produto"), L"0") << name;
        ASSERT_EQ(app.Run(L"/restaurar:\"" + copy + L"\""), 0u) << name << ": " << app.Output();
        EXPECT_EQ(testing::Column(*shop, L"select string_agg(nome, ',' order by id) from produto"), L"arroz,feijão,óleo")
            << name;
        EXPECT_EQ(testing::Column(*shop, L"select count(*) from cliente"), L"2") << name;
        EXPECT_EQ(testing::Column(*shop, L"select count(*) from information_schema.columns where column_name = 'c'"),
                  L"0") << name;
    }
}

// The TLS-only server: the test database made afresh there with the shop's tables.
void OpenShopOverTls(db::TFDConnection& tls) {
    db::TFDConnection admin(nullptr);
    admin.Params = SandboxParams(L"postgres");
    admin.Params.Port = std::atoi(std::getenv("TARPELO_PG_TLS_PORT"));
    admin.Params.SSLMode = L"require";
    admin.Open();
    admin.QueryRows(L"drop database if exists tarpelo_backup with (force)");
    admin.QueryRows(L"create database tarpelo_backup");
    tls.Params = admin.Params;
    tls.Params.Database = kDatabase;
    tls.Open();
    tls.QueryRows(kShop);
}

// The TLS-only server: the copy and the restore go through TLS with the settings' authority.
TEST_F(Backup, RoundTripOverTls) {
    ASSERT_TRUE(std::getenv("TARPELO_PG_TLS_PORT")) << "TARPELO_PG_TLS_PORT is not set";
    db::TFDConnection tls(nullptr);
    OpenShopOverTls(tls);
    const String contents =
        L"select (select string_agg(nome || ':' || preco, ',' order by id) from produto) || '/' || "
        L"(select string_agg(nome, ',' order by id) from cliente) || '/' || "
        L"(select string_agg(nome, ',' order by nome) from barato)";
    const String before = testing::Column(tls, contents);

    UseTheTlsServer();
    app.Archive(Zip({{"001_errado.sql", kDestructive}}));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    EXPECT_EQ(app.Report()["backup"]["outcome"].text, "made");
    EXPECT_EQ(testing::Column(tls, L"select count(*) from pg_tables where tablename = 'cliente'"), L"0");
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(app.Run(L"/restaurar:\"" + app.BackupFolder() + L"\\" + copies[0] + L"\""), 0u) << app.Output();
    EXPECT_EQ(Narrow(testing::Column(tls, contents)), Narrow(before));
    EXPECT_EQ(testing::Column(tls, L"select count(*) from information_schema.columns where column_name = 'estoque'"),
              L"0");
}

// What a database holds, as its catalogs say, and its rows: the objects of every schema but
// the system's, their columns, constraints, routines with their bodies, extensions, enum
// labels, triggers, a sequence's position and the shop's rows.
// (format() throughout: citext brings || operators that make a bare || ambiguous.)
const wchar_t kFingerprint[] =
    L"select string_agg(x, E'\\n' order by x) from ("
    L"select format('rel %s.%s %s', n.nspname, c.relname, c.relkind) from pg_class c "
    L"join pg_namespace n on n.oid = c.relnamespace where n.nspname not in ('pg_catalog', 'information_schema', 'tarpelo') "
    L"and n.nspname not like 'pg_toast%' "
    L"union all select format('col %s.%s.%s %s', table_schema, table_name, column_name, data_type) "
    L"from information_schema.columns where table_schema not in ('pg_catalog', 'information_schema', 'tarpelo') "
    L"union all select format('con %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid)) "
    L"from pg_constraint where connamespace not in (select oid from pg_namespace where nspname in "
    L"('pg_catalog', 'information_schema', 'tarpelo')) "
    L"union all select format('fn %s %s', p.oid::regprocedure, p.prosrc) from pg_proc p "
    L"join pg_namespace n on n.oid = p.pronamespace where n.nspname not in ('pg_catalog', 'information_schema') "
    L"union all select format('ext %s', extname) from pg_extension "
    L"union all select format('enum %s %s', enumtypid::regtype, enumlabel) from pg_enum "
    L"union all select format('trg %s', tgname) from pg_trigger where not tgisinternal "
    L"union all select format('seq %s', last_value) from pedido_seq "
    L"union all select format('produto %s', string_agg(format('%s:%s', nome, preco), ',' order by id)) from produto "
    L"union all select format('cliente %s', string_agg(nome::text, ',' order by id)) from cliente "
    L"union all select format('pedido %s', string_agg(format('%s:%s', id, situacao), ',')) from pedido"
    L") t(x)";

// The same table of scripts on the TLS-only server: the database comes back as its catalogs
// and rows were before the run (the program's own history schema, made before the copy, aside).
TEST_F(Backup, RestoreUndoesWhateverTheScriptsDidOverTls) {
    ASSERT_TRUE(std::getenv("TARPELO_PG_TLS_PORT")) << "TARPELO_PG_TLS_PORT is not set";
    db::TFDConnection tls(nullptr);
    OpenShopOverTls(tls);
    tls.QueryRows(kRichShop);
    const String before = testing::Column(tls, kFingerprint);

    UseTheTlsServer();
    app.Archive(Zip(kScriptsAfterTheCopy));
    ASSERT_EQ(app.Run(L"/executar /relatorio:r.json"), 0u) << app.Output();
    EXPECT_EQ(app.Report()["backup"]["outcome"].text, "made");
    EXPECT_EQ(testing::Column(tls, L"select count(*) from pg_namespace where nspname = 'relatorio'"), L"1");
    const std::vector<std::wstring> copies = FilesIn(app.BackupFolder());
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(app.Run(L"/restaurar:Update\\Backup\\" + copies[0]), 0u) << app.Output();
    const String after = testing::Column(tls, kFingerprint);
    EXPECT_EQ(Narrow(after), Narrow(before));
    EXPECT_GT(before.size(), 1000u);
}

}  // namespace
}  // namespace tarpelo
