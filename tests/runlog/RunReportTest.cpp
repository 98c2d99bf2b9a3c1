#include "runlog/RunReport.h"
#include "TarpeloVersion.h"

#include <gtest/gtest.h>

#include "support/JsonReader.h"

namespace tarpelo {
namespace {

TEST(RunReport, JsonStringEscaping) {
    struct Row { String text; std::string json; };
    const Row rows[] = {
        {L"", "\"\""},
        {L"ação", "\"a\xc3\xa7\xc3\xa3o\""},
        {L"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {L"l1\r\nl2\tx", "\"l1\\r\\nl2\\tx\""},
        {String(L"\x01\x08\x0c\x1f\x7f", 5), "\"\\u0001\\b\\f\\u001f\x7f\""},
        {String(1, L'\0'), "\"\\u0000\""},
        {L"\xD83D\xDE00", "\"\xF0\x9F\x98\x80\""},    // a pair: one four-byte character
        {L"x\xD83Dy", "\"x\xEF\xBF\xBDy\""},          // a lone surrogate: U+FFFD
        {L"\x2028", "\"\xE2\x80\xA8\""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(JsonString(rows[i].text), rows[i].json) << "row " << i;
        // And a JSON reader gives the text back (U+FFFD for the lone surrogate).
        const std::string back = testing::JsonReader::Parse(rows[i].json).text;
        EXPECT_EQ(back, i == 7 ? "x\xEF\xBF\xBDy" : Utf16ToUtf8(rows[i].text)) << "row " << i;
    }
}

TEST(RunReport, WholeRunWithAFailure) {
    TRunRecord run;
    run.Started = *log::ParseLogTime("2026-12-14T07:30:00.000-03:00");
    run.Finished = *log::ParseLogTime("2026-12-14T07:30:02.500-03:00");
    run.Archive.Path = L"C:\\Loja\\Update\\SQL.zip";
    run.Archive.Size = 10;
    run.Archive.Sha256 = std::string(64, 'b');
    run.Archive.Outcome = TArchiveOutcome::Unpacked;
    TScriptRun script;
    script.Name = L"001_criação.sql";
    script.Sha256 = std::string(64, 'a');
    script.Statements = 3;
    script.Failures = 1;
    script.Seconds = 0.125;
    script.Errors.push_back({2, L"42601", L"syntax error at or near \"x\"", L"", L"Veja a linha 2."});
    run.Scripts.push_back(script);
    const std::string expected =
        "{\n"
        "  \"version\": \"" TARPELO_VERSION "\",\n"
        "  \"started\": \"2026-12-14T07:30:00.000-03:00\",\n"
        "  \"finished\": \"2026-12-14T07:30:02.500-03:00\",\n"
        "  \"outcome\": \"failed\",\n"
        "  \"start_error\": null,\n"
        "  \"interruption\": null,\n"
        "  \"archive\": {\n"
        "    \"path\": \"C:\\\\Loja\\\\Update\\\\SQL.zip\",\n"
        "    \"size\": 10,\n"
        "    \"sha256\": \"" + std::string(64, 'b') + "\",\n"
        "    \"outcome\": \"unpacked\",\n"
        "    \"reason\": null\n"
        "  },\n"
        "  \"scripts\": [\n"
        "    {\n"
        "      \"name\": \"001_cria\xc3\xa7\xc3\xa3o.sql\",\n"
        "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
        "      \"statements\": 3,\n"
        "      \"failures\": 1,\n"
        "      \"seconds\": 0.125,\n"
        "      \"errors\": [\n"
        "        {\n"
        "          \"line\": 2,\n"
        "          \"sqlstate\": \"42601\",\n"
        "          \"message\": \"syntax error at or near \\\"x\\\"\",\n"
        "          \"detail\": null,\n"
        "          \"hint\": \"Veja a linha 2.\"\n"
        "        }\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"statements\": 3,\n"
        "  \"failures\": 1,\n"
        "  \"cancelled\": false,\n"
        "  \"exit_code\": 1\n"
        "}\n";
    EXPECT_EQ(RunReportJson(run), expected);
}

TEST(RunReport, MissingArchiveAndNoScripts) {
    TRunRecord run;
    run.Archive.Path = L"C:\\Loja\\Update\\SQL.zip";
    run.Archive.Outcome = TArchiveOutcome::Missing;
    run.Archive.Reason = L"O arquivo não existe.";
    const std::string json = RunReportJson(run);
    for (const char* part : {"\"outcome\": \"archive_failed\"", "\"size\": null", "\"sha256\": null",
                             "\"outcome\": \"missing\"", "\"reason\": \"O arquivo n\xc3\xa3o existe.\"",
                             "\"scripts\": []", "\"exit_code\": 2"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

}  // namespace
}  // namespace tarpelo
