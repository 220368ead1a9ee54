// main() of every test program: parse the test flags, enter the appliance
// sandbox (loudly refusing to run anything when it cannot), run the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  // No test reads the terminal or a pipe of whoever started the program: a
  // child that inherits standard input (a fake program records its input)
  // sees its end at once, however the program was started.
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
    std::perror("appliance sandbox: /dev/null as standard input");
    return 2;
  }
  if (null_fd != STDIN_FILENO) {
    close(null_fd);
  }
  std::string error = korr::testing::EnterSandbox();
  if (!error.empty()) {
    std::fprintf(stderr, "appliance sandbox: cannot enter: %s\nNo test was run.\n", error.c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
