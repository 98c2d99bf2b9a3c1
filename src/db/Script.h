// The SQL script runner: reads a script file through a buffer, splits it into statements as
// it reads, and in an execution pass runs each one on the connection.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "core/Components.h"
#include "db/Connection.h"
#include "db/ScriptEvents.h"
#include "db/ScriptDecoder.h"
#include "db/ScriptSplitter.h"
#include "win/Handles.h"

namespace tarpelo::db {

enum class TFDScriptStatus { ssInactive, ssValidating, ssRunning, ssAborted, ssFinishSuccess, ssFinishWithErrors };

class TFDScript : public TComponent {
public:
    explicit TFDScript(TComponent* owner) : TComponent(owner) {}
    const wchar_t* ClassName() const override { return L"TFDScript"; }

    TFDConnection* Connection = nullptr;
    String SQLScriptFileName;

    // A validation pass: reads and splits the whole file, sends nothing; true when no
    // failure was counted. An execution pass: runs every statement; a failing one is
    // counted and the pass goes on. Both raise EFOpenError when the file cannot be opened.
    // A file without a byte-order mark that holds UTF-8 and also bytes that are not UTF-8
    // is not run: its one failure names the line of the first such byte.
    bool ValidateAll();
    bool ExecuteAll();

    int TotalErrors() const { return totalErrors_; }
    // How the last pass read the file; Undecided when it mixed encodings (or never opened).
    TScriptEncoding Encoding() const { return encoding_; }
    TFDScriptStatus Status() const { return status_; }
    // The counted failures of the last pass, in order (the first kMaxErrorsKept of them).
    const std::vector<TFDScriptError>& Errors() const { return errors_; }
    static constexpr size_t kMaxErrorsKept = 1000;
    // The files the last pass read through psql's "\i" and its kin, at any depth, by the full
    // names that opened them, each once.
    const std::vector<String>& IncludedFiles() const { return includedFiles_; }

    // Every callback runs on the pass's own thread, in statement order. Unset: nothing
    // happens (notices are never written to standard error). The pass holds the connection
    // meanwhile: a callback that uses it raises EFDException rather than wait for itself.
    // After each statement's outcome is known: the count so far in this pass (ok + failed).
    std::function<void(long long executed)> OnProgress;
    std::function<void(const TFDScriptNotice&)> OnNotice;
    // Every counted failure, also beyond kMaxErrorsKept.
    std::function<void(const TFDScriptError&)> OnError;
    std::function<void(const TFDScriptReconnect&)> OnReconnect;

    // From any thread: the running statement is cancelled on the server (libpq's cancel
    // request) and nothing more is sent. Statements already on their way are stopped by
    // ending the session from a second connection; when that is refused, each is cancelled
    // as it comes to run, and those that still ran are counted (RanAfterCancel). Sticky
    // until ClearCancel(): a pass started while cancelled sends nothing. A cancelled pass ends with Status() ssAborted, returns false,
    // and the cancelled statement is not counted as a failure.
    void Cancel();
    void ClearCancel();
    bool CancelRequested() const { return cancel_; }
    // Of the last (or running) pass: ok + failed.
    long long StatementsExecuted() const { return executed_; }
    // What the last whole validation pass found: the count an execution pass of the same file
    // reaches (cancel aside), known before it starts. From any thread.
    long long StatementsCounted() const { return counted_; }
    // Of the last pass: statements that ran to their end after the cancel was asked for
    // (already on their way, their session could not be ended, and the cancel request came
    // too late for them).
    long long RanAfterCancel() const { return ranAfterCancel_; }
    // Of the last execution pass: a statement changed a setting for the rest of the session
    // (reset at the pass's end, so the next script does not inherit it).
    bool SessionChanged() const { return sessionChanged_; }

    // Statements go out through libpq's pipeline, each as its own transaction, without
    // waiting for the one before (see db/StatementRunner.h); off, one at a time.
    bool Pipelined = true;

    // Test seam: called before each statement of an execution pass is handed on, with its line.
    std::function<void(int line)> OnBeforeStatement;

private:
    struct TPass;

    bool RunPass(bool execute);
    bool EndPass();
    // A failure of a statement, or (ofAStatement false) of the script as a whole.
    void CountFailure(TFDScriptError error, bool ofAStatement = true);
    void CountOutcome();

    std::atomic<bool> cancel_{false};
    // Signalled with cancel_: a pass pausing for the server wakes at once.
    win::unique_handle cancelSignal_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<long long> executed_{0};
    std::atomic<long long> counted_{0};
    long long ranAfterCancel_ = 0;
    bool sessionChanged_ = false;
    bool cancelled_ = false;  // the pass met the cancel and stops sending
    int totalErrors_ = 0;
    TScriptEncoding encoding_ = TScriptEncoding::Undecided;
    TFDScriptStatus status_ = TFDScriptStatus::ssInactive;
    std::vector<TFDScriptError> errors_;
    std::vector<String> includedFiles_;
};

// The name a pass opens: ".sql" is appended to a name without extension that names no file.
String ResolveScriptFileName(const String& name);

// Whether a file may hold a psql include line: "\i" among its bytes, as 8-bit or UTF-16 text.
// Cheap, so that only such files are read through to learn what they include.
bool MayIncludeFiles(const String& name);

}  // namespace tarpelo::db
