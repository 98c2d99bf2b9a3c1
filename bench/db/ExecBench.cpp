// ExecuteAll over a script against the sandbox server (PGHOST, PGUSER, PGPASSWORD, PGPORT
// and PGOPTIONS from the environment; database in argv[2]), pipelined or sequential as
// argv[3] says. Prints the pass's own time, its statements per second and the process's
// peak working set.
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

#include "db/Script.h"

using namespace tarpelo;
using namespace tarpelo::db;

int wmain(int argc, wchar_t** argv) {
    if (argc < 4 || (std::wcscmp(argv[3], L"pipelined") != 0 && std::wcscmp(argv[3], L"sequential") != 0)) {
        std::fprintf(stderr, "usage: db_bench_exec SCRIPT DATABASE pipelined|sequential\n");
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
        script.Pipelined = std::wcscmp(argv[3], L"pipelined") == 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = script.ExecuteAll();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        PROCESS_MEMORY_COUNTERS memory{};
        memory.cb = sizeof memory;
        ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory);
        std::printf("ExecuteAll: %s, %d errors, %lld statements, %.3f s, %.0f statements/s, peak working set %zu KiB\n",
                    ok ? "true" : "false", script.TotalErrors(), script.StatementsExecuted(), s,
                    static_cast<double>(script.StatementsExecuted()) / s, memory.PeakWorkingSetSize / 1024);
        if (!script.Errors().empty())
            std::printf("first error: line %d: %s\n", script.Errors()[0].Line, Utf16ToUtf8(script.Errors()[0].Diagnostic.Message).c_str());
        return ok ? 0 : 1;
    } catch (const Exception& e) {
        std::printf("%s: %s\n", Utf16ToUtf8(e.ClassName()).c_str(), Utf16ToUtf8(e.Message()).c_str());
        return 3;
    }
}
