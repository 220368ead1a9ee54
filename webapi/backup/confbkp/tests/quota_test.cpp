// User quotas: through a store and back for the restored users, never for
// admin, under renamed users' new names, on volumes still there; no quota
// support; a quota that cannot be read; and the user-quota section of a
// version-1 settings file with quotas at or above a volume's size.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korr/volume.h"
#include "platform/quota.h"
#include "platform/volume_enum.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using confbkp_test::V1Bytes;
using korr::testing::SyslogListener;

class QuotaTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    WriteFile(KORR_QUOTA_DIR "/volumes.conf", "/volume1=\"yes\"\n");
    KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0);
    ASSERT_NE(volumes, nullptr);
    device_ = volumes->szDevice;
    total_ = volumes->ullTotalBytes;
    KORRMountVolInfoFree(volumes);
  }

  void SetQuota(const char *user, float limit) {
    KORR_QUOTA quota{limit, 0, 0};
    ASSERT_EQ(KORRQuotaSet(user, device_.c_str(), &quota, 1), 0);
  }
  float GetQuota(const char *user) {
    KORR_QUOTA quota{};
    EXPECT_EQ(KORRQuotaGet(user, device_.c_str(), &quota), 0);
    return quota.limit;
  }
  // The users named in the quota set calls.
  static std::vector<std::string> SetUsers() {
    std::vector<std::string> users;
    for (const std::string &call : Calls("KORRQuotaSet")) {
      users.push_back(call.substr(0, call.find('\t')));
    }
    return users;
  }

  std::string device_;
  uint64_t total_ = 0;
};

TEST_F(QuotaTest, QuotasTravelThroughAStoreAndBack) {
  SetQuota("admin", 100);
  SetQuota("alice", 500);
  Handle handle = ExportAndOpen({"volume_quota"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_user_quota_tb"), "admin|1|100\nguest|1|0\nalice|1|500\nbob|1|0\n");

  SetQuota("admin", 7);
  SetQuota("alice", 7);
  SetQuota("bob", 7);
  RestoredUsers(handle.get(), {"admin", "alice"});
  ClearCalls("KORRQuotaSet");
  ASSERT_EQ(Import(handle.get(), "volume_quota"), 0);
  EXPECT_EQ(GetQuota("alice"), 500.0f);
  // admin never gets a quota from a restore; bob was not restored.
  EXPECT_EQ(GetQuota("admin"), 7.0f);
  EXPECT_EQ(GetQuota("bob"), 7.0f);
  EXPECT_EQ(SetUsers(), std::vector<std::string>{"alice"});
}

TEST_F(QuotaTest, RenamedUsersAndVanishedVolumes) {
  Handle handle = StoreWith(
      "INSERT INTO confbkp_user_quota_tb VALUES('carol', 2, 300);"
      "INSERT INTO confbkp_user_quota_tb VALUES('carol', 1, 200);");
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"carol"}, {{"carol", "bob"}});
  SyslogListener syslog;
  ClearCalls("KORRQuotaSet");
  ASSERT_EQ(Import(handle.get(), "volume_quota"), 0);
  EXPECT_TRUE(syslog.Contains("volume doesn't exist, skip restore volume 2 quota"));
  EXPECT_EQ(GetQuota("bob"), 200.0f);
  EXPECT_EQ(SetUsers(), std::vector<std::string>{"bob"});

  // A volume without quotas on counts as gone.
  WriteFile(KORR_QUOTA_DIR "/volumes.conf", "/volume1=\"no\"\n");
  ClearCalls("KORRQuotaSet");
  ASSERT_EQ(Import(handle.get(), "volume_quota"), 0);
  EXPECT_TRUE(SetUsers().empty());

  // A failing set is logged and the import goes on.
  WriteFile(KORR_QUOTA_DIR "/volumes.conf", "/volume1=\"yes\"\n");
  SetFailure("KORRQuotaSet", true);
  EXPECT_EQ(Import(handle.get(), "volume_quota"), 0);
  SetFailure("KORRQuotaSet", false);
}

