// Bounded waiting for tests of processes that run on after the call (a
// detached child, a plug-in run after the operation returned).
#ifndef KORR_SDK_CORE_TESTS_EVENTUALLY_H
#define KORR_SDK_CORE_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace korr::testing {

// Waits (at most five seconds) until `ready` holds.
template <typename F>
bool Eventually(F ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace korr::testing

#endif  // KORR_SDK_CORE_TESTS_EVENTUALLY_H
