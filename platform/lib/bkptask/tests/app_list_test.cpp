// The applications a backup can take, and how their versions compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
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

// Version numbers compare by value whatever their width: past 32 bits (the
// appliance's unsigned long) and past 64 bits alike.
TEST(AppVersionOrder, NumbersCompareByTheirDigits) {
  struct Case {
    const char *a;
    const char *b;
    int order;
  } cases[] = {
      {"1.0-202612150600", "1.0-202612150559", 1},
      {"1.0-4294967296", "1.0-4294967295", 1},
      {"1.0-4294967297", "1.0-4294967296", 1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"2.0-123456789012345678901", "2.0-123456789012345678902", -1},
      {"1.123456789012345678901234567890", "1.123456789012345678901234567890", 0},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
      // Leading zeros count for nothing.
      {"1.007", "1.7", 0},
      {"1.0010", "1.9", 1},
      {"0000000000000000000000001", "1", 0},
      {"0000000000000000000000002.0", "1.99999999999", 1},
      {"1.10", "1.9", 1},
      {"1.0", "1", 0},
      {"1", "1.0.1", -1},
      {"2.0-1", "2.0-1", 0},
      // Text where a number stands: the rest compares byte-wise.
      {"1.0b", "1.0c", -1},
      {"1.2-beta", "1.2-alpha", 1},
      {"1.0beta", "1.0beta", 0},
      {"1.0a", "1.0", 1},
      {"1.a", "1.01", 1},
      // A number is digits only: a sign or a blank before digits is text.
      {"1.0+2", "1.0.2", -1},
      {"1.0+2", "1.0a", -1},
      {"1.0a", "1.0.2", 1},
      {"1 2", "1.2", -1},
      {"1 2", "1a", -1},
      {"1a", "1.2", 1},
      {"1.0-2", "1.0.2", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(internal::CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(internal::CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

// Sorting by the order must not depend on which pairs a sort happens to
// compare: equal versions order alike against every third one, and the
// order passes along a chain.
TEST(AppVersionOrder, IsOneTotalOrder) {
  const std::vector<std::string> versions = {
      "",        "0",    "1",    "1.0", "1.0.0", "1.0+2", "1.0a",   "1.0.2", "1.0-2",
      "1.0.0.1", "1 2",  "1.2",  "1a",  "1.a",   "1.01",  "1.0b",   "a",     ".1",
      "-1",      "1.0 ", "1.0.", "2",   "1.9",   "1.10",  "1.0\xff"};
  const size_t n = versions.size();
  std::vector<std::vector<int>> order(n, std::vector<int>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j)
      order[i][j] = internal::CompareVersions(versions[i], versions[j]);
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(order[i][i], 0) << versions[i];
    for (size_t j = 0; j < n; ++j) {
      ASSERT_EQ(order[i][j], -order[j][i]) << versions[i] << " vs " << versions[j];
      for (size_t k = 0; k < n; ++k) {
        if (order[i][j] == 0) {
          EXPECT_EQ(order[i][k], order[j][k])
              << versions[i] << " = " << versions[j] << ", against " << versions[k];
        }
        if (order[i][j] < 0 && order[j][k] < 0) {
          EXPECT_LT(order[i][k], 0) << versions[i] << " < " << versions[j] << " < " << versions[k];
        }
      }
    }
  }
}

}  // namespace
