#include "runlog/RunRecord.h"

namespace tarpelo {

long long TRunRecord::Statements() const {
    long long total = 0;
    for (const TScriptRun& s : Scripts) total += s.Statements;
    return total;
}

long long TRunRecord::Failures() const {
    long long total = 0;
    for (const TScriptRun& s : Scripts) total += s.Failures;
    return total;
}

TRunOutcome TRunRecord::Outcome() const {
    if (!StartFailure.empty()) return TRunOutcome::NotStarted;
    if (Archive.Outcome == TArchiveOutcome::Missing || Archive.Outcome == TArchiveOutcome::Damaged ||
        Archive.Outcome == TArchiveOutcome::SignatureRefused || Archive.Outcome == TArchiveOutcome::InUse)
        return TRunOutcome::ArchiveFailed;
    if (Backup.Outcome == TBackupOutcome::Failed) return TRunOutcome::BackupFailed;
    // A cancelled run is cut short even when the statements it ran had failed.
    if (Cancelled) return TRunOutcome::Cancelled;
    if (!Interruption.empty()) return TRunOutcome::Interrupted;
    return Failures() > 0 ? TRunOutcome::Failed : TRunOutcome::Succeeded;
}

int TRunRecord::ExitCode() const {
    switch (Outcome()) {
        case TRunOutcome::Succeeded: return kExitOk;
        case TRunOutcome::Failed: return kExitFailures;
        default: return kExitNotRun;
    }
}

}  // namespace tarpelo
