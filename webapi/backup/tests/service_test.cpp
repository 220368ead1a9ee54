// The backup service switches: the network backup service with its SSH port
// and custom configuration, the Chronwell server, the version backup
// service; checked against the settings files, the network backup stand-in's
// state and the call logs of the platform functions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../../sdk/services/tests/service_fixture.h"
#include "handler_call.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "module.h"
#include "platform/call_log.h"
#include "platform/netbkp.h"

namespace {

using backup_testing::Call;
using backup_testing::Parse;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// This is the settings file that shell scripts source, so every value written to it must stay
// plain text.
constexpr char kInfo[] = "/etc/korrinfo.conf";
// The doubled slash names the same file as /usr/korr/etc/chronwell/server.conf, whose directory
// one test removes.
constexpr char kChronwell[] = "/usr/korr/etc/chronwell//server.conf";

// Returns one line per logged call of a platform function, with its arguments separated by tabs.
// It returns an empty list when the function was never called or the logs were cleared, because
// then no log file exists.
std::vector<std::string> CallLog(const char *function) {
  std::vector<std::string> lines;
  if (!PathExists(korr::platform::CallLogPath(function)))
    return lines;
  std::istringstream in(ReadFile(korr::platform::CallLogPath(function)));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// While this marker file exists, the named platform function fails. Tests remove it with
// RemoveTree on the same path.
void Fail(const char *function) {
  WriteFile(korr::platform::FailMarkerPath(function), "");
}

Json::Value State() {
  return PathExists(KORR_NETBKP_STATE_FILE) ? Parse(ReadFile(KORR_NETBKP_STATE_FILE))
                                            : Json::Value(Json::objectValue);
}

// Removes every call log, so later CallLog checks see only the calls made after this point.
void ClearCalls() {
  korr::testing::RemoveTree(korr::platform::kCallLogDir);
}

// A TCP port taken by a listening socket of this process.
class Listener {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free loopback port; getsockname
  // then reads back which one it chose. listen() keeps that port busy for as long as the object
  // lives.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), size), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket frees the port when the test ends.
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// MountTest lets a test mount /volume1 with MountDataVolume, which "enable" needs when no volume
// is recorded yet.
class NetworkBackupTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    WriteFile(kInfo, "hostname=\"nas\"\n");
  }
  // Service 3 on /volume1 and switched on, as after an earlier "enable".
  static void SwitchedOn() {
    // Writing the state file directly stands for an earlier "enable". ClearCalls then empties the
    // logs, so a test that calls this a second time starts again from no logged calls.
    WriteFile(
        KORR_NETBKP_STATE_FILE,
        R"({"enabled":true,"services":{"3":{"volume":"/volume1"}},"shares":["rsyncd/NetBackup"]})");
    ClearCalls();
  }
};

TEST_F(NetworkBackupTest, GetReadsTheSwitchThePortAndTheCustomConfiguration) {
  Json::Value data = Call(NetworkBackupGet_v1, "{}").data;
  EXPECT_EQ(data["enable"], false);
  EXPECT_EQ(data["rsync_sshd_port"], "22");
  EXPECT_EQ(data["enable_custom_config"], false);

  // An empty port is read as it stands, not as the default, and the custom configuration switch
  // reads "YES" in any case as on.
  WriteFile(kInfo, "rsync_sshd_port=\"\"\nuse_rsyncd_conf=\"YES\"\n");
  WriteFile(KORR_NETBKP_STATE_FILE, R"({"enabled":true})");
  data = Call(NetworkBackupGet_v1, "{}").data;
  EXPECT_EQ(data["enable"], true);
  EXPECT_EQ(data["rsync_sshd_port"], "");
  EXPECT_EQ(data["enable_custom_config"], true);

  // A value longer than the 16-byte buffer reads as the default.
  WriteFile(kInfo, "rsync_sshd_port=\"12345678901234567890\"\n");
  // Twenty digits do not fit, so the handler reports port "22".
  EXPECT_EQ(Call(NetworkBackupGet_v1, "{}").data["rsync_sshd_port"], "22");
}

TEST_F(NetworkBackupTest, EnableRegistersTheServiceWithoutRestartingIt) {
  // Without a mounted volume, "enable" fails with 4450, as a later test shows.
  MountDataVolume(1);
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 0);
  Json::Value state = State();
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["services"]["3"]["volume"], "/volume1");
  EXPECT_EQ(state["shares"][0], "rsyncd/NetBackup");
  // Service 3 is recorded on /volume1 through one call.
  EXPECT_EQ(CallLog("KORRServiceSet"), std::vector<std::string>{"3\t/volume1"});
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), std::vector<std::string>{"1"});
  // No USB support: the volume map is not asked for.
  EXPECT_TRUE(CallLog("VolumePathParseEx").empty());

  // Again while on: nothing changes, nothing restarts.
  ClearCalls();
  // The state already says enabled, so no KORRNetBkpEnable call is made.
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 0);
  EXPECT_TRUE(CallLog("KORRNetBkpEnable").empty());
}

