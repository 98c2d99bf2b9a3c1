#include "headless/Headless.h"

#include <chrono>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "datamodule/DataModule.h"
#include "runlog/LastRun.h"
#include "update/ProgramUpdate.h"
#include "runlog/RunEnvironment.h"
#include "runlog/RunReport.h"
#include "datamodule/Settings.h"
#include "sqlrun/SqlRun.h"
#include "sqlrun/SqlRunLog.h"
#include "sqlrun/SqlRunStatus.h"
#include "sqlrun/SqlRunTexts.h"
#include "update/UpdateLogger.h"
#include "sqlrun/RestorePoint.h"
#include "core/Paths.h"
#include "db/ConnectKeys.h"
#include "http/IdHTTP.h"
#include "log/LogFile.h"
#include "vcl/Application.h"
#include "win/Files.h"
#include "win/CancelSignal.h"
#include "win/Handles.h"
#include "win/StdOutput.h"
#include "win/Win32Error.h"

namespace tarpelo {

namespace {

// How long an unattended run waits for another run on the same database.
constexpr std::chrono::minutes kLockWaitLimit{10};



// The end of what a switch did: the text, and a word when the log could not keep it.
void Say(win::TStandardOutput& out, const String& text, const log::TLogFile& file) {
    String all = text;
    if (file.Failed())
        all += L"\r\nAtenção: o registro (Tarpelo.log) não pôde ser gravado: " + WithFullStop(file.FailureReason());
    if (!all.empty()) out.Write(all + L"\r\n");
}

// Removes the report of an earlier run, read-only or not; false when it stays.
bool RemoveOldReport(const String& path) {
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return ::DeleteFileW(path.c_str()) != 0;
}

// Writes the report as UTF-8 (without a mark, as JSON tools expect) to a temporary file in its
// folder, then renamed over the old one, so a reader never meets half a report. When it cannot
// be written the old report is removed too: a caller must never take the previous run's result
// for this one's. The reason when it cannot; empty when written.
String WriteReport(const String& path, const std::string& json) {
    const String temp = path + L"." + IntToStr(static_cast<long long>(::GetCurrentProcessId())) + L".tmp";
    try {
        win::unique_hfile file(
            ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) win::RaiseLastOSError(L"CreateFileW");
        win::WriteAll(file.get(), json.data(), json.size());
        if (!::CloseHandle(file.release())) win::RaiseLastOSError(L"CloseHandle");
        if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            win::RaiseLastOSError(L"MoveFileExW");
    } catch (const Exception& e) {
        ::DeleteFileW(temp.c_str());
        String text = L"Não foi possível gravar o relatório \"" + path + L"\": " + WithFullStop(e.Message());
        text += RemoveOldReport(path) ? L" O relatório anterior foi apagado."
                                      : L" O relatório anterior também não pôde ser apagado: não o use.";
        return text;
    }
    return L"";
}

// /relatorio's file in full, relative to the folder the program was started in.
String FullPath(const String& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    String full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(n < size ? n : 0);
    return full.empty() ? path : full;
}

int BadArguments(const std::vector<String>& args, const String& reason) {
    win::TStandardOutput out;
    log::TLogFile file;
    TRunLog(file).InvalidArguments(ArgumentsForLog(args), reason);
    Say(out, reason + L"\r\n\r\n" + UsageText(), file);
    return kExitBadArguments;
}

int ShowUsage() {
    win::TStandardOutput out;
    if (out.Available())
        out.Write(UsageText());
    else  // started from a shortcut or Run: the one place with no console to print to
        ::MessageBoxW(nullptr, UsageText().c_str(), L"Tarpelo", MB_OK | MB_ICONINFORMATION);
    return kExitOk;
}

// The settings, or why they could not be read: the run's start failure.
String LoadSettings(TSettings& settings) {
    try {
        settings = TSettings::Load();
        return String();
    } catch (const Exception& e) {
        return InnermostMessage(e);
    }
}

// Connects as start-up does; the reason when it cannot.
String OpenDatabaseModule() {
    try {
        vcl::Application->CreateForm(dmPrincipal);
        return L"";
    } catch (...) {
        return MessageOf(std::current_exception());
    }
}

// /relatorio's file in full, or why it cannot be one (empty path then).
String CheckReportPath(const String& reportArgument, String& reportPath) {
    reportPath = reportArgument.empty() ? String() : FullPath(reportArgument);
    if (!reportPath.empty() && !win::DirectoryExists(ExtractFilePath(reportPath)))
        return L"A pasta do relatório não existe: \"" + ExtractFilePath(reportPath) + L"\".";
    if (!reportPath.empty() && win::DirectoryExists(reportPath))
        return L"O relatório indicado é uma pasta: \"" + reportPath +
               L"\". Indique um arquivo, como /relatorio:relatorio.json.";
    return String();
}

// Writes the report when one was asked for; what to print when it could not be written
// (the exit code is then 2).
String WriteReportIfAsked(const String& reportPath, const std::string& json, int& exitCode) {
    if (reportPath.empty()) return String();
    const String failure = WriteReport(reportPath, json);
    if (failure.empty()) return String();
    exitCode = kExitNotRun;
    return failure + L"\r\n";
}

// A run that waits for another says so at once: whoever reads the output is waiting too.
class TWaitOnOutput : public ISqlRunObserver {
public:
    explicit TWaitOnOutput(win::TStandardOutput& out) : out_(out) {}
    void WaitingForOtherRun(const String& holder) override { out_.Write(TextoAguardando(holder) + L"\r\n"); }

private:
    win::TStandardOutput& out_;
};

// A password left in clear is said before the job's own words (the module logged it).
String PasswordNote() {
    return dmPrincipal && !dmPrincipal->PasswordNotProtected.empty() ? dmPrincipal->PasswordNotProtected + L"\r\n"
                                                                      : String();
}

int RunSqlUpdate(const std::vector<String>& args, const String& reportArgument) {
    win::TCancelSignal cancel;
    String reportPath;
    const String badReport = CheckReportPath(reportArgument, reportPath);
    if (!badReport.empty()) return BadArguments(args, badReport);

    win::TStandardOutput out;
    log::TLogFile file;
    TRunLog log(file);
    TSettings settings;
    String startFailure = LoadSettings(settings);
    if (startFailure.empty()) startFailure = OpenDatabaseModule();
    // The start once the connection is made or refused, so it can say whether it is encrypted.
    TRunStart start = DescribeRunStart(settings, true);
    if (startFailure.empty()) start.Tls = dmPrincipal->FDConnection1->TlsProtocol();
    // A run that never reaches TSqlRun is recorded here.
    TRunRecord record;
    record.Start = start;
    record.Started = log::LocalNow();
    record.Tls = start.Tls;
    record.History.Outcome = settings.Run.History ? THistoryOutcome::NotReached : THistoryOutcome::Off;
    TSqlRunLogger logger(log, start);

    String message;
    if (!startFailure.empty()) {
        record.StartFailure = startFailure;
        record.Finished = log::LocalNow();
        message = MensagemNaoIniciada(startFailure);
        record.StopReason = message;
        log.Message(message);
        log.RunFinished(record);
    } else if (cancel.Requested()) {
        // Cancelled while starting: nothing is unpacked or run.
        record.Cancelled = true;
        logger.Cancelled(record);
        record.Finished = log::LocalNow();
        record.StopReason = MotivoDaParada(record);
        logger.RunEnded(record);
        message = EndOfRunText(record);
    } else {
        TSqlRun run(*dmPrincipal->fdScripts, win::ProgramFolder());
        // A scheduled run gives up on a database another run keeps busy, and says who.
        run.LockWaitLimit = kLockWaitLimit;
        run.Start = start;
        run.Options = settings.Run;
        run.RequireSignature(settings.SqlPublicKey);
        const std::unique_ptr<TDatabaseBackup> backup = BackupOf(*dmPrincipal->FDConnection1, settings.Backup);
        SaveRestorePointBeforeScripts(run, *backup);
        run.AddObserver(logger);
        TWaitOnOutput waiting(out);
        run.AddObserver(waiting);
        cancel.Forward([&run] { run.Cancel(); });
        record = run.Execute();
        cancel.Forward(nullptr);
        message = EndOfRunText(record);
        // No box to spare here: a clean run's re-runs and strays are printed too.
        if (message.empty()) message = MensagemReexecucoes(record.Scripts);
    }

    String text = PasswordNote() + (message.empty() ? String() : message + L"\r\n");
    if (record.History.Outcome == THistoryOutcome::Unavailable) text += record.History.Reason + L"\r\n";
    int exitCode = record.ExitCode();
    text += WriteReportIfAsked(reportPath, RunReportJson(record), exitCode);
    Say(out, text + StatusLine(SummaryOf(record)), file);
    return exitCode;
}

// /situacao: the database's history and the current archive's scripts; nothing is run.
int ShowSqlRunStatus(const std::vector<String>& args, const String& reportArgument) {
    String reportPath;
    const String badReport = CheckReportPath(reportArgument, reportPath);
    if (!badReport.empty()) return BadArguments(args, badReport);
    win::TStandardOutput out;
    TSettings settings;
    String startFailure = LoadSettings(settings);
    if (startFailure.empty()) startFailure = OpenDatabaseModule();
    if (!startFailure.empty()) {
        out.Write(L"Não foi possível ler a situação: " + WithFullStop(startFailure) + L"\r\n");
        return kExitNotRun;
    }
    TStatusRecord status = ReadSqlRunStatus(*dmPrincipal->FDConnection1, win::ProgramFolder());
    status.Start = DescribeRunStart(settings, true);
    int exitCode = kExitOk;
    const String failure = WriteReportIfAsked(reportPath, SqlRunStatusJson(status), exitCode);
    out.Write(SqlRunStatusText(status) + failure);
    return exitCode;
}

// /restaurar: the copy into the configured database, with the run's connection settings.
int RestoreCopy(const String& copyArgument, bool otherDatabase) {
    win::TStandardOutput out;
    log::TLogFile file;
    TRunLog log(file);
    const String copy = FullPath(copyArgument);
    TSettings settings;
    String startFailure = LoadSettings(settings);
    log.RestoreStarted(DescribeRunStart(settings, true), copy);
    TRestoreRun restore;
    restore.Path = copy;
    restore.Database = settings.Database;
    if (!startFailure.empty()) {
        restore.Reason = startFailure;
    } else {
        TDatabaseBackup backup(ToolConnection(settings.ConnectionParams()), settings.Backup, win::ProgramFolder());
        std::atomic<bool> cancel{false};
        win::TCancelSignal signal([&cancel] { cancel = true; });
        TRestoreRequest request;
        request.AllowOtherDatabase = otherDatabase;
        // Unattended, as a run: another run of the database is waited for so long, no longer.
        request.RunLockLimit = kLockWaitLimit;
        restore = backup.Restore(copy, cancel, request);
    }
    log.RestoreFinished(restore);
    Say(out, MensagemRestauracao(restore), file);
    return restore.Restored ? kExitOk : kExitNotRun;
}

// /configurar: the installer's connection values into a new Tarpelo.ini; an existing one is
// kept as it is, so an upgrade or a repair never undoes a shop's settings.
int ConfigureSettings(const std::vector<String>& args, TInitialSettings initial) {
    db::TFDConnectionParams params;
    params.Server = initial.Server;
    params.Database = initial.Database;
    params.User_Name = initial.User;
    params.Password = std::move(initial.Password);
    if (!initial.Port.empty()) {
        const auto port = db::ParsePort(initial.Port);
        if (!port) return BadArguments(args, L"A porta \"" + initial.Port + L"\" não é um número de 1 a 65535.");
        params.Port = *port;
    }
    if (!initial.SslMode.empty()) {
        const auto mode = db::ParseSslMode(initial.SslMode);
        if (!mode)
            return BadArguments(args, L"O modo SSL \"" + initial.SslMode + L"\" não existe. Valores aceitos: " +
                                          db::SslModeList() + L".");
        params.SSLMode = *mode;
    }
    win::TStandardOutput out;
    const String ini = SettingsFileName();
    const TCreateResult result = CreateSettingsFile(ini, params);
    ::SecureZeroMemory(params.Password.data(), params.Password.size() * sizeof(wchar_t));
    switch (result) {
        case TCreateResult::Created: out.Write(L"Configurações gravadas em \"" + ini + L"\".\r\n"); return kExitOk;
        case TCreateResult::AlreadyThere:
            out.Write(L"\"" + ini + L"\" já existe e foi mantido como estava.\r\n");
            return kExitOk;
        case TCreateResult::Failed: break;
    }
    out.Write(L"Não foi possível gravar \"" + ini + L"\".\r\n");
    return kExitNotRun;
}

int RunProgramUpdate(const std::vector<String>& args, const String& reportArgument) {
    String reportPath;
    const String badReport = CheckReportPath(reportArgument, reportPath);
    if (!badReport.empty()) return BadArguments(args, badReport);
    win::TCancelSignal cancel;
    win::TStandardOutput out;
    TUpdateLogger logger(true);
    TUpdateRecord record;
    {
        TSettings settings;
        LoadSettings(settings);  // the identity only: the update says what is wrong with them
        record.Start = DescribeRunStart(settings, true);
    }
    std::exception_ptr error;
    try {
        const String startFailure = OpenDatabaseModule();
        if (!startFailure.empty()) throw Exception(L"A atualização do programa não começou. " + WithFullStop(startFailure));
        http::TIdHTTP client(nullptr);  // no window here, so no form to own one
        ExecutarAtualizacao(client, record, cancel.Flag());
    } catch (...) {
        error = std::current_exception();
    }
    logger.Finish(record, error);
    int exitCode = record.ExitCode();
    const String failure = WriteReportIfAsked(reportPath, UpdateReportJson(record), exitCode);
    Say(out, PasswordNote() + (record.Staged() ? String(L"Altualização concluida") : record.Failure) +
                 (failure.empty() ? String() : L"\r\n" + failure.substr(0, failure.size() - 2)),
        logger.File());
    return exitCode;
}

}  // namespace

std::vector<String> ProgramArguments() {
    std::vector<String> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

int RunWithSwitches(const TCommandLine& line) {
    // No system box either: a missing disk or a crash must not wait for a click nobody gives.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    int code = kExitNotRun;
    try {
        switch (line.Command) {
            case TCommand::RunSql: code = RunSqlUpdate(ProgramArguments(), line.ReportPath); break;
            case TCommand::UpdateProgram: code = RunProgramUpdate(ProgramArguments(), line.ReportPath); break;
            case TCommand::Status: code = ShowSqlRunStatus(ProgramArguments(), line.ReportPath); break;
            case TCommand::Configure: code = ConfigureSettings(ProgramArguments(), line.Initial); break;
            case TCommand::Restore: code = RestoreCopy(line.RestorePath, line.OtherDatabase); break;
            case TCommand::Help: code = ShowUsage(); break;
            case TCommand::Invalid: code = BadArguments(ProgramArguments(), line.Error); break;
            case TCommand::Window: break;
        }
    } catch (...) {
        win::TStandardOutput out;
        out.Write(L"Erro inesperado: " + MessageOf(std::current_exception()) + L"\r\n");
    }
    // The database module, if one was made.
    vcl::Application->DestroyComponents();
    return code;
}

}  // namespace tarpelo
