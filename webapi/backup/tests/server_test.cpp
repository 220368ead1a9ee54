// The LAN backup server list: the hosts the host scan finds, refreshed on
// every request and listed by name without regard to case.
#include <string>

#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "platform/call_log.h"
#include "platform/hostscan.h"

namespace {

using backup_testing::Call;
using korr::testing::WriteFile;

class ServerListTest : public korr::testing::SandboxTest {};

TEST_F(ServerListTest, ListsTheHostsFoundNowByName) {
  EXPECT_EQ(korr::platform::JsonText(Call(HostServerEnum_v1, "{}").data), R"({"host_list":[]})");

  WriteFile(KORR_HOSTSCAN_FOUND_FILE, "beta 192.168.1.20\nAlpha 192.168.1.10\ngamma fe80::1\n");
  EXPECT_EQ(korr::platform::JsonText(Call(HostServerEnum_v1, "{}").data),
            R"({"host_list":[{"host":"Alpha","ip":"192.168.1.10"},)"
            R"({"host":"beta","ip":"192.168.1.20"},{"host":"gamma","ip":"fe80::1"}]})");

  // Every request scans again: a host gone is no longer listed.
  WriteFile(KORR_HOSTSCAN_FOUND_FILE, "gamma fe80::1\n");
  EXPECT_EQ(Call(HostServerEnum_v1, "{}").data["host_list"].size(), 1u);
  EXPECT_EQ(korr::testing::ReadFile(korr::platform::CallLogPath("KORRFHOSTDumpHost")), "\n\n\n");
}

TEST_F(ServerListTest, FailuresAndDemoMode) {
  EXPECT_EQ(Call(HostServerEnum_v1, "{}", true).code, 116);
  for (const char *function : {"KORRFHOSTDumpHost", "KORRFHOSTGet2Hash"}) {
    WriteFile(korr::platform::FailMarkerPath(function), "");
    EXPECT_EQ(Call(HostServerEnum_v1, "{}").code, 117) << function;
    korr::testing::RemoveTree(korr::platform::FailMarkerPath(function));
  }
  EXPECT_TRUE(Call(HostServerEnum_v1, "{}").success);
}

}  // namespace
