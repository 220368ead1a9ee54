// The configuration update engine: row selection, order, failures, and the
// version file and event name that start it.
#include "config_update.h"

#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>

#include "updater_fixture.h"

#include <string>
#include <vector>

namespace {

using namespace korr::updater_tests;

std::vector<int> gCalls;
int gFailingRow = -1;

// A routine that records its row number and fails when told to.
template <int Row>
int Record() {
  gCalls.push_back(Row);
  return Row == gFailingRow ? -1 : Row;  // a positive result is a success too
}

constexpr uint32_t kService = CONFIG_EVENT_BEFORE_SERVICE_START;
constexpr uint32_t kUpdateNetwork = CONFIG_EVENT_BEFORE_NETWORK_START;
constexpr uint32_t kRootFs = CONFIG_EVENT_ROOT_FS_READY;

// Builds not sorted, as in the real table.
const CONFIG_UPDATE_ITEM kTable[] = {
    {0, Record<0>, kService},          {0, Record<1>, kUpdateNetwork},
    {4436, Record<2>, kService},       {4437, Record<3>, kService},
    {4438, Record<4>, kService},       {3738, Record<5>, kUpdateNetwork},
    {3199, Record<6>, kService},       {3134, Record<7>, kService},
    {4402, Record<8>, kUpdateNetwork}, {4355, Record<9>, kRootFs},
    {0, nullptr, CONFIG_EVENT_ALL},    {0, Record<10>, kService},  // past the end: never runs
};

class ConfigUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    gCalls.clear();
    gFailingRow = -1;
  }
};

struct SelectionCase {
  unsigned int build;
  int event;
  std::vector<int> rows;
};

TEST_F(ConfigUpdateTest, RunsTheChosenRowsInTableOrder) {
  const SelectionCase cases[] = {
      // Rows of build 0, then every build at or above the previous one.
      {4437, CONFIG_EVENT_BEFORE_SERVICE_START, {0, 3, 4}},
      // Table order wins over build order (3738 before 4402; 3199 before 3134).
      {3000, CONFIG_EVENT_BEFORE_NETWORK_START, {1, 5, 8}},
      {3150, CONFIG_EVENT_BEFORE_SERVICE_START, {0, 2, 3, 4, 6}},
      {4355, CONFIG_EVENT_ROOT_FS_READY, {9}},
      {4356, CONFIG_EVENT_ROOT_FS_READY, {}},
      // "all": every event, still by build.
      {5015, CONFIG_EVENT_ALL, {0, 1}},
      {4400, CONFIG_EVENT_ALL, {0, 1, 2, 3, 4, 8}},
      {1, CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE, {}},
  };
  for (const SelectionCase &c : cases) {
    gCalls.clear();
    EXPECT_EQ(ConfigUpdateTableRun(c.build, c.event, kTable), 0);
    EXPECT_EQ(gCalls, c.rows) << "build " << c.build << " event " << c.event;
  }
}

TEST_F(ConfigUpdateTest, AFailingRowIsLoggedAndTheWalkGoesOn) {
  SyslogListener syslog;
  gFailingRow = 3;
  EXPECT_EQ(ConfigUpdateTableRun(4437, CONFIG_EVENT_BEFORE_SERVICE_START, kTable), -1);
  EXPECT_EQ(gCalls, (std::vector<int>{0, 3, 4}));
  EXPECT_TRUE(syslog.Contains("update config for version: 4437"));
  EXPECT_TRUE(syslog.Contains("failed to exec 4437"));

  gCalls.clear();
  gFailingRow = 0;  // a row of build 0 names the previous build
  EXPECT_EQ(ConfigUpdateTableRun(4437, CONFIG_EVENT_BEFORE_SERVICE_START, kTable), -1);
  EXPECT_EQ(gCalls, (std::vector<int>{0, 3, 4}));
  EXPECT_TRUE(syslog.Contains("failed to update config for version: 4437"));
}

struct OriginCase {
  const char *content;  // NULL: no version file
  const char *event;
  int result;
  CONFIG_UPDATE_ORIGIN origin;
  const char *logged;
};

