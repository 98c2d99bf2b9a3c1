/*
 * Keeps the run history in one database table, reached through the connection's QueryRows, with
 * every value sent as a bound parameter and every cell read back as text. Prepare creates the
 * schema, table and index only when Exists does not find the table. Record then writes one row per
 * script, using the id from NewRunId and the outcome word from HistoryOutcomeOf. LastCleanRun and
 * StateOf look a script up by name and digest, and Newest lists the latest rows with their times
 * formatted as UTC text by the server. Small helpers send empty strings as NULL and read missing
 * or unparseable cells as empty text or zero.
 */
#include "sqlrun/RunHistory.h"

#include <cstdio>
#include <random>

namespace tarpelo {

namespace {

using TParams = std::vector<std::optional<String>>;

constexpr const wchar_t* kTable = L"tarpelo.historico_execucao";

// UTC with milliseconds, the same shape whatever the session's DateStyle and TimeZone.
constexpr const wchar_t* kUtcText = L"to_char(%s at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// Puts column in place of the first "%s", so Utc(L"max(fim)") gives to_char(max(fim) at time zone
// 'UTC', ...). The column goes into the statement's text, so it is only ever given fixed column
// expressions here.
String Utc(const String& column) {
    String text = kUtcText;
    return text.replace(text.find(L"%s"), 2, column);
}

// An empty value is sent as SQL NULL rather than '', so an unknown machine is stored as null.
std::optional<String> TextOrNull(const String& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The same rule for UTF-8 values such as ids and digests, which are converted to UTF-16 for the
// parameter list.
std::optional<String> AsciiOrNull(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return Utf8ToUtf16(text);
}

// A column past the row's end and a NULL cell both read as empty text.
String Cell(const std::vector<std::optional<String>>& row, size_t column) {
    return column < row.size() && row[column] ? *row[column] : String();
}

// Empty or non-numeric text reads as 0, and so does a value too large for long long, because
// std::stoll's out_of_range is caught too.
long long Count(const std::vector<std::optional<String>>& row, size_t column) {
    const String text = Cell(row, column);
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// The order decides: a skipped script in a cancelled run is still "pulado", and cancellation wins
// over an empty digest, which marks a script that could not be read.
const wchar_t* HistoryOutcomeOf(const TScriptRun& script, bool cancelledIn) {
    if (script.Skipped != TScriptSkip::None) return L"pulado";
    if (cancelledIn) return L"cancelado";
    if (script.Sha256.empty()) return L"ilegivel";
    return script.Failures > 0 ? L"falhas" : L"sucesso";
}

// Each of the 16 bytes takes the low 8 bits of one draw; 32 hex digits plus 4 dashes plus the
// terminator fill the 37 chars.
std::string NewRunId() {
    std::random_device source;
    unsigned char bytes[16];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(source() & 0xFF);
    // For example, 0xA7 becomes 0x47, so the third group always starts with 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool TRunHistory::Exists() {
    // to_regclass gives null instead of an error for a missing table; the boolean comes back as
    // the text "t" or "f".
    const db::TRowSet rows = connection_.QueryRows(L"select to_regclass($1) is not null", TParams{String(kTable)});
    return !rows.Rows.empty() && Cell(rows.Rows[0], 0) == L"t";
}

void TRunHistory::Prepare() {
    // Checked first: creating a schema, even one that is there, needs the right to create one.
    if (Exists()) return;
    connection_.QueryRows(L"create schema if not exists tarpelo");
    connection_.QueryRows(String(L"create table if not exists ") + kTable +
                          L" ("
                          L"id bigserial primary key, "
                          L"execucao uuid not null, "
                          L"arquivo text, "
                          L"arquivo_sha256 text, "
                          L"script text not null, "
                          L"script_sha256 text, "
                          L"codificacao text, "
                          L"inicio timestamptz not null, "
                          L"fim timestamptz not null, "
                          L"comandos bigint not null, "
                          L"falhas bigint not null, "
                          L"resultado text not null, "
                          L"versao text not null, "
                          L"maquina text, "
                          L"usuario_windows text, "
                          L"usuario_banco text not null default current_user)");
    connection_.QueryRows(String(L"create index if not exists historico_execucao_script on ") + kTable +
                          L" (script, script_sha256)");
}

String TRunHistory::LastCleanRun(const String& script, const std::string& sha256) {
    // A script with no digest could not be read, so it never counts as having run clean.
    if (sha256.empty()) return String();
    const db::TRowSet rows = connection_.QueryRows(
        L"select " + Utc(L"max(fim)") + L" from " + kTable +
            L" where script = $1 and script_sha256 = $2 and resultado = 'sucesso'",
        TParams{script, Utf8ToUtf16(sha256)});
    // max over no rows still returns one row with a NULL cell, which reads as empty, meaning
    // never.
    return rows.Rows.empty() ? String() : Cell(rows.Rows[0], 0);
}

THistoryState TRunHistory::StateOf(const String& script, const std::string& sha256) {
    // A clean run anywhere in the history wins, so content that succeeded once stays Applied even
    // after later failures.
    if (!LastCleanRun(script, sha256).empty()) return THistoryState::Applied;
    const db::TRowSet rows = connection_.QueryRows(
        String(L"select count(*) from ") + kTable +
            L" where script = $1 and script_sha256 = $2 and resultado in ('falhas', 'cancelado')",
        TParams{script, Utf8ToUtf16(sha256)});
    // Only "falhas" and "cancelado" rows count; rows that were skipped or unreadable leave the
    // content New.
    return !rows.Rows.empty() && Count(rows.Rows[0], 0) > 0 ? THistoryState::FailedBefore : THistoryState::New;
}

void TRunHistory::Record(const TRunRecord& run, const TScriptRun& script, const log::TLogTime& started,
                         const log::TLogTime& finished) {
    // Only the script the run was cancelled in is marked cancelled; the scripts before it keep
    // their own outcome.
    const bool cancelledIn = run.Cancelled && run.CancelledScript == script.Name;
    // The times are formatted by FormatLogTime and cast by the server, and usuario_banco is left
    // to its default, current_user.
    connection_.QueryRows(
        String(L"insert into ") + kTable +
            L" (execucao, arquivo, arquivo_sha256, script, script_sha256, codificacao, inicio, fim, comandos, falhas, "
            L"resultado, versao, maquina, usuario_windows) "
            L"values ($1::uuid, $2, $3, $4, $5, $6, $7::timestamptz, $8::timestamptz, $9::bigint, $10::bigint, $11, $12, "
            L"$13, $14)",
        TParams{AsciiOrNull(run.RunId), TextOrNull(run.Archive.Path), AsciiOrNull(run.Archive.Sha256), script.Name,
                AsciiOrNull(script.Sha256), AsciiOrNull(script.Encoding),
                Utf8ToUtf16(log::FormatLogTime(started)), Utf8ToUtf16(log::FormatLogTime(finished)),
                IntToStr(script.Statements), IntToStr(static_cast<long long>(script.Failures)),
                String(HistoryOutcomeOf(script, cancelledIn)), TextOrNull(run.Start.Version),
                TextOrNull(run.Start.Machine), TextOrNull(run.Start.WindowsUser)});
}

std::vector<THistoryRow> TRunHistory::Newest(int limit) {
    const db::TRowSet rows = connection_.QueryRows(
        L"select execucao::text, arquivo, script, script_sha256, " + Utc(L"inicio") + L", " + Utc(L"fim") +
            L", comandos, falhas, resultado, versao, maquina, usuario_windows, usuario_banco from " + kTable +
            L" order by fim desc, id desc limit $1::integer",
        TParams{IntToStr(static_cast<long long>(limit))});
    std::vector<THistoryRow> out;
    for (const auto& row : rows.Rows) {
        THistoryRow r;
        r.RunId = Cell(row, 0);
        r.Archive = Cell(row, 1);
        r.Script = Cell(row, 2);
        r.Sha256 = Cell(row, 3);
        r.Started = Cell(row, 4);
        r.Finished = Cell(row, 5);
        r.Statements = Count(row, 6);
        r.Failures = Count(row, 7);
        r.Outcome = Cell(row, 8);
        r.Version = Cell(row, 9);
        r.Machine = Cell(row, 10);
        r.WindowsUser = Cell(row, 11);
        r.DatabaseUser = Cell(row, 12);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tarpelo
