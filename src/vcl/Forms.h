// The window layer: components, forms, controls, the application object and its message
// loop. A small stand-in for the parts of a desktop framework that the program uses.
// Measures given to forms and controls are pixels at 96 DPI; the layer scales them to the
// DPI of the monitor that shows the window.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/Components.h"
#include "core/SysUtils.h"

namespace tarpelo::vcl {

using tarpelo::TComponent;
using tarpelo::TNotifyEvent;
using tarpelo::TObject;

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poScreenCenter };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TAlign { alNone, alClient };
using TColor = int32_t;  // 0x00BBGGRR, or a system colour below
constexpr TColor clBlack = 0x000000;
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);  // COLOR_BTNFACE as a system colour
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);

struct TFont {
    String Name = L"Tahoma";
    int Height = -11;  // character height in pixels at 96 DPI (negative: without internal leading)
    TColor Color = clWindowText;
};

class TWinControl;

// A visual element with bounds relative to its parent (screen for top-level forms).
class TControl : public TComponent {
public:
    explicit TControl(TComponent* owner);
    virtual int Left() const;
    virtual int Top() const;
    virtual int Width() const;
    virtual int Height() const;
    virtual void SetBounds(int left, int top, int width, int height);
    void SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
    void SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
    void SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
    void SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }
    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);

protected:
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;  // at 96 DPI
    TWinControl* parent_ = nullptr;
};

// A control with a window handle.
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;
    // Creates the window on first use.
    HWND Handle();
    bool HandleAllocated() const { return hwnd_ != nullptr; }

protected:
    HWND hwnd_ = nullptr;
};

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;
    const wchar_t* ClassName() const override { return L"TForm"; }

    // Settings applied when the window is created, and re-applied when changed afterwards.
    TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
    TFormStyle FormStyle = TFormStyle::fsNormal;
    TPosition Position = TPosition::poDesigned;
    TWindowState WindowState = TWindowState::wsNormal;
    TColor Color = clBtnFace;
    TFont Font;
    String Caption;
    bool AlphaBlend = false;
    uint8_t AlphaBlendValue = 255;
    bool TransparentColor = false;
    TColor TransparentColorValue = 0;
    TNotifyEvent OnCreate;
    // Asked before the window closes; set canClose false to keep it open.
    std::function<void(TObject* Sender, bool& canClose)> OnCloseQuery;

    void SetClientSize(int width, int height);  // at 96 DPI
    void Show();
    void Hide();
    void BringToFront();
    void Close();
    bool Visible() const;
    // Re-applies style, colour and transparency settings to an existing window.
    void ApplySettings();

protected:
    virtual LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
};

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);
    TAlign Align = TAlign::alNone;
    String Caption;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    String Caption;
    TFont Font;
    int TabOrder = 0;
    TNotifyEvent OnClick;
};

// The application object: message loop, main-window bookkeeping and error boxes.
class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();
    bool MainFormOnTaskBar = false;

    // Creates a form or module owned by the application and stores it in ref before its
    // construction starts; resets ref to nullptr when construction raises.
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

private:
    TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

// The plain modal message box: the text and one OK button, titled with the application title.
void ShowMessage(const String& text);

// The last-resort handler for an error that escaped start-up: the "Application Error" box.
// Returns the exit code the process must end with (1).
int ShowFatalStartupError(std::exception_ptr error);

}  // namespace tarpelo::vcl
