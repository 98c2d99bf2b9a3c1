// The standard controls on a form: a panel with a raised bevel, a push button, a line of text.
#pragma once

#include "vcl/Controls.h"

namespace tarpelo::vcl {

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
    void SetCaption(const String& caption);

protected:
    void CreateParams(TCreateParams& params) override;
    void Command(WORD code) override;
    const TFont* ControlFont() const override { return &Font; }
};

// One line of text, centred, on its own background (the parent's unless Color is set).
class TLabel : public TWinControl {
public:
    explicit TLabel(TComponent* owner);
    const wchar_t* ClassName() const override { return L"TLabel"; }
    const String& Caption() const { return caption_; }
    // Repaints only when the text changes.
    void SetCaption(const String& caption);
    TFont Font;
    bool ParentColor = true;
    TColor Color = clBtnFace;

protected:
    void CreateParams(TCreateParams& params) override;
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
    const TFont* ControlFont() const override { return &Font; }
    TColor BackgroundColor() const override;

private:
    void Paint(HDC dc);
    String caption_;
};

}  // namespace tarpelo::vcl
