#include "core/Progress.h"

#include <gtest/gtest.h>

#include <climits>

using namespace tarpelo;

TEST(ShareDone, WeighsEndedPartsAndTheRunningPartsSteps) {
    struct Row {
        long long weightDone, weightTotal, partWeight, stepsDone, stepsTotal;
        double expected;
    };
    const Row rows[] = {
        {0, 1000, 400, 0, 10, 0.0},
        {0, 1000, 400, 5, 10, 0.2},        // half of the first part
        {400, 1000, 600, 3, 4, 0.85},      // first part ended, three quarters of the second
        {1000, 1000, 0, 0, 0, 1.0},        // all ended
        {400, 1000, 600, 0, 0, 0.4},       // running part not counted yet: only what ended
        {400, 1000, 600, 9, 4, 1.0},       // more steps than counted (a meta command): capped
        {0, 1000, 400, -3, 10, 0.0},       // never below zero
        {900, 1000, 600, 4, 4, 1.0},       // weights that overshoot the total: capped at one
        {0, 0, 0, 0, 0, -1.0},             // total unknown
        {0, -5, 0, 0, 0, -1.0},
        {LLONG_MAX / 2, LLONG_MAX, LLONG_MAX / 2, 1, 2, 0.75},  // no overflow with huge sizes
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_NEAR(ShareDone(r.weightDone, r.weightTotal, r.partWeight, r.stepsDone, r.stepsTotal), r.expected, 1e-9)
            << "row " << i;
    }
}

TEST(TextoTempoRestante, RoundsToWordsATechnicianReadsAtAGlance) {
    struct Row {
        double seconds;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {0, L"faltam poucos segundos"},       {9.9, L"faltam poucos segundos"},
        {10, L"faltam cerca de 10 s"},        {31, L"faltam cerca de 40 s"},
        {50.5, L"faltam cerca de 1 min"},     {89, L"faltam cerca de 1 min"},
        {91, L"faltam cerca de 2 min"},       {150, L"faltam cerca de 3 min"},
        {3569, L"faltam cerca de 59 min"},    {3590, L"faltam cerca de 1 h"},
        {3600 + 20 * 60, L"faltam cerca de 1 h 20 min"}, {2 * 3600 + 10, L"faltam cerca de 2 h"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(TextoTempoRestante(rows[i].seconds), rows[i].expected) << "row " << i;
}

// Samples as the overlay takes them: seconds since the run began and the share at that time.
TEST(TimeLeft, EstimatesFromThePaceSinceTheShareFirstMovedAfterAFewSeconds) {
    struct Sample {
        double seconds, share;
        double left;  // expected after this sample; negative: no estimate
    };
    struct Row {
        std::vector<Sample> samples;
    };
    const Row rows[] = {
        // Steady pace of 1% a second from the start: the estimate comes at 3 s after the move.
        {{{0.5, 0.01, -1}, {1.5, 0.02, -1}, {3.4, 0.039, -1}, {3.5, 0.04, 96}, {10.5, 0.11, 89}}},
        // Five seconds of unpacking at share 0 do not count in the pace: 30% in 3 s, 60% left.
        {{{1, 0, -1}, {5, 0, -1}, {6, 0.1, -1}, {9, 0.4, 6}}},
        // A share that does not move gives no estimate, however long it waits.
        {{{1, 0.2, -1}, {20, 0.2, -1}}},
        // Unknown share (negative) is ignored; the end says nothing is left.
        {{{1, -1, -1}, {2, 0.5, -1}, {6, 0.9, 1}, {7, 1.0, 0}}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        TTimeLeft left;
        for (size_t k = 0; k < rows[i].samples.size(); ++k) {
            const Sample& s = rows[i].samples[k];
            left.Sample(s.seconds, s.share);
            if (s.left < 0) {
                EXPECT_LT(left.Seconds(), 0) << "row " << i << " sample " << k;
                EXPECT_EQ(left.Text(), L"") << "row " << i << " sample " << k;
            } else {
                EXPECT_NEAR(left.Seconds(), s.left, 1e-6) << "row " << i << " sample " << k;
                EXPECT_EQ(left.Text(), TextoTempoRestante(s.left)) << "row " << i << " sample " << k;
            }
        }
    }
}
