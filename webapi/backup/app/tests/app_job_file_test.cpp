// The image tools' application job file, read back with jq.
#include "app/app_job_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::SyslogListener;

class AppJobFile : public korr::testing::SandboxTest {};

// jq's compact answer for the file.
std::string Jq(const std::string &filter, const std::string &file) {
  // The status starts at -1, so a run that never sets it fails the check. jq ends its answer with
  // a newline, which is why every expected text ends in "\n".
  int status = -1;
  std::string out = RunOutput({"/usr/bin/jq", "-c", filter, file}, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Builds the JSON array that the job file generator takes as the application list.
Json::Value Apps(const std::vector<std::string> &names) {
  Json::Value apps(Json::arrayValue);
  for (const std::string &name : names) {
    apps.append(name);
  }
  return apps;
}

// Each application adds its meta entry and then its data entry, an empty path adds none, and every
// entry has the same dest. {"A","B"} with "m" and "d" gives A/m, A/d, B/m, B/d. An empty list
// gives "[]" even when a meta path is given.
TEST_F(AppJobFile, EntriesInApplicationOrder) {
  struct Case {
    std::vector<std::string> apps;
    const char *meta;
    const char *data;
    const char *entries;
  } cases[] = {
      {{"A", "B"},
       "m",
       "d",
       R"([{"source":"/@app/@Application/A/m","dest":"/volume1/@tmp/x"},)"
       R"({"source":"/@app/@Application/A/d","dest":"/volume1/@tmp/x"},)"
       R"({"source":"/@app/@Application/B/m","dest":"/volume1/@tmp/x"},)"
       R"({"source":"/@app/@Application/B/d","dest":"/volume1/@tmp/x"}])"},
      {{"A", "B"},
       "meta/info",
       "",
       R"([{"source":"/@app/@Application/A/meta/info","dest":"/volume1/@tmp/x"},)"
       R"({"source":"/@app/@Application/B/meta/info","dest":"/volume1/@tmp/x"}])"},
      {{"C"}, "", "d", R"([{"source":"/@app/@Application/C/d","dest":"/volume1/@tmp/x"}])"},
      {{}, "m", "", "[]"},
  };
  for (const Case &c : cases) {
    std::string path = "unchanged";
    // The path is preset so the test shows that success replaces it.
    ASSERT_TRUE(GenImgBkpAppInputFile(Apps(c.apps), "/volume1/@tmp/x", c.meta, c.data, path));
    // The name comes from the template "/tmp/restore_file_XXXXXX": it keeps the prefix and the
    // template's length.
    EXPECT_EQ(path.rfind("/tmp/restore_file_", 0), 0u) << path;
    EXPECT_EQ(path.size(), strlen("/tmp/restore_file_XXXXXX"));
    EXPECT_EQ(Jq("keys", path), "[\"restore_obj\"]\n");
    // The map keeps only source and dest, so any other fields of an entry go unchecked here.
    EXPECT_EQ(Jq(".restore_obj | map({source, dest})", path), std::string(c.entries) + "\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The styled writer: one tab per level.
    EXPECT_NE(ReadFile(path).find("\n\t\"restore_obj\""), std::string::npos);
    // Each case's file is removed before the next case runs.
    unlink(path.c_str());
  }
}

TEST_F(AppJobFile, NoPathsNoFile) {
  SyslogListener log;
  // /tmp may hold the mount point of a build tree that lies below it.
  const std::vector<std::string> tmp_before = ListDir("/tmp");
  std::string path = "unchanged";
  EXPECT_FALSE(GenImgBkpAppInputFile(Apps({"A"}), "/d", "", "", path));
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(ListDir("/tmp"), tmp_before);
  EXPECT_TRUE(log.Contains("both metaPath and dataPath are empty"));

  // No place for the file: false, the path unchanged.
  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "size=1m"), 0);
  EXPECT_FALSE(GenImgBkpAppInputFile(Apps({"A"}), "/d", "m", "d", path));
  // The lazy unmount puts the real /tmp back before the path and log are checked.
  umount2("/tmp", MNT_DETACH);
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(log.Contains("failed to mkstemp [/tmp/restore_file_XXXXXX] [30/"));
}

// An object or array element counts as an empty name, giving "/@app/@Application//m". A value that
// is not an array gives an empty restore_obj.
TEST_F(AppJobFile, HostileElementTypesNeverThrow) {
  Json::Value apps(Json::arrayValue);
  apps.append(Json::Value(Json::objectValue));
  apps.append(Json::Value(Json::arrayValue));
  apps.append("A");
  std::string path;
  ASSERT_TRUE(GenImgBkpAppInputFile(apps, "/d", "m", "", path));
  EXPECT_EQ(Jq("[.restore_obj[].source]", path),
            R"(["/@app/@Application//m","/@app/@Application//m","/@app/@Application/A/m"])"
            "\n");
  unlink(path.c_str());
  ASSERT_TRUE(GenImgBkpAppInputFile(Json::Value("not a list"), "/d", "m", "", path));
  EXPECT_EQ(Jq(".restore_obj", path), "[]\n");
  unlink(path.c_str());
}

}  // namespace
