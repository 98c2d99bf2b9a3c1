// The last run read from a log's text that anything may have touched.
#include "runlog/LastRun.h"

#include <gtest/gtest.h>

namespace tarpelo {
namespace {

const char* kEnd = "2026-12-14T07:31:05.123-03:00 [9] execucao.fim resultado=sucesso scripts=3 comandos=1234 falhas=0 codigo=0 segundos=1.000";
const char* kEarlier = "2026-12-13T18:02:00.000-03:00 [8] execucao.fim resultado=falhas scripts=1 comandos=9 falhas=2 codigo=1 segundos=1.000";

TEST(LastRun, FindsTheLastGoodSummary) {
    const std::string end = kEnd, earlier = kEarlier;
    const char* newest = "Última execução: 14/12/2026 07:31 — 3 scripts, 1.234 comandos, sem falhas";
    const char* older = "Última execução: 13/12/2026 18:02 — 1 script, 9 comandos, 2 falhas";
    const char* nothing = "Nenhuma execução registrada";
    struct Row { std::string text; const char* line; };
    const Row rows[] = {
        {"", nothing},
        {"\r\n\n", nothing},
        {earlier + "\r\n" + end + "\r\n", newest},
        {earlier + "\n" + end, newest},  // LF only, no final line end
        {end + "\r\n2026-12-14T07:40:00.000-03:00 [9] execucao.inicio versao=1\r\n", newest},
        {earlier + "\r\n" + end.substr(0, 80), older},  // last line cut short
        {earlier + "\r\n" + end + "\r\n" + std::string(300, '\0'), newest},  // zeros after a power cut
        {earlier + "\r\n" + std::string(end).replace(end.find("comandos=1234"), 13, "comandos=-12"), older},
        {earlier + "\r\n" + std::string(end).replace(end.find("comandos=1234"), 13, "comandos=99999999999999999999"), older},
        {earlier + "\r\n" + std::string(end).replace(end.find("sucesso"), 7, "outra"), older},
        {earlier + "\r\n" + std::string(end).replace(end.find("scripts=3 "), 10, ""), older},
        {earlier + "\r\n" + std::string(end).replace(0, 4, "20x6"), older},
        {earlier + "\r\nexecucao.fim resultado=sucesso scripts=3 comandos=1 falhas=0", older},
        {earlier + "\r\n" + std::string(end).replace(end.find("execucao.fim"), 12, "execucao.fimx"), older},
        {"\xEF\xBB\xBF" + earlier, nothing},  // a mark an editor added hides only the first line
        {"\xEF\xBB\xBF\r\n" + earlier, older},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Utf16ToUtf8(StatusLine(FindLastRun(rows[i].text))), rows[i].line) << "row " << i;
}

// The current file, the old one and the fallback folder's: the newest summary wins, compared
// across offsets, whichever text holds it.
TEST(LastRun, NewestAmongSeveralLogs) {
    const std::string oldFile = kEarlier;
    const std::string current = kEnd;
    const std::string fallback =
        "2026-12-14T11:00:00.000+01:00 [5] execucao.fim resultado=cancelada scripts=2 comandos=5 falhas=0 codigo=2 segundos=1.000";
    // 11:00+01:00 is 07:00-03:00: older than the current file's 07:31-03:00.
    EXPECT_EQ(Utf16ToUtf8(StatusLine(FindLastRun({oldFile, current, fallback}))),
              "Última execução: 14/12/2026 07:31 — 3 scripts, 1.234 comandos, sem falhas");
    EXPECT_EQ(Utf16ToUtf8(StatusLine(FindLastRun({fallback, oldFile}))),
              "Última execução: 14/12/2026 11:00 — 2 scripts, 5 comandos, cancelada");
    EXPECT_FALSE(FindLastRun(std::vector<std::string_view>{"", "garbage"}));
}

}  // namespace
}  // namespace tarpelo
