// The installed program's boot-phase mode ("updater -c EVENT -p FILE") on a
// unit of an old build: every boot phase runs its rows of both tables over
// the unit's files, and the system log tells which rows ran and which
// failed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korr/service_port.h"
#include "korr/testing/sandbox.h"
#include "old_unit.h"
#include "sdk/services/tests/service_fixture.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// The boot phases in the order the unit boots.
constexpr const char *kEvents[] = {"root_fs_ready", "before_network_start", "before_space_assemble",
                                   "before_kcemd_start", "before_service_start"};

// The failures one phase logged: for each failed row its build and the log
// lines the row wrote before it failed.
std::vector<std::string> FailedRows(const std::vector<std::string> &records) {
  std::vector<std::string> failed;
  std::string since;
  for (const std::string &record : records) {
    if (record.find("failed to exec ") != std::string::npos ||
        record.find("failed to update config for version") != std::string::npos) {
      failed.push_back(record.substr(record.find("failed")) + " after: " + since);
      since.clear();
      continue;
    }
    if (record.find("update config for version: ") != std::string::npos) {
      since.clear();
      continue;
    }
    since +=
        record.substr(record.find("]: ") == std::string::npos ? 0 : record.find("]: ") + 3) + " | ";
  }
  return failed;
}

class UpdateUnitTest : public korr::testing::ServiceTest {
 protected:
  // Runs every boot phase in order; the failed rows of each, by phase.
  std::vector<std::string> RunEveryPhase() {
    std::vector<std::string> failures;
    for (const char *event : kEvents) {
      SyslogListener log;
      const int status = RunBootPhase(event);
      // 0, or 255 when a row failed: never a crash.
      EXPECT_TRUE(status == 0 || status == 255) << event << ": " << status;
      for (const std::string &row : FailedRows(log.Records()))
        failures.push_back(std::string(event) + ": " + row);
      if (status != 0 && failures.empty())
        failures.push_back(std::string(event) + ": exit status " + std::to_string(status));
    }
    return failures;
  }
};

// A unit of an old build with every file the routines read: no row fails in
// any phase.
TEST_F(UpdateUnitTest, OldUnitConvertsInEveryPhase) {
  WriteOldUnit();
  for (const char *service : {"ntpd-client", "ntpd-server"}) {
    korr::testing::Descriptor d;
    d.upstart = {service};
    d.autoStart = "no";
    AddService(service, d);
  }
  korr::testing::FakeProgram pkg("/usr/korr/bin/korrpkg");
  korr::testing::FakeProgram user("/usr/korr/sbin/korruser");
  user.ExitCode(1);  // no old NRV account
  korr::testing::FakeProgram router(KORR_ROUTER_TOOL);
  const std::vector<std::string> failures = RunEveryPhase();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(korr::testing::ReadFile("/etc/korrsyslog/client.conf"),
            "server=\"10.0.0.1\"\nserver_format=\"bsd\"\n");
}

// A unit that holds nothing but its version file and its time zone: the
// rows that need a file the unit lacks fail (and only those), each phase
// still runs to its end. Row 2201 finds no package start script: nothing to
// convert, so it does not fail.
TEST_F(UpdateUnitTest, BareUnitFailsOnlyTheRowsThatNeedAFile) {
  WriteFile("/etc/VERSION.old", kOldVersion);
  korr::updater_tests::WriteUnitTimeZone();
  std::vector<std::string> failed;
  for (const std::string &failure : RunEveryPhase()) {
    // "EVENT: failed to exec BUILD after: ..." -> "EVENT: exec BUILD".
    const size_t what = failure.find("failed to ") + 10;
    failed.push_back(failure.substr(0, failure.find(':') + 2) +
                     failure.substr(what, failure.find(" after:") - what));
  }
  const std::vector<std::string> expected = {
      "root_fs_ready: exec 4977",         // the NTP services are not described
      "before_network_start: exec 4402",  // S01iptables.sh
      "before_network_start: update config for version: 2100",  // maxlanport default
      "before_service_start: exec 2198",                        // smbpasswd
      "before_service_start: exec 3186",                        // smb.conf
      "before_service_start: exec 4344",                        // smb.conf
      "before_service_start: exec 4351",                        // user-setting.ini
      "before_service_start: exec 4366",                        // syslog client file
      "before_service_start: exec 4401",                        // passwd of the unit
      "before_service_start: exec 4431",                        // eventsmtp
      "before_service_start: exec 4436",                        // session file
      "before_service_start: exec 4455",                        // session file
      "before_service_start: exec 4456",                        // /etc.defaults/profile
      "before_service_start: exec 4702",                        // user-settings.ini
      "before_service_start: exec 4906",                        // user-settings.ini
      "before_service_start: exec 4962",                        // network-scripts
      "before_service_start: exec 4989",                        // log-server ports
      "before_service_start: exec 5001",                        // log-server settings
  };
  EXPECT_EQ(failed, expected);
}

}  // namespace
