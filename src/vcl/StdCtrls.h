// The standard controls on a form: a panel with a raised bevel, a push button.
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

protected:
    void CreateParams(TCreateParams& params) override;
    void Command(WORD code) override;
    const TFont* ControlFont() const override { return &Font; }
};

}  // namespace tarpelo::vcl
