// main() of every test program: parse the test flags, enter the appliance
// sandbox (loudly refusing to run anything when it cannot), run the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace korr::testing {
std::string EnterSandbox();
}

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  std::string error = korr::testing::EnterSandbox();
  if (!error.empty()) {
    std::fprintf(stderr, "appliance sandbox: cannot enter: %s\nNo test was run.\n", error.c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
