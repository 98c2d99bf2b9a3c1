// The spinning activity indicator: a small child control animated by a timer of the thread
// that owns its window. Around the figure it shows its parent's background.
#pragma once

#include "vcl/Controls.h"

namespace tarpelo::vcl {

enum class TActivityIndicatorSize { aisSmall, aisMedium, aisLarge, aisXLarge };
enum class TActivityIndicatorType { aitMomentumDots, aitRotatingSector, aitSectorRing };
enum class TActivityIndicatorColor { aicBlack, aicWhite };

class TActivityIndicator : public TWinControl {
public:
    explicit TActivityIndicator(TComponent* owner);  // 32 × 32, 50 ms per frame, stopped
    ~TActivityIndicator() override;
    const wchar_t* ClassName() const override { return L"TActivityIndicator"; }

    TActivityIndicatorSize IndicatorSize() const { return size_; }
    // Also sizes the control to the frame size: 24, 32, 48 or 64 pixels at 96 DPI.
    void SetIndicatorSize(TActivityIndicatorSize size);
    TActivityIndicatorType IndicatorType() const { return type_; }
    void SetIndicatorType(TActivityIndicatorType type);
    TActivityIndicatorColor IndicatorColor() const { return color_; }
    void SetIndicatorColor(TActivityIndicatorColor color);
    int FrameDelay() const { return frameDelay_; }
    void SetFrameDelay(int milliseconds);
    bool Animate() const { return animate_; }
    void SetAnimate(bool on);

    static constexpr int FrameCount = 8;
    int FrameIndex() const { return frame_; }
    static int FrameSize(TActivityIndicatorSize size);

protected:
    void CreateParams(TCreateParams& params) override;
    void CreateHandle() override;
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void Paint(HDC dc);
    void UpdateTimer();
    TActivityIndicatorSize size_ = TActivityIndicatorSize::aisMedium;
    TActivityIndicatorType type_ = TActivityIndicatorType::aitMomentumDots;
    TActivityIndicatorColor color_ = TActivityIndicatorColor::aicBlack;
    int frameDelay_ = 50;
    bool animate_ = false;
    int frame_ = 0;
};

}  // namespace tarpelo::vcl
