/*
 * Checks the JSON that RunReportJson and UpdateReportJson write for a run or an update, and the
 * JsonString escaping beneath them. Each test fills a TRunRecord or TUpdateRecord by hand and
 * renders it. One test compares the whole text byte for byte; the others read it back with the
 * test JsonReader and look at single keys. The table-driven tests tie the record's state (start
 * failure, archive, backup, cancel, interruption) to the report's outcome word and exit code, and
 * check that run.ExitCode() agrees with the exit_code written.
 */
#include "runlog/RunReport.h"
#include "TarpeloVersion.h"

#include <gtest/gtest.h>

#include "support/JsonReader.h"

namespace tarpelo {
namespace {

TEST(RunReport, JsonStringEscaping) {
    struct Row { String text; std::string json; };
    // The control-character and NUL rows build String with an explicit length so the NUL code unit
    // stays part of the text instead of ending it.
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
        // Index 7 is the lone-surrogate row, whose expected read-back is fixed as the replacement
        // character's three bytes instead of being taken from Utf16ToUtf8, so the check does not
        // depend on how that conversion treats an unpaired surrogate.
        EXPECT_EQ(back, i == 7 ? "x\xEF\xBF\xBDy" : Utf16ToUtf8(rows[i].text)) << "row " << i;
    }
}

// A run whose single script has two failing statements and no earlier stop reports outcome
// "failed" with exit code 1, and every section is compared in fixed key order with two-space
// indents.
TEST(RunReport, WholeRunWithAFailure) {
    TRunRecord run;
    run.Start.Machine = L"CAIXA-01";
    run.Start.WindowsUser = L"técnico";
    run.Start.Server = L"192.168.0.7";
    run.Start.Port = 5433;
    run.Start.Database = L"loja";
    run.Start.DatabaseUser = L"tarpelo";
    run.RunId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    run.History.Outcome = THistoryOutcome::Kept;
    // The parsed times are dereferenced unchecked; the expected text shows the -03:00 offset
    // written back unchanged.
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
    // Seconds are written with three decimals: 1.5 appears as 1.500 and 0.125 as 0.125.
    run.Backup.Seconds = 1.5;
    run.Tls = L"TLSv1.3";
    TScriptRun script;
    script.Name = L"001_criação.sql";
    script.Sha256 = std::string(64, 'a');
    script.Encoding = "ansi";
    script.Statements = 3;
    script.Failures = 2;
    script.Seconds = 0.125;
    script.InArchive = false;
    script.PreviouslyApplied = L"2026-12-13T10:00:00.000Z";
    // Of the nested message group only SQLSTATE, message, detail and hint reach the report, and an
    // empty detail or hint becomes null.
    script.Errors.push_back({L"", 2, {L"ERROR", L"42601", L"syntax error at or near \"x\"", L"", L"Veja a linha 2.", {}}, 0, L""});
    // The trailing 4 and the file name become skipped_data_lines and included_file, whose
    // backslash is doubled in the JSON.
    script.Errors.push_back({L"", 3, {L"ERROR", L"42P01", L"relation \"nada\" does not exist", L"", L"", {}}, 4, L"partes\\b.sql"});  // a refused COPY, in an included file
    run.Scripts.push_back(script);
    // TARPELO_VERSION is joined in by literal concatenation. The 'c' after \xa9 is spelled \x63
    // because a hex escape would otherwise swallow it. Empty strings such as the reasons print as
    // null, and the closing totals repeat the one script's 3 statements and 2 failures.
    const std::string expected =
        "{\n"
        "  \"version\": \"" TARPELO_VERSION "\",\n"
        "  \"machine\": \"CAIXA-01\",\n"
        "  \"windows_user\": \"t\xc3\xa9\x63nico\",\n"
        "  \"server\": \"192.168.0.7\",\n"
        "  \"port\": 5433,\n"
        "  \"database\": \"loja\",\n"
        "  \"database_user\": \"tarpelo\",\n"
        "  \"run_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
        "  \"started\": \"2026-12-14T07:30:00.000-03:00\",\n"
        "  \"finished\": \"2026-12-14T07:30:02.500-03:00\",\n"
        "  \"outcome\": \"failed\",\n"
        "  \"reason\": null,\n"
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
        "  \"history\": {\n"
        "    \"outcome\": \"kept\",\n"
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
        "      \"in_archive\": false,\n"
        "      \"previously_applied\": \"2026-12-13T10:00:00.000Z\",\n"
        "      \"skipped\": null,\n"
        "      \"errors\": [\n"
        "        {\n"
        "          \"line\": 2,\n"
        "          \"included_file\": null,\n"
        "          \"sqlstate\": \"42601\",\n"
        "          \"message\": \"syntax error at or near \\\"x\\\"\",\n"
        "          \"detail\": null,\n"
        "          \"hint\": \"Veja a linha 2.\",\n"
        "          \"skipped_data_lines\": 0\n"
        "        },\n"
        "        {\n"
        "          \"line\": 3,\n"
        "          \"included_file\": \"partes\\\\b.sql\",\n"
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

// Each row sets only the backup outcome, and Cancelled for the cancelled row, on a run whose
// archive is unpacked. A failed or cancelled backup ends the run with exit code 2, while Off lets
// the empty run succeed with 0.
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
        // Backup.Size is never set in these rows, and the report writes it as null.
        EXPECT_EQ(backup["size"].kind, testing::JsonValue::Kind::Null) << "row " << i;
        EXPECT_EQ(backup["seconds"].kind == testing::JsonValue::Kind::Number, rows[i].seconds) << "row " << i;
        // A null reason reads back with empty text, so the non-failed rows compare against "".
        EXPECT_EQ(backup["reason"].text, rows[i].outcome == TBackupOutcome::Failed ? "Espaço livre insuficiente" : "")
            << "row " << i;
    }
}

