/*
 * Gives each statement lost with a broken session a verdict, in send order. Cancellation overrides
 * everything; otherwise only the first statement's error decides whether the statements behind it
 * go out again.
 */
#include "db/LossClassifier.h"

namespace tarpelo::db {

std::vector<TLossVerdict> ClassifyLoss(const std::vector<TLostStatement>& lost, bool fatalWordCame, bool cancelled) {
    std::vector<TLossVerdict> verdicts;
    verdicts.reserve(lost.size());
    if (lost.empty()) return verdicts;
    // For example, with three lost statements, fatal set, none cancelled and none skipped, the
    // verdicts are MetTheBreak, SendAgain, SendAgain.
    const bool fatal = lost.front().Fatal || (!lost.front().Answered && fatalWordCame);
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (cancelled) verdicts.push_back(TLossVerdict::Cancelled);
        else if (i > 0 && fatal) verdicts.push_back(TLossVerdict::SendAgain);
        else if (lost[i].Skipped) verdicts.push_back(TLossVerdict::NotRun);
        else if (i == 0) verdicts.push_back(TLossVerdict::MetTheBreak);
        else verdicts.push_back(TLossVerdict::Unknown);
    }
    return verdicts;
}

}  // namespace tarpelo::db
