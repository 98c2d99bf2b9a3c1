// What the copy of the database taken before a run did, for the log, the report and the end
// of the run; and what a restore did. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "core/SysUtils.h"

namespace tarpelo {

enum class TBackupOutcome {
    NotReached,  // the run ended before the copy was due
    Off,         // [Backup] Ativo=0
    Made,
    Failed,      // the run stops: nothing is executed without a copy
    Cancelled,
};

struct TBackupRun {
    TBackupOutcome Outcome = TBackupOutcome::NotReached;
    String Path;          // the copy under its final name (or the name it was to have)
    uint64_t Size = 0;    // of a copy made
    std::string Sha256;   // idem
    double Seconds = 0;
    String Reason;        // why it could not be made
    String Preceded;      // the run it was made before, when known ("SQL.zip de 14/12/2026 07:30:00")

    // Whether the scripts may run after it.
    bool AllowsRun() const { return Outcome == TBackupOutcome::Made || Outcome == TBackupOutcome::Off; }
};

// The log's word for the outcome, and the report's.
const char* BackupOutcomeName(TBackupOutcome outcome);
const char* BackupOutcomeKey(TBackupOutcome outcome);

// The end box's paragraph for a copy that stopped the run; empty otherwise.
String MensagemCopiaFalhou(const TBackupRun& backup);

struct TRestoreRun {
    String Path;          // the copy restored
    String Database;
    String CopyDatabase;  // the database the copy was made of, once read
    bool Restored = false;
    double Seconds = 0;
    String Reason;        // why not
};

// The confirmation before a restore: what it does, exactly.
String TextoConfirmarRestauracao(const String& database, const String& copyTime);
// The second confirmation, for a copy made of another database.
String TextoConfirmarOutroBanco(const String& copyDatabase, const String& database);

// The summary on the standard output: what was restored into what, or why not.
String MensagemRestauracao(const TRestoreRun& restore);

}  // namespace tarpelo