TEST_F(ConfigUpdateTest, OriginComesFromTheVersionFileAndTheEventName) {
  const OriginCase cases[] = {
      {"buildnumber=\"4437\"\nsmallfixnumber=\"2\"\n",
       "before_service_start",
       0,
       {4437, 2, 4},
       "kxmversion: 4437, smallfixnumber: 2, event: before_service_start"},
      {"buildnumber=5014\n", "all", 0, {5014, -1, 6}, "smallfixnumber: -1, event: all"},
      {"buildnumber=3738\n", "before_network_start", 0, {3738, -1, 1}, nullptr},
      {"buildnumber=3738\n", "before_space_assemble", 0, {3738, -1, 2}, nullptr},
      {"buildnumber=3738\n", "before_kcemd_start", 0, {3738, -1, 3}, nullptr},
      {"buildnumber=3738\n", "root_fs_ready", 0, {3738, -1, 5}, nullptr},
      {"buildnumber=3738\n", "all ", -1, {}, "bad parameters: all "},
      {"buildnumber=3738\n", "ALL", -1, {}, "bad parameters: ALL"},
      {"buildnumber=0\n", "all", -1, {}, "bad original version number: 0, event: all"},
      {"majorversion=5\n", "all", -1, {}, "failed to get buildnumber from /etc/test.VERSION"},
      {"buildnumber=\n", "all", -1, {}, "failed to get buildnumber"},
      {"buildnumber=12345678901234567890123456789012345678901234567890123456789012345\n",
       "all",
       -1,
       {},
       "failed to get buildnumber"},
      {nullptr, "all", -1, {}, "failed to get buildnumber"},
      // Out of range: refused, never wrapped (4294967297 would read as 1).
      {"buildnumber=4294967297\n",
       "all",
       -1,
       {},
       "buildnumber=4294967297 in [/etc/test.VERSION] is out of range"},
      {"buildnumber=3738\nsmallfixnumber=-2147483649\n",
       "all",
       -1,
       {},
       "smallfixnumber=-2147483649 in [/etc/test.VERSION] is out of range"},
  };
  for (const OriginCase &c : cases) {
    korr::testing::ResetSandbox();
    SyslogListener syslog;
    if (c.content != nullptr) {
      WriteFile("/etc/test.VERSION", c.content);
    }
    CONFIG_UPDATE_ORIGIN origin{-7, -7, -7};
    EXPECT_EQ(ConfigUpdateOriginGet("/etc/test.VERSION", c.event, &origin), c.result)
        << c.event << " / " << (c.content ? c.content : "(none)");
    if (c.result == 0) {
      EXPECT_EQ(origin.buildnumber, c.origin.buildnumber);
      EXPECT_EQ(origin.smallfixnumber, c.origin.smallfixnumber);
      EXPECT_EQ(origin.event, c.origin.event);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(syslog.Contains(c.logged)) << c.logged;
    }
  }
}

TEST_F(ConfigUpdateTest, NullArgumentsAreRefused) {
  SyslogListener syslog;
  CONFIG_UPDATE_ORIGIN origin{};
  EXPECT_EQ(ConfigUpdateOriginGet(nullptr, "all", &origin), -1);
  EXPECT_EQ(ConfigUpdateOriginGet("/etc/x", nullptr, &origin), -1);
  EXPECT_EQ(ConfigUpdateOriginGet("/etc/x", "all", nullptr), -1);
  EXPECT_TRUE(syslog.Contains("bad parameters"));
}

TEST_F(ConfigUpdateTest, BuiltInTablesAreTerminated) {
  // Walking them must end. From a build above every row's build only the
  // rows of every pass run, and none of them fails on a fresh tree that
  // holds what every unit has: its time zone, its port count and smb.conf.
  korr::updater_tests::WriteUnitTimeZone();
  WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"2\"\n");
  WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup = WORKGROUP\n");
  EXPECT_EQ(ConfigUpdateTableRun(0xFFFFFFFFu, CONFIG_EVENT_ALL, gConfigUpdateTable), 0);
  EXPECT_EQ(ConfigUpdateTableRun(1, CONFIG_EVENT_ALL, gMigrationTable), 0);
}

}  // namespace
