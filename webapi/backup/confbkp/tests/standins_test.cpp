// The platform SDK stand-ins the configuration backup calls: their results,
// call logs and failure markers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/file_get_pair.h"
#include "platform/share_tmp_path.h"
#include "platform/str_join.h"
#include "platform/volume_enum.h"

namespace {

using korr::platform::CallLogPath;
using korr::platform::FailMarkerPath;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

class StandIns : public korr::testing::MountTest {};

TEST_F(StandIns, StrJoin) {
  struct Case {
    std::vector<const char *> items;
    const char *separator;
    const char *joined;
  } cases[] = {
      {{"a", "b", "c"}, ",", "a,b,c"},       {{"a"}, ",", "a"}, {{}, ",", ""}, {{"", ""}, ",", ","},
      {{"x", nullptr, "y"}, "::", "x::::y"},
  };
  for (const Case &c : cases) {
    char *out = nullptr;
    int length = -1;
    ASSERT_EQ(
        KLIBCStrJoin(c.items.data(), static_cast<int>(c.items.size()), c.separator, &out, &length),
        0);
    EXPECT_STREQ(out, c.joined);
    EXPECT_EQ(length, static_cast<int>(std::string(c.joined).size()));
    free(out);
  }
  char *out = nullptr;
  EXPECT_EQ(KLIBCStrJoin(nullptr, 1, ",", &out, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  WriteFile(FailMarkerPath("KLIBCStrJoin"), "");
  const char *one[] = {"a"};
  EXPECT_EQ(KLIBCStrJoin(one, 1, ",", &out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ReadFile(CallLogPath("KLIBCStrJoin")).substr(0, 10), "3\t,\n1\t,\n0\t");
}

TEST_F(StandIns, FileGetPair) {
  WriteFile("/etc.defaults/VERSION",
            "majorversion=\"6\"\n# comment\n\n  buildnumber = \"25556\" \nempty=\"\"\nnoequal\n"
            "minorversion=2\nmajorversion=\"7\"\n");
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  EXPECT_EQ(KLIBCFileGetPair("/etc.defaults/VERSION", &hash), 5);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "majorversion"), "7");  // the later line
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "buildnumber"), "25556");
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "minorversion"), "2");
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "empty"), "");
  EXPECT_EQ(KLIBCFileGetPair("/nowhere", &hash), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  WriteFile(FailMarkerPath("KLIBCFileGetPair"), "");
  EXPECT_EQ(KLIBCFileGetPair("/etc.defaults/VERSION", &hash), -1);
  KLIBCSzHashFree(hash);
  EXPECT_EQ(ReadFile(CallLogPath("KLIBCFileGetPair")),
            "/etc.defaults/VERSION\n/nowhere\n/etc.defaults/VERSION\n");
}

// The temporary folder of a share-bin folder is the caller's own and private;
// a link planted at its name is refused, never followed.
TEST_F(StandIns, ShareTmpPath) {
  MakeDirs("/volume1");
  char path[64] = {};
  ASSERT_EQ(KORRShareTmpPathGet("/volume1", path, sizeof path), 0);
  EXPECT_STREQ(path, "/volume1/@tmp");
  struct stat status {};
  ASSERT_EQ(lstat("/volume1/@tmp", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  chmod("/volume1/@tmp", 0777);
  ASSERT_EQ(KORRShareTmpPathGet("/volume1", path, sizeof path), 0);
  ASSERT_EQ(lstat("/volume1/@tmp", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  MakeDirs("/volume2");
  MakeDirs("/elsewhere", 0755);
  ASSERT_EQ(symlink("/elsewhere", "/volume2/@tmp"), 0);
  EXPECT_EQ(KORRShareTmpPathGet("/volume2", path, sizeof path), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_MKDIR_FAILED);
  ASSERT_EQ(stat("/elsewhere", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  char small[8];
  EXPECT_EQ(KORRShareTmpPathGet("/volume1", small, sizeof small), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  WriteFile(FailMarkerPath("KORRShareTmpPathGet"), "");
  EXPECT_EQ(KORRShareTmpPathGet("/volume1", path, sizeof path), -1);
}

TEST_F(StandIns, MountedVolumesByLocationAndPath) {
  MountDataVolume(2);
  MountDataVolume(1);
  WriteFile(KORR_VOLUME_TABLE, ReadFile(KORR_VOLUME_TABLE) +
                                   "/dev/md9 /volume9 normal none loc-internal cnr-internal\n");
  auto mount_points = [](KORR_MOUNT_VOL_INFO *list) {
    std::vector<std::string> found;
    for (KORR_MOUNT_VOL_INFO *v = list; v != nullptr; v = v->pNext) {
      found.push_back(v->szMountPoint);
    }
    KORRMountVolInfoFree(list);
    return found;
  };
  EXPECT_EQ(KORRVolumeSupportLocGet(), KORR_VOLUME_LOC_INTERNAL);
  EXPECT_EQ(mount_points(KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0)),
            (std::vector<std::string>{"/volume1", "/volume2"}));  // /volume9 is not mounted
  EXPECT_EQ(mount_points(KORRMountVolAllEnum("/volume2", KORR_VOLUME_LOC_INTERNAL, 0)),
            std::vector<std::string>{"/volume2"});
  EXPECT_EQ(KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_USB, 0), nullptr);
  WriteFile("/etc.defaults/korrinfo.conf", "support_dual_head=\"yes\"\n");
  EXPECT_EQ(KORRVolumeSupportLocGet(), KORR_VOLUME_LOC_INTERNAL | KORR_VOLUME_LOC_X);

  WriteFile(FailMarkerPath("KORRMountVolAllEnum"), "");
  EXPECT_EQ(KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0), nullptr);
  WriteFile(FailMarkerPath("KORRVolumeSupportLocGet"), "");
  EXPECT_EQ(KORRVolumeSupportLocGet(), 0);
  EXPECT_EQ(ReadFile(CallLogPath("KORRMountVolAllEnum")),
            "(null)\t1\t0\n/volume2\t1\t0\n(null)\t4\t0\n(null)\t1\t0\n");
}

}  // namespace
