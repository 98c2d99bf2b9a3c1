/*
 * Turns a finished run record, or a program update record, into the text of one JSON object, with
 * keys written through JsonWriter in a fixed order. Both reports start with ReportIdentity and
 * then add their own sections. Each object or array is closed before its next sibling key is
 * written, and Done returns the text. Values that were never measured are written as a raw null
 * rather than a number, so a reader can tell "unknown" from a real zero. JsonString is a separate
 * escaper: it converts UTF-16 text to UTF-8 and wraps it in quotes.
 */
#include "runlog/RunReport.h"

#include <cstdio>

#include "TarpeloVersion.h"
#include "runlog/JsonWriter.h"

namespace tarpelo {

namespace {

// A file's path, size and digest; no digest means it could not be read, and its size is
// not known either.
void FileFacts(JsonWriter& json, const String& path, uint64_t size, const std::string& sha256) {
    json.Text("path", path);
    // An empty digest means the file could not be read. The size passed in is then ignored and
    // null is written, even when size holds a number.
    if (sha256.empty())
        json.Raw("size", "null");
    else
        json.Number("size", static_cast<long long>(size));
    json.Ascii("sha256", sha256);
}

}  // namespace

void ReportIdentity(JsonWriter& json, const TRunStart& start) {
    json.Ascii("version", TARPELO_VERSION);
    json.Text("machine", start.Machine);
    json.Text("windows_user", start.WindowsUser);
    json.Text("server", start.Server);
    // A port of zero or below counts as not set, so null is written instead of the number.
    if (start.Port > 0)
        json.Number("port", start.Port);
    else
        json.Raw("port", "null");
    json.Text("database", start.Database);
    json.Text("database_user", start.DatabaseUser);
}

std::string JsonString(const String& text) {
    const std::string utf8 = Utf16ToUtf8(text);
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string RunReportJson(const TRunRecord& run) {
    JsonWriter json;
    json.OpenObject();
    ReportIdentity(json, run.Start);
    json.Ascii("run_id", run.RunId);
    json.Ascii("started", log::FormatLogTime(run.Started));
    json.Ascii("finished", log::FormatLogTime(run.Finished));
    json.Ascii("outcome", NamesOf(run.Outcome()).Json);
    // The stop reason is reported only when the exit code is kExitNotRun. For any other exit code
    // an empty String is passed, so a leftover StopReason never reaches the report.
    json.Text("reason", run.ExitCode() == kExitNotRun ? run.StopReason : String());
    json.Text("start_error", run.StartFailure);
    json.Text("tls", run.Tls);
    json.Text("interruption", run.Interruption);

    json.OpenObject("archive");
    FileFacts(json, run.Archive.Path, run.Archive.Size, run.Archive.Sha256);
    json.Ascii("outcome", NamesOf(run.Archive.Outcome).Json);
    json.Text("reason", run.Archive.Reason);
    json.CloseObject();

    json.OpenObject("backup");
    FileFacts(json, run.Backup.Path, run.Backup.Size, run.Backup.Sha256);
    // A backup that was never reached, or that is turned off, has no duration, so seconds is null
    // rather than an unmeasured 0.
    if (run.Backup.Outcome == TBackupOutcome::NotReached || run.Backup.Outcome == TBackupOutcome::Off)
        json.Raw("seconds", "null");
    else
        json.Seconds("seconds", run.Backup.Seconds);
    json.Ascii("outcome", BackupOutcomeKey(run.Backup.Outcome));
    json.Text("reason", run.Backup.Reason);
    json.CloseObject();

    json.OpenObject("history");
    json.Ascii("outcome", NamesOf(run.History.Outcome).Json);
    json.Text("reason", run.History.Reason);
    json.CloseObject();

    json.OpenArray("scripts");
    for (const TScriptRun& script : run.Scripts) {
        json.OpenObject();
        json.Text("name", script.Name);
        json.Ascii("sha256", script.Sha256);
        json.Ascii("encoding", script.Encoding);
        json.Number("statements", script.Statements);
        json.Number("failures", script.Failures);
        json.Seconds("seconds", script.Seconds);
        json.Bool("in_archive", script.InArchive);
        json.Text("previously_applied", script.PreviouslyApplied);
        json.Ascii("skipped", NamesOf(script.Skipped).Json);
        // Each script gets its own errors array, closed before the script object is closed. A
        // script with no errors still writes an empty array.
        json.OpenArray("errors");
        for (const db::TFDScriptError& error : script.Errors) {
            json.OpenObject();
            json.Number("line", error.Line);
            json.Text("included_file", error.IncludedFile);  // null: the line is the script's own
            json.Text("sqlstate", error.Diagnostic.SqlState);
            json.Text("message", error.Diagnostic.Message);
            json.Text("detail", error.Diagnostic.Detail);
            json.Text("hint", error.Diagnostic.Hint);
            json.Number("skipped_data_lines", error.DataLinesSkipped);
            json.CloseObject();
        }
        json.CloseArray();
        json.CloseObject();
    }
    json.CloseArray();

    json.Number("statements", run.Statements());
    json.Number("failures", run.Failures());
    json.Bool("cancelled", run.Cancelled);
    // ran_after_cancel appears only in cancelled runs. Otherwise the key is left out entirely, not
    // written as null.
    if (run.Cancelled) json.Number("ran_after_cancel", run.RanAfterCancel);
    json.Number("exit_code", run.ExitCode());
    json.CloseObject();
    return json.Done();
}

std::string UpdateReportJson(const TUpdateRecord& update) {
    JsonWriter json;
    json.OpenObject();
    ReportIdentity(json, update.Start);
    json.Ascii("started", log::FormatLogTime(update.Started));
    json.Ascii("finished", log::FormatLogTime(update.Finished));
    // Staged() decides both outcome and reason, so a staged update always reports an empty reason,
    // whatever Failure holds.
    json.Ascii("outcome", update.Staged() ? "staged" : "not_staged");
    json.Text("reason", update.Staged() ? String() : update.Failure);

    json.OpenObject("download");
    json.Text("address", update.Address);
    // As with the port, a status of zero or below means no response was recorded and is written as
    // null.
    if (update.HttpStatus > 0)
        json.Number("http_status", update.HttpStatus);
    else
        json.Raw("http_status", "null");
    json.Number("bytes", static_cast<long long>(update.Bytes));
    json.Ascii("sha256", update.ZipSha256);
    json.CloseObject();

    json.OpenObject("signature");
    json.Bool("reached", update.Signature.Reached);
    json.Bool("checked", update.Signature.Checked);
    // The tests run in order. A signature that was not reached is not_reached even if Checked is
    // set, and refused is only considered once reached and checked both hold.
    json.Ascii("outcome", !update.Signature.Reached   ? "not_reached"
                          : !update.Signature.Checked ? "not_checked"
                          : update.Signature.Refused() ? "refused"
                                                       : "valid");
    json.Text("reason", update.Signature.Reason);
    json.CloseObject();

    json.OpenObject("staged");
    json.Text("path", update.StagedPath);
    json.Ascii("sha256", update.StagedSha256);
    json.CloseObject();

    json.Number("exit_code", update.ExitCode());
    json.CloseObject();
    return json.Done();
}

}  // namespace tarpelo
