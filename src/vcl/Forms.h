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
#include "win/Handles.h"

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

// A control with a window handle. A child control's bounds are kept at 96 DPI and scaled to
// the DPI of its top-level window; a top-level window's bounds are screen pixels.
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;
    // Creates the window on first use.
    HWND Handle();
    bool HandleAllocated() const { return hwnd_ != nullptr; }

    int Left() const override;
    int Top() const override;
    int Width() const override;
    int Height() const override;
    void SetBounds(int left, int top, int width, int height) override;
    void SetParent(TWinControl* parent) override;
    // The DPI the control is drawn at: its top-level window's.
    int Dpi() const;
    void Invalidate();

protected:
    struct TCreateParams {
        const wchar_t* ClassName = nullptr;  // our own class when RegisterOwnClass is set
        bool RegisterOwnClass = true;
        DWORD Style = 0;
        DWORD ExStyle = 0;
        String Text;
    };
    virtual void CreateParams(TCreateParams& params) = 0;
    virtual void CreateHandle();
    // Messages of the window; the default handler is the class's own or DefWindowProc.
    virtual LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT DefaultHandler(UINT msg, WPARAM wp, LPARAM lp);
    // A notification (WM_COMMAND) that the control itself raised, passed on by its parent.
    virtual void Command(WORD code) {}
    // The control's own font, or null for its parent's.
    virtual const TFont* ControlFont() const { return nullptr; }
    const TFont& EffectiveFont() const;
    virtual TColor BackgroundColor() const;
    HBRUSH BackgroundBrush();
    // Applies font and bounds for the current DPI, for this control and its children.
    void RescaleTree();
    void AlignControls();
    void PlaceWindow();
    int Scale(int value96) const;

    HWND hwnd_ = nullptr;
    int dpi_ = 96;  // top-level windows only
    std::vector<TWinControl*> children_;
    WNDPROC classWndProc_ = nullptr;  // the system class's procedure of a subclassed control
    win::unique_hfont font_;
    win::unique_hgdiobj brush_;
    TColor brushColor_ = 0;

    static LRESULT CALLBACK StdWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    friend class TApplication;

public:
    TAlign Align = TAlign::alNone;
};

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;
    const wchar_t* ClassName() const override { return L"TForm"; }

    int Left() const override;
    int Top() const override;
    int Width() const override;
    int Height() const override;
    void SetBounds(int left, int top, int width, int height) override;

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

    // An item added to the window's system menu (the title bar's menu). id is a multiple of
    // 16 below 0xF000; the item is enabled, and the command runs, only while enabled() says so.
    void AddSystemMenuItem(UINT id, const String& caption, TNotifyEvent onClick,
                           std::function<bool()> enabled);

protected:
    void CreateParams(TCreateParams& params) override;
    void CreateHandle() override;
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
    TColor BackgroundColor() const override { return Color; }
    const TFont* ControlFont() const override { return &Font; }

private:
    struct SystemMenuItem {
        UINT id;
        String caption;
        TNotifyEvent onClick;
        std::function<bool()> enabled;
    };
    DWORD FormStyleBits() const;
    DWORD FormExStyleBits() const;
    void ResizeToClient();
    void CenterOnScreen();
    void InstallSystemMenuItems();
    void UpdateSystemMenuItems();
    bool HandleSystemCommand(WPARAM wp);
    int clientWidth96_ = 0, clientHeight96_ = 0;
    bool hasClientSize_ = false;
    bool centred_ = false;
    std::vector<SystemMenuItem> systemMenuItems_;
};

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);
    const wchar_t* ClassName() const override { return L"TPanel"; }
    String Caption;

protected:
    void CreateParams(TCreateParams& params) override;
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    const wchar_t* ClassName() const override { return L"TButton"; }
    String Caption;
    TFont Font;
    int TabOrder = 0;
    TNotifyEvent OnClick;
    // Raises the click event as a user's click does.
    void Click();

protected:
    void CreateParams(TCreateParams& params) override;
    void Command(WORD code) override;
    const TFont* ControlFont() const override { return &Font; }
};

// The primary monitor's size in pixels.
int ScreenWidth();
int ScreenHeight();

// The application object: message loop, main-window bookkeeping and error boxes.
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

// The plain modal message box: the text and one OK button, titled with the application title.
void ShowMessage(const String& text);

// The last-resort handler for an error that escaped start-up: the "Application Error" box.
// Returns the exit code the process must end with (1).
int ShowFatalStartupError(std::exception_ptr error);

}  // namespace tarpelo::vcl
