// Bandwidth limits of users and groups: through a store and back onto the
// ids of the names they carry after the restore, the order of the calls,
// the protocols without rows, one failing user among others, plans cut to
// their field and plans holding a quote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bandwidth.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

KORR_BANDWIDTH_CONF Limit(int kind, uint32_t id, int protocol, int state, uint64_t up,
                          uint64_t down, const std::string &plan = "") {
  KORR_BANDWIDTH_CONF conf{};
  conf.kind = kind;
  conf.id = id;
  conf.protocol = protocol;
  conf.state = state;
  conf.upload_rate = up;
  conf.download_rate = down;
  conf.upload_rate2 = up * 2;
  conf.download_rate2 = down * 2;
  snprintf(conf.schedule_plan, sizeof conf.schedule_plan, "%s", plan.c_str());
  return conf;
}

KORR_BANDWIDTH_CONF LiveLimit(int kind, uint32_t id, int protocol) {
  KORR_BANDWIDTH_CONF conf{};
  EXPECT_EQ(KORRBandwidthConfGetByID(kind, id, protocol, &conf), 0);
  return conf;
}

// The set calls as "kind id protocol state up down up2 down2 plan".
std::vector<std::string> SetCalls() {
  return Calls("KORRBandwidthConfSetByID");
}

std::string UserLimitRow(const std::string &name, int protocol, int state,
                         const std::string &plan) {
  return "INSERT INTO confbkp_user_bandwidth_table VALUES('" + name + "'," +
         std::to_string(protocol) + "," + std::to_string(state) + ",100,200,300,400,'" + plan +
         "');";
}

class BandwidthTest : public ServiceTest {};

TEST_F(BandwidthTest, LimitsTravelThroughAStoreAndBack) {
  // alice limits FTP only, with a plan holding a quote; the group staff
  // limits WebDAV; bob has no limit.
  const std::string plan = "12'0\"x";
  KORR_BANDWIDTH_CONF ftpLimit = Limit(1, 1026, 4, 1, 10, 20, plan);
  KORR_BANDWIDTH_CONF webdavLimit = Limit(2, 1030, 2, 3, 5, 6);
  ASSERT_EQ(KORRBandwidthConfSetByID(&ftpLimit), 0);
  ASSERT_EQ(KORRBandwidthConfSetByID(&webdavLimit), 0);
  Handle handle = ExportAndOpen({"app_bandwidth"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_user_bandwidth_table"), "alice|4|1|10|20|20|40|" + plan + "\n");
  EXPECT_EQ(StoreRows("confbkp_group_bandwidth_table"), "staff|2|3|5|6|10|12|\n");

  // The device loses the limits; the restore sets all four protocols.
  korr::testing::RemoveTree(KORR_BANDWIDTH_DIR);
  RestoredUsers(handle.get(), {"admin", "alice", "bob"});
  RestoredGroups(handle.get(), {"staff"});
  ClearCalls("KORRBandwidthConfSetByID");
  ASSERT_EQ(Import(handle.get(), "app_bandwidth"), 0);
  KORR_BANDWIDTH_CONF ftp = LiveLimit(1, 1026, 4);
  EXPECT_EQ(ftp.state, 1);
  EXPECT_EQ(ftp.upload_rate, 10u);
  EXPECT_EQ(ftp.download_rate2, 40u);
  EXPECT_STREQ(ftp.schedule_plan, plan.c_str());
  EXPECT_EQ(LiveLimit(2, 1030, 2).state, 3);
  EXPECT_EQ(LiveLimit(2, 1030, 2).upload_rate2, 10u);
  // A protocol without a row gets state 2 with zero rates; the calls go
  // 8, 4, 2, 1 for each restored user and group.
  std::vector<std::string> calls = SetCalls();
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.begin() + 8),
            (std::vector<std::string>{
                "1\t1026\t8\t2\t0\t0\t0\t0\t", "1\t1026\t4\t1\t10\t20\t20\t40\t" + plan,
                "1\t1026\t2\t2\t0\t0\t0\t0\t", "1\t1026\t1\t2\t0\t0\t0\t0\t"}));
  EXPECT_EQ(calls[12], "2\t1030\t8\t2\t0\t0\t0\t0\t");
}

TEST_F(BandwidthTest, RenamedUserGetsTheStoredLimitsOnTheNewUid) {
  Handle handle = StoreWith(UserLimitRow("carol", 4, 1, "p") + UserLimitRow("alice", 8, 1, "a"));
  ASSERT_NE(handle, nullptr);
  // carol of the backup became bob; alice stays alice.
  RestoredUsers(handle.get(), {"carol", "alice"}, {{"carol", "bob"}});
  ASSERT_EQ(Import(handle.get(), "app_bandwidth"), 0);
  EXPECT_EQ(LiveLimit(1, 1030, 4).state, 1);
  EXPECT_EQ(LiveLimit(1, 1030, 8).state, 2);
  EXPECT_EQ(LiveLimit(1, 1026, 8).state, 1);
  EXPECT_EQ(LiveLimit(1, 1026, 4).state, 2);
}

