// The background fork and the storage-space build record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/proc_fork.h"
#include "platform/space_build.h"

namespace {

using korr::platform::FailMarkerPath;
using korr::testing::WriteFile;

// Adds nothing to SandboxTest, so each test runs in the sandbox that fixture sets up.
class PlatformSdkExtraTest : public korr::testing::SandboxTest {};

// Returns the symlink target, or "" when readlink fails. readlink does not null-terminate its
// output, so the string is built from the returned length n, with one byte of the buffer kept
// spare.
std::string LinkOf(const char *path) {
  char target[PATH_MAX] = "";
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// The child sends the targets of its descriptors 0, 1 and 2 back over a pipe, because its own
// standard streams are the ones under test.
TEST_F(PlatformSdkExtraTest, ForkedChildHasItsStandardStreamsOnDevNull) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = KLIBCProcFork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    std::string links = LinkOf("/proc/self/fd/0") + " " + LinkOf("/proc/self/fd/1") + " " +
                        LinkOf("/proc/self/fd/2");
    ssize_t ignored = write(report[1], links.data(), links.size());
    (void)ignored;
    // _exit skips atexit handlers and stdio flushing, so the child cannot run the test framework's
    // exit work a second time.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child exits. If it stayed
  // open, the loop below would block forever.
  close(report[1]);
  std::string links;
  char block[512];
  for (ssize_t n; (n = read(report[0], block, sizeof(block))) > 0;)
    links.append(block, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(links, "/dev/null /dev/null /dev/null");
}

// An empty file at FailMarkerPath for this function makes it fail. The error code is reset first,
// so the check sees the code set by this call.
TEST_F(PlatformSdkExtraTest, ForkFailsOnDemandWithTheForkCode) {
  WriteFile(FailMarkerPath("KLIBCProcFork"), "");
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCProcFork(), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_FORK_FAILED);
}

TEST_F(PlatformSdkExtraTest, SpaceBuildRecordFollowsTheMarker) {
  struct Case {
    const char *name;
    void (*setup)();
    int result;
    const char *volume;  // nullptr: no record
  } cases[] = {
      {"no build", [] {}, 0, nullptr},
      {"build", [] { WriteFile(KORR_SPACE_BUILD_MARKER, "/volume2\n"); }, 0, "/volume2"},
      {"empty marker", [] { WriteFile(KORR_SPACE_BUILD_MARKER, ""); }, 0, ""},
      {"marker is a link",
       [] {
         WriteFile("/tmp/elsewhere", "/volume3\n");
         ASSERT_EQ(symlink("/tmp/elsewhere", KORR_SPACE_BUILD_MARKER), 0);
       },
       -1, nullptr},
      {"failure on demand", [] { WriteFile(FailMarkerPath("KORRSpaceBuildFileGet"), ""); }, -1,
       nullptr},
  };
  // The cases show that a trailing newline is dropped ("/volume2\n" gives "/volume2"), an empty
  // marker yields a record with an empty volume, and a marker that is a symlink is refused with no
  // record.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh sandbox so that a marker or link from the previous case cannot
    // carry over. /run/platform is created again after each reset.
    korr::testing::ResetSandbox();
    korr::testing::MakeDirs("/run/platform");
    c.setup();
    // The out-pointer starts as a non-null dummy, which proves that the call writes nullptr when
    // there is no record.
    PKORR_SPACE_BUILD_FILE record = reinterpret_cast<PKORR_SPACE_BUILD_FILE>(1);
    EXPECT_EQ(KORRSpaceBuildFileGet(&record), c.result);
    if (c.volume == nullptr) {
      EXPECT_EQ(record, nullptr);
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_STREQ(record->szVolume, c.volume);
    }
    KORRSpaceBuildFileObjFree(record);
  }
  // A null out-pointer is rejected.
  EXPECT_EQ(KORRSpaceBuildFileGet(nullptr), -1);
}

}  // namespace
