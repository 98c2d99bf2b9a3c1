// The program's entry: the application object, the main window, the database module, the
// message loop. An error that escapes start-up ends the process through the last-resort box.
// Started with a switch, the program runs its job without any window instead.
#include <windows.h>

#include "datamodule/DataModule.h"
#include "headless/Headless.h"
#include "log/LogFile.h"
#include "window/Principal.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"

using namespace tarpelo;

namespace {

// The box goes away once read; the log keeps why the program did not open.
void LogStartupFailure(const std::exception_ptr& error) {
    log::TLogFile file;
    file.Write(log::TLogEvent("programa.abertura-falhou").Add("motivo", MessageOf(error)).Text());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything makes a window.
    const TCommandLine line = ParseCommandLine(ProgramArguments());
    if (line.Command != TCommand::Window) return RunWithSwitches(line);
    try {
        vcl::Application->Initialize();
        vcl::Application->MainFormOnTaskBar = true;
        vcl::Application->CreateForm(frmAtualizar);
        vcl::Application->CreateForm(dmPrincipal);
        if (!dmPrincipal->PasswordNotProtected.empty()) frmAtualizar->ShowNoteWhenShown(dmPrincipal->PasswordNotProtected);
        vcl::Application->Run();
    } catch (...) {
        // The main window, created hidden, is never shown.
        LogStartupFailure(std::current_exception());
        return vcl::ShowFatalStartupError(std::current_exception());
    }
    // The last created first: the database module, then the main window.
    vcl::Application->DestroyComponents();
    return 0;
}