TEST_F(NetworkBackupTest, AUsbVolumeIsMappedAndUnmapped) {
  // USB support is read from the defaults copy of the settings file.
  WriteFile("/etc.defaults/korrinfo.conf", "support_usb_volume=\"yes\"\n");
  WriteFile(KORR_NETBKP_STATE_FILE, R"({"services":{"3":{"volume":"/volumeUSB1/usbshare1-1"}}})");
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 0);
  EXPECT_TRUE(CallLog("KORRServiceSet").empty());  // the recorded volume is used
  EXPECT_EQ(State()["volume_maps"]["netbkp"], "/volumeUSB1/usbshare1-1");
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":false})").code, 0);
  // Switching off removes the volume map entry and unregisters the share.
  EXPECT_FALSE(State()["volume_maps"].isMember("netbkp"));
  EXPECT_EQ(State()["shares"].size(), 0u);
  EXPECT_EQ(State()["enabled"], false);
}

TEST_F(NetworkBackupTest, SwitchingOnFailsWithItsCodes) {
  // No volume to choose.
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 4450);
  MountDataVolume(1);
  // Recording the volume fails with 0xB00.
  Fail("KORRServiceSet");
  // A failed recording maps to 4451, not to the general 117.
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 4451);
  korr::testing::RemoveTree(korr::platform::FailMarkerPath("KORRServiceSet"));
  // Any other step; what was done before the failure stays done.
  Fail("KLIBServiceShareRegister");
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 117);
  // The state was already marked enabled before the share registration failed, and that is not
  // undone.
  EXPECT_EQ(State()["enabled"], true);
  // An empty state means off with no volume, so the next "enable" starts from the beginning and
  // reaches the failing KORRServiceSettingGet.
  WriteFile(KORR_NETBKP_STATE_FILE, "{}");
  Fail("KORRServiceSettingGet");
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true})").code, 117);
  // The Chronwell "set" with enable true also answers 117 while this marker exists.
  EXPECT_EQ(Call(ChronwellSet_v1, R"({"enable":true})").code, 117);
}

TEST_F(NetworkBackupTest, APortChangeRestartsOnlyARunningService) {
  SwitchedOn();
  // The stored port again: nothing written, no restart.
  WriteFile(kInfo, "rsync_sshd_port=\"2200\"\n");
  // The port sent equals the stored "2200", so the file is left alone.
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"rsync_sshd_port":"2200"})").code, 0);
  EXPECT_TRUE(CallLog("KORRNetBkpEnable").empty());

  // A new port while on: written, then off and on.
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"rsync_sshd_port":"2201"})").code, 0);
  EXPECT_NE(ReadFile(kInfo).find("rsync_sshd_port=\"2201\""), std::string::npos);
  // A restart is logged as KORRNetBkpEnable "0" and then "1".
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), (std::vector<std::string>{"0", "1"}));

  // While it stays off: written, nothing restarted.
  WriteFile(KORR_NETBKP_STATE_FILE, R"({"enabled":false,"services":{"3":{"volume":"/volume1"}}})");
  ClearCalls();
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":false,"rsync_sshd_port":"2202"})").code, 0);
  EXPECT_NE(ReadFile(kInfo).find("rsync_sshd_port=\"2202\""), std::string::npos);
  EXPECT_TRUE(CallLog("KORRNetBkpEnable").empty());

  // A failed restart answers 117 and keeps the port written.
  WriteFile(KORR_NETBKP_STATE_FILE, R"({"enabled":true,"services":{"3":{"volume":"/volume1"}}})");
  Fail("KORRNetBkpEnable");
  // The port is written before the restart is tried, so it stays written even though the restart
  // fails.
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"rsync_sshd_port":"2203"})").code, 117);
  EXPECT_NE(ReadFile(kInfo).find("rsync_sshd_port=\"2203\""), std::string::npos);
}