TEST_F(BandwidthTest, UnknownNewNameFailsThatUserOnly) {
  Handle handle = StoreWith(UserLimitRow("carol", 4, 1, "") + UserLimitRow("alice", 4, 1, ""));
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"carol", "alice"}, {{"carol", "nobody_here"}});
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "app_bandwidth"), -1);
  EXPECT_TRUE(syslog.Contains("Fail to get user data, UserName=[nobody_here]"));
  EXPECT_TRUE(syslog.Contains("KORRConfbkpBandwidthImportItem() failed, user=[carol]"));
  EXPECT_EQ(LiveLimit(1, 1026, 4).state, 1);
}

TEST_F(BandwidthTest, PlansAreCutToTheirField) {
  const std::string plan(300, '1');
  Handle handle = StoreWith(UserLimitRow("alice", 1, 1, plan));
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice"});
  ASSERT_EQ(Import(handle.get(), "app_bandwidth"), 0);
  EXPECT_EQ(std::string(LiveLimit(1, 1026, 1).schedule_plan), plan.substr(0, 255));

  // A row without the second pair of rates reads them as 0.
  Handle old = StoreWith(
      "INSERT INTO confbkp_user_bandwidth_table(user_name, protocol_type, state, upload_rate, "
      "download_rate) VALUES('alice', 2, 1, 7, 8);");
  ASSERT_NE(old, nullptr);
  ConfbkpBandwidthInfo info{};
  ASSERT_EQ(UserBandwidthInfoQuery(0, old.get(), "alice", "alice", &info), 0);
  int count = 0;
  for (ConfbkpBandwidthNode *node = info.first; node != nullptr; node = node->next, ++count) {
    if (node->conf.protocol == 2) {
      EXPECT_EQ(node->conf.upload_rate, 7u);
      EXPECT_EQ(node->conf.upload_rate2, 0u);
      EXPECT_EQ(node->conf.download_rate2, 0u);
    }
  }
  EXPECT_EQ(count, 4);
  BandwidthInfoListFree(&info);
  EXPECT_EQ(info.first, nullptr);
}

// Rows that cannot be read fail the item instead of setting defaults; a
// store without the tables restores nothing and succeeds.
TEST_F(BandwidthTest, UnreadableRowsFailTheItemAndMissingTablesPass) {
  Handle handle = StoreWith(UserLimitRow("alice", 4, 1, "") +
                            "INSERT INTO confbkp_user_bandwidth_table(user_name, protocol_type) "
                            "VALUES('bob', 4);");
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"bob", "alice"});
  SyslogListener syslog;
  ClearCalls("KORRBandwidthConfSetByID");
  EXPECT_EQ(Import(handle.get(), "app_bandwidth"), -1);
  EXPECT_TRUE(syslog.Contains("Got a bad state!"));
  EXPECT_EQ(SetCalls().size(), 4u);  // alice only

  ASSERT_EQ(SQLCmdExec(handle.get(), "DROP TABLE confbkp_user_bandwidth_table;", nullptr), 0);
  ClearCalls("KORRBandwidthConfSetByID");
  EXPECT_EQ(KORRConfbkpBandwidthImportItem(0, handle.get(), "alice", "alice"), -1);
  EXPECT_TRUE(syslog.Contains("Query bandwidth fail, user : alice"));
  EXPECT_EQ(Import(handle.get(), "app_bandwidth"), 0);
  EXPECT_TRUE(SetCalls().empty());
}

TEST_F(BandwidthTest, ExportAndSetFailuresAreReported) {
  SyslogListener syslog;
  SetFailure("KORRBandwidthConfGetByID", true);
  ExportAndOpen({"app_bandwidth"}, -1);
  SetFailure("KORRBandwidthConfGetByID", false);
  EXPECT_TRUE(syslog.Contains("KORRBandwidthConfGetByID failed. user:[admin] protocol:[1] "));

  Handle handle = StoreWith(UserLimitRow("alice", 4, 1, ""));
  ASSERT_NE(handle, nullptr);
  RestoredUsers(handle.get(), {"alice"});
  SetFailure("KORRBandwidthConfSetByID", true);
  EXPECT_EQ(Import(handle.get(), "app_bandwidth"), -1);
  SetFailure("KORRBandwidthConfSetByID", false);
  EXPECT_TRUE(syslog.Contains("UserBandwidthInfoSet fail, user : alice"));
}

}  // namespace
