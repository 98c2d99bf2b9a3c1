#include "runlog/RunReport.h"

#include <cstdio>

#include "TarpeloVersion.h"

namespace tarpelo {

namespace {

const char* OutcomeKey(TRunOutcome outcome) {
    switch (outcome) {
        case TRunOutcome::Succeeded: return "succeeded";
        case TRunOutcome::Failed: return "failed";
        case TRunOutcome::NotStarted: return "not_started";
        case TRunOutcome::ArchiveFailed: return "archive_failed";
        case TRunOutcome::BackupFailed: return "backup_failed";
        case TRunOutcome::Cancelled: return "cancelled";
        case TRunOutcome::Interrupted: return "interrupted";
    }
    return "";
}

const char* ArchiveOutcomeKey(TArchiveOutcome outcome) {
    switch (outcome) {
        case TArchiveOutcome::Unpacked: return "unpacked";
        case TArchiveOutcome::Missing: return "missing";
        case TArchiveOutcome::Damaged: return "damaged";
        case TArchiveOutcome::SignatureRefused: return "signature_refused";
        case TArchiveOutcome::NotReached: break;
    }
    return "not_reached";
}

// Writes an indented JSON document: objects and arrays open and close, members are added
// with their keys; commas and indentation follow.
class JsonWriter {
public:
    void OpenObject(const char* key = nullptr) { Open(key, '{'); }
    void OpenArray(const char* key = nullptr) { Open(key, '['); }
    void CloseObject() { Close('}'); }
    void CloseArray() { Close(']'); }
    void Raw(const char* key, const std::string& json) {
        Member(key);
        out_ += json;
    }
    void Text(const char* key, const String& value) { Raw(key, value.empty() ? "null" : JsonString(value)); }
    void Ascii(const char* key, const std::string& value) { Raw(key, value.empty() ? "null" : "\"" + value + "\""); }
    void Number(const char* key, long long value) { Raw(key, std::to_string(value)); }
    void Seconds(const char* key, double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value < 0 ? 0.0 : value);
        Raw(key, text);
    }
    void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
    std::string Done() { return std::move(out_) + "\n"; }

private:
    void Member(const char* key) {
        if (!first_) out_ += ',';
        first_ = false;
        if (depth_ > 0) {
            out_ += '\n';
            out_.append(2 * depth_, ' ');
        }
        if (key) {
            out_ += '"';
            out_ += key;
            out_ += "\": ";
        }
    }
    void Open(const char* key, char bracket) {
        Member(key);
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    void Close(char bracket) {
        --depth_;
        if (!first_) {
            out_ += '\n';
            out_.append(2 * depth_, ' ');
        }
        out_ += bracket;
        first_ = false;
    }

    std::string out_;
    int depth_ = 0;
    bool first_ = true;
};

// A file's path, size and digest; no digest means it could not be read, and its size is
// not known either.
void FileFacts(JsonWriter& json, const String& path, uint64_t size, const std::string& sha256) {
    json.Text("path", path);
    if (sha256.empty())
        json.Raw("size", "null");
    else
        json.Number("size", static_cast<long long>(size));
    json.Ascii("sha256", sha256);
}

}  // namespace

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
    json.Ascii("version", TARPELO_VERSION);
    json.Ascii("started", log::FormatLogTime(run.Started));
    json.Ascii("finished", log::FormatLogTime(run.Finished));
    json.Ascii("outcome", OutcomeKey(run.Outcome()));
    json.Text("start_error", run.StartFailure);
    json.Text("tls", run.Tls);
    json.Text("interruption", run.Interruption);

    json.OpenObject("archive");
    FileFacts(json, run.Archive.Path, run.Archive.Size, run.Archive.Sha256);
    json.Ascii("outcome", ArchiveOutcomeKey(run.Archive.Outcome));
    json.Text("reason", run.Archive.Reason);
    json.CloseObject();

    json.OpenObject("backup");
    FileFacts(json, run.Backup.Path, run.Backup.Size, run.Backup.Sha256);
    if (run.Backup.Outcome == TBackupOutcome::NotReached || run.Backup.Outcome == TBackupOutcome::Off)
        json.Raw("seconds", "null");
    else
        json.Seconds("seconds", run.Backup.Seconds);
    json.Ascii("outcome", BackupOutcomeKey(run.Backup.Outcome));
    json.Text("reason", run.Backup.Reason);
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
        json.OpenArray("errors");
        for (const db::TFDScriptError& error : script.Errors) {
            json.OpenObject();
            json.Number("line", error.Line);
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
    if (run.Cancelled) json.Number("ran_after_cancel", run.RanAfterCancel);
    json.Number("exit_code", run.ExitCode());
    json.CloseObject();
    return json.Done();
}

}  // namespace tarpelo
