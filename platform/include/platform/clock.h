// Long waits of the appliance (seconds to minutes: lock time-outs, daemon
// waits, progress ticks) go through this one seam, so that tests can shorten
// them instead of sleeping for real. On the appliance the scale is 1.
#ifndef KORR_PLATFORM_CLOCK_H
#define KORR_PLATFORM_CLOCK_H

#include <chrono>

namespace korr::platform {

// Sleeps for `duration` times the current scale.
void SleepFor(std::chrono::milliseconds duration);

// A wait of `duration` as it will really last (scaled); for deadline loops.
std::chrono::milliseconds Scaled(std::chrono::milliseconds duration);

// Tests only: 1.0 is real time, 0.01 makes a 5 s wait last 50 ms.
void SetTimeScale(double scale);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_CLOCK_H
