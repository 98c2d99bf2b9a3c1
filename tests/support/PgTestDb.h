// The sandbox PostgreSQL server for Windows tests: settings from the environment that the
// project's test script exports (PGHOST, PGPORT, PGUSER, PGPASSWORD), a test database made
// on first use, and a connection of the database layer to inspect what a run left behind.
#pragma once

#include <cstdlib>
#include <memory>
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

// A connection of its own to the test database, creating the database when missing.
inline std::unique_ptr<db::TFDConnection> OpenTestDatabase() {
    static bool created = false;
    if (!created) {
        db::TFDConnection admin(nullptr);
        admin.Params = SandboxParams(L"postgres");
        admin.Open();
        if (admin.QueryRows(L"select 1 from pg_database where datname = '" + String(kTestDatabase) + L"'").Rows.empty())
            admin.QueryRows(L"create database " + String(kTestDatabase));
        created = true;
    }
    auto c = std::make_unique<db::TFDConnection>(nullptr);
    c->Params = SandboxParams();
    c->Open();
    return c;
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
