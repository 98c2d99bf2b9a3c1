// What one SQL update run and one program update did: what the end box, the log, the JSON
// report, the status line and the exit code are made from. Pure.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "backup/BackupRun.h"
#include "core/SysUtils.h"
#include "db/ScriptEvents.h"
#include "log/LogLine.h"
#include "sign/Minisign.h"

namespace tarpelo {

// Exit codes of the program started with a switch.
constexpr int kExitOk = 0;           // every statement succeeded (or the update was staged)
constexpr int kExitFailures = 1;     // at least one statement failed
constexpr int kExitNotRun = 2;       // could not start or was cut short
constexpr int kExitBadArguments = 3; // unknown switch or bad arguments

// Who runs what, where: the start of a run or an update, and the top of its report.
struct TRunStart {
    String Version;       // the program's
    String Machine;
    String WindowsUser;
    String Server;        // from the settings
    int Port = 0;         // from the settings; 0: not set (PGPORT or the library's default)
    String Database;
    String DatabaseUser;
    String Tls;           // the session's TLS protocol ("TLSv1.3"); empty when not encrypted
    bool Headless = false;  // started with a switch, not by a click
};

// Why a listed script was not run.
enum class TScriptSkip {
    None,
    AlreadyApplied,  // ran here before, same content, without failures ([Execucao] RepetirAplicados=0)
    NotInArchive,    // left in Update\SQL by an earlier archive ([Execucao] SomenteDoArquivo=1)
    Included,        // another script of the run includes it (psql's "\i"): it runs there
};

struct TScriptRun {
    String Name;          // the file's name in Update\SQL
    std::string Sha256;   // empty when the file could not be read
    std::string Encoding; // how it was read: "utf-8", "utf-8-bom", "utf-16le", "utf-16be", "ansi"; empty: not read (mixed)
    long long Statements = 0;  // of the execution pass, succeeded and failed
    int Failures = 0;
    std::vector<db::TFDScriptError> Errors;  // the failures kept, in order (the runner keeps the first thousand)
    double Seconds = 0;   // validation and execution
    bool InArchive = true;     // the current SQL.zip holds it (false: left by an earlier archive)
    String PreviouslyApplied;  // when the same content last ran here without failures (log time); empty: never
    TScriptSkip Skipped = TScriptSkip::None;
    bool SessionReset = false;  // it changed its session's settings, which were reset after it
};

// The publisher's signature of an archive, checked before anything in it is unpacked.
struct TSignatureRun {
    bool Reached = false;  // the run or update got as far as the check
    bool Checked = false;  // a public key was configured, so the signature was required
    sign::TSignatureStatus Status = sign::TSignatureStatus::Valid;
    String Reason;          // why it was refused
    String TrustedComment;  // the publisher's signed comment, when valid

    bool Refused() const { return Checked && Status != sign::TSignatureStatus::Valid; }
};

enum class TArchiveOutcome {
    NotReached,        // the run ended before the archive was opened
    Unpacked,
    Missing,
    Damaged,           // there, but could not be unpacked
    SignatureRefused,  // there, but its signature did not verify: nothing was unpacked
    InUse,             // whole, but it or a file in Update\SQL could not be opened or written
                       // (another program holds it, read-only): nothing was replaced
};

struct TArchiveRun {
    String Path;
    uint64_t Size = 0;      // when the file could be read
    std::string Sha256;     // idem; empty otherwise
    TArchiveOutcome Outcome = TArchiveOutcome::NotReached;
    String Reason;          // why it could not be unpacked
    TSignatureRun Signature;

    bool Unpacked() const { return Outcome == TArchiveOutcome::Unpacked; }
};

enum class TRunOutcome {
    Succeeded,      // every statement succeeded
    Failed,         // at least one statement failed
    NotStarted,     // settings or connection
    ArchiveFailed,  // missing or damaged archive
    BackupFailed,   // the copy of the database could not be made: nothing ran
    Cancelled,
    Interrupted,    // a script could not be read: the scripts after it did not run
};

// The history of runs kept in the database itself.
enum class THistoryOutcome {
    Off,          // [Execucao] Historico=0
    NotReached,   // the run ended before its first script
    Kept,         // every script of the run has its row
    Unavailable,  // it could not be created, read or written: the run went on without it
};

struct THistoryRun {
    THistoryOutcome Outcome = THistoryOutcome::NotReached;
    String Reason;  // why it is unavailable
};

// One run, filled in by the run as it goes (TSqlRun) and read by whatever tells of it.
struct TRunRecord {
    TRunStart Start;  // who ran it against what
    std::string RunId;  // the history's name for this run (a UUID)
    log::TLogTime Started;
    log::TLogTime Finished;
    String StartFailure;  // why the run could not start; empty when it did
    String Tls;           // the session's TLS protocol ("TLSv1.3"); empty when not encrypted
    TArchiveRun Archive;
    TBackupRun Backup;  // the copy of the database made before the first statement
    int ScriptCount = 0;  // scripts to run, of those listed after the unpack (the settings may skip some)
    // Every script whose execution pass ended, in order; then the one the run stopped at, if
    // any, with its one failure.
    std::vector<TScriptRun> Scripts;
    bool Cancelled = false;
    String CancelledScript;        // the script that was running
    long long CancelledAfter = 0;  // statements of that script's pass done before
    long long RanAfterCancel = 0;  // of those, the ones that still ran after the cancel
    String InterruptedScript;      // the script the run stopped at (it could not be read)
    String Interruption;           // why
    // The error the runner raised for that script, as it raised it: the window shows it in
    // the box it has always shown for it.
    std::exception_ptr InterruptionError;
    THistoryRun History;
    // For a run that could not start or was cut short: why, in one text (what the end box
    // says first). Empty otherwise.
    String StopReason;

    long long Statements() const;
    long long Failures() const;
    TRunOutcome Outcome() const;
    int ExitCode() const;
};

// The names each outcome goes by: in the log (Portuguese) and in the JSON report (English),
// kept in one table per enum (RunRecord.cpp).
struct TOutcomeNames {
    const char* Log;
    const char* Json;
};
TOutcomeNames NamesOf(TRunOutcome outcome);
TOutcomeNames NamesOf(TArchiveOutcome outcome);
TOutcomeNames NamesOf(TScriptSkip skip);        // {"", ""} for a script that ran
TOutcomeNames NamesOf(THistoryOutcome outcome);

struct TUpdateRecord {
    TRunStart Start;
    log::TLogTime Started;
    log::TLogTime Finished;
    String Address;
    int HttpStatus = 0;   // 0 when no reply arrived
    uint64_t Bytes = 0;   // of Bravelo.zip as received
    std::string ZipSha256;
    TSignatureRun Signature;  // of Bravelo.zip
    String StagedPath;    // the new executable staged as ".tmp"
    std::string StagedSha256;
    String Failure;       // why nothing was staged; empty when it was

    bool Staged() const { return Failure.empty() && !StagedPath.empty(); }
    int ExitCode() const { return Staged() ? kExitOk : kExitNotRun; }
};

}  // namespace tarpelo
