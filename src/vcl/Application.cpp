#include "vcl/Application.h"

#include <objbase.h>

#include "core/Paths.h"
#include "threads/Thread.h"
#include "vcl/ComCtrls.h"
#include "win/Files.h"

namespace tarpelo::vcl {

TApplication* Application = new TApplication();  // lives as long as the process

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() { DestroyComponents(); }

void TApplication::Initialize() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    RegisterCommonControls();  // before the first window, so that it takes the themed classes
    threads::TThread::InitMainThread();
}

void TApplication::Run() {
    if (mainForm_) mainForm_->Show();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Left for the loop in Run, which ends on it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TApplication::Terminate() { PostQuitMessage(0); }

void TApplication::HandleException(TObject*) {
    try {
        throw;
    } catch (const EAbort&) {
        // The silent abort: the operation has already told the user, or has nothing to say.
    } catch (const Exception& e) {
        ShowException(e);
    } catch (...) {
        ShowErrorBox(WithFullStop(MessageOf(std::current_exception())));
    }
}

void TApplication::ShowException(const Exception& e) {
    ShowErrorBox(WithFullStop(InnermostMessage(e)));
}

void TApplication::ShowErrorBox(const String& text) {
    MessageBoxW(GetActiveWindow(), text.c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

String TApplication::ExeName() const { return win::ExeFileName(); }

String TApplication::Title() const { return TitleFromExeName(ExeName()); }

String TApplication::TitleFromExeName(const String& exeName) {
    String title = ExtractFileName(exeName);
    const size_t dot = title.find(L'.');
    if (dot != String::npos) title.resize(dot);
    if (title.size() > 1) CharLowerBuffW(&title[1], static_cast<DWORD>(title.size() - 1));
    return title;
}

}  // namespace tarpelo::vcl
