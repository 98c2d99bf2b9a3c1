// The program update command: the title bar's menu item that runs the update on a worker
// thread under the busy overlay, and its end reported on the user-interface thread.
#include "window/Principal.h"
#include "datamodule/Settings.h"
#include "threads/Thread.h"
#include "vcl/Dialogs.h"

namespace tarpelo {

using namespace tarpelo::vcl;

namespace {

constexpr wchar_t kUpdateCommandCaption[] = L"Atualizar programa";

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

void TfrmAtualizar::OfferUpdateCommand() {
    AddSystemMenuItem(
        kUpdateCommandId, kUpdateCommandCaption, [this](TObject* Sender) { Button1Click(Sender); },
        [this] { return !Background.Busy() && !ReadLinkUpdate().empty(); });
}

void TfrmAtualizar::Button1Click(TObject* Sender) {
    Background.Start(TBackgroundJob::ProgramUpdate, [form = this] { form->efetuarUpdate(); },
                     BindMethod(this, &TfrmAtualizar::Terminate));
}

void TfrmAtualizar::Terminate(TObject* Sender) {
    const auto ending = Background.End();
    auto* thread = dynamic_cast<threads::TThread*>(Sender);
    if (!thread) return;
    if (thread->FatalException) {
        // A failed transfer has shown its own box and ends with a silent abort.
        if (IsAbort(thread->FatalException)) return;
        ShowError(threads::ExceptionMessage(thread->FatalException));
    } else {
        ShowMessage(L"Altualização concluida");
    }
}

}  // namespace tarpelo
