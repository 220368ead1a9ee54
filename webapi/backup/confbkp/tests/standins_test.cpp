// The platform SDK stand-ins the configuration backup calls: their results,
// call logs and failure markers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/service_port.h"
#include "korr/szhash.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/file_copy.h"
#include "platform/file_get_pair.h"
#include "platform/korrlogd.h"
#include "platform/net_service.h"
#include "platform/port_range_export.h"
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

// Tests the platform library functions the configuration backup links against, each inside a
// mounted sandbox, checking what each returns and writes. Each function records its arguments as
// lines in a per-function call log, read back through CallLogPath. An empty file at
// FailMarkerPath(name) makes that function fail from then on. The cases cover string joining,
// key=value file parsing, share temporary folders, volume enumeration, service switches, log
// daemon refreshes, port ranges and file copies.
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
  // Each case checks the joined text and that the length written back equals its byte count; a
  // null item joins as empty, so {"x", nullptr, "y"} with "::" gives "x" + "::" + "" + "::" + "y".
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
  // A null item array with a count of 1 is refused with KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(KLIBCStrJoin(nullptr, 1, ",", &out, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // From here on every call fails and leaves out null.
  WriteFile(FailMarkerPath("KLIBCStrJoin"), "");
  const char *one[] = {"a"};
  EXPECT_EQ(KLIBCStrJoin(one, 1, ",", &out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
  // Each call logs its item count and separator, tab separated; the first ten characters cover the
  // first three cases, with 3 items, then 1, then 0.
  EXPECT_EQ(ReadFile(CallLogPath("KLIBCStrJoin")).substr(0, 10), "3\t,\n1\t,\n0\t");
}

TEST_F(StandIns, FileGetPair) {
  WriteFile("/etc.defaults/VERSION",
            "majorversion=\"6\"\n# comment\n\n  buildnumber = \"25556\" \nempty=\"\"\nnoequal\n"
            "minorversion=2\nmajorversion=\"7\"\n");
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  // Returns the number of key=value lines read, duplicates included. The comment, blank and
  // equal-less lines are skipped and the two majorversion lines count twice, giving 5 for four
  // keys. Quotes and surrounding spaces are stripped.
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
  // Every call is logged, one path per line, the failing ones too.
  EXPECT_EQ(ReadFile(CallLogPath("KLIBCFileGetPair")),
            "/etc.defaults/VERSION\n/nowhere\n/etc.defaults/VERSION\n");
}

// The temporary folder of a share-bin folder is the caller's own and private;
// a link planted at its name is refused, never followed.
TEST_F(StandIns, ShareTmpPath) {
  MakeDirs("/volume1");
  char path[64] = {};
  // The first call creates /volume1/@tmp with mode 0700; after a chmod to 0777, a second call puts
  // the mode back to 0700.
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
  // A symlink at the name fails with KLIBC_ERR_MKDIR_FAILED; the target keeping 0755 shows it was
  // not chmodded through the link.
  ASSERT_EQ(symlink("/elsewhere", "/volume2/@tmp"), 0);
  EXPECT_EQ(KORRShareTmpPathGet("/volume2", path, sizeof path), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_MKDIR_FAILED);
  ASSERT_EQ(stat("/elsewhere", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  char small[8];
  // "/volume1/@tmp" needs 14 bytes with its terminator, more than the 8-byte buffer.
  EXPECT_EQ(KORRShareTmpPathGet("/volume1", small, sizeof small), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  WriteFile(FailMarkerPath("KORRShareTmpPathGet"), "");
  EXPECT_EQ(KORRShareTmpPathGet("/volume1", path, sizeof path), -1);
}

TEST_F(StandIns, MountedVolumesByLocationAndPath) {
  // Volumes are mounted in the order 2 then 1, and a row for /volume9 is added without mounting
  // it. Enumeration lists only mounted volumes, /volume1 before /volume2.
  MountDataVolume(2);
  MountDataVolume(1);
  WriteFile(KORR_VOLUME_TABLE, ReadFile(KORR_VOLUME_TABLE) +
                                   "/dev/md9 /volume9 normal none loc-internal cnr-internal\n");
  // Collects the mount points along the pNext chain and frees the list.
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
  // No USB volume is mounted, so the list is null.
  EXPECT_EQ(KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_USB, 0), nullptr);
  // support_dual_head in korrinfo.conf adds KORR_VOLUME_LOC_X to the supported locations.
  WriteFile("/etc.defaults/korrinfo.conf", "support_dual_head=\"yes\"\n");
  EXPECT_EQ(KORRVolumeSupportLocGet(), KORR_VOLUME_LOC_INTERNAL | KORR_VOLUME_LOC_X);

  WriteFile(FailMarkerPath("KORRMountVolAllEnum"), "");
  EXPECT_EQ(KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0), nullptr);
  WriteFile(FailMarkerPath("KORRVolumeSupportLocGet"), "");
  EXPECT_EQ(KORRVolumeSupportLocGet(), 0);
  // Each line holds the path (or "(null)"), the location value and the flags: the USB call logs 4
  // and the internal ones 1. The call failed by the marker is logged as well.
  EXPECT_EQ(ReadFile(CallLogPath("KORRMountVolAllEnum")),
            "(null)\t1\t0\n/volume2\t1\t0\n(null)\t4\t0\n(null)\t1\t0\n");
}

TEST_F(StandIns, NetServiceAndServiceTypes) {
  unsigned char result[16] = {};
  // Stopping copies the service bits passed in into result[0].
  EXPECT_EQ(KLIBNetService(0x5, KLIB_NET_SERVICE_ACTION_STOP, result), 0);
  EXPECT_EQ(result[0], 0x5);
  EXPECT_EQ(KLIBNetService(0x3, KLIB_NET_SERVICE_ACTION_STOP, nullptr), 0);
  // The state file holds the stopped bits: stopping 0x5 then 0x3 gives 5|3 = 7, and starting 0x6
  // clears those bits, 7 & ~6 = 1.
  EXPECT_EQ(ReadFile(KORR_NET_SERVICE_STATE_FILE), "7\n");
  EXPECT_EQ(KLIBNetService(0x6, KLIB_NET_SERVICE_ACTION_START, nullptr), 0);
  EXPECT_EQ(ReadFile(KORR_NET_SERVICE_STATE_FILE), "1\n");
  // An action value of 3 is refused.
  EXPECT_EQ(KLIBNetService(0x1, 3, nullptr), -1);

  const std::string app = std::string(KORR_SERVICE_TYPE_STATE_DIR) + "/16";
  // Pauses are kept per service type as a file of reasons, one per line, each listed once however
  // often it is paused; resuming removes that reason only.
  EXPECT_EQ(KLIBServiceTypePauseByReason(16, "restore"), 0);
  EXPECT_EQ(KLIBServiceTypePauseByReason(16, "restore"), 0);
  EXPECT_EQ(KLIBServiceTypePauseByReason(16, "upgrade"), 0);
  EXPECT_EQ(ReadFile(app), "restore\nupgrade\n");
  EXPECT_EQ(KLIBServiceTypeResumeByReason(16, "restore"), 0);
  EXPECT_EQ(ReadFile(app), "upgrade\n");
  // A reason holding a newline, or no reason at all, is refused, since it could not be stored as
  // one line.
  EXPECT_NE(KLIBServiceTypePauseByReason(16, "two\nlines"), 0);
  EXPECT_NE(KLIBServiceTypePauseByReason(16, nullptr), 0);

  WriteFile(FailMarkerPath("KLIBNetService"), "");
  EXPECT_EQ(KLIBNetService(0x1, KLIB_NET_SERVICE_ACTION_START, nullptr), -1);
  // A call failed by the marker leaves the state file as it was.
  EXPECT_EQ(ReadFile(KORR_NET_SERVICE_STATE_FILE), "1\n");
  WriteFile(FailMarkerPath("KLIBServiceTypeResumeByReason"), "");
  EXPECT_NE(KLIBServiceTypeResumeByReason(16, "upgrade"), 0);
  EXPECT_EQ(ReadFile(app), "upgrade\n");
  // Both resume calls are logged as type and reason, the failed one too.
  EXPECT_EQ(ReadFile(CallLogPath("KLIBServiceTypeResumeByReason")), "16\trestore\n16\tupgrade\n");
}

TEST_F(StandIns, KorrlogdRefreshes) {
  // Each successful refresh with argument 0 adds one to the count in the state file, so two calls
  // give 2. An argument of 1 fails, as does any call once the marker exists, and neither is
  // counted.
  EXPECT_EQ(KORRKorrlogd(0), 0);
  EXPECT_EQ(KORRKorrlogd(0), 0);
  EXPECT_EQ(ReadFile(KORR_KORRLOGD_STATE_FILE), "2\n");
  EXPECT_LT(KORRKorrlogd(1), 0);
  WriteFile(FailMarkerPath("KORRKorrlogd"), "");
  EXPECT_LT(KORRKorrlogd(0), 0);
  EXPECT_EQ(ReadFile(KORR_KORRLOGD_STATE_FILE), "2\n");
}

// The text reads back into the same range.
TEST_F(StandIns, PortRangeExportReadsBack) {
  KLIBPORTRANGE *range = KLIBPortRangeCreate();
  ASSERT_NE(range, nullptr);
  // An empty range exports as an empty string rather than null, and the caller frees the text.
  char *empty = KLIBPortRangeExport(range);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);
  // Single ports and from:to ranges, comma separated, export in the same order and form, and
  // importing that text into a fresh range exports the same text.
  ASSERT_EQ(KLIBPortRangeImport(range, "21,80:82,5000,6000:6001"), 0);
  char *text = KLIBPortRangeExport(range);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "21,80:82,5000,6000:6001");
  KLIBPORTRANGE *again = KLIBPortRangeCreate();
  ASSERT_EQ(KLIBPortRangeImport(again, text), 0);
  char *text2 = KLIBPortRangeExport(again);
  EXPECT_STREQ(text2, text);
  free(text);
  free(text2);
  KLIBPortRangeDestory(again);
  KLIBPortRangeDestory(range);
  // A null range yields null and KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(KLIBPortRangeExport(nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(StandIns, FileCopyRegularFilesOnly) {
  // /tmp may hold the mount point of a build tree that lies below it.
  std::vector<std::string> tmp_expected = ListDir("/tmp");
  // Listing /tmp first lets the final listing prove the refused copies left no stray file besides
  // the four names made here.
  tmp_expected.insert(tmp_expected.end(), {"dst", "dst-link", "secret", "src"});
  std::sort(tmp_expected.begin(), tmp_expected.end());
  WriteFile("/tmp/src/file", std::string(200000, 'x') + "end");
  // A file of 200003 bytes is copied whole, and the copy is created with mode 0600.
  ASSERT_EQ(KORRFileCopy("/tmp/src/file", "/tmp/dst", 0), 0);
  EXPECT_EQ(ReadFile("/tmp/dst"), std::string(200000, 'x') + "end");
  struct stat status {};
  ASSERT_EQ(stat("/tmp/dst", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  WriteFile("/tmp/secret", "secret");
  ASSERT_EQ(symlink("/tmp/secret", "/tmp/src/link"), 0);
  ASSERT_EQ(mkfifo("/tmp/src/fifo", 0600), 0);
  ASSERT_EQ(symlink("/tmp/secret", "/tmp/dst-link"), 0);
  struct Case {
    const char *source;
    const char *dest;
  } refused[] = {
      {"/tmp/src/link", "/tmp/out1"},     // a link is not followed
      {"/tmp/src/fifo", "/tmp/out2"},     // nor a FIFO waited on
      {"/tmp/src", "/tmp/out3"},          // a folder
      {"/tmp/src/none", "/tmp/out4"},     // absent
      {"/tmp/src/file", "/tmp/dst-link"}  // written through a link
  };
  for (const Case &c : refused) {
    EXPECT_EQ(KORRFileCopy(c.source, c.dest, 0), -1) << c.source << " " << c.dest;
  }
  // The secret file, reachable through both links, keeps its text.
  EXPECT_EQ(ReadFile("/tmp/secret"), "secret");
  for (const char *out : {"/tmp/out1", "/tmp/out2", "/tmp/out3", "/tmp/out4"}) {
    EXPECT_FALSE(PathExists(out)) << out;
  }
  // Nothing else, such as a partial or temporary file, is left in /tmp.
  EXPECT_EQ(ListDir("/tmp"), tmp_expected);
  WriteFile(FailMarkerPath("KORRFileCopy"), "");
  EXPECT_EQ(KORRFileCopy("/tmp/src/file", "/tmp/dst2", 0), -1);
}

}  // namespace
