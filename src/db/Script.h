// The SQL script runner: reads a script file through a buffer, splits it into statements as
// it reads, and in an execution pass runs each one on the connection.
#pragma once

#include <functional>
#include <vector>

#include "core/Components.h"
#include "db/Connection.h"
#include "db/ScriptSplitter.h"

namespace tarpelo::db {

enum class TFDScriptStatus { ssInactive, ssValidating, ssRunning, ssAborted, ssFinishSuccess, ssFinishWithErrors };

// One counted failure of a pass.
struct TFDScriptError {
    String FileName;
    int Line = 0;  // where the statement starts
    String SqlState;
    String Message;
};

class TFDScript : public TComponent {
public:
    explicit TFDScript(TComponent* owner) : TComponent(owner) {}
    const wchar_t* ClassName() const override { return L"TFDScript"; }

    TFDConnection* Connection = nullptr;
    String SQLScriptFileName;

    // A validation pass: reads and splits the whole file, sends nothing; true when no
    // failure was counted. An execution pass: runs every statement; a failing one is
    // counted and the pass goes on. Both raise EFOpenError when the file cannot be opened.
    bool ValidateAll();
    bool ExecuteAll();

    int TotalErrors() const { return totalErrors_; }
    TFDScriptStatus Status() const { return status_; }
    // The counted failures of the last pass, in order (the first kMaxErrorsKept of them).
    const std::vector<TFDScriptError>& Errors() const { return errors_; }
    static constexpr size_t kMaxErrorsKept = 1000;

    // Test seam: called before each statement of an execution pass, with its line.
    std::function<void(int line)> OnBeforeStatement;

private:
    bool RunPass(bool execute);
    void RunStatement(const String& fileName, const TSqlStatement& statement);

    int totalErrors_ = 0;
    TFDScriptStatus status_ = TFDScriptStatus::ssInactive;
    std::vector<TFDScriptError> errors_;
};

// The name a pass opens: ".sql" is appended to a name without extension that names no file.
String ResolveScriptFileName(const String& name);

}  // namespace tarpelo::db
