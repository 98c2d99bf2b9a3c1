// Forms: top-level windows with a border style, a client size, a system menu of their own
// items and a question asked before they close.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/Controls.h"

namespace tarpelo::vcl {

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poScreenCenter };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };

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

// The primary monitor's size in pixels.
int ScreenWidth();
int ScreenHeight();

}  // namespace tarpelo::vcl
