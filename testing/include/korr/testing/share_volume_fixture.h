// A sandbox fixture with a data volume for share snapshots: "/volume1" on
// Btrfs (ext4 when the kernel has none, see MountBtrfsDataVolume), two
// local users, and helpers that add shares (a subvolume folder, the share
// record, snapshot browsing on) and take snapshots through the platform's
// share-snapshot functions. Tests link the SDK and korr_platform.
#ifndef KORR_TESTING_SHARE_VOLUME_FIXTURE_H
#define KORR_TESTING_SHARE_VOLUME_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/testing/mount_fixture.h"
#include "platform/share_snapshot.h"

namespace korr::testing {

class ShareVolumeTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountBtrfsDataVolume(1));
    MakeDirs("/usr/korr/etc");
    std::ofstream passwd("/etc/passwd", std::ios::app);
    passwd << "alice:x:1026:100::/nonexistent:/bin/sh\n"
           << "bob:x:1027:100::/nonexistent:/bin/sh\n";
    ASSERT_TRUE(passwd.flush());
  }

  struct ShareOptions {
    std::string read_list = "alice";
    bool subvolume = true;
    bool browsing = true;
  };

  // "/volume1/<name>" as a share.
  void AddShare(const std::string &name, const ShareOptions &options) {
    std::string path = "/volume1/" + name;
    if (options.subvolume)
      ASSERT_TRUE(korr::platform::SubVolCreate(path)) << path;
    else
      MakeDirs(path);
    KORRSHARE share{};
    std::string empty;
    share.szName = const_cast<char *>(name.c_str());
    share.szPath = const_cast<char *>(path.c_str());
    share.szComment = empty.data();
    share.szInvalidUsers = empty.data();
    share.szWriteList = empty.data();
    share.szReadList = const_cast<char *>(options.read_list.c_str());
    share.nFixed = 2;
    share.blBrowseable = 1;
    share.keyLength = 32;
    KORRSHAREDB *db = KORRShareDBOpen();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
    KORRShareDBClose(db);
    // The SDK makes the database private; the appliance gives it its final,
    // world-readable mode, so programs acting as a user can look shares up.
    ASSERT_EQ(chmod(KORR_SHARE_DB_PATH, 0644), 0);
    ASSERT_TRUE(korr::platform::ShareSnapshotBrowsingSet(name.c_str(), options.browsing));
  }
  void AddShare(const std::string &name) { AddShare(name, ShareOptions{}); }

  // Takes a snapshot of the share; its name ("" on failure).
  static std::string Snapshot(const std::string &name, bool hide = false) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name.c_str(), &share) != 0)
      return "";
    char snapshot[256] = {};
    int made = KORRShareSnapCreate(share, snapshot, sizeof snapshot, hide ? 1 : 0);
    KORRShareFree(share);
    return made == 0 ? snapshot : "";
  }

  static bool SetAttr(const std::string &name, const std::string &snapshot, const std::string &attr,
                      const std::string &value) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name.c_str(), &share) != 0)
      return false;
    int set = KORRShareSnapAttrSet(share, snapshot.c_str(), attr.c_str(), value.c_str());
    KORRShareFree(share);
    return set == 0;
  }

  // The share's snapshots, oldest first.
  static std::vector<std::string> Snapshots(const std::string &name) {
    std::vector<std::string> names;
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name.c_str(), &share) != 0)
      return names;
    KLIBSZLIST *list = KLIBCSzListAlloc(1024);
    if (KORRShareSnapList(share, nullptr, nullptr, &list) >= 0) {
      for (int i = 0; i < list->count; ++i)
        names.push_back(list->items[i]);
    }
    KLIBCSzListFree(list);
    KORRShareFree(share);
    return names;
  }
};

}  // namespace korr::testing

#endif  // KORR_TESTING_SHARE_VOLUME_FIXTURE_H
