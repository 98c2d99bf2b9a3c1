// A progress bar: the system's common control, filled by Position out of Max.
#pragma once

#include "vcl/Controls.h"

namespace tarpelo::vcl {

// The system's common controls (the progress bar, and the themed buttons and edits the
// manifest asks for) registered once; false when the library could not be loaded.
bool RegisterCommonControls();

class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* owner);  // 150 × 17, 0 of 100
    const wchar_t* ClassName() const override { return L"TProgressBar"; }

    int Max() const { return max_; }
    void SetMax(int max);
    int Position() const { return position_; }
    // Kept within 0 to Max; the bar is redrawn only when the value changes.
    void SetPosition(int position);

protected:
    void CreateParams(TCreateParams& params) override;
    void CreateHandle() override;

private:
    int max_ = 100;
    int position_ = 0;
};

}  // namespace tarpelo::vcl
