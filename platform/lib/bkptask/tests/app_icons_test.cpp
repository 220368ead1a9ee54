// The icon store: icons kept by (application id, version), names that would
// leave the store refused, and a link in the store never taken for an icon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "bkptask/bkptask_app_info.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/sandbox.h"

namespace {

using KORR::Backup::KORRAppBkpIconTmpPathGet;
using KORR::Backup::KORRAppBkpIconTmpWrite;
using korr::testing::ReadFile;

class IconStoreTest : public korr::testing::SandboxTest {};

TEST_F(IconStoreTest, KeepsOneIconPerApplicationAndVersion) {
  ASSERT_TRUE(KORRAppBkpIconTmpWrite("photo", "1.0", "b25lAA=="));  // "one\0"
  ASSERT_TRUE(KORRAppBkpIconTmpWrite("photo", "", "dHdv"));         // "two"
  const std::string first = KORRAppBkpIconTmpPathGet("photo", "1.0");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ReadFile(first), std::string("one\0", 4));
  EXPECT_EQ(ReadFile(KORRAppBkpIconTmpPathGet("photo", "")), "two");
  // A new icon replaces the old one; another version is not there.
  ASSERT_TRUE(KORRAppBkpIconTmpWrite("photo", "1.0", "dGhyZWU="));
  EXPECT_EQ(ReadFile(first), "three");
  EXPECT_EQ(KORRAppBkpIconTmpPathGet("photo", "2.0"), "");
}

TEST_F(IconStoreTest, RefusesWhatWouldLeaveTheStore) {
  struct Case {
    const char *id;
    const char *version;
    const char *icon;
  };
  const Case cases[] = {
      {"", "1", "dHdv"},        {".", "1", "dHdv"},
      {"..", "1", "dHdv"},      {"a/b", "1", "dHdv"},
      {"../x", "1", "dHdv"},    {"photo", "../../x", "dHdv"},
      {"photo", "1/2", "dHdv"}, {"photo", "1", "not base64!"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(KORRAppBkpIconTmpWrite(c.id, c.version, c.icon)) << c.id << " " << c.version;
    EXPECT_EQ(KORRAppBkpIconTmpPathGet(c.id, c.version), "") << c.id << " " << c.version;
  }
  EXPECT_FALSE(korr::testing::PathExists("/usr/korr/etc/x"));
  Json::Value faults;
  faults["KORRAppBkpIconTmpWrite"]["error"] = 1;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_FALSE(KORRAppBkpIconTmpWrite("photo", "1", "dHdv"));
}

TEST_F(IconStoreTest, ALinkInTheStoreIsNoIcon) {
  korr::testing::WriteFile("/etc/secret", "secret");
  ASSERT_TRUE(KORRAppBkpIconTmpWrite("photo", "1", "dHdv"));
  const std::string path = KORRAppBkpIconTmpPathGet("photo", "1");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("/etc/secret", path.c_str()), 0);
  EXPECT_EQ(KORRAppBkpIconTmpPathGet("photo", "1"), "");
  // A folder of the store swapped for a link is not followed either.
  const std::string folder = path.substr(0, path.rfind('/'));
  korr::testing::RemoveTree(folder);
  korr::testing::WriteFile("/tmp/elsewhere/v_1", "x");
  ASSERT_EQ(symlink("/tmp/elsewhere", folder.c_str()), 0);
  EXPECT_EQ(KORRAppBkpIconTmpPathGet("photo", "1"), "");
  EXPECT_FALSE(KORRAppBkpIconTmpWrite("photo", "1", "dHdv"));
  EXPECT_EQ(ReadFile("/tmp/elsewhere/v_1"), "x");
}

}  // namespace
