/*
 * Maps each outcome enum to the names it has in the log and in the JSON report, and works out a
 * run's totals, outcome and exit code from its record. Each enum has one table of names, and a row
 * is found by the enum's integer value. The outcome checks its causes in a fixed order, and the
 * exit code follows from that outcome.
 */
#include "runlog/RunRecord.h"

#include <iterator>

namespace tarpelo {

namespace {

// One row per enum value, in the enum's order.
template <typename Enum, size_t N>
TOutcomeNames Row(const TOutcomeNames (&table)[N], Enum value) {
    const auto i = static_cast<size_t>(value);
    // A value past the table's end gives {"", ""} instead of reading beyond the array.
    return i < N ? table[i] : TOutcomeNames{"", ""};
}

constexpr TOutcomeNames kRunOutcomes[] = {
    {"sucesso", "succeeded"},      {"falhas", "failed"}, {"nao-iniciada", "not_started"},
    {"arquivo", "archive_failed"}, {"copia", "backup_failed"}, {"cancelada", "cancelled"},
    {"interrompida", "interrupted"},
};
// The table must have one row more than the last enumerator's value, so an enumerator added
// without a row stops compilation; each table below has the same check.
static_assert(std::size(kRunOutcomes) == static_cast<size_t>(TRunOutcome::Interrupted) + 1);

constexpr TOutcomeNames kArchiveOutcomes[] = {
    {"nao-aberto", "not_reached"}, {"descompactado", "unpacked"}, {"ausente", "missing"},
    {"danificado", "damaged"},     {"assinatura-recusada", "signature_refused"}, {"em-uso", "in_use"},
};
static_assert(std::size(kArchiveOutcomes) == static_cast<size_t>(TArchiveOutcome::InUse) + 1);

// The None row is empty: a script that ran has no skip name, and RunLog writes "pulado" only when
// Skipped is not None.
constexpr TOutcomeNames kScriptSkips[] = {
    {"", ""}, {"ja-aplicado", "previously_applied"}, {"fora-do-arquivo", "not_in_archive"}, {"incluido", "included"},
};
static_assert(std::size(kScriptSkips) == static_cast<size_t>(TScriptSkip::Included) + 1);

constexpr TOutcomeNames kHistoryOutcomes[] = {
    {"desligado", "off"}, {"nao-alcancado", "not_reached"}, {"mantido", "kept"}, {"indisponivel", "unavailable"},
};
static_assert(std::size(kHistoryOutcomes) == static_cast<size_t>(THistoryOutcome::Unavailable) + 1);

}  // namespace

TOutcomeNames NamesOf(TRunOutcome outcome) { return Row(kRunOutcomes, outcome); }
TOutcomeNames NamesOf(TArchiveOutcome outcome) { return Row(kArchiveOutcomes, outcome); }
TOutcomeNames NamesOf(TScriptSkip skip) { return Row(kScriptSkips, skip); }
TOutcomeNames NamesOf(THistoryOutcome outcome) { return Row(kHistoryOutcomes, outcome); }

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
    // The first match wins: a run with a StartFailure and counted failures is NotStarted, not
    // Failed. NotReached and Unpacked archives fall through to the checks below.
    if (!StartFailure.empty()) return TRunOutcome::NotStarted;
    if (Archive.Outcome == TArchiveOutcome::Missing || Archive.Outcome == TArchiveOutcome::Damaged ||
        Archive.Outcome == TArchiveOutcome::SignatureRefused || Archive.Outcome == TArchiveOutcome::InUse)
        return TRunOutcome::ArchiveFailed;
    if (Backup.Outcome == TBackupOutcome::Failed) return TRunOutcome::BackupFailed;
    // A cancelled run is cut short even when the statements it ran had failed.
    if (Cancelled) return TRunOutcome::Cancelled;
    if (!Interruption.empty()) return TRunOutcome::Interrupted;
    // The total sums every script's count, so one failed statement in any script gives Failed.
    return Failures() > 0 ? TRunOutcome::Failed : TRunOutcome::Succeeded;
}

int TRunRecord::ExitCode() const {
    switch (Outcome()) {
        case TRunOutcome::Succeeded: return kExitOk;
        case TRunOutcome::Failed: return kExitFailures;
        // Each outcome other than Succeeded and Failed exits with 2.
        default: return kExitNotRun;
    }
}

}  // namespace tarpelo
