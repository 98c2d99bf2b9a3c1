#include "backup/BackupRun.h"

namespace tarpelo {

const char* BackupOutcomeName(TBackupOutcome outcome) {
    switch (outcome) {
        case TBackupOutcome::Off: return "desativada";
        case TBackupOutcome::Made: return "feita";
        case TBackupOutcome::Failed: return "falhou";
        case TBackupOutcome::Cancelled: return "cancelada";
        case TBackupOutcome::NotReached: break;
    }
    return "nao-iniciada";
}

const char* BackupOutcomeKey(TBackupOutcome outcome) {
    switch (outcome) {
        case TBackupOutcome::Off: return "off";
        case TBackupOutcome::Made: return "made";
        case TBackupOutcome::Failed: return "failed";
        case TBackupOutcome::Cancelled: return "cancelled";
        case TBackupOutcome::NotReached: break;
    }
    return "not_reached";
}

String MensagemCopiaFalhou(const TBackupRun& backup) {
    if (backup.Outcome != TBackupOutcome::Failed) return String();
    return L"Não foi possível salvar a cópia de segurança do banco: " + WithFullStop(backup.Reason) +
           L" Nenhum script foi executado.";
}

String MensagemRestauracao(const TRestoreRun& r) {
    if (r.Restored)
        return L"O banco " + r.Database + L" foi restaurado a partir da cópia \"" + r.Path + L"\".";
    return L"O banco " + r.Database + L" não foi restaurado a partir da cópia \"" + r.Path +
           L"\": " + WithFullStop(r.Reason) + L" O banco continua como estava.";
}

}  // namespace tarpelo
