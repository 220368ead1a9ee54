#include "base/process_identity.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "korr/testing/sandbox.h"

namespace {

using korr::io::IsRecordedProcess;
using korr::io::ProcessRuns;
using korr::io::ProcessStart;

class ProcessIdentityTest : public korr::testing::SandboxTest {};

// A process is known by its pid and start: not by another start, not once it
// has ended (a zombie keeps its stat line), not by an empty start.
TEST_F(ProcessIdentityTest, OnlyTheRecordedProcessWhileItRuns) {
  // The child reads its start, renames itself and then tells the start it
  // read: a name with blanks and a ")" shifts no field.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const std::string before = ProcessStart(getpid()) + "\n";
    prctl(PR_SET_NAME, "a) b c d e");
    (void)!write(ready[1], before.data(), before.size());
    pause();
    _exit(0);
  }
  close(ready[1]);
  std::string told;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n')
    told += c;
  close(ready[0]);
  const std::string start = ProcessStart(child);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start, told);
  EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;

  EXPECT_TRUE(ProcessRuns(child));
  EXPECT_TRUE(IsRecordedProcess(child, start));
  EXPECT_FALSE(IsRecordedProcess(child, start + "0"));
  EXPECT_FALSE(IsRecordedProcess(child, ""));
  EXPECT_FALSE(IsRecordedProcess(getpid(), start));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, child, &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ProcessStart(child), start);
  EXPECT_FALSE(ProcessRuns(child));
  EXPECT_FALSE(IsRecordedProcess(child, start));

  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ProcessStart(child), "");
  EXPECT_FALSE(ProcessRuns(child));
  for (pid_t none : {0, -1})
    EXPECT_EQ(ProcessStart(none), "") << none;
}

}  // namespace
