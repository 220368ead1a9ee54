// The four services through the whole restore: exported by the export
// driver with the accounts, brought back by the import engine with them
// chosen (quotas and bandwidth follow the restored users), and a Windows
// file service step that fails puts the service among the failed ones
// while the others are restored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp/import_engine.h"
#include "confbkp/import_task_mgr.h"
#include "korr/conffile.h"
#include "korr/group.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "platform/account.h"
#include "platform/afp.h"
#include "platform/bandwidth.h"
#include "platform/quota.h"
#include "platform/volume_enum.h"
#include "platform/wins.h"
#include "service_fixture.h"
#include "taskmgr/taskmgr.h"

namespace {

using namespace service_test;
using KORR::Backup::ImportTaskMgr;

// The restore status record the engine writes into. SetUp checks it is valid before any test.
constexpr char kServicesTask[] = "confbkp_restore_services";

class ServiceEngineTest : public ServiceTest {
 protected:
  // Rebuilds the group database, turns quota on for /volume1 and keeps the first internal volume's
  // device for the quota calls.
  void SetUp() override {
    ServiceTest::SetUp();
    KORRGroupDbRebuild();
    WriteFile(KORR_QUOTA_DIR "/volumes.conf", "/volume1=\"yes\"\n");
    KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0);
    ASSERT_NE(volumes, nullptr);
    // Copied into a string because the list is freed on the next line.
    device_ = volumes->szDevice;
    KORRMountVolInfoFree(volumes);
    KXM::Task task(ImportTaskMgr::kOwner, kServicesTask);
    ASSERT_TRUE(task.isValid());
  }

  void SetQuota(const char *user, float limit) {
    KORR_QUOTA quota{limit, 0, 0};
    ASSERT_EQ(KORRQuotaSet(user, device_.c_str(), &quota, 1), 0);
  }
  float Quota(const char *user) {
    KORR_QUOTA quota{};
    EXPECT_EQ(KORRQuotaGet(user, device_.c_str(), &quota), 0);
    return quota.limit;
  }

  // The unit loses alice (her quota and limits were changed first), and
  // every AFP and CIFS setting.
  void LoseEverything() {
    SetQuota("alice", 7);
    korr::testing::RemoveTree(KORR_BANDWIDTH_DIR);
    std::string passwd = kPasswd;
    // Removes the text from the first user's entry up to the second's, so only that one account is
    // lost.
    passwd.erase(passwd.find("alice:"), passwd.find("bob:") - passwd.find("alice:"));
    WriteAccounts(passwd, kShadow);
    ASSERT_EQ(KORRUISetAFP(0, "", 0), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 2), 0);
    ASSERT_EQ(KORRWinsSet(""), 0);
  }

  // The status record is set up with the chosen services and an empty share list before the import
  // writes into it. The import's result is returned.
  static int Restore(const std::vector<std::string> &services) {
    confbkp_test::List list = MakeList(services);
    confbkp_test::List shares = MakeList({});
    EXPECT_EQ(ImportTaskMgr::statusInitV3(kServicesTask, list.get(), shares.get()), 0);
    return KORR::Backup::KORRConfBkpImportV3("/tmp/restore/ConfigBkp", list.get(), shares.get(), 0,
                                             "admin", 1, kServicesTask);
  }

  static Json::Value Property(const char *name) {
    KXM::Task task(ImportTaskMgr::kOwner, kServicesTask);
    return task.getProperty(name);
  }

  std::string device_;
};

TEST_F(ServiceEngineTest, FourServicesComeBackThroughTheEngine) {
  SetQuota("alice", 500);
  KORR_BANDWIDTH_CONF limit{};
  limit.kind = KORR_BANDWIDTH_KIND_USER;
  limit.id = 1026;
  limit.protocol = 4;
  limit.state = 1;
  limit.upload_rate = 64;
  ASSERT_EQ(KORRBandwidthConfSetByID(&limit), 0);
  ASSERT_EQ(KORRUISetAFP(1, "tm", 0), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 1), 0);
  ASSERT_EQ(KORRWinsSet("10.0.0.5"), 0);
  // Quota and bandwidth are exported but not chosen below; they must come back because the user
  // they belong to is restored.
  Handle exported =
      ExportAndOpen({"user", "group", "volume_quota", "app_bandwidth", "cifs", "afp"});
  ASSERT_NE(exported, nullptr);
  // Closes the exported store before the restore reads it.
  exported.reset();

  LoseEverything();
  ASSERT_EQ(Restore({"user", "cifs", "afp"}), 0) << Property("failed_services");
  // A missing err_code, not an int, means no error was recorded.
  EXPECT_FALSE(Property("err_code").isInt());
  uid_t uid = 0;
  ASSERT_EQ(KORRUserGetUGID("alice", &uid, nullptr), 0);
  EXPECT_EQ(uid, 1026u);
  EXPECT_EQ(Quota("alice"), 500.0f);
  KORR_BANDWIDTH_CONF ftp{};
  ASSERT_EQ(KORRBandwidthConfGetByID(KORR_BANDWIDTH_KIND_USER, 1026, 4, &ftp), 0);
  EXPECT_EQ(ftp.state, 1);
  EXPECT_EQ(ftp.upload_rate, 64u);
  char share[64] = "";
  ASSERT_EQ(KORRAFPTimeMachineGet(share, sizeof share), 0);
  EXPECT_STREQ(share, "tm");
  EXPECT_EQ(KLIBServiceIsEnabled("atalk"), 1);
  EXPECT_EQ(SambaParameter("wins server"), "10.0.0.5");
}

TEST_F(ServiceEngineTest, FailingWinsServerStepListsCifsAmongTheFailedServices) {
  ASSERT_EQ(KORRUISetAFP(1, "tm", 0), 0);
  ASSERT_EQ(KORRWinsSet("10.0.0.5"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("smbxferlog", "yes"), 0);
  Handle exported = ExportAndOpen({"cifs", "afp"});
  ASSERT_NE(exported, nullptr);
  exported.reset();

  ASSERT_EQ(KORRUISetAFP(0, "", 0), 0);
  ASSERT_EQ(KORRWinsSet(""), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("smbxferlog", "no"), 0);
  // Makes the WINS step fail during the restore only, and is turned off right after so later calls
  // see no failure.
  SetFailure("KORRWinsSet", true);
  // The run reports -1, yet the checks below show the later steps and services were done.
  EXPECT_EQ(Restore({"pure", "cifs", "afp"}), -1);
  SetFailure("KORRWinsSet", false);
  Json::Value failed(Json::arrayValue);
  failed.append(Json::objectValue);
  failed[0]["id"] = "cifs";
  failed[0]["text"] = "network:wnds_file_service";
  // Exactly one entry: only cifs failed, while pure and afp were not listed.
  EXPECT_EQ(Property("failed_services"), failed);
  // The later CIFS steps and the next service still ran.
  char value[8] = "";
  KLIBCFileGetKeyValue("/etc/korrinfo.conf", "smbxferlog", value, sizeof value, 0);
  // yes was set after export and lost before the restore, so it proves a CIFS step after the
  // failing one ran.
  EXPECT_STREQ(value, "yes");
  char share[64] = "";
  ASSERT_EQ(KORRAFPTimeMachineGet(share, sizeof share), 0);
  EXPECT_STREQ(share, "tm");
}

}  // namespace
