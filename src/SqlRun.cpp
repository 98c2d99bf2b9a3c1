/*
 * Drives one SQL update. It unpacks the archive into the script folder, lists the .sql files
 * there, and has the shared TFDScript validate and execute each one in turn, telling the observers
 * through Tell at every step. Cancel only sets a flag that is read between scripts. An exception
 * raised while running a script is stored in the result rather than thrown. RunEnded is told
 * whether or not the unpack succeeded.
 */
#include "SqlRun.h"

#include <utility>

#include "FolderFiles.h"

namespace tarpelo {

long long TSqlRunResult::TotalStatements() const {
    long long total = 0;
    for (const TSqlRunScript& s : Scripts) total += s.Statements;
    return total;
}

int TSqlRunResult::TotalFailures() const {
    int total = 0;
    for (const TSqlRunScript& s : Scripts) total += s.Failures;
    return total;
}

TSqlRun::TSqlRun(db::TFDScript& runner, String programFolder)
    : runner_(runner), programFolder_(std::move(programFolder)) {}

void TSqlRun::Cancel() { cancel_ = true; }

TSqlRunResult TSqlRun::Execute() {
    TSqlRunResult result;
    result.Archive = ArchivePath();
    if (Unpack(result)) {
        TStringList names;
        AppendMatchingNames(names, programFolder_ + L"Update\\SQL\\*.sql", false);
        result.ScriptCount = names.Count();
        RunScripts(names.Items(), result);
    }
    Tell([&](ISqlRunObserver& o) { o.RunEnded(result); });
    return result;
}

bool TSqlRun::Unpack(TSqlRunResult& result) {
    Tell([&](ISqlRunObserver& o) { o.UnpackStarted(result.Archive); });
    result.Unpacked = UnpackArchive(result.Archive, ScriptFolder(), result.UnpackFailure);
    Tell([&](ISqlRunObserver& o) { o.UnpackEnded(result.Archive, result.Unpacked, result.UnpackFailure); });
    return result.Unpacked;
}

void TSqlRun::RunScripts(const std::vector<String>& names, TSqlRunResult& result) {
    const int count = static_cast<int>(names.size());
    for (int i = 0; i < count; ++i) {
        // Checked only before each script: a cancel during script 2 of 5 is reported before script
        // 3, with script 2's name and statement count; a cancel before the first script reports an
        // empty name and 0.
        if (cancel_) {
            const TSqlRunScript* last = result.Scripts.empty() ? nullptr : &result.Scripts.back();
            return EndWithCancel(last ? last->Name : String(), last ? last->Statements : 0, result);
        }
        try {
            result.Scripts.push_back(RunScript(names[i], i + 1, count));
        } catch (...) {
            // As the runner raised it: the run stops at this script, and the caller decides
            // how the error is shown.
            result.Error = std::current_exception();
            // The failed script gets no entry in Scripts; the scripts before it keep theirs.
            result.FailedScript = names[i];
            return;
        }
    }
}

TSqlRunScript TSqlRun::RunScript(const String& name, int position, int count) {
    TSqlRunScript script;
    script.Name = name;
    script.Position = position;
    runner_.SQLScriptFileName = programFolder_ + L"Update\\SQL\\" + name;
    Tell([&](ISqlRunObserver& o) { o.ScriptStarted(name, position, count); });
    runner_.ValidateAll();
    // Counts statements as the runner reaches them; the lambda holds references to the local
    // script and name.
    runner_.OnBeforeStatement = [&](int) {
        ++script.Statements;
        Tell([&](ISqlRunObserver& o) { o.Progress(name, script.Statements); });
    };
    // Removes the hook whenever RunScript leaves, including by an exception from ExecuteAll, so
    // the runner never calls into a frame that has ended.
    struct ClearSeam {
        db::TFDScript& runner;
        ~ClearSeam() { runner.OnBeforeStatement = nullptr; }
    } clear{runner_};
    runner_.ExecuteAll();
    script.Failures = runner_.TotalErrors();
    script.Errors = runner_.Errors();
    // Each failure is told only after the whole file has run, and before ScriptEnded.
    for (const db::TFDScriptError& e : script.Errors) Tell([&](ISqlRunObserver& o) { o.StatementFailed(e); });
    Tell([&](ISqlRunObserver& o) { o.ScriptEnded(script); });
    return script;
}

void TSqlRun::EndWithCancel(const String& script, long long statements, TSqlRunResult& result) {
    result.Cancelled = true;
    result.CancelledScript = script;
    result.CancelledAfter = statements;
    Tell([&](ISqlRunObserver& o) { o.Cancelled(script, statements); });
}

}  // namespace tarpelo
