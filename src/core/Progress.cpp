#include "core/Progress.h"

#include <algorithm>
#include <cmath>

namespace tarpelo {

double ShareDone(long long weightDone, long long weightTotal, long long partWeight, long long stepsDone,
                 long long stepsTotal) {
    if (weightTotal <= 0) return -1;
    double done = static_cast<double>(std::max(weightDone, 0LL));
    if (stepsTotal > 0 && partWeight > 0)
        done += static_cast<double>(partWeight) * static_cast<double>(std::clamp(stepsDone, 0LL, stepsTotal)) /
                static_cast<double>(stepsTotal);
    return std::clamp(done / static_cast<double>(weightTotal), 0.0, 1.0);
}

void TTimeLeft::Sample(double seconds, double share) {
    if (share < 0) return;
    if (!started_) {
        // The pace is measured from here: what came before (unpacking, a first validation)
        // does not move the share at the pace of the statements.
        if (share <= 0) return;
        started_ = true;
        startSeconds_ = seconds;
        startShare_ = share;
        return;
    }
    const double spent = seconds - startSeconds_, gained = share - startShare_;
    if (share >= 1) {
        left_ = 0;
    } else if (spent >= kFirstEstimateSeconds && gained > 0) {
        left_ = spent * (1 - share) / gained;
    }
}

String TTimeLeft::Text() const { return left_ < 0 ? String() : TextoTempoRestante(left_); }

String TextoTempoRestante(double seconds) {
    if (seconds < 10) return L"faltam poucos segundos";
    // Rounded up under a minute, so the last seconds never read as more than the first ones.
    const long long tens = static_cast<long long>(std::ceil(seconds / 10)) * 10;
    if (tens < 60) return L"faltam cerca de " + IntToStr(tens) + L" s";
    const long long minutes = std::max(1LL, std::llround(seconds / 60));
    if (minutes < 60) return L"faltam cerca de " + IntToStr(minutes) + L" min";
    const long long hours = minutes / 60, rest = minutes % 60;
    String text = L"faltam cerca de " + IntToStr(hours) + L" h";
    if (rest) text += L" " + IntToStr(rest) + L" min";
    return text;
}

}  // namespace tarpelo
