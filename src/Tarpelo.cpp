// The program's entry: the application object, the main window, the database module, the
// message loop. An error that escapes start-up ends the process through the last-resort box.
// Started with a switch, the program runs its job without any window instead.
#include <windows.h>

#include "datamodule/DataModule.h"
#include "headless/Headless.h"
#include "window/Principal.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"

using namespace tarpelo;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything makes a window.
    const TCommandLine line = ParseCommandLine(ProgramArguments());
    if (line.Command != TCommand::Window) return RunWithSwitches(line);
    try {
        vcl::Application->Initialize();
        vcl::Application->MainFormOnTaskBar = true;
        vcl::Application->CreateForm(frmAtualizar);
        vcl::Application->CreateForm(dmPrincipal);
        vcl::Application->Run();
    } catch (...) {
        // The main window, created hidden, is never shown.
        return vcl::ShowFatalStartupError(std::current_exception());
    }
    // The last created first: the database module, then the main window.
    vcl::Application->DestroyComponents();
    return 0;
}
