// What a broken session did to the statements on their way.
#include <gtest/gtest.h>

#include <string>

#include "db/LossClassifier.h"

using namespace tarpelo::db;

namespace {

// One letter a statement: a = answered with an error, f = answered with the FATAL word,
// s = already skipped by the pass, . = nothing known.
std::vector<TLostStatement> Lost(const std::string& letters) {
    std::vector<TLostStatement> lost;
    for (char c : letters) lost.push_back({c == 'a' || c == 'f', c == 'f', c == 's'});
    return lost;
}

// One letter a verdict: C cancelled, N not run, B met the break, U unknown, A sent again.
std::string Verdicts(const std::vector<TLossVerdict>& verdicts) {
    std::string out;
    for (TLossVerdict v : verdicts) out += "CNBUA"[static_cast<int>(v)];
    return out;
}

}  // namespace

TEST(LossClassifierTest, EachStatementGetsTheVerdictWhatWasReadAllows) {
    struct Row {
        const char* lost;
        bool fatalWord;
        bool cancelled;
        const char* verdicts;
    } rows[] = {
        {"", false, false, ""},
        // The FATAL word answered the first: nothing behind it ran, so all of it goes again.
        {"f...", false, false, "BAAA"},
        {"f.s.", false, false, "BAAA"},  // a skipped one keeps its turn, still skipped
        // It came between two results, as a notice.
        {"...", true, false, "BAA"},
        // The first had failed with an ordinary error before the break: the word is not its.
        {"a..", true, false, "BUU"},
        // No word at all: those behind the first may have run, and never go out again.
        {"...", false, false, "BUU"},
        {"s..", false, false, "NUU"},
        {".s.", false, false, "BNU"},
        {"f..", false, true, "CCC"},
        {"...", true, true, "CCC"},
        {"f", false, false, "B"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Verdicts(ClassifyLoss(Lost(rows[i].lost), rows[i].fatalWord, rows[i].cancelled)), rows[i].verdicts)
            << "row " << i << ": " << rows[i].lost;
}