TEST_F(QuotaTest, WithoutQuotaSupportNothingIsStoredOrSet) {
  SetQuota("alice", 500);
  WriteFile("/etc.defaults/korrinfo.conf", "support_quota=\"no\"\n");
  Handle handle = ExportAndOpen({"volume_quota"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_user_quota_tb"), "");
  ASSERT_EQ(
      SQLCmdExec(handle.get(), "INSERT INTO confbkp_user_quota_tb VALUES('alice', 1, 9);", nullptr),
      0);
  RestoredUsers(handle.get(), {"alice"});
  ClearCalls("KORRQuotaSet");
  EXPECT_EQ(Import(handle.get(), "volume_quota"), 0);
  EXPECT_TRUE(SetUsers().empty());
}

// A quota that cannot be read leaves the volume's row out: a restore keeps
// the live quota rather than setting one the user never had.
TEST_F(QuotaTest, UnreadableQuotaLeavesItsRowOut) {
  SetQuota("alice", 500);
  SetFailure("KORRQuotaGet", true);
  SyslogListener syslog;
  Handle handle = ExportAndOpen({"volume_quota"});
  SetFailure("KORRQuotaGet", false);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_user_quota_tb"), "");
  EXPECT_TRUE(syslog.Contains("fail to get user quota,user=[alice]"));
  RestoredUsers(handle.get(), {"alice"});
  ASSERT_EQ(Import(handle.get(), "volume_quota"), 0);
  EXPECT_EQ(GetQuota("alice"), 500.0f);
}

TEST_F(QuotaTest, QueryKeepsTheRowsInOrderAndRefusesBadRows) {
  Handle handle = StoreWith(
      "INSERT INTO confbkp_user_quota_tb VALUES('alice', 3, 30);"
      "INSERT INTO confbkp_user_quota_tb VALUES('alice', 1, 10);"
      "INSERT INTO confbkp_user_quota_tb VALUES('bob', 1, NULL);");
  ASSERT_NE(handle, nullptr);
  ConfbkpQuotaInfo info{};
  ASSERT_EQ(KORRConfbkpQuotaQuery(handle.get(), "alice", &info), 0);
  EXPECT_STREQ(info.user_name, "alice");
  ASSERT_NE(info.volumes, nullptr);
  EXPECT_EQ(info.volumes->volume, 3);
  ASSERT_NE(info.volumes->next, nullptr);
  EXPECT_EQ(info.volumes->next->quota, 10);
  KORRConfbkpQuotaDestroy(&info);
  EXPECT_EQ(info.volumes, nullptr);
  EXPECT_EQ(KORRConfbkpQuotaQuery(handle.get(), "bob", &info), -1);
  KORRConfbkpQuotaDestroy(&info);
  EXPECT_EQ(KORRConfbkpQuotaDestroy(nullptr), 0);

  // A bad row fails the import; quotas set before it stay.
  RestoredUsers(handle.get(), {"alice", "bob"});
  EXPECT_EQ(Import(handle.get(), "volume_quota"), -1);
  EXPECT_EQ(GetQuota("alice"), 10.0f);
}

class QuotaV1Test : public QuotaTest {
 protected:
  Handle OpenSection(const std::string &body, uint32_t version) {
    korr::testing::RemoveTree("/tmp/v1");
    WriteFile("/tmp/v1/configbackup.bvs",
              V1Bytes().Header().Section(0x1000000, version, body).str());
    Handle handle(ConfBkpAllocV1V2("/tmp/v1", 0));
    EXPECT_NE(handle, nullptr);
    long command = 0;
    EXPECT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
    EXPECT_EQ(KORRSysbkpIGetIdx(command), 3);
    return handle;
  }
};

TEST_F(QuotaV1Test, SectionQuotasStayBelowTheVolumeSize) {
  // The quota limit of the volume's size; a quota at or above it is set one
  // unit below it.
  float size = KORRUnitTrans(1, static_cast<float>(total_));
  long limit = static_cast<long>(std::ceil(size));
  auto below = static_cast<float>(static_cast<long>(size - 1));
  // RAID form: two entries per user; the "/dev/md" entry is read, not set.
  V1Bytes raid;
  raid.Long(3).Long(1).Long(2);
  raid.String("alice").String("/dev/sda3").Long(1).Long(limit).String("/dev/md0").Long(1).Long(5);
  raid.String("ADMIN").String("/dev/sda3").Long(1).Long(5).String("/dev/sdb3").Long(2).Long(6);
  raid.String("Bob")
      .String("/dev/sda3")
      .Long(1)
      .Long(limit + 50)
      .String("/dev/sdb3")
      .Long(9)
      .Long(1);
  Handle handle = OpenSection(raid.str(), 5);
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice", "admin", "bob"}, {{"Bob", "bob"}});
  SyslogListener syslog;
  ClearCalls("KORRQuotaSet");
  ASSERT_EQ(grgSysRoutine[3].funcImport(handle.get()), 0);
  EXPECT_EQ(GetQuota("alice"), below);
  EXPECT_EQ(GetQuota("bob"), below);
  EXPECT_EQ(SetUsers(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(syslog.Contains("equals or exceeds volume[1]'s total size"));
  EXPECT_TRUE(syslog.Contains("skip restore user[Bob] volume[9] quota"));

  // Plain form: one entry, the volume is the device number minus 2.
  V1Bytes plain;
  plain.Long(1).Long(0).String("alice").String("/dev/md2").Long(3).Long(42);
  handle = OpenSection(plain.str(), 3);
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice"});
  ASSERT_EQ(KORRSysbkpUserQuotaImport(handle.get()), 0);
  EXPECT_EQ(GetQuota("alice"), 42.0f);
  EXPECT_EQ(std::string(grgSysRoutine[3].szDesc), "user_quota_desc");
}

TEST_F(QuotaV1Test, DamagedSectionOrFailedSetFailsWithItsEvent) {
  V1Bytes cut;
  cut.Long(2).Long(0).String("alice").String("/dev/sda3").Long(3).Long(42);
  Handle handle = OpenSection(cut.str(), 3);
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice"});
  SyslogListener syslog;
  EXPECT_EQ(KORRSysbkpUserQuotaImport(handle.get()), -1);
  EXPECT_TRUE(syslog.Contains("fail to read user name"));
  EXPECT_TRUE(syslog.Contains("Restoring user quotas failed"));
  EXPECT_EQ(GetQuota("alice"), 42.0f);  // quotas set before the damage stay

  V1Bytes one;
  one.Long(1).Long(0).String("alice").String("/dev/sda3").Long(3).Long(43);
  handle = OpenSection(one.str(), 3);
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice"});
  SetFailure("KORRQuotaSet", true);
  EXPECT_EQ(KORRSysbkpUserQuotaImport(handle.get()), -1);
  SetFailure("KORRQuotaSet", false);
  EXPECT_TRUE(syslog.Contains("KORRQuotaSet() failed,user=[alice]"));

  // Without restored users the section is not read.
  handle = OpenSection(one.str(), 3);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(KORRSysbkpUserQuotaImport(handle.get()), 0);
}

}  // namespace
