// The program's entry: the application object, the main window, the database module, the
// message loop. An error that escapes start-up ends the process through the last-resort box.
#include <windows.h>

#include "DataModule.h"
#include "Principal.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"

using namespace tarpelo;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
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
