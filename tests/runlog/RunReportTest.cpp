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
    run.Backup.Outcome = TBackupOutcome::Made;
    run.Backup.Path = L"C:\\Loja\\Update\\Backup\\loja-20261214-073000.dump";
    run.Backup.Size = 2048;
    run.Backup.Sha256 = std::string(64, 'c');
    run.Backup.Seconds = 1.5;
    run.Tls = L"TLSv1.3";
    TScriptRun script;
    script.Name = L"001_criação.sql";
    script.Sha256 = std::string(64, 'a');
    script.Encoding = "ansi";
    script.Statements = 3;
    script.Failures = 2;
    script.Seconds = 0.125;
    script.Errors.push_back({L"", 2, {L"ERROR", L"42601", L"syntax error at or near \"x\"", L"", L"Veja a linha 2.", {}}, 0});
    script.Errors.push_back({L"", 3, {L"ERROR", L"42P01", L"relation \"nada\" does not exist", L"", L"", {}}, 4});  // a refused COPY
    run.Scripts.push_back(script);
    const std::string expected =
        "{\n"
        "  \"version\": \"" TARPELO_VERSION "\",\n"
        "  \"started\": \"2026-12-14T07:30:00.000-03:00\",\n"
        "  \"finished\": \"2026-12-14T07:30:02.500-03:00\",\n"
        "  \"outcome\": \"failed\",\n"
        "  \"start_error\": null,\n"
        "  \"tls\": \"TLSv1.3\",\n"
        "  \"interruption\": null,\n"
        "  \"archive\": {\n"
        "    \"path\": \"C:\\\\Loja\\\\Update\\\\SQL.zip\",\n"
        "    \"size\": 10,\n"
        "    \"sha256\": \"" + std::string(64, 'b') + "\",\n"
        "    \"outcome\": \"unpacked\",\n"
        "    \"reason\": null\n"
        "  },\n"
        "  \"backup\": {\n"
        "    \"path\": \"C:\\\\Loja\\\\Update\\\\Backup\\\\loja-20261214-073000.dump\",\n"
        "    \"size\": 2048,\n"
        "    \"sha256\": \"" + std::string(64, 'c') + "\",\n"
        "    \"seconds\": 1.500,\n"
        "    \"outcome\": \"made\",\n"
        "    \"reason\": null\n"
        "  },\n"
        "  \"scripts\": [\n"
        "    {\n"
        "      \"name\": \"001_cria\xc3\xa7\xc3\xa3o.sql\",\n"
        "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
        "      \"encoding\": \"ansi\",\n"
        "      \"statements\": 3,\n"
        "      \"failures\": 2,\n"
        "      \"seconds\": 0.125,\n"
        "      \"errors\": [\n"
        "        {\n"
        "          \"line\": 2,\n"
        "          \"sqlstate\": \"42601\",\n"
        "          \"message\": \"syntax error at or near \\\"x\\\"\",\n"
        "          \"detail\": null,\n"
        "          \"hint\": \"Veja a linha 2.\",\n"
        "          \"skipped_data_lines\": 0\n"
        "        },\n"
        "        {\n"
        "          \"line\": 3,\n"
        "          \"sqlstate\": \"42P01\",\n"
        "          \"message\": \"relation \\\"nada\\\" does not exist\",\n"
        "          \"detail\": null,\n"
        "          \"hint\": null,\n"
        "          \"skipped_data_lines\": 4\n"
        "        }\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"statements\": 3,\n"
        "  \"failures\": 2,\n"
        "  \"cancelled\": false,\n"
        "  \"exit_code\": 1\n"
        "}\n";
    EXPECT_EQ(RunReportJson(run), expected);
}

TEST(RunReport, ACopyThatCouldNotBeMadeStopsTheRun) {
    struct Row { TBackupOutcome outcome; bool cancelled; const char* key; const char* run; int exitCode; bool seconds; };
    const Row rows[] = {
        {TBackupOutcome::Failed, false, "failed", "backup_failed", 2, true},
        {TBackupOutcome::Cancelled, true, "cancelled", "cancelled", 2, true},
        {TBackupOutcome::Off, false, "off", "succeeded", 0, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TRunRecord run;
        run.Archive.Outcome = TArchiveOutcome::Unpacked;
        run.Backup.Outcome = rows[i].outcome;
        run.Backup.Seconds = 0.25;
        run.Cancelled = rows[i].cancelled;
        if (rows[i].outcome == TBackupOutcome::Failed) run.Backup.Reason = L"Espaço livre insuficiente";
        const testing::JsonValue report = testing::JsonReader::Parse(RunReportJson(run));
        EXPECT_EQ(report["outcome"].text, rows[i].run) << "row " << i;
        EXPECT_EQ(report["exit_code"].Int(), rows[i].exitCode) << "row " << i;
        EXPECT_EQ(run.ExitCode(), rows[i].exitCode) << "row " << i;
        const testing::JsonValue& backup = report["backup"];
        EXPECT_EQ(backup["outcome"].text, rows[i].key) << "row " << i;
        EXPECT_EQ(backup["size"].kind, testing::JsonValue::Kind::Null) << "row " << i;
        EXPECT_EQ(backup["seconds"].kind == testing::JsonValue::Kind::Number, rows[i].seconds) << "row " << i;
        EXPECT_EQ(backup["reason"].text, rows[i].outcome == TBackupOutcome::Failed ? "Espaço livre insuficiente" : "")
            << "row " << i;
    }
}

TEST(RunReport, MissingArchiveAndNoScripts) {
    TRunRecord run;
    run.Archive.Path = L"C:\\Loja\\Update\\SQL.zip";
    run.Archive.Outcome = TArchiveOutcome::Missing;
    run.Archive.Reason = L"O arquivo não existe.";
    const std::string json = RunReportJson(run);
    for (const char* part : {"\"outcome\": \"archive_failed\"", "\"tls\": null", "\"size\": null", "\"sha256\": null",
                             "\"outcome\": \"missing\"", "\"reason\": \"O arquivo n\xc3\xa3o existe.\"",
                             "\"scripts\": []", "\"exit_code\": 2"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

}  // namespace
}  // namespace tarpelo
