// The tracer's fault seam: a call failed at its entry never runs and returns
// the error given, and the calls that need free space are told from those
// that do not (an entry that exists already needs none).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace korr::testing {
namespace {

class SyscallTraceTest : public SandboxTest {};

TEST_F(SyscallTraceTest, AFailedCallNeverRunsAndOnlyCallsThatNeedSpaceAreNamed) {
  MakeDirs("/tmp/trace/old");
  std::vector<std::string> needing;
  int failed = 0;
  const int exit = TraceTreeInChild(
      [] {
        const int fd = open("/tmp/trace/file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int pipes[2];
        if (fd < 0 || pipe(pipes) != 0) {
          return 10;
        }
        // The first write fails as a full disk's, the second runs.
        if (write(fd, "lost", 4) != -1 || errno != ENOSPC) {
          return 11;
        }
        if (write(fd, "kept", 4) != 4 || write(pipes[1], "x", 1) != 1) {
          return 12;
        }
        if (mkdir("/tmp/trace/old", 0755) != -1 || errno != EEXIST) {
          return 13;
        }
        return mkdir("/tmp/trace/new", 0755) == 0 ? 0 : 14;
      },
      [](pid_t, const SystemCall &) { return false; },
      [&](pid_t pid, const SystemCall &call) {
        const std::string path = SpaceNeededAt(pid, call);
        if (!path.starts_with("/tmp/trace/")) {
          return 0;
        }
        needing.push_back(path);
        return failed++ == 0 ? ENOSPC : 0;
      });
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(needing,
            (std::vector<std::string>{"/tmp/trace/file", "/tmp/trace/file", "/tmp/trace/new"}));
  EXPECT_EQ(ReadFile("/tmp/trace/file"), "kept");
}

}  // namespace
}  // namespace korr::testing
