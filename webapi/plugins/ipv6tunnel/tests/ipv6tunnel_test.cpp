// The IPv6 tunnel module: settings in the platform's root-only file, the
// service "korrtunnel" through the SDK and the init control stand-in, the
// gateway list of the network library, and the address of a real "tun".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipv6tunnel.h"
#include "korrnetwork/net_client.h"
#include "module_call.h"
#include "platform/call_log.h"
#include "service_fixture.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;
using module_testing::HostCall;
using module_testing::Parse;

constexpr char kApi[] = "KORR.Core.Network.IPv6Tunnel";
// A success answered with a null value has no data member; kFailed and kNoStart carry
// kTunnelErrFailed (4300) and kTunnelErrStart (4314).
constexpr char kNull[] = R"({"success":true})";
constexpr char kFailed[] = R"({"error":{"code":4300},"success":false})";
constexpr char kNoStart[] = R"({"error":{"code":4314},"success":false})";

// One set of tunnel settings; anonymous true is reported as tunnel_auth false.
struct Stored {
  bool anonymous;
  std::string isp, username, password;
};

class TunnelTest : public korr::testing::ServiceTest {
 protected:
  // The link made by MakeTun is deleted after every test; the error is silenced for tests that
  // made none.
  void TearDown() override {
    std::system("ip link del tun >/dev/null 2>&1");
    ServiceTest::TearDown();
  }
  // The tunnel service, running or not; settings of provider "hinet".
  void Prepare(bool running) {
    // Registers korrtunnel as an upstart job in the given state and stores authenticated settings,
    // then clears the call record so that JobChanges shows only what the request does.
    Descriptor descriptor;
    descriptor.upstart = {"korrtunnel"};
    AddService("korrtunnel", descriptor, running ? "start/running" : "stop/waiting");
    Store({false, "hinet", "user", "secret"});
    ClearCalls();
  }
  // snprintf cuts each text to its field's size; the ASSERT returns only from Store, not from the
  // test.
  static void Store(const Stored &stored) {
    KORR_TUNNEL_CONFIG config = {};
    config.anonymous = stored.anonymous ? 1 : 0;
    snprintf(config.isp, sizeof config.isp, "%s", stored.isp.c_str());
    snprintf(config.username, sizeof config.username, "%s", stored.username.c_str());
    snprintf(config.password, sizeof config.password, "%s", stored.password.c_str());
    ASSERT_EQ(KORRTunnelConfigSet(&config), 0);
  }
  // The settings read back as JSON, to compare with a case's expected stored text.
  static Json::Value StoredJson() {
    KORR_TUNNEL_CONFIG config = {};
    EXPECT_GE(KORRTunnelConfigGet(&config), 0);
    Json::Value out(Json::objectValue);
    out["anonymous"] = config.anonymous != 0;
    out["isp"] = config.isp;
    out["username"] = config.username;
    out["password"] = config.password;
    return out;
  }
  // The network library's gateway state file, keyed by gateway type; a "fail" member makes the
  // named call fail.
  static void Gateways(const std::string &json) {
    WriteFile(korrnetwork::dbus::kGatewayStateFile, json);
  }
  static void Ip(const std::string &args) {
    ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << "ip " << args;
  }
  // "tun" as one end of a veth pair: only its addresses matter.
  static void MakeTun() {
    // Deleting tun in TearDown removes tunpeer with it, as with any veth pair.
    Ip("link add tun type veth peer name tunpeer");
    Ip("link set tun up");
  }
  static bool KernelHasIPv6() { return PathExists("/proc/net/if_inet6"); }
};

