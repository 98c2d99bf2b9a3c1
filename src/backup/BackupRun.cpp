/*
 * Turns the outcome of a backup or a restore into the words for the log and the report and the
 * paragraphs shown to the user. Each function only reads the fields it is given.
 */
#include "backup/BackupRun.h"

namespace tarpelo {

const char* BackupOutcomeName(TBackupOutcome outcome) {
    switch (outcome) {
        case TBackupOutcome::Off: return "desativada";
        case TBackupOutcome::Made: return "feita";
        case TBackupOutcome::Failed: return "falhou";
        case TBackupOutcome::Cancelled: return "cancelada";
        // NotReached breaks out so it shares the final return with any value outside the
        // enumeration.
        case TBackupOutcome::NotReached: break;
    }
    return "nao-iniciada";
}

// The report's keys, in English, for the same five outcomes BackupOutcomeName words in Portuguese.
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
    // Only a failed copy stops the run, so only that outcome gets a paragraph; Made, Off and the
    // rest give the empty string.
    if (backup.Outcome != TBackupOutcome::Failed) return String();
    return L"Não foi possível salvar a cópia de segurança do banco: " + WithFullStop(backup.Reason) +
           L" Nenhum script foi executado.";
}

String TextoConfirmarRestauracao(const String& database, const String& copyTime) {
    return L"Restaurar o banco " + database + L" com a cópia de " + copyTime +
           L"?\r\n\r\nO banco voltará a ser exatamente o que era quando a cópia foi feita: tudo o que foi "
           L"gravado, alterado ou criado nele depois dessa cópia (dados, tabelas, visões, funções, esquemas) será "
           L"apagado. Enquanto a restauração durar, nenhuma outra sessão poderá usar as tabelas do banco.";
}

String TextoConfirmarOutroBanco(const String& copyDatabase, const String& database) {
    return L"Esta cópia foi feita do banco " + copyDatabase + L", e não do banco " + database +
           L".\r\n\r\nRestaurá-la apagará o banco " + database + L" e porá no lugar os dados do banco " +
           copyDatabase + L". Restaurar mesmo assim?";
}

String MensagemRestauracao(const TRestoreRun& r) {
    // Restored alone chooses the paragraph; a failed restore adds its Reason through WithFullStop.
    if (r.Restored)
        return L"O banco " + r.Database + L" foi restaurado a partir da cópia \"" + r.Path + L"\".";
    return L"O banco " + r.Database + L" não foi restaurado a partir da cópia \"" + r.Path +
           L"\": " + WithFullStop(r.Reason) + L" O banco continua como estava.";
}

}  // namespace tarpelo