// Every ending with exit code 2 carries one reason beside its detailed object; 0 and 1 none.
TEST(RunReport, OneReasonForEveryEndingWithExitCode2) {
    // Each make function puts one ending into a fresh record.
    struct Row { const char* name; void (*make)(TRunRecord&); const char* outcome; int exitCode; };
    const Row rows[] = {
        {"start", [](TRunRecord& r) { r.StartFailure = L"sem conexão"; }, "not_started", 2},
        {"missing archive", [](TRunRecord& r) { r.Archive.Outcome = TArchiveOutcome::Missing; }, "archive_failed", 2},
        {"damaged archive", [](TRunRecord& r) { r.Archive.Outcome = TArchiveOutcome::Damaged; }, "archive_failed", 2},
        {"archive in use", [](TRunRecord& r) { r.Archive.Outcome = TArchiveOutcome::InUse; }, "archive_failed", 2},
        {"signature", [](TRunRecord& r) { r.Archive.Outcome = TArchiveOutcome::SignatureRefused; }, "archive_failed", 2},
        {"backup", [](TRunRecord& r) {
             r.Archive.Outcome = TArchiveOutcome::Unpacked;
             r.Backup.Outcome = TBackupOutcome::Failed;
         }, "backup_failed", 2},
        {"cancelled", [](TRunRecord& r) {
             r.Archive.Outcome = TArchiveOutcome::Unpacked;
             r.Cancelled = true;
         }, "cancelled", 2},
        {"interrupted", [](TRunRecord& r) {
             r.Archive.Outcome = TArchiveOutcome::Unpacked;
             r.Interruption = L"ilegível";
         }, "interrupted", 2},
        {"succeeded", [](TRunRecord& r) { r.Archive.Outcome = TArchiveOutcome::Unpacked; }, "succeeded", 0},
    };
    for (const Row& row : rows) {
        TRunRecord run;
        row.make(run);
        // Set after make so every row carries the same reason; only the exit-code-2 endings may
        // print it, and the succeeded row must write null.
        run.StopReason = L"o motivo";
        const testing::JsonValue report = testing::JsonReader::Parse(RunReportJson(run));
        EXPECT_EQ(report["outcome"].text, row.outcome) << row.name;
        EXPECT_EQ(report["exit_code"].Int(), row.exitCode) << row.name;
        EXPECT_EQ(report["reason"].text, row.exitCode == 2 ? "o motivo" : "") << row.name;
        EXPECT_EQ(report["reason"].kind == testing::JsonValue::Kind::Null, row.exitCode != 2) << row.name;
    }
}

// A 404 download with a Failure text gives not_staged, that text as the reason, a not_reached
// signature, a null staged path and exit code 2. The same record is then reused for the staged
// case.
TEST(RunReport, UpdateReportNamesTheShopAndWhyNothingWasStaged) {
    TUpdateRecord update;
    update.Start.Machine = L"CAIXA-01";
    update.Start.Database = L"loja";
    update.Address = L"https://exemplo/Bravelo.zip";
    update.HttpStatus = 404;
    update.Failure = L"O servidor respondeu 404.";
    testing::JsonValue report = testing::JsonReader::Parse(UpdateReportJson(update));
    EXPECT_EQ(report["machine"].text, "CAIXA-01");
    EXPECT_EQ(report["database"].text, "loja");
    EXPECT_EQ(report["outcome"].text, "not_staged");
    EXPECT_EQ(report["reason"].text, "O servidor respondeu 404.");
    EXPECT_EQ(report["download"]["http_status"].Int(), 404);
    EXPECT_EQ(report["signature"]["outcome"].text, "not_reached");
    EXPECT_EQ(report["staged"]["path"].kind, testing::JsonValue::Kind::Null);
    EXPECT_EQ(report["exit_code"].Int(), 2);

    // Failure is cleared because it set the not_staged outcome in the first half.
    update.Failure.clear();
    update.HttpStatus = 200;
    update.StagedPath = L"C:\\Bravelo\\Bravelo.exe.tmp";
    update.StagedSha256 = std::string(64, 'd');
    // Reached and Checked set together give the signature outcome valid.
    update.Signature.Reached = update.Signature.Checked = true;
    report = testing::JsonReader::Parse(UpdateReportJson(update));
    EXPECT_EQ(report["outcome"].text, "staged");
    EXPECT_EQ(report["reason"].kind, testing::JsonValue::Kind::Null);
    EXPECT_EQ(report["signature"]["outcome"].text, "valid");
    EXPECT_EQ(report["staged"]["sha256"].text, std::string(64, 'd'));
    EXPECT_EQ(report["exit_code"].Int(), 0);
}

// Fragments are searched for, so key order is not checked here. Besides the archive_failed outcome
// and exit code 2, the unset TLS, size and hash must print as null and the empty script list as
// [].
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