TEST_F(NetworkBackupTest, CustomConfigurationIsWrittenAndResetsShareSync) {
  SwitchedOn();
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"enable_custom_config":true})").code, 0);
  EXPECT_NE(ReadFile(kInfo).find("use_rsyncd_conf=\"yes\""), std::string::npos);
  // The share sync reset is one call with 0 and two null arguments.
  EXPECT_EQ(CallLog("KORRUISetK2K"), std::vector<std::string>{"0\t(null)\t(null)"});
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Call(NetworkBackupGet_v1, "{}").data["enable_custom_config"], true);
}

TEST_F(NetworkBackupTest, SwitchingOffTurnsTheChronwellServerOffFirst) {
  SwitchedOn();
  WriteFile(kChronwell, "enable_server=yes\n");
  ASSERT_EQ(Call(ChronwellGet_v1, "{}").data["enable"], true);
  // Without parameters "enable" is false.
  ASSERT_EQ(Call(NetworkBackupSet_v1, "{}").code, 0);
  EXPECT_EQ(ReadFile(kChronwell), "enable_server=no\n");
  // One restart through the Chronwell change, then off.
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(CallLog("KORRUISetK2K").size(), 1u);
  EXPECT_EQ(CallLog("KLIBServiceShareUnregister"), std::vector<std::string>{"rsyncd\tNetBackup"});
  EXPECT_EQ(State()["enabled"], false);

  // A failed unregistration answers 117.
  SwitchedOn();
  Fail("KLIBServiceShareUnregister");
  EXPECT_EQ(Call(NetworkBackupSet_v1, R"({"enable":false})").code, 117);
}

TEST_F(NetworkBackupTest, ChronwellFollowsTheNetworkBackupService) {
  // Off while the network backup service is off, whatever the file says.
  WriteFile(kChronwell, "enable_server=yes\n");
  // "get" reads "yes" from the file, but the service is off, so the answer is false.
  EXPECT_EQ(Call(ChronwellGet_v1, "{}").data["enable"], false);

  // On while it is off: "yes", and the network backup service on.
  korr::testing::RemoveTree("/usr/korr/etc/chronwell");
  MountDataVolume(1);
  ASSERT_EQ(Call(ChronwellSet_v1, R"({"enable":true})").code, 0);
  EXPECT_EQ(ReadFile(kChronwell), "enable_server=yes\n");
  EXPECT_EQ(State()["enabled"], true);
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), std::vector<std::string>{"1"});
  EXPECT_EQ(Call(ChronwellGet_v1, "{}").data["enable"], true);

  // The value it already reads: success, the file untouched.
  WriteFile(kChronwell, "enable_server=YES\n");
  ASSERT_EQ(Call(ChronwellSet_v1, R"({"enable":true})").code, 0);
  EXPECT_EQ(ReadFile(kChronwell), "enable_server=YES\n");

  // Off while on: "no" and one restart.
  ClearCalls();
  ASSERT_EQ(Call(ChronwellSet_v1, R"({"enable":false})").code, 0);
  EXPECT_EQ(ReadFile(kChronwell), "enable_server=no\n");
  EXPECT_EQ(CallLog("KORRNetBkpEnable"), (std::vector<std::string>{"0", "1"}));
  // Turning Chronwell off restarts the network backup service but leaves it on.
  EXPECT_EQ(State()["enabled"], true);
}

