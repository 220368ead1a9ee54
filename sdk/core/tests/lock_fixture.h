// Fixture of the tests that take named locks: a fresh tree, waits shortened
// through the clock seam, and every lock this process holds released after
// each test.
#ifndef KORR_SDK_CORE_TESTS_LOCK_FIXTURE_H
#define KORR_SDK_CORE_TESTS_LOCK_FIXTURE_H

#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace korr::core_tests {

class LockingTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
  }
  void TearDown() override {
    KLIBCFileLockCloseAll();
    korr::platform::SetTimeScale(1.0);
  }
};

}  // namespace korr::core_tests

#endif  // KORR_SDK_CORE_TESTS_LOCK_FIXTURE_H
