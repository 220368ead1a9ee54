// The applications a backup can take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/sandbox.h"

namespace {

using namespace KORR::Backup;
using korr::testing::WriteFile;

using AppListTest = korr::testing::SandboxTest;

TEST_F(AppListTest, ListsThePackagesThatCanBeBackedUp) {
  WriteFile("/var/packages/zeta/INFO",
            "version=\"2.0-1\"\ndisplayname=\"Zeta\"\ndisplayname_ger=\"Zeta DE\"\nbackup=\"yes\"\n"
            "beta=\"yes\"\nbackup_shares=\"media,,video\"\n");
  WriteFile("/var/packages/zeta/enabled", "");
  WriteFile("/var/packages/zeta/PACKAGE_ICON.PNG", "PNG\x01\x02");
  WriteFile("/var/packages/alpha/INFO", "version=\"1.0\"\nbackup=\"yes\"\n");
  WriteFile("/var/packages/other/INFO", "version=\"1.0\"\nbackup=\"no\"\n");

  std::vector<_app_backup_info_> apps(3);
  ASSERT_TRUE(backupListApplication("ger", apps));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].id, "alpha");
  EXPECT_EQ(apps[0].name, "alpha");
  EXPECT_TRUE(apps[0].disable);
  EXPECT_TRUE(apps[0].icon.empty());
  EXPECT_TRUE(apps[0].shares.empty());
  const _app_backup_info_ &zeta = apps[1];
  EXPECT_EQ(zeta.version, "2.0-1");
  EXPECT_EQ(zeta.name, "Zeta DE");
  EXPECT_TRUE(zeta.is_beta);
  EXPECT_FALSE(zeta.disable);
  EXPECT_EQ(zeta.icon, "UE5HAQI=");
  std::vector<std::string> shares;
  for (const auto &share : zeta.shares)
    shares.push_back(share.name);
  EXPECT_EQ(shares, (std::vector<std::string>{"media", "video"}));

  Json::Value faults;
  faults["backupListApplication"]["error"] = 1;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(backupListApplication("enu", apps));
}

}  // namespace
