// The "Executar SQL" click: the run on a worker thread under the busy overlay, its progress
// and a "Cancelar" button on the overlay, its log, and its end box on the user-interface
// thread. Also the two operations the run is built from, as the window offers them.
#include <atomic>
#include <mutex>
#include <optional>

#include "datamodule/DataModule.h"
#include "files/FolderFiles.h"
#include "runlog/LastRun.h"
#include "window/Principal.h"
#include "runlog/RunEnvironment.h"
#include "datamodule/Settings.h"
#include "sqlrun/SqlRun.h"
#include "sqlrun/SqlRunLog.h"
#include "sqlrun/SqlRunTexts.h"
#include "datamodule/Settings.h"
#include "sqlrun/RestorePoint.h"
#include "core/Paths.h"
#include "log/LogFile.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"
#include "vcl/Loading.h"
#include "vcl/Taskbar.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

// What the overlay says: written by the run's thread at every event, read by the overlay's
// timer on the user-interface thread.
class TOverlayProgress : public ISqlRunObserver {
public:
    void UnpackStarted(const String& archive) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = TextoDescompactando(ExtractFileName(archive));
    }
    void BackupStarted() override { BackupProgress(0); }
    void BackupProgress(uint64_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = TextoSalvandoCopia(bytes);
    }
    void ScriptStarted(const String& name, int position, int count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = name;
        position_ = position;
        count_ = count;
        text_ = TextoExecutando(script_, position_, count_, 0);
        statements_.store(-1, std::memory_order_relaxed);
        shown_ = -1;
    }
    void WaitingForOtherRun(const String& holder) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = TextoAguardando(holder);
    }
    // Once per statement: a store, no lock; the text is made at the overlay's pace.
    void Progress(const String&, long long statements) override { statements_.store(statements, std::memory_order_relaxed); }
    String Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        const long long statements = statements_.load(std::memory_order_relaxed);
        if (statements != shown_ && statements >= 0) {
            text_ = TextoExecutando(script_, position_, count_, statements);
            shown_ = statements;
        }
        return text_;
    }

private:
    std::mutex mutex_;
    String text_;
    String script_;
    int position_ = 0, count_ = 0;
    // -1 until a script starts, so a text set since then is not replaced by a count.
    std::atomic<long long> statements_{-1};
    long long shown_ = -1;
};

// Who runs it against what, for the log's first line; never the password.
TRunStart DescribeClickRun() {
    TRunStart start = DescribeRunStart(dmPrincipal->FDConnection1->Params, false);
    start.Tls = dmPrincipal->FDConnection1->TlsProtocol();
    return start;
}

String LogLostNote(const log::TLogFile& logFile) {
    return L"O registro desta execução não pôde ser gravado: " + WithFullStop(logFile.FailureReason());
}

}  // namespace

// One click's run and everything that listens to it, alive from the click to its end.
struct TfrmAtualizar::TSqlRunJob {
    TSqlRunJob() : run(*dmPrincipal->fdScripts, win::ProgramFolder()) { run.AddObserver(progress); }
    // On the worker: the log's start too, so the click itself does as little as it can.
    void Work() {
        // Read at each click, as the update reads its address: the file may have changed.
        run.RequireSignature(ReadSqlPublicKey());
        // [Backup] as it is now: the file may have changed since start-up.
        backup = BackupOf(*dmPrincipal->FDConnection1, ReadBackupSettings());
        SaveRestorePointBeforeScripts(run, *backup);
        // [Execucao] as it is now, like the key above.
        run.Options = ReadRunSettings();
        run.Start = DescribeClickRun();
        logger.emplace(runLog, run.Start);
        run.AddObserver(*logger);
        record = run.Execute();
    }
    TSqlRun run;
    std::unique_ptr<TDatabaseBackup> backup;
    TOverlayProgress progress;
    log::TLogFile logFile;
    TRunLog runLog{logFile};
    std::optional<TSqlRunLogger> logger;
    TRunRecord record;
};

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar) {
    String motivo;
    return UnpackArchive(caminho, localDescompactar, motivo);
}

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar, String& motivo) {
    return UnpackArchive(caminho, localDescompactar, motivo);
}

void TfrmAtualizar::LoadFiles(TStringList& ListFiles, const String& Path, const String& Extension, bool Upper) {
    AppendMatchingNames(ListFiles, Path + Extension, Upper);
}

void TfrmAtualizar::Button2Click(vcl::TObject* Sender) {
    if (Background.Busy()) return;
    auto job = std::make_shared<TSqlRunJob>();
    TSqlRunJob* running = job.get();
    sqlRun_ = job;
    try {
        Background.Start(TBackgroundJob::SqlRun, [running] { running->Work(); },
                         vcl::BindMethod(this, &TfrmAtualizar::SqlRunEnded));
    } catch (...) {
        sqlRun_.reset();
        throw;
    }
    vcl::TLoading::ShowProgress([running] { return running->progress.Text(); },
                                [running](vcl::TObject*) { running->run.Cancel(); });
    vcl::TLoading::ShowShare([running] { return running->run.ShareDone(); });
}

void TfrmAtualizar::SqlRunEnded(vcl::TObject* Sender) {
    const auto ending = Background.End();
    const std::shared_ptr<TSqlRunJob> job = std::move(sqlRun_);
    auto* thread = dynamic_cast<threads::TThread*>(Sender);
    if (!job || !thread) return;
    if (thread->FatalException || !job->logger) {
        vcl::ShowError(threads::ExceptionMessage(thread->FatalException));
        return;
    }
    const TRunRecord& record = job->record;
    lblUltimaExecucao->SetCaption(StatusLine(SummaryOf(record)));
    if (record.InterruptionError) {
        // The runner's own error, in the box the message loop has always shown for it.
        try {
            std::rethrow_exception(record.InterruptionError);
        } catch (...) {
            vcl::Application->HandleException(this);
        }
        if (job->logFile.Failed()) vcl::ShowMessage(LogLostNote(job->logFile));
        return;
    }
    String fim = MensagemFimDaExecucao(record);
    if (job->logFile.Failed()) fim += (fim.empty() ? L"" : L"\r\n\r\n") + LogLostNote(job->logFile);
    // A run with failures leaves the taskbar button red while its end box is open.
    std::optional<vcl::TTaskbarProgress> taskbar;
    if (record.Failures() > 0) {
        taskbar.emplace(Handle());
        taskbar->SetShare(1);
        taskbar->SetState(vcl::TTaskbarState::Error);
    }
    if (!fim.empty()) {
        if (record.Outcome() == TRunOutcome::Cancelled)
            vcl::ShowWarning(fim);
        else
            vcl::ShowError(fim);
    }
    if (taskbar) taskbar->SetState(vcl::TTaskbarState::None);
}

}  // namespace tarpelo
