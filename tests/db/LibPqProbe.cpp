// A small program the loader tests copy into folders of their own and start as a child:
// it loads "libpq.dll" the way the program does and prints where it came from, or the
// error's class and message. With TARPELO_PROBE_SCRIPT set it also runs that script through
// the runner, pipelined when the library allows, against the sandbox server (PG* variables).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "db/Connection.h"
#include "db/LibPq.h"
#include "db/Script.h"

using namespace tarpelo;

namespace {

String Env(const wchar_t* name, const wchar_t* fallback) {
    const wchar_t* value = _wgetenv(name);
    return value && *value ? String(value) : String(fallback);
}

int RunScript(const String& file) {
    db::TFDConnection connection(nullptr);
    connection.Params.Server = Env(L"PGHOST", L"127.0.0.1");
    connection.Params.Database = L"postgres";
    connection.Params.User_Name = Env(L"PGUSER", L"postgres");
    connection.Open();
    std::printf("pipeline entry points: %s\n", db::pq::PgDriver(L"libpq.dll").HasPipelineMode() ? "yes" : "no");
    db::TFDScript script(nullptr);
    script.Connection = &connection;
    script.SQLScriptFileName = file;
    script.Pipelined = true;
    const bool ok = script.ExecuteAll();
    std::printf("ExecuteAll %s, executed %lld, errors %d\n", ok ? "true" : "false", script.StatementsExecuted(),
                script.TotalErrors());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        auto lib = db::pq::TLibPqLibrary::Load(argc > 1 ? argv[1] : L"libpq.dll");
        std::printf("loaded %s\n", Utf16ToUtf8(lib->FileName()).c_str());
        const String script = Env(L"TARPELO_PROBE_SCRIPT", L"");
        return script.empty() ? 0 : RunScript(script);
    } catch (const Exception& e) {
        std::printf("%s: %s\n", Utf16ToUtf8(e.ClassName()).c_str(), Utf16ToUtf8(e.Message()).c_str());
        return 3;
    }
}
