// The application object: the message loop, the main window and the error box for an error
// that an event handler let out.
#pragma once

#include "core/Components.h"
#include "core/SysUtils.h"
#include "vcl/Forms.h"

namespace tarpelo::vcl {

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();
    bool MainFormOnTaskBar = false;

    // Creates a form or module owned by the application and stores it in ref once it is
    // constructed; ref stays nullptr while it is built and when construction raises.
    template <typename T>
    void CreateForm(T*& ref) {
        ref = nullptr;
        try {
            ref = new T(this);
        } catch (...) {
            ref = nullptr;
            throw;
        }
        if (!mainForm_) mainForm_ = dynamic_cast<TForm*>(static_cast<TComponent*>(ref));
    }

    // Shows the main window and dispatches messages until it is closed.
    void Run();
    // Handles the messages waiting in the queue, then returns.
    void ProcessMessages();
    // Shows the error box for the exception being handled (call inside a catch block).
    void HandleException(TObject* Sender);
    void ShowException(const Exception& e);
    void Terminate();

    TForm* MainForm() const { return mainForm_; }
    String Title() const;
    String ExeName() const;
    // The title the application derives from an executable's path.
    static String TitleFromExeName(const String& exeName);

private:
    void ShowErrorBox(const String& text);
    TForm* mainForm_ = nullptr;
    friend class TForm;
};

extern TApplication* Application;

}  // namespace tarpelo::vcl