// Each case resets the sandbox with SetUp, then builds the service state, the gateway list and the
// key file before one set call.
TEST_F(TunnelTest, SetAsATableOfStateAndRequest) {
  // 40 characters, stored as the first 31: the 32-byte password field keeps one byte for the NUL.
  const std::string long_password(40, 'p');
  struct Case {
    const char *name;
    bool running;
    const char *gateways;
    const char *info_before;  // nullptr: no key file
    const char *request;
    const char *reply;
    const char *stored;  // the settings afterwards
    const char *info_after;
    std::vector<std::string> changes;
    bool running_after;
  };
  // The tunnel is the default IPv6 gateway: class ipv6tunnel with priority 0.
  const std::string default_gw = R"({"GTYPE_V6":[{"class":"ipv6tunnel","priority":0}]})";
  // Every value equals the stored state and the gateway flag, so IsChange is false: no service
  // change and no key file written.
  const std::string same =
      R"({"tunnel_enable":true,"is_default_gateway":true,"tunnel_auth":true,
          "tunnel_username":"user","tunnel_password":"secret","tunnel_isp":"hinet"})";
  const std::string kept =
      R"({"anonymous":false,"isp":"hinet","username":"user","password":"secret"})";
  const std::string password_request =
      R"({"is_default_gateway":true,"tunnel_password":")" + long_password + R"("})";
  const std::string password_stored =
      R"({"anonymous":false,"isp":"hinet","username":"user","password":")" +
      long_password.substr(0, 31) + R"("})";
  // "no gateway flag while default" is a change because Check starts the new gateway flag at
  // false, not at the current value, so the key file gets "no" and the service restarts; "turned
  // off" only stops the service, and the username and auth sent with it are never stored.
  const Case cases[] = {
      {"all values equal",
       true,
       default_gw.c_str(),
       nullptr,
       same.c_str(),
       kNull,
       kept.c_str(),
       nullptr,
       {},
       true},
      {"no gateway flag while default",
       true,
       default_gw.c_str(),
       nullptr,
       "{}",
       kNull,
       kept.c_str(),
       "is_default_gateway=no\n",
       {"stop korrtunnel", "start korrtunnel"},
       true},
      {"turned off",
       true,
       "{}",
       nullptr,
       R"({"tunnel_enable":false,"tunnel_username":"other","tunnel_auth":false})",
       kNull,
       kept.c_str(),
       nullptr,
       {"stop korrtunnel"},
       false},
      {"long password",
       true,
       "{}",
       nullptr,
       password_request.c_str(),
       kNull,
       password_stored.c_str(),
       "is_default_gateway=yes\n",
       {"stop korrtunnel", "start korrtunnel"},
       true},
      {"turned on",
       false,
       "{}",
       "is_default_gateway=yes\n",
       R"({"tunnel_enable":true,"tunnel_auth":false,"tunnel_isp":"tb"})",
       kNull,
       R"({"anonymous":true,"isp":"tb","username":"user","password":"secret"})",
       "is_default_gateway=no\n",
       {"start korrtunnel"},
       true},
      {"wrong type",
       true,
       "{}",
       nullptr,
       R"({"tunnel_isp":"tb","tunnel_enable":"yes"})",
       kFailed,
       kept.c_str(),
       nullptr,
       {},
       true},
      {"wrong text type",
       true,
       "{}",
       nullptr,
       R"({"tunnel_password":12345})",
       kFailed,
       kept.c_str(),
       nullptr,
       {},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Prepare(c.running);
    Gateways(c.gateways);
    if (c.info_before != nullptr)
      WriteFile(kTunnelInfoFile, c.info_before);
    HostCall call(gTable, kApi, "set", c.request);
    EXPECT_EQ(call.Text(), c.reply);
    EXPECT_EQ(call.AnswerCount(), 1);
    // A refused request stores nothing: in "wrong type" the valid isp "tb" is dropped because
    // every type is checked before any value is taken.
    EXPECT_EQ(StoredJson(), Parse(c.stored));
    // A case with no info_after expects the key file exactly as before, absence included.
    const char *info = c.info_after != nullptr ? c.info_after : c.info_before;
    if (info == nullptr)
      EXPECT_FALSE(PathExists(kTunnelInfoFile));
    else
      EXPECT_EQ(ReadFile(kTunnelInfoFile), info);
    // A stop of a job already stopped adds nothing, so "turned on" lists only the start, and a
    // refused request lists none.
    EXPECT_EQ(JobChanges(), c.changes);
    EXPECT_EQ(JobState("korrtunnel"), c.running_after ? "start/running" : "stop/waiting");
  }
}

