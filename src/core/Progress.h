// How far along a long piece of work is: the share done, from parts whose weights are known
// before the work starts, and an estimate of the time left. Pure.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo {

// The share (0 to 1) of work made of parts of known weight (a run's scripts, by their size in
// bytes): the parts ended weigh weightDone of weightTotal; the running part weighs partWeight
// and has done stepsDone of the stepsTotal steps counted before it started (its statements).
// Negative while the total is not known (weightTotal not above 0).
double ShareDone(long long weightDone, long long weightTotal, long long partWeight, long long stepsDone,
                 long long stepsTotal);

// The time left, from the pace since the share first moved, shown once the work has gone on
// for kFirstEstimateSeconds: before that the pace says little.
class TTimeLeft {
public:
    static constexpr double kFirstEstimateSeconds = 3.0;

    // seconds: since any fixed moment, never going back; share: 0 to 1, negative when unknown.
    void Sample(double seconds, double share);
    // The seconds left, or a negative number while there is no estimate.
    double Seconds() const { return left_; }
    // "faltam cerca de 2 min", or empty while there is no estimate.
    String Text() const;

private:
    bool started_ = false;
    double startSeconds_ = 0, startShare_ = 0;
    double left_ = -1;
};

// The words for a number of seconds left: "faltam cerca de 40 s", "faltam cerca de 2 min",
// "faltam cerca de 1 h 20 min"; under ten seconds "faltam poucos segundos".
String TextoTempoRestante(double seconds);

}  // namespace tarpelo
