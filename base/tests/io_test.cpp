#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::SandboxTest;

// A copy's six random characters always hold a digit or a capital, so the
// sweep after a cut-off rewrite never takes it for a file someone named
// "<file>.backup". Plain mkostemp() gives six small letters about one call in
// 180: 2,000 copies meet that case with near certainty.
TEST_F(SandboxTest, TemporaryCopiesAlwaysCarryADigitOrACapital) {
  MakeDirs("/tmp/copies");
  for (int i = 0; i < 2000; ++i) {
    std::string name = "/tmp/copies/file.XXXXXX";
    const int fd = korr::io::MakeTemporaryCopy(name.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string suffix = name.substr(name.size() - 6);
    EXPECT_TRUE(std::any_of(suffix.begin(), suffix.end(), [](char c) {
      return isdigit(static_cast<unsigned char>(c)) != 0 ||
             isupper(static_cast<unsigned char>(c)) != 0;
    })) << name;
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