TEST_F(TunnelTest, FailedStartPutsEverythingBack) {
  struct Case {
    const char *name;
    bool running;
    const char *info_before;
    std::vector<std::string> changes;
  };
  // Ran before: the stop, the failed start, then the start that brings the job back. Off before:
  // the stop of a stopped job adds nothing, only the failed start shows, and the closing stop
  // changes nothing.
  const Case cases[] = {
      {"ran before, no key file",
       true,
       nullptr,
       {"stop korrtunnel", "start korrtunnel", "start korrtunnel"}},
      {"off before, key file", false, "is_default_gateway=yes\n", {"start korrtunnel"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Prepare(c.running);
    if (c.info_before != nullptr)
      WriteFile(kTunnelInfoFile, c.info_before);
    // Only the first start fails.
    FailJob("korrtunnel", "initctl: Job failed to start\n1");
    // The request changes the settings, so new ones are written before the start and the old ones
    // written back after it fails.
    HostCall call(gTable, kApi, "set",
                  R"({"tunnel_enable":true,"tunnel_isp":"other","tunnel_password":"new"})");
    EXPECT_EQ(call.Text(), kNoStart);
    EXPECT_EQ(call.AnswerCount(), 1);
    EXPECT_EQ(StoredJson(),
              Parse(R"({"anonymous":false,"isp":"hinet","username":"user","password":"secret"})"));
    // With no key file before, the one the request wrote is removed again; otherwise its old text
    // is put back.
    if (c.info_before == nullptr)
      EXPECT_FALSE(PathExists(kTunnelInfoFile));
    else
      EXPECT_EQ(ReadFile(kTunnelInfoFile), c.info_before);
    EXPECT_EQ(JobChanges(), c.changes);
    EXPECT_EQ(JobState("korrtunnel"), c.running ? "start/running" : "stop/waiting");
  }
}

// A key file another user placed in "/tmp" is rewritten as root's, and when
// she swaps it for a link before the failed start puts the old text back,
// the link is not written through.
TEST_F(TunnelTest, KeyFilePlacedByAUserIsNeitherHandedBackNorFollowed) {
  Prepare(false);
  // The key file exists before the request, owned by uid 1000 and writable by anyone.
  WriteFile(kTunnelInfoFile, "is_default_gateway=no\n");
  ASSERT_EQ(chown(kTunnelInfoFile, 1000, 1000), 0);
  ASSERT_EQ(chmod(kTunnelInfoFile, 0666), 0);
  // The link's target, whose text must stay as it is.
  WriteFile("/etc/victim.conf", "kept\n");
  // The control tool swaps the key file for a link when it is asked to
  // start the tunnel, as she would once the file was hers.
  korr::testing::PlaceProgram("/sbin/initctl.real", korr::testing::StandInProgram("initctl"));
  WriteFile(KLIB_SERVICE_INITCTL,
            "#!/bin/sh\n"
            "if [ \"$1\" = start ]; then\n"
            "  owner=$(stat -c %u " +
                std::string(kTunnelInfoFile) +
                ")\n"
                "  echo \"$owner\" >/tmp/owner_at_start\n"
                "  rm -f " +
                kTunnelInfoFile + " && ln -s /etc/victim.conf " + kTunnelInfoFile +
                "\n"
                "fi\n"
                "exec /sbin/initctl.real \"$@\"\n",
            0755);
  // The start fails so that SetData's restore path meets the link.
  FailJob("korrtunnel", "initctl: Job failed to start\n1");
  HostCall call(gTable, kApi, "set", R"({"tunnel_enable":true,"is_default_gateway":true})");
  EXPECT_EQ(call.Text(), kNoStart);
  // Owner 0 at start: setting the key rewrote the file as root's rather than writing into uid
  // 1000's file.
  EXPECT_EQ(ReadFile("/tmp/owner_at_start"), "0\n");
  EXPECT_EQ(ReadFile("/etc/victim.conf"), "kept\n");
  struct stat st;
  ASSERT_EQ(lstat(kTunnelInfoFile, &st), 0);
  // The target keeps its text and the name is still a link afterwards: the restore neither wrote
  // through the link nor replaced it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TunnelTest, SettingsFileIsRootOnlyAndReadFailuresAnswerOnce) {
  Prepare(true);
  struct stat st;
  // The settings file holding the password is readable by root only.
  ASSERT_EQ(stat(KORR_TUNNEL_CONFIG_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password never reaches the call log.
  EXPECT_EQ(ReadFile(korr::platform::CallLogPath("KORRTunnelConfigSet")).find("secret"),
            std::string::npos);

  for (const char *method : {"get", "set"}) {
    SCOPED_TRACE(method);
    // A failing gateway query answers 4300 once, before the settings are read, for get and set
    // alike.
    Gateways(R"({"fail":{"GetGatewayListData":-1}})");
    HostCall no_gateways(gTable, kApi, method, R"({"tunnel_enable":false})");
    EXPECT_EQ(no_gateways.Text(), kFailed);
    EXPECT_EQ(no_gateways.AnswerCount(), 1);
    Gateways("{}");
    // The marker file makes KORRTunnelConfigGet fail; it is removed again so that the next method
    // and the later write test can read the settings.
    WriteFile(korr::platform::FailMarkerPath("KORRTunnelConfigGet"), "");
    HostCall no_settings(gTable, kApi, method, R"({"tunnel_enable":false})");
    EXPECT_EQ(no_settings.Text(), kFailed);
    EXPECT_EQ(no_settings.AnswerCount(), 1);
    korr::testing::RemoveTree(korr::platform::FailMarkerPath("KORRTunnelConfigGet"));
  }
  // A failed write of the settings leaves the service alone.
  WriteFile(korr::platform::FailMarkerPath("KORRTunnelConfigSet"), "");
  // The isp change reaches SetData with the service enabled, and the failed settings write returns
  // before any stop, so the running job is untouched.
  HostCall no_write(gTable, kApi, "set", R"({"tunnel_isp":"tb"})");
  EXPECT_EQ(no_write.Text(), kFailed);
  EXPECT_EQ(JobChanges(), std::vector<std::string>{});
  EXPECT_EQ(JobState("korrtunnel"), "start/running");
}

TEST_F(TunnelTest, GetReportsGatewayAndState) {
  Prepare(true);
  struct Case {
    const char *gateways;
    bool is_default;
  };
  // Only a GTYPE_V6 entry of class ipv6tunnel decides, by priority 0; the first such entry counts,
  // and a V4 entry of the same class is ignored.
  const Case cases[] = {
      {"{}", false},
      {R"({"GTYPE_V6":[{"class":"pppoe","priority":0}]})", false},
      {R"({"GTYPE_V6":[{"class":"ipv6tunnel","priority":1}]})", false},
      {R"({"GTYPE_V6":[{"class":"lan","priority":1},{"class":"ipv6tunnel","priority":0}]})", true},
      {R"({"GTYPE_V4":[{"class":"ipv6tunnel","priority":0}]})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gateways);
    Gateways(c.gateways);
    HostCall call(gTable, kApi, "get", "{}");
    // tunnel_auth is true because the stored settings are not anonymous; with no tun it is not
    // connected and has no ip.
    Json::Value expected = Parse(
        R"({"tunnel_enable":true,"tunnel_auth":true,"tunnel_username":"user",
            "tunnel_password":"secret","tunnel_isp":"hinet","tunnel_connected":false,
            "tunnel_ip":""})");
    expected["is_default_gateway"] = c.is_default;
    EXPECT_EQ(call.Envelope()["data"], expected);
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

TEST_F(TunnelTest, GetReportsTheAddressOfTun) {
  Prepare(false);
  MakeTun();
  {
    // A tun without an IPv6 address is reported as not connected, with an empty ip.
    HostCall call(gTable, kApi, "get", "{}");
    EXPECT_EQ(call.Envelope()["data"]["tunnel_enable"].asBool(), false);
    EXPECT_EQ(call.Envelope()["data"]["tunnel_connected"].asBool(), false);
    EXPECT_EQ(call.Envelope()["data"]["tunnel_ip"].asString(), "");
  }
  if (!KernelHasIPv6())
    GTEST_SKIP() << "the kernel has no IPv6 (/proc/net/if_inet6): no address to report";
  // nodad makes the address usable at once, without duplicate address detection.
  Ip("-6 addr add 2001:db8::5/64 dev tun nodad");
  HostCall call(gTable, kApi, "get", "{}");
  EXPECT_EQ(call.Envelope()["data"]["tunnel_connected"].asBool(), true);
  EXPECT_EQ(call.Envelope()["data"]["tunnel_ip"].asString(), "2001:db8::5");
}

TEST_F(TunnelTest, ThroughWebApiCall) {
  Prepare(true);
  // The set writes isp tb and "yes" into the key file, which the get and the file then show.
  auto set = module_testing::WebApiCall(KORR_IPV6TUNNEL_MODULE, kApi, "set",
                                        R"({"tunnel_isp":"tb","is_default_gateway":true})");
  EXPECT_EQ(set.status, 0);
  EXPECT_TRUE(set.reply["success"].asBool());
  auto got = module_testing::WebApiCall(KORR_IPV6TUNNEL_MODULE, kApi, "get", "{}");
  EXPECT_EQ(got.reply["data"]["tunnel_isp"].asString(), "tb");
  EXPECT_EQ(ReadFile(kTunnelInfoFile), "is_default_gateway=yes\n");
}

}  // namespace
