// Long waits of the appliance (seconds to minutes: lock time-outs, daemon
// waits, progress ticks) go through this one seam, so that tests can shorten
// them instead of sleeping for real. On the appliance the scale is 1.
#ifndef KORR_PLATFORM_CLOCK_H
#define KORR_PLATFORM_CLOCK_H

#include <chrono>
#include <functional>

namespace korr::platform {

// Sleeps for `duration` times the current scale.
void SleepFor(std::chrono::milliseconds duration);

// A wait of `duration` as it will really last (scaled); for deadline loops.
std::chrono::milliseconds Scaled(std::chrono::milliseconds duration);

// Tests only: 1.0 is real time, 0.01 makes a 5 s wait last 50 ms.
void SetTimeScale(double scale);

// Tests only: while a hook is set, SleepFor calls it with the wait it was
// asked for instead of sleeping, so a test can act at a chosen round of a
// poll loop (end the awaited process, count the rounds) without any real
// wait. An empty hook sleeps again.
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_CLOCK_H
