// The wait seam: real time on the appliance, scaled down in tests.
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace korr::platform {
namespace {
std::atomic<double> g_scale{1.0};
}  // namespace

std::chrono::milliseconds Scaled(std::chrono::milliseconds duration) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(duration.count()) * g_scale));
}

void SleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(Scaled(duration));
}

void SetTimeScale(double scale) {
  g_scale = scale;
}

}  // namespace korr::platform
