// The wait seam: real time on the appliance, scaled down in tests.
#include "platform/clock.h"

#include <atomic>
#include <thread>
#include <utility>

namespace korr::platform {
namespace {
std::atomic<double> g_scale{1.0};
// When a hook is set, it replaces real sleeping.
std::function<void(std::chrono::milliseconds)> g_sleep_hook;
}  // namespace

std::chrono::milliseconds Scaled(std::chrono::milliseconds duration) {
  // The result is truncated toward zero. For example, 1000 ms at scale 0.01 gives 10 ms.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(duration.count()) * g_scale));
}

void SleepFor(std::chrono::milliseconds duration) {
  // The hook receives the unscaled duration.
  if (g_sleep_hook) {
    g_sleep_hook(duration);
    return;
  }
  std::this_thread::sleep_for(Scaled(duration));
}

void SetTimeScale(double scale) {
  g_scale = scale;
}

void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook) {
  g_sleep_hook = std::move(hook);
}

}  // namespace korr::platform
