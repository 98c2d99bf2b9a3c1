// The status line read from the log files beside the program and in the fallback folder.
#include <gtest/gtest.h>

#include "runlog/RunEnvironment.h"
#include "support/WinTestFiles.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

// Builds one run-end log line in the format ReadStatusLine parses; only the time, outcome and
// script count vary, with 10 statements and no failures each time.
std::string Summary(const char* time, const char* outcome, int scripts) {
    return std::string(time) + " [1] execucao.fim resultado=" + outcome + " scripts=" + std::to_string(scripts) +
           " comandos=10 falhas=0 codigo=0 segundos=1.000\r\n";
}

TEST(StatusLine, ReadFromTheNewestOfTheLogFiles) {
    const std::string older = Summary("2026-12-13T08:00:00.000-03:00", "sucesso", 1);
    const std::string newer = Summary("2026-12-14T09:15:00.000-03:00", "cancelada", 2);
    const std::string other = "2026-12-15T10:00:00.000-03:00 [1] execucao.inicio versao=1.0.0.0\r\n";
    // nullptr means that file is absent. The expected line comes from the newest run-end entry
    // across the app log, its rotated .1 copy and the fallback log. A later start entry ("other")
    // does not count, and one script is singular while two are plural.
    struct Row { const char* app; const char* appOld; const char* fallback; const char* line; };
    const Row rows[] = {
        {nullptr, nullptr, nullptr, "Nenhuma execução registrada"},
        {older.c_str(), nullptr, nullptr, "Última execução: 13/12/2026 08:00 — 1 script, 10 comandos, sem falhas"},
        {other.c_str(), newer.c_str(), nullptr, "Última execução: 14/12/2026 09:15 — 2 scripts, 10 comandos, cancelada"},
        {older.c_str(), nullptr, newer.c_str(), "Última execução: 14/12/2026 09:15 — 2 scripts, 10 comandos, cancelada"},
        {newer.c_str(), older.c_str(), older.c_str(), "Última execução: 14/12/2026 09:15 — 2 scripts, 10 comandos, cancelada"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // A fresh folder for each row keeps files from earlier rows out of the search.
        TempFolder dir(L"status");
        CreateDirectoryW((dir / L"app").c_str(), nullptr);
        CreateDirectoryW((dir / L"local").c_str(), nullptr);
        if (rows[i].app) WriteWholeFile(dir / L"app\\Tarpelo.log", rows[i].app);
        if (rows[i].appOld) WriteWholeFile(dir / L"app\\Tarpelo.log.1", rows[i].appOld);
        if (rows[i].fallback) WriteWholeFile(dir / L"local\\Tarpelo.log", rows[i].fallback);
        EXPECT_EQ(Utf16ToUtf8(ReadStatusLine(dir / L"app", dir / L"local")), rows[i].line) << "row " << i;
    }
}

}  // namespace
}  // namespace tarpelo
