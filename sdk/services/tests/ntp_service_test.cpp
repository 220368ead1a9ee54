// The NTP settings with their two services: reading the enable flags and
// the stored servers, and applying a record (configuration, then services).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/timezone.h"
#include "service_fixture.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::HoldingProcess;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Registers ntpd-client and ntpd-server as upstart services that do not start by themselves, so
// their state changes only through the NTP calls under test.
class NtpServiceTest : public korr::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char *service : {"ntpd-client", "ntpd-server"}) {
      Descriptor d;
      d.upstart = {service};
      d.autoStart = "no";
      AddService(service, d);
    }
  }
};

// The servers come from /etc/korrinfo.conf and the enable flags from the run keys. The client key
// is set on; the server key is never set and reads as off.
TEST_F(NtpServiceTest, SettingsReadTheServicesAndTheStoredServers) {
  WriteFile("/etc/korrinfo.conf",
            "ntpdate_period=\"daily\"\nntpdate_server=\"time.example.com\"\n");
  ASSERT_EQ(KLIBServicecfgRunKeySet("ntpd-client", KLIB_SERVICE_RUNKEY_ON), 0);
  KORR_NTP_CONF conf;
  // Filling conf with 'x' shows that KORRNtpGet writes every checked field, including the empty
  // backup server that the file lacks.
  std::memset(&conf, 'x', sizeof(conf));
  ASSERT_EQ(KORRNtpGet(&conf), 1);
  EXPECT_EQ(conf.clientEnabled, 1);
  EXPECT_EQ(conf.serverEnabled, 0);
  EXPECT_STREQ(conf.szPeriod, "daily");
  EXPECT_STREQ(conf.szServer, "time.example.com");
  EXPECT_STREQ(conf.szServerBackup, "");
  EXPECT_EQ(KORRNtpGet(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // Even a shared hold of the korrinfo lock by another process makes the read fail with
  // KLIBC_ERR_LOCK_FAILED.
  HoldingProcess holder(
      [] { return KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_SHARED, 0) == 0; });
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(KORRNtpGet(&conf), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
}

// Enabling the client writes /etc/ntp.conf with the given server and starts ntpd-client with its
// run key on. The server's key stays off.
TEST_F(NtpServiceTest, ApplyingStartsRestartsAndStopsTheServices) {
  KORR_NTP_CONF conf{};
  conf.clientEnabled = 1;
  std::strcpy(conf.szServer, "time.example.com");
  ASSERT_EQ(KORRNtpSet(&conf), 1);
  EXPECT_EQ(JobState("ntpd-client"), "start/running");
  EXPECT_EQ(RunKey("ntpd-client"), KLIB_SERVICE_RUNKEY_ON);
  EXPECT_EQ(RunKey("ntpd-server"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(ReadFile("/etc/ntp.conf").substr(0, 23), "server time.example.com");

  // Enabled already: restarted; the server is started too.
  ClearCalls();
  conf.serverEnabled = 1;
  ASSERT_EQ(KORRNtpSet(&conf), 1);
  // The client was already running, so a stop of ntpd-client appears among the changes, meaning a
  // restart.
  std::vector<std::string> changes = JobChanges();
  EXPECT_NE(std::find(changes.begin(), changes.end(), "stop ntpd-client"), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "start ntpd-server"), changes.end());
  EXPECT_EQ(JobState("ntpd-server"), "start/running");

  conf.clientEnabled = 0;
  conf.serverEnabled = 0;
  ASSERT_EQ(KORRNtpSet(&conf), 1);
  EXPECT_EQ(RunKey("ntpd-client"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(RunKey("ntpd-server"), KLIB_SERVICE_RUNKEY_OFF);
  // With the client off, the daemon's file uses the fixed fallback server line instead of the
  // stored server.
  EXPECT_EQ(ReadFile("/etc/ntp.conf").substr(0, 18), "server 127.127.1.0");
}

// A failed start of ntpd-client makes KORRNtpSet return -1 and logs the service name, while the
// rest of the work goes on.
TEST_F(NtpServiceTest, AFailedServiceCallIsLoggedAndReported) {
  FailJob("ntpd-client", "initctl: Job failed to start");
  KORR_NTP_CONF conf{};
  conf.clientEnabled = 1;
  conf.serverEnabled = 1;
  std::strcpy(conf.szServer, "time.example.com");
  SyslogListener syslog;
  EXPECT_EQ(KORRNtpSet(&conf), -1);
  EXPECT_TRUE(syslog.Contains("Failed to start [ntpd-client]"));
  // The configuration is written and the other service still handled.
  EXPECT_EQ(ReadFile("/etc/ntp.conf").substr(0, 23), "server time.example.com");
  EXPECT_EQ(JobState("ntpd-server"), "start/running");

  // Nothing is applied when the configuration cannot be written.
  ClearCalls();
  // A line break in the server makes the configuration write fail, and then no job is touched.
  std::strcpy(conf.szServer, "a\nb");
  EXPECT_EQ(KORRNtpSet(&conf), -1);
  EXPECT_TRUE(JobChanges().empty());
}

}  // namespace
