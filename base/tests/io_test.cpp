#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace {

using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::SandboxTest;

bool Marked(const std::string &name) {
  const std::string suffix = name.substr(name.size() - 6);
  return std::any_of(suffix.begin(), suffix.end(), [](char c) {
    return isdigit(static_cast<unsigned char>(c)) != 0 ||
           isupper(static_cast<unsigned char>(c)) != 0;
  });
}

// A copy's six random characters always hold a digit or a capital, so the
// sweep after a cut-off rewrite never takes it for a file someone named
// "<file>.backup"; no file ever stands under another name, not even for a
// moment in which a kill would leave it. Plain mkostemp() gives six small
// letters about one call in 180: 2,000 copies meet that case with near
// certainty.
TEST_F(SandboxTest, TemporaryCopiesAlwaysCarryADigitOrACapital) {
  MakeDirs("/tmp/copies");
  std::vector<std::string> touched;  // every name a call changed
  korr::testing::TraceInChild(
      [] {
        for (int i = 0; i < 2000; ++i) {
          std::string name = "/tmp/copies/file.XXXXXX";
          const int fd = korr::io::MakeTemporaryCopy(name.data(), O_CLOEXEC);
          if (fd < 0)
            return 1;
          close(fd);
          unlink(name.c_str());
        }
        return 0;
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (korr::testing::ChangesFiles(pid, call))
          touched.push_back(korr::testing::ChangedPath(pid, call));
      });
  ASSERT_EQ(touched.size(), 4000u);
  for (const std::string &name : touched)
    EXPECT_TRUE(Marked(name)) << name;

  for (int i = 0; i < 2000; ++i) {
    std::string name = "/tmp/copies/file.XXXXXX";
    const int fd = korr::io::MakeTemporaryCopy(name.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Marked(name)) << name;
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    close(fd);
    ASSERT_EQ(unlink(name.c_str()), 0) << name;
  }
  // No copy with a suffix of small letters is left behind by a redraw.
  EXPECT_TRUE(ListDir("/tmp/copies").empty());
  char shortName[] = "XXXX";
  EXPECT_EQ(korr::io::MakeTemporaryCopy(shortName, 0), -1);
}

}  // namespace
