// The volume table and the mounted-volume list, against real ext4 mounts in
// the sandbox's own mount namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "korr/volumetab.h"
#include "mount_fixture.h"

namespace {

using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Owns the linked list returned by KORRMountVolInfoEnum and frees it when it goes out of scope.
// Records walks pNext to collect the nodes in list order.
struct VolInfoList {
  KORR_MOUNT_VOL_INFO *head;
  ~VolInfoList() { KORRMountVolInfoFree(head); }
  std::vector<KORR_MOUNT_VOL_INFO *> Records() const {
    std::vector<KORR_MOUNT_VOL_INFO *> all;
    for (KORR_MOUNT_VOL_INFO *at = head; at != nullptr; at = at->pNext)
      all.push_back(at);
    return all;
  }
};

std::vector<std::string> MountPoints(const VolInfoList &list) {
  std::vector<std::string> points;
  for (auto *record : list.Records())
    points.push_back(record->szMountPoint);
  return points;
}

class VolumeTable : public MountTest {};

TEST_F(VolumeTable, MissingTableGivesNothing) {
  // With no volume table and no mounts, enumeration returns an empty list.
  VolInfoList list{KORRMountVolInfoEnum(0, 0)};
  EXPECT_EQ(list.head, nullptr);
  // The output starts as a non-null dummy so the test proves that a missing table sets it to
  // nullptr and returns 0.
  KORR_VOLUME_TABLE_ROW *rows = reinterpret_cast<KORR_VOLUME_TABLE_ROW *>(1);
  EXPECT_EQ(KORRVolumeTableEnum(nullptr, &rows), 0);
  EXPECT_EQ(rows, nullptr);
  KORR_MOUNT_VOL_INFO info{};
  // An absolute /volume path with nothing behind it reports OBJECT_MISSING. A relative path or a
  // path outside /volume is rejected as BAD_PARAMETERS before any lookup.
  EXPECT_EQ(KORRMountVolInfoGet("/volume1/share", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OBJECT_MISSING);
  EXPECT_EQ(KORRMountVolInfoGet("volume1/share", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRMountVolInfoGet("/home/share", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(VolumeTable, RowsFilterAndOrder) {
  // Columns may be separated by tabs or by several spaces. A row needs six columns and a known
  // location to be kept.
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3\t/volume2  crashed building loc-eunit cnr-eunit\n"
            "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
            "/dev/md4 /volume4 normal none\n"
            "/dev/md5 /volume5 normal none loc-moon cnr-cross\n"
            "\n");
  SyslogListener log;
  KORR_VOLUME_TABLE_ROW *rows = nullptr;
  ASSERT_EQ(KORRVolumeTableEnum(nullptr, &rows), 0);
  // Hands the whole list to KORRVolumeTableFree so that it is released even when a later ASSERT
  // returns early.
  std::unique_ptr<KORR_VOLUME_TABLE_ROW, void (*)(KORR_VOLUME_TABLE_ROW *)> owner(
      rows, KORRVolumeTableFree);
  // Reverse file order; the short line and the unknown location are skipped.
  ASSERT_NE(rows, nullptr);
  EXPECT_STREQ(rows->szMountPoint, "/volumeUSB1/usbshare1");
  EXPECT_EQ(rows->location, KORR_VOLTAB_LOC_USB);
  EXPECT_EQ(rows->container, KORR_VOLTAB_CNR_OTHER);
  KORR_VOLUME_TABLE_ROW *second = rows->pNext;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->szDevPath, "/dev/md3");
  EXPECT_EQ(second->status, KORR_VOLTAB_STATUS_CRASHED);
  EXPECT_EQ(second->task, KORR_VOLTAB_TASK_BUILDING);
  EXPECT_EQ(second->location, KORR_VOLTAB_LOC_EUNIT);
  EXPECT_EQ(second->container, KORR_VOLTAB_CNR_EUNIT);
  ASSERT_NE(second->pNext, nullptr);
  // The first kept row, /dev/md2, comes out last with normal status.
  EXPECT_EQ(second->pNext->status, KORR_VOLTAB_STATUS_NORMAL);
  EXPECT_EQ(second->pNext->pNext, nullptr);
  EXPECT_TRUE(log.Contains("Wrong volume table row format [/dev/md4 /volume4 normal none]"));
  EXPECT_TRUE(log.Contains("Invalid location [loc-moon] in volumetab column"));

  // Take-and-stop keeps the row; fail frees everything.
  KORR_VOLUME_TABLE_FILTER stop = {[](KORR_VOLUME_TABLE_ROW *, void *) { return 2; }, nullptr};
  KORR_VOLUME_TABLE_ROW *one = nullptr;
  // A filter result of 2 keeps the current row and ends the scan, so exactly one row comes back.
  ASSERT_EQ(KORRVolumeTableEnum(&stop, &one), 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->pNext, nullptr);
  KORRVolumeTableFree(one);
  KORR_VOLUME_TABLE_FILTER fail = {[](KORR_VOLUME_TABLE_ROW *, void *) { return 3; }, nullptr};
  KORR_VOLUME_TABLE_ROW *none = nullptr;
  // With result 3 the call fails with -1.
  EXPECT_EQ(KORRVolumeTableEnum(&fail, &none), -1);
  // A null output pointer fails with BAD_PARAMETERS.
  EXPECT_EQ(KORRVolumeTableEnum(nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(VolumeTable, ListOfMountedVolumes) {
  // Volumes are mounted in a different order from the table. The list still comes out in volume
  // number order, and the usbshare row from the table does not appear.
  MountExt4("/volume2", "/tmp/v2.img");
  MountExt4("/volume1", "/tmp/v1.img");
  MountExt4("/volume3", "/tmp/v3.img", "loop,ro");
  const std::string longDevice = "/dev/mapper/" + std::string(60, 'd');
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
            "/dev/md2 /volume2 crashed none loc-eunit cnr-eunit\n"
            "/dev/md9 /volume9 normal none loc-internal cnr-cross\n"
            "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
            // A row whose mount point is no volume path is skipped, not fatal.
            "/dev/md7 /srv/data normal none loc-internal cnr-internal\n" +
                longDevice + " /volume1 normal none loc-internal cnr-cross\n");
  SyslogListener log;
  VolInfoList list{KORRMountVolInfoEnum(0, 0)};
  EXPECT_EQ(MountPoints(list),
            (std::vector<std::string>{"/volume1", "/volume2", "/volume3", "/volume9"}));
  EXPECT_TRUE(log.Contains("Failed to parse volume path: /srv/data"));
  auto records = list.Records();
  ASSERT_EQ(records.size(), 4u);

  // /volume1 takes its location and container from its table row, while the mount supplies
  // writable and ext4.
  EXPECT_EQ(records[0]->volNum, 1);
  EXPECT_EQ(records[0]->locationType, 1);
  EXPECT_EQ(records[0]->container, KORR_VOLTAB_CNR_CROSS);
  EXPECT_EQ(records[0]->mounted, 1);
  EXPECT_EQ(records[0]->writable, 1);
  EXPECT_EQ(records[0]->fsType, 2);  // ext4
  EXPECT_GT(records[0]->ullTotalBytes, 0u);
  // The 72-character device path is cut to its first 31 characters.
  EXPECT_EQ(std::string(records[0]->szDevice), longDevice.substr(0, 31));

  // Crashed status makes the volume not writable even though its mount is read-write.
  EXPECT_EQ(records[1]->mounted, 1);  // crashed, mounted read-write
  EXPECT_EQ(records[1]->writable, 0);
  EXPECT_EQ(records[1]->container, KORR_VOLTAB_CNR_EUNIT);
  EXPECT_EQ(records[2]->mounted, 1);  // read-only mount
  EXPECT_EQ(records[2]->writable, 0);
  // /volume9 is listed in the table but not mounted, so it gets fsType -1 and zero size.
  EXPECT_EQ(records[3]->mounted, 0);  // not mounted
  EXPECT_EQ(records[3]->fsType, -1);
  EXPECT_EQ(records[3]->ullTotalBytes, 0u);

  // A first argument of 1 stops after one record.
  VolInfoList first{KORRMountVolInfoEnum(1, 0)};
  EXPECT_EQ(first.Records().size(), 1u);

  KORR_MOUNT_VOL_INFO info{};
  // A path below a volume resolves to the volume's own record, returned as a single node.
  ASSERT_EQ(KORRMountVolInfoGet("/volume2/share/dir", &info), 0);
  EXPECT_STREQ(info.szMountPoint, "/volume2");
  EXPECT_STREQ(info.szDevice, "/dev/md2");
  EXPECT_EQ(info.pNext, nullptr);
  // /volume5 is neither in the table nor mounted.
  EXPECT_EQ(KORRMountVolInfoGet("/volume5/x", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OBJECT_MISSING);
}

TEST_F(VolumeTable, RemovablePathFromMountTable) {
  // This path has no table row, so its record comes from the mount table. The "1" in "usbshare1-2"
  // gives volNum 1.
  MountExt4("/volumeUSB1/usbshare1-2", "/tmp/usb.img");
  KORR_MOUNT_VOL_INFO info{};
  ASSERT_EQ(KORRMountVolInfoGet("/volumeUSB1/usbshare1-2/photos", &info), 0);
  EXPECT_EQ(info.locationType, 4);
  EXPECT_EQ(info.volNum, 1);
  EXPECT_EQ(info.container, 8);
  EXPECT_EQ(info.mounted, 1);
  EXPECT_EQ(info.writable, 1);
  EXPECT_STREQ(info.szMountPoint, "/volumeUSB1/usbshare1-2");
  EXPECT_EQ(strncmp(info.szDevice, "/dev/loop", 9), 0);
  // Neither the partition nor the volume folder is mounted.
  SyslogListener log;
  // Lookup falls back to /volumeSATA1, which is also not mounted, so the failure is logged and
  // OBJECT_MISSING is set.
  EXPECT_EQ(KORRMountVolInfoGet("/volumeSATA1/satashare1-1/x", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OBJECT_MISSING);
  EXPECT_TRUE(log.Contains("Failed to FSInfoGet (/volumeSATA1)"));
}

TEST_F(VolumeTable, ClusterBricksOnStorageNode) {
  MountExt4("/volume1", "/tmp/v1.img");
  MountExt4("/volume2", "/tmp/v2.img");
  // Only /volume1 has an @brick folder.
  korr::testing::MakeDirs("/volume1/@brick");
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");

  // Not a storage node: bricks do not matter.
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs("/volume1"), 0);
  // These two files make this node a storage node. /volume1 is then reported as used because of
  // its brick, while /volume2, a USB path, a non-volume path and a null path are not.
  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"yes\"\n");
  WriteFile("/var/packages/Shardwick/etc/korrgluster.conf", "role=\"1\"\ngluster_id=\"c\"\n");
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs("/volume1/share"), 1);
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs("/volume2"), 0);
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs("/volumeUSB1/usbshare1-1"), 0);
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs("/srv"), -1);
  EXPECT_EQ(KORRVolumeIsUsedByGlusterfs(nullptr), -1);

  // A second argument of 0 leaves out volumes in use by bricks, and 1 includes them.
  VolInfoList without{KORRMountVolInfoEnum(0, 0)};
  EXPECT_EQ(MountPoints(without), (std::vector<std::string>{"/volume2"}));
  VolInfoList with{KORRMountVolInfoEnum(0, 1)};
  EXPECT_EQ(MountPoints(with), (std::vector<std::string>{"/volume1", "/volume2"}));

  // An unreadable role is logged and the volume counts as not used.
  WriteFile("/var/packages/Shardwick/etc/korrgluster.conf",
            "role=\"123456789\"\ngluster_id=\"c\"\n");
  SyslogListener log;
  // An unreadable role makes the check return a negative value and log. Enumeration then treats
  // /volume1 as not used and lists it.
  EXPECT_LT(KORRVolumeIsUsedByGlusterfs("/volume1"), 0);
  EXPECT_TRUE(log.Contains("Failed to check storage node of glusterservice."));
  VolInfoList unknown{KORRMountVolInfoEnum(0, 0)};
  EXPECT_EQ(MountPoints(unknown), (std::vector<std::string>{"/volume1", "/volume2"}));
}

}  // namespace
