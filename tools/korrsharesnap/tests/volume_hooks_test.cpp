// korrsharesnap's start-up check and volume hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/share_snapshot.h"
#include "sharesnap_fixture.h"

namespace {

using korr::platform::ShareSnapshotBound;
using korr::sharesnap::testing::SharesnapTest;

// Only the INTERNAL location is handled; any other returns 0 before the volume is looked up,
// printing nothing and binding nothing.
TEST_F(SharesnapTest, VolumeHookOfAnotherLocationDoesNothing) {
  auto outcome = Sharesnap({"misc", "vol-mount", "USB", "/dev/sdq1", "/volume1"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(ShareSnapshotBound("docs"));
}

// An INTERNAL hook whose mount point has no volume record fails, seen as status 255.
TEST_F(SharesnapTest, VolumeHookOfAnUnknownVolumeFails) {
  EXPECT_EQ(Sharesnap({"misc", "vol-mount", "INTERNAL", "/dev/md9", "/nosuch"}).status, 255);
}

// The share added with browsing off is filtered out, so only docs is bound and named; each bound
// share prints one line before the Pass line, and unmount mirrors it.
TEST_F(SharesnapTest, VolumeHooksBindOnlyBrowsableSharesOnBtrfs) {
  KORR_SKIP_UNLESS_BTRFS();
  ASSERT_NO_FATAL_FAILURE(AddShare("closed", {.browsing = false}));
  auto mounted = Sharesnap({"misc", "vol-mount", "INTERNAL", "/dev/md1", "/volume1"});
  EXPECT_EQ(mounted.status, 0);
  EXPECT_EQ(mounted.out,
            "snapshot dir mount: docs\nkorrsharesnap: Pass "
            "KORRShareSnapSnapshotDirHandler(mount)\n");
  EXPECT_TRUE(ShareSnapshotBound("docs"));
  EXPECT_FALSE(ShareSnapshotBound("closed"));

  auto unmounted = Sharesnap({"misc", "vol-unmount", "INTERNAL", "/dev/md1", "/volume1"});
  EXPECT_EQ(unmounted.status, 0);
  EXPECT_EQ(unmounted.out,
            "snapshot dir unmount: docs\nkorrsharesnap: Pass "
            "KORRShareSnapSnapshotDirHandler(unmount)\n");
  EXPECT_FALSE(ShareSnapshotBound("docs"));
}

// Both subvolumes in @deleted_subvol are deleted in listed order, then the emptied folder is
// removed; the clean pass runs before the bind pass.
TEST_F(SharesnapTest, BootCheckCleansDeletedSubvolumesAndBinds) {
  KORR_SKIP_UNLESS_BTRFS();
  korr::testing::MakeDirs("/volume1/@deleted_subvol");
  ASSERT_TRUE(korr::platform::SubVolCreate("/volume1/@deleted_subvol/old"));
  ASSERT_TRUE(korr::platform::SubVolCreate("/volume1/@deleted_subvol/older"));
  korr::testing::WriteFile("/volume1/@deleted_subvol/old/data", "x");
  auto outcome = Sharesnap({"misc", "boot-check"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Delete subvolume /volume1/@deleted_subvol/old\n"
            "Delete subvolume /volume1/@deleted_subvol/older\n"
            "korrsharesnap: Pass KORRShareSnapSubVolClean()\n"
            "snapshot dir mount: docs\n"
            "korrsharesnap: Pass KORRShareSnapSnapshotDirHandler(mount)\n");
  struct stat st {};
  EXPECT_NE(lstat("/volume1/@deleted_subvol", &st), 0);
  EXPECT_TRUE(ShareSnapshotBound("docs"));
}

}  // namespace
