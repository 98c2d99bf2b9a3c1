// The restore command: the title bar's menu item that lists the copies of the database made
// before the runs (newest first, with date and size), asks before anything is replaced, and
// restores the chosen copy on a worker thread under the busy overlay.
#include <atomic>
#include <mutex>

#include "datamodule/DataModule.h"
#include "window/Principal.h"
#include "runlog/RunEnvironment.h"
#include "runlog/RunLog.h"
#include "datamodule/Settings.h"
#include "sqlrun/RestorePoint.h"
#include "core/Paths.h"
#include "log/LogFile.h"
#include "threads/Thread.h"
#include "vcl/Dialogs.h"
#include "vcl/ListChoice.h"
#include "win/Files.h"

namespace tarpelo {

using namespace tarpelo::vcl;

namespace {

constexpr wchar_t kRestoreCommandCaption[] = L"Restaurar cópia de segurança…";

// "14/12/2026 07:31:05 — 12,3 MB — antes de SQL.zip de 14/12/2026 07:30:00"
String CopyLine(const TBackupCopy& copy) {
    return StampText(copy.Stamp) + L" — " + SizeText(copy.Size) +
           (copy.Preceded.empty() ? String() : L" — antes de " + copy.Preceded);
}

}  // namespace

// One restore, alive from the confirmation to its end handler.
struct TfrmAtualizar::TRestoreJob {
    TRestoreJob(db::TPgConnectSettings connection, TBackupSettings settings)
        : backup(std::move(connection), std::move(settings), win::ProgramFolder()) {}
    void Work() {
        TSettings who;
        who.Server = backup.Connection().Server;
        who.Database = backup.Connection().Database;
        who.User_Name = backup.Connection().User_Name;
        runLog.RestoreStarted(DescribeRunStart(who, false), copy);
        request.OnWaiting = [this](const String& text) {
            std::lock_guard<std::mutex> lock(statusLock);
            status = text;
        };
        result = backup.Restore(copy, cancel, request);
        runLog.RestoreFinished(result);
        logFile.Flush();  // in the file before the end box says so
    }
    // What the overlay says: what the restore waits for, or that it restores.
    String Status() {
        std::lock_guard<std::mutex> lock(statusLock);
        return status.empty() ? String(L"Restaurando cópia de segurança do banco…") : status;
    }
    TDatabaseBackup backup;
    String copy;
    TRestoreRequest request;
    std::mutex statusLock;
    String status;
    std::atomic<bool> cancel{false};
    log::TLogFile logFile;
    TRunLog runLog{logFile};
    TRestoreRun result;
};

void TfrmAtualizar::OfferRestoreCommand() {
    AddSystemMenuItem(
        kRestoreCommandId, kRestoreCommandCaption, [this](TObject* Sender) { RestaurarCopiaClick(Sender); },
        [this] { return !Background.Busy(); });
}

void TfrmAtualizar::RestaurarCopiaClick(TObject* Sender) {
    if (Background.Busy()) return;
    // The connection the program runs with, and [Backup] as it is now.
    auto job = std::make_shared<TRestoreJob>(ToolConnection(dmPrincipal->FDConnection1->Params), ReadBackupSettings());
    const String database = dmPrincipal->FDConnection1->Params.Database;
    const std::vector<TBackupCopy> copies = job->backup.Copies();
    if (copies.empty()) {
        ShowMessage(L"Nenhuma cópia de segurança do banco " + database + L" foi encontrada na pasta \"" +
                    job->backup.Folder() + L"\".");
        return;
    }
    std::vector<String> lines;
    for (const TBackupCopy& c : copies) lines.push_back(CopyLine(c));
    const auto picked = ChooseFromList(L"Restaurar cópia de segurança",
                                       L"Escolha a cópia do banco " + database + L" que será restaurada:", lines);
    if (!picked) return;
    const TBackupCopy& chosen = copies[*picked];
    job->copy = JoinPath(job->backup.Folder(), chosen.FileName);
    if (!ConfirmWarning(TextoConfirmarRestauracao(database, StampText(chosen.Stamp)))) return;
    // A copy of another database in this one mixes two shops' data: asked a second time.
    const std::optional<String> copyDatabase = CopyDatabaseOf(job->copy);
    if (copyDatabase && *copyDatabase != database) {
        if (!ConfirmWarning(TextoConfirmarOutroBanco(*copyDatabase, database))) return;
        job->request.AllowOtherDatabase = true;
    }
    TRestoreJob* running = job.get();
    restore_ = job;
    try {
        Background.Start(TBackgroundJob::Restore, [running] { running->Work(); },
                         BindMethod(this, &TfrmAtualizar::RestoreEnded));
    } catch (...) {
        restore_.reset();
        throw;
    }
    TLoading::ShowProgress([running] { return running->Status(); },
                           [running](TObject*) { running->cancel = true; });
}

void TfrmAtualizar::RestoreEnded(TObject* Sender) {
    const auto ending = Background.End();
    const std::shared_ptr<TRestoreJob> job = std::move(restore_);
    auto* thread = dynamic_cast<threads::TThread*>(Sender);
    if (!job || !thread) return;
    if (thread->FatalException) {
        ShowMessage(threads::ExceptionMessage(thread->FatalException));
        return;
    }
    ShowMessage(MensagemRestauracao(job->result));
}

}  // namespace tarpelo
