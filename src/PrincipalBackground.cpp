// The background update command: the program update on a worker thread under the busy
// overlay, its end reported on the user-interface thread.
#include <utility>

#include "PrincipalBackground.h"
#include "Settings.h"
#include "Vcl.Loading.h"
#include "threads/Classes.h"

namespace tarpelo {

using namespace tarpelo::vcl;

const wchar_t kUpdateCommandCaption[] = L"Atualizar programa";

namespace {

// Touched only on the user-interface thread: set by the start, cleared by the end handler.
bool updateRunning = false;

bool IsAbort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool UpdateRunning() { return updateRunning; }

void TfrmAtualizar::Button1Click(TObject* Sender) {
    // One update at a time: a second worker would write the same files.
    if (updateRunning) return;
    threads::TProc work = [form = this] { form->efetuarUpdate(); };
    TLoading::Show(this);
    updateRunning = true;
    try {
        TLoading::ExecuteThread(std::move(work), BindMethod(this, &TfrmAtualizar::Terminate));
    } catch (...) {
        // No worker will end, so nothing else would take the overlay away.
        updateRunning = false;
        TLoading::Hide();
        throw;
    }
}

void TfrmAtualizar::Terminate(TObject* Sender) {
    TLoading::Hide();
    auto* thread = dynamic_cast<threads::TThread*>(Sender);
    if (!thread) return;
    // Still "running" while the box is open: the worker waits for it to close.
    struct ClearOnExit {
        ~ClearOnExit() { updateRunning = false; }
    } clear;
    if (thread->FatalException) {
        // A failed transfer has shown its own box and ends with a silent abort.
        if (IsAbort(thread->FatalException)) return;
        ShowMessage(threads::ExceptionMessage(thread->FatalException));
    } else {
        ShowMessage(L"Altualização concluida");
    }
}

void OfferUpdateCommand(TfrmAtualizar& form) {
    form.AddSystemMenuItem(
        kUpdateCommandId, kUpdateCommandCaption, [&form](TObject* Sender) { form.Button1Click(Sender); },
        [] { return !updateRunning && !TSettings::Load().linkUpdate.empty(); });
    // Closing mid-update would end the process under the worker, leaving half-written files.
    form.OnCloseQuery = [](TObject*, bool& canClose) {
        if (!updateRunning) return;
        canClose = false;
        ShowMessage(L"Aguarde o fim da atualização do programa.");
    };
}

}  // namespace tarpelo
