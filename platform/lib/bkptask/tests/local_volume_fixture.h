// A sandbox fixture for tests of local repositories: the backup library
// keeps local targets only on a share of a mounted volume of the volume
// table, so the fixture mounts an ext4 image at a volume folder, lists it in
// the volume table and stores the share in the share database.
#ifndef KORR_PLATFORM_BKPTASK_TESTS_LOCAL_VOLUME_FIXTURE_H
#define KORR_PLATFORM_BKPTASK_TESTS_LOCAL_VOLUME_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "bkptask/bkptask.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"
#include "korr/volumetab.h"
#include "mount_fixture.h"

namespace {

// The share `name` at `path` in the share database.
inline void AddShare(const std::string &name, const std::string &path) {
  korr::testing::MakeDirs("/usr/korr/etc");
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  std::string empty;
  KORRSHARE share{};
  share.szName = const_cast<char *>(name.c_str());
  share.szPath = const_cast<char *>(path.c_str());
  share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
  share.blBrowseable = 1;
  EXPECT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
  KORRShareDBClose(db);
}

// An image repository on the mounted /volume1 with the target "pc".
inline KORR::Backup::Repository MakeImageRepository() {
  using KORR::Backup::Repository;
  Repository repository;
  EXPECT_TRUE(repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL));
  EXPECT_TRUE(repository.setTargetType(Repository::SZV_TARGET_IMAGE));
  repository.setName("img");
  repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  KORR::Backup::TM_ERROR_CODE error = 0;
  EXPECT_TRUE(KORR::Backup::RepoCreate(repository, 0, error)) << error;
  EXPECT_TRUE(KORR::Backup::TargetManager::factory(repository)
                  ->createTarget("pc", KORR::Backup::TargetInfo{}));
  return repository;
}

class LocalVolumeTest : public MountTest {
 protected:
  // /volume1, a mounted volume of the volume table, with the share `share`
  // and its folder.
  void MountVolume(const std::string &share = "backup") {
    MountExt4("/volume1", "/tmp/v1.img");
    korr::testing::WriteFile(KORR_VOLUME_TABLE,
                             "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    AddShare(share, "/volume1/" + share);
    korr::testing::MakeDirs("/volume1/" + share);
  }
};

}  // namespace

#endif  // KORR_PLATFORM_BKPTASK_TESTS_LOCAL_VOLUME_FIXTURE_H
