// Controls: a visual element with bounds, and one with a window of its own whose messages
// reach a virtual WndProc. Measures are pixels at 96 DPI; a child control is scaled to the DPI
// of its top-level window.
#pragma once

#include <windows.h>

#include <vector>

#include "core/Components.h"
#include "core/SysUtils.h"
#include "vcl/Graphics.h"
#include "win/Handles.h"

namespace tarpelo::vcl {

using tarpelo::TComponent;
using tarpelo::TNotifyEvent;
using tarpelo::TObject;

enum class TAlign { alNone, alClient };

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
    // A disabled control takes no clicks and no keys.
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);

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
    bool enabled_ = true;

    static LRESULT CALLBACK StdWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

private:
    HWND CreateWindowFor(const TCreateParams& params, HWND parentWindow);
    void SubclassSystemControl(HWND hwnd);

public:
    TAlign Align = TAlign::alNone;
};

}  // namespace tarpelo::vcl
