// ExecuteAll over a script against the sandbox server (PGHOST, PGUSER, PGPASSWORD, PGPORT
// from the environment; database in argv[2]). Prints the pass's own time.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "db/Script.h"

using namespace tarpelo;
using namespace tarpelo::db;

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: db_bench_exec SCRIPT DATABASE\n");
        return 2;
    }
    try {
        TFDConnection connection(nullptr);
        wchar_t host[256] = L"127.0.0.1";
        ::GetEnvironmentVariableW(L"PGHOST", host, 256);
        connection.Params.Server = host;
        connection.Params.Database = argv[2];
        connection.Params.User_Name = L"postgres";
        connection.Open();
        TFDScript script(nullptr);
        script.Connection = &connection;
        script.SQLScriptFileName = argv[1];
        const auto start = std::chrono::steady_clock::now();
        const bool ok = script.ExecuteAll();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("ExecuteAll: %s, %d errors, %.3f s\n", ok ? "true" : "false", script.TotalErrors(), s);
        if (!script.Errors().empty())
            std::printf("first error: line %d: %s\n", script.Errors()[0].Line, Utf16ToUtf8(script.Errors()[0].Message).c_str());
        return ok ? 0 : 1;
    } catch (const Exception& e) {
        std::printf("%s: %s\n", Utf16ToUtf8(e.ClassName()).c_str(), Utf16ToUtf8(e.Message()).c_str());
        return 3;
    }
}