TEST_F(NetworkBackupTest, PortsAreDecimalFreeAndNeverShellText) {
  SwitchedOn();
  // This port is busy for as long as the test runs, so using it answers 4410 rather than 4400.
  Listener taken;
  // The fake records any run of reboot, which lets the test show that no port string ran as a
  // command.
  FakeProgram reboot("/sbin/reboot");
  const std::string before = ReadFile(kInfo);
  const struct {
    std::string port;
    int code;
  } kCases[] = {
      {"0", 4400},
      {"70000", 4400},
      {"65536", 4400},
      {"22;reboot", 4400},
      {"$(reboot)", 4400},
      {" 22", 4400},
      {"022", 4400},
      {"-22", 4400},
      {"22\n", 4400},
      {"2e3", 4400},
      {std::to_string(taken.port()), 4410},
  };
  for (const auto &c : kCases) {
    Json::Value params(Json::objectValue);
    params["enable"] = true;
    params["rsync_sshd_port"] = c.port;
    EXPECT_EQ(Call(NetworkBackupSet_v1, korr::platform::JsonText(params)).code, c.code) << c.port;
  }
  // Not one refused case changed the settings file.
  EXPECT_EQ(ReadFile(kInfo), before);

  // 22 and 65535 are both accepted, and the second one is the stored port afterwards.
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"rsync_sshd_port":"22"})").code, 0);
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"rsync_sshd_port":"65535"})").code, 0);
  ASSERT_EQ(Call(NetworkBackupSet_v1, R"({"enable":true,"enable_custom_config":true})").code, 0);
  // The scripts that source the file see the same values and run nothing.
  int status = -1;
  // Sourcing the file runs any shell text a value carries. The output shows the plain values and a
  // zero status, and the reboot check below shows nothing ran.
  std::string out = korr::testing::RunOutput(
      {"/bin/sh", "-c", ". /etc/korrinfo.conf; echo \"$rsync_sshd_port $use_rsyncd_conf\""},
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "65535 yes\n");
  Json::Value data = Call(NetworkBackupGet_v1, "{}").data;
  EXPECT_EQ(data["rsync_sshd_port"], "65535");
  EXPECT_TRUE(reboot.Calls().empty());
}

TEST_F(NetworkBackupTest, SetsRefuseDemoModeAndMistypedParameters) {
  // The third argument to Call requests demo mode, and each "set" refuses with 116.
  for (auto handler : {NetworkBackupSet_v1, ChronwellSet_v1, VersionBackupSet_v1})
    EXPECT_EQ(Call(handler, R"({"enable":true})", true).code, 116);
  // Demo mode is refused before the state is queried, so KORRNetBkpIsEnabled was never called.
  EXPECT_FALSE(PathExists(korr::platform::CallLogPath("KORRNetBkpIsEnabled")));
  const struct {
    backup_testing::Handler handler;
    const char *params;
  } kCases[] = {
      {NetworkBackupSet_v1, R"({"enable":"yes"})"},
      {NetworkBackupSet_v1, R"({"enable":1})"},
      {NetworkBackupSet_v1, R"({"rsync_sshd_port":22})"},
      {NetworkBackupSet_v1, R"({"rsync_sshd_port":["22"]})"},
      {NetworkBackupSet_v1, R"({"enable_custom_config":null})"},
      {ChronwellSet_v1, R"({"enable":{}})"},
      {VersionBackupSet_v1, R"({"enable":"true"})"},
  };
  // Any wrong JSON type is 4400, including a string "true" or "yes" for a boolean and a number or
  // array for the port.
  for (const auto &c : kCases)
    EXPECT_EQ(Call(c.handler, c.params).code, 4400) << c.params;
  // No refused parameters reached the state file.
  EXPECT_FALSE(PathExists(KORR_NETBKP_STATE_FILE));
}

class VersionBackupTest : public korr::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    korr::testing::Descriptor img;
    img.upstart = {"img_backupd"};
    img.autoStart = "no";
    // The job does not start on its own, so its state comes only from the version backup requests.
    AddService("img_backupd", img);
  }
};

TEST_F(VersionBackupTest, StartsAndStopsImgBackupdOnlyOnAChange) {
  EXPECT_EQ(Call(VersionBackupGet_v1, "{}").data["enable"], false);
  ASSERT_EQ(Call(VersionBackupSet_v1, R"({"enable":false})").code, 0);
  // Switching off while already off changes no job.
  EXPECT_TRUE(JobChanges().empty());

  ASSERT_EQ(Call(VersionBackupSet_v1, R"({"enable":true})").code, 0);
  EXPECT_EQ(JobState("img_backupd"), "start/running");
  EXPECT_EQ(Call(VersionBackupGet_v1, "{}").data["enable"], true);
  ClearCalls();
  ASSERT_EQ(Call(VersionBackupSet_v1, R"({"enable":true})").code, 0);
  // Enabling while on starts nothing again.
  EXPECT_TRUE(JobChanges().empty());

  // Without parameters, "enable" is false, so the job stops.
  ASSERT_EQ(Call(VersionBackupSet_v1, "{}").code, 0);
  EXPECT_EQ(JobState("img_backupd"), "stop/waiting");
  EXPECT_EQ(Call(VersionBackupGet_v1, "{}").data["enable"], false);

  // The job start fails with this message, and the handler answers 117.
  FailJob("img_backupd", "start: Job failed to start");
  EXPECT_EQ(Call(VersionBackupSet_v1, R"({"enable":true})").code, 117);
}

}  // namespace
