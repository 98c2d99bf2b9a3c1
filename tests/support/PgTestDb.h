// The sandbox PostgreSQL server for Windows tests: settings from the environment that the
// project's test script exports (PGHOST, PGPORT, PGUSER, PGPASSWORD), test databases made
// on first use, the company table and the program's settings file for them, and a connection
// of the database layer to inspect what a run left behind.
#pragma once

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "core/SysUtils.h"
#include "db/Connection.h"

namespace tarpelo::testing {

inline bool HaveSandboxServer() { return std::getenv("PGPORT") != nullptr; }

inline String EnvText(const char* name, const wchar_t* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? Utf8ToUtf16(value) : String(fallback);
}

constexpr const wchar_t* kTestDatabase = L"tarpelo_test";

// Settings for the sandbox; the password is left out so that PGPASSWORD applies.
inline db::TFDConnectionParams SandboxParams(const String& database = kTestDatabase) {
    db::TFDConnectionParams p;
    p.Server = EnvText("PGHOST", L"127.0.0.1");
    p.Database = database;
    p.User_Name = EnvText("PGUSER", L"postgres");
    return p;
}

// A connection of its own to a sandbox database, creating the database when missing.
inline std::unique_ptr<db::TFDConnection> OpenSandboxDatabase(const String& database) {
    static std::set<String> created;
    if (!created.count(database)) {
        db::TFDConnection admin(nullptr);
        admin.Params = SandboxParams(L"postgres");
        admin.Open();
        if (admin.QueryRows(L"select 1 from pg_database where datname = '" + database + L"'").Rows.empty())
            admin.QueryRows(L"create database " + database);
        created.insert(database);
    }
    auto c = std::make_unique<db::TFDConnection>(nullptr);
    c->Params = SandboxParams(database);
    c->Open();
    return c;
}

inline std::unique_ptr<db::TFDConnection> OpenTestDatabase() { return OpenSandboxDatabase(kTestDatabase); }

// The company table, empty, with the 49 columns and types the database module's layout reads.
// local_executavel is wider than the module's 100 so that a test folder under a long
// temporary path still fits; the field sizes come from the module, not from the table.
inline constexpr const wchar_t kCreateEmpresa[] =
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

// The program's settings file for a sandbox database: the sandbox's server, user and
// password, and the update link.
inline std::string SandboxSettingsIni(const String& database, const std::string& linkUpdate) {
    return "[Conexao]\r\nServer=" + Utf16ToUtf8(EnvText("PGHOST", L"127.0.0.1")) +
           "\r\nDatabase=" + Utf16ToUtf8(database) + "\r\nUser_Name=" + Utf16ToUtf8(EnvText("PGUSER", L"postgres")) +
           "\r\nPassword=" + Utf16ToUtf8(EnvText("PGPASSWORD", L"")) + "\r\n[Atualizacao]\r\nlinkUpdate=" +
           linkUpdate + "\r\n";
}

// The first column of every row, joined by "|" (null as "<null>").
inline String Column(db::TFDConnection& c, const String& sql) {
    String out;
    for (const auto& row : c.QueryRows(sql).Rows) {
        if (!out.empty()) out += L"|";
        out += row.empty() ? L"" : row[0] ? *row[0] : String(L"<null>");
    }
    return out;
}

}  // namespace tarpelo::testing
