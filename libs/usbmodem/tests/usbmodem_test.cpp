// The modem client against the daemon stand-in on a private session bus of
// the sandbox, and the modem interfaces of a sysfs fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "korr/usbmodem.h"
#include "korr/usbmodem_client.h"
#include "platform/json_store.h"

namespace {

namespace ui = korrwireless::usbmodem_ui;
using korr::platform::JsonStore;
using korr::platform::JsonText;
using korr::testing::Eventually;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::PlaceProgram;
using korr::testing::SandboxTest;
using korr::testing::StandInProgram;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using Lines = std::vector<std::string>;

constexpr char kStateDir[] = "/run/platform/usbmodemd";
constexpr char kBus[] = "unix:path=/run/usbmodem-test-bus";

// Runs argv with its standard output on a pipe; the pid, and the read end.
pid_t Spawn(const std::vector<std::string> &argv, int *out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const auto &arg : argv)
      args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  return pid;
}

// Everything until end of file, or the first line when first_line is set.
std::string ReadOutput(int fd, bool first_line) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (first_line && c == '\n')
      break;
    text += c;
  }
  close(fd);
  return text;
}

bool Running(pid_t pid) {
  return kill(pid, 0) == 0;
}

class UsbModem : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    StartBus();
  }
  void TearDown() override {
    StopDaemons();
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      EXPECT_TRUE(Eventually([&] { return !Running(bus_pid_); }));
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    SandboxTest::TearDown();
  }

  // A session bus of its own: the daemon forks, prints its address and pid,
  // and lets its output go. The address is the same in every test, and
  // given without the bus's id, since libdbus reads it once per process.
  void StartBus() {
    int out = -1;
    pid_t launcher = Spawn({"/usr/bin/dbus-daemon", "--session", std::string("--address=") + kBus,
                            "--fork", "--print-address=1", "--print-pid=1"},
                           &out);
    ASSERT_GT(launcher, 0);
    std::string text = ReadOutput(out, false);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    bus_pid_ = std::atoi(text.c_str() + newline + 1);
    ASSERT_GT(bus_pid_, 0) << text;
    setenv("DBUS_SESSION_BUS_ADDRESS", kBus, 1);
  }

  // The daemon stand-in placed at path and started; returns once it owns
  // its name on the bus.
  void StartDaemon(const std::string &path = "/usr/sbin/korrusbmodemd") {
    PlaceProgram(path, StandInProgram("korrusbmodemd"));
    int out = -1;
    pid_t pid = Spawn({path}, &out);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_EQ(ReadOutput(out, true), "READY");
  }

  // A process of the daemon's name that is not on the bus.
  void StartSleeperNamedDaemon() {
    PlaceProgram("/usr/sbin/korrusbmodemd", StandInProgram("daemon_sleeper"));
    int out = -1;
    pid_t pid = Spawn({"/usr/sbin/korrusbmodemd"}, &out);
    ASSERT_GT(pid, 0);
    close(out);
    children_.push_back(pid);
    ASSERT_TRUE(Eventually([] { return PathExists("/var/run/korrusbmodemd.pid"); }));
  }

  void StopDaemons() {
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }

  static void WriteState(const Json::Value &state) {
    JsonStore store;
    ASSERT_TRUE(store.Open(kStateDir, true));
    ASSERT_TRUE(store.Write("state", state));
  }
  static Json::Value State() {
    JsonStore store;
    Json::Value state;
    EXPECT_TRUE(store.Open(kStateDir, false));
    EXPECT_TRUE(store.Read("state", &state));
    return state;
  }
  // The recorded calls as "Method signature [args]".
  static Lines Calls() {
    Lines lines;
    Json::Value state = State();
    for (const auto &call : state["calls"])
      lines.push_back(call["method"].asString() + " " + call["signature"].asString() + " " +
                      JsonText(call["args"]));
    return lines;
  }

  // One modem "dev1" on ppp100 whose SIM is ready, PIN "1234".
  static Json::Value OneModem() {
    Json::Value state(Json::objectValue);
    Json::Value &modem = state["modems"]["dev1"];
    modem["ifname"] = "ppp100";
    modem["info"] = "vendor=Acme model=M1";
    modem["profile"] = "apn=internet";
    modem["sim_state"] = "READY";
    modem["pin"] = "1234";
    modem["puk"] = "87654321";
    modem["pin_enabled"] = false;
    modem["connected"] = false;
    return state;
  }

 private:
  pid_t bus_pid_ = -1;
  std::vector<pid_t> children_;
};

TEST_F(UsbModem, EachCallSendsItsMethodAndArgumentsInOrder) {
  WriteState(OneModem());
  StartDaemon();

  EXPECT_EQ(ui::Connect("dev1"), 1);
  EXPECT_TRUE(State()["modems"]["dev1"]["connected"].asBool());
  EXPECT_EQ(ui::Disconnect("dev1"), 1);
  EXPECT_EQ(ui::GetUSBModem("dev1"), "vendor=Acme model=M1");
  EXPECT_EQ(ui::SetProfile("dev1", "apn=web"), 1);
  EXPECT_EQ(ui::GetProfile("dev1"), "apn=web");
  EXPECT_EQ(ui::SetPIN("dev1", "1234", "4321", true), 1);
  EXPECT_EQ(ui::GetSimInfo("dev1"), R"({"pin_enabled":true,"state":"READY"})");
  std::string devid = "old";
  EXPECT_EQ(ui::GetDevIdByIfName("ppp100", devid), 1);
  EXPECT_EQ(devid, "dev1");
  Lines ifs, modems;
  EXPECT_EQ(ui::GetUSBModemIfList(ifs), 1);
  EXPECT_EQ(ifs, Lines{"ppp100"});
  EXPECT_EQ(ui::GetUSBModemList(modems), 1);
  EXPECT_EQ(modems, Lines{"dev1"});
  EXPECT_EQ(Calls(), (Lines{
                         R"(Connect s ["dev1"])",
                         R"(Disconnect s ["dev1"])",
                         R"(GetUSBModem s ["dev1"])",
                         R"(SetProfile ss ["dev1","apn=web"])",
                         R"(GetProfile s ["dev1"])",
                         R"(SetPIN sssb ["dev1","1234","4321",true])",
                         R"(GetSimInfo s ["dev1"])",
                         R"(GetDevIdByIfName s ["ppp100"])",
                         R"(GetUSBModemIfList  [])",
                         R"(GetUSBModemList  [])",
                     }));
}

TEST_F(UsbModem, LockedSimCodesOfTheDaemonReachTheCaller) {
  Json::Value state = OneModem();
  state["modems"]["dev1"]["sim_state"] = "PIN_REQUIRED";
  WriteState(state);
  StartDaemon();
  SyslogListener syslog;

  // A wrong PIN is the daemon's -2; the third wrong try locks the SIM
  // behind its PUK.
  EXPECT_EQ(ui::UnlockSIM("dev1", "0000"), -2);
  EXPECT_TRUE(syslog.Contains("uilib.cpp:"));
  EXPECT_TRUE(syslog.Contains("Failed to unlock SIM of device: dev1"));
  EXPECT_EQ(ui::UnlockSIM("dev1", "1234"), 1);
  EXPECT_EQ(ui::SetPIN("dev1", "0000", "1111", false), -2);
  EXPECT_TRUE(syslog.Contains("Failed to set SIM's PIN of device: dev1"));
  EXPECT_EQ(ui::SetPIN("dev1", "0000", "1111", false), -2);
  EXPECT_EQ(ui::SetPIN("dev1", "0000", "1111", false), -2);
  EXPECT_EQ(State()["modems"]["dev1"]["sim_state"].asString(), "PUK_REQUIRED");
  // A SIM not waiting for its PIN: -3.
  EXPECT_EQ(ui::UnlockSIM("dev1", "1234"), -3);
  EXPECT_EQ(ui::UnlockPIN("dev1", "00000000", "5555"), -2);
  EXPECT_TRUE(syslog.Contains("Failed to unlock PIN of device: dev1"));
  EXPECT_EQ(ui::UnlockPIN("dev1", "87654321", "5555"), 1);
  EXPECT_EQ(State()["modems"]["dev1"]["pin"].asString(), "5555");
  EXPECT_EQ(Calls().back(), R"(UnlockPIN sss ["dev1","87654321","5555"])");
}

// Every function on a daemon that fails the call with code -7: the three SIM
// calls pass the code on, the others give -1 or an empty text, each logged.
// A SIM call answered with a text (a positive send result) is a success.
TEST_F(UsbModem, FailedCallsFoldIntoTheirResults) {
  Json::Value state = OneModem();
  for (const char *method :
       {"Connect", "Disconnect", "GetUSBModem", "GetSimInfo", "UnlockSIM", "UnlockPIN", "SetPIN",
        "SetProfile", "GetProfile", "GetDevIdByIfName", "GetUSBModemIfList", "GetUSBModemList"})
    state["fail"][method] = -7;
  WriteState(state);
  StartDaemon();
  SyslogListener syslog;

  EXPECT_EQ(ui::Connect("dev1"), -1);
  EXPECT_EQ(ui::Disconnect("dev1"), -1);
  EXPECT_EQ(ui::UnlockSIM("dev1", "1234"), -7);
  EXPECT_EQ(ui::UnlockPIN("dev1", "87654321", "1"), -7);
  EXPECT_EQ(ui::SetPIN("dev1", "1234", "1", true), -7);
  EXPECT_EQ(ui::SetProfile("dev1", "apn=x"), -1);
  EXPECT_EQ(ui::GetUSBModem("dev1"), "");
  EXPECT_EQ(ui::GetSimInfo("dev1"), "");
  EXPECT_EQ(ui::GetProfile("dev1"), "");
  std::string devid = "kept";
  EXPECT_EQ(ui::GetDevIdByIfName("ppp100", devid), -1);
  EXPECT_EQ(devid, "kept");
  Lines list{"kept"};
  EXPECT_EQ(ui::GetUSBModemIfList(list), -1);
  EXPECT_EQ(ui::GetUSBModemList(list), -1);
  EXPECT_EQ(list, Lines{"kept"});
  EXPECT_EQ(Calls().size(), 12u);
  for (const char *message : {
           "Failed to get dev1 usbmodem data",
           "Failed to get dev1 sim info",
           "Failed to unlock SIM of device: dev1",
           "Failed to unlock PIN of device: dev1",
           "Failed to set SIM's PIN of device: dev1",
           "Failed to set profile of device: dev1",
           "Failed to get dev1 profile",
           "Failed to get usbmodem devid by ifname (ppp100)",
           "Failed to get usbmodem interface list",
           "Failed to get usbmodem list",
       })
    EXPECT_TRUE(syslog.Contains(message)) << message;
  // Connect and Disconnect fail silently: ten messages for twelve calls.
  EXPECT_EQ(syslog.Records().size(), 10u);

  state = State();
  state["fail"] = Json::Value(Json::objectValue);
  for (const char *method : {"UnlockSIM", "UnlockPIN", "SetPIN"})
    state["reply"][method] = "accepted";
  state["modems"]["dev1"]["sim_state"] = "PIN_REQUIRED";
  WriteState(state);
  EXPECT_EQ(ui::UnlockSIM("dev1", "9"), 1);
  EXPECT_EQ(ui::UnlockPIN("dev1", "9", "9"), 1);
  EXPECT_EQ(ui::SetPIN("dev1", "9", "9", false), 1);
}

TEST_F(UsbModem, ListRepliesSplitAtNewlines) {
  struct Case {
    const char *reply;
    Lines want;
  } cases[] = {
      {"a\n\nb\n", {"x", "a", "", "b"}},
      {"a\nb", {"x", "a", "b"}},
      {"\n", {"x", ""}},
      {"", {"x"}},
  };
  Json::Value state = OneModem();
  WriteState(state);
  StartDaemon();
  for (const auto &c : cases) {
    SCOPED_TRACE(JsonText(c.reply));
    state = State();
    state["reply"]["GetUSBModemList"] = c.reply;
    state["reply"]["GetUSBModemIfList"] = c.reply;
    WriteState(state);
    Lines modems{"x"}, ifs{"x"};
    EXPECT_EQ(ui::GetUSBModemList(modems), 1);
    EXPECT_EQ(modems, c.want);
    EXPECT_EQ(ui::GetUSBModemIfList(ifs), 1);
    EXPECT_EQ(ifs, c.want);
  }
}

// Nothing reaches the daemon while no process "korrusbmodemd" runs, even
// when the service is on the bus; a process of that name that is not on the
// bus is not ready either.
TEST_F(UsbModem, NotReadyDaemonGetsNothing) {
  WriteState(OneModem());
  for (bool on_bus : {true, false}) {
    SCOPED_TRACE(on_bus ? "service under another name" : "process not on the bus");
    if (on_bus)
      StartDaemon("/usr/sbin/modemd");
    else
      StartSleeperNamedDaemon();
    SyslogListener syslog;
    std::string devid = "kept";
    Lines list{"kept"};
    EXPECT_EQ(ui::Connect("dev1"), 0);
    EXPECT_EQ(ui::Disconnect("dev1"), 0);
    EXPECT_EQ(ui::UnlockSIM("dev1", "1234"), 0);
    EXPECT_EQ(ui::UnlockPIN("dev1", "1", "2"), 0);
    EXPECT_EQ(ui::SetPIN("dev1", "1", "2", true), 0);
    EXPECT_EQ(ui::SetProfile("dev1", "p"), 0);
    EXPECT_EQ(ui::GetDevIdByIfName("ppp100", devid), 0);
    EXPECT_EQ(ui::GetUSBModemIfList(list), 0);
    EXPECT_EQ(ui::GetUSBModemList(list), 0);
    EXPECT_EQ(ui::GetUSBModem("dev1"), "");
    EXPECT_EQ(ui::GetSimInfo("dev1"), "");
    EXPECT_EQ(ui::GetProfile("dev1"), "");
    EXPECT_EQ(devid, "kept");
    EXPECT_EQ(list, Lines{"kept"});
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(syslog.Records().empty());
    StopDaemons();
  }
}

// Texts that are not UTF-8 cannot travel on the bus: the call fails before
// anything is sent, and the caller's process lives on.
TEST_F(UsbModem, TextsThatAreNotUtf8AreNeverSent) {
  WriteState(OneModem());
  StartDaemon();
  EXPECT_EQ(ui::GetUSBModem("dev\xff"), "");
  EXPECT_EQ(ui::UnlockSIM("dev1", "12\xc3"), -1);
  EXPECT_EQ(ui::SetPIN("dev1", "1234", "\x80", true), -1);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UsbModem, ModemInterfacesAreThePppUnitsFromOneHundredUp) {
  KLIBSZLIST *list = KLIBCSzListAlloc(0);
  ASSERT_NE(list, nullptr);
  ASSERT_GE(KLIBCSzListPush(&list, "keep"), 0);
  // No entry at all: 0, the list untouched.
  EXPECT_EQ(KORRUSBModemEnumIf(&list), 0);
  MakeDirs("/sys/class/net");
  EXPECT_EQ(KORRUSBModemEnumIf(&list), 0);
  for (const char *name : {"ppp0", "ppp7", "ppp99", "ppp100", "ppp101", "pppx", "eth0"})
    MakeDirs(std::string("/sys/class/net/") + name);
  WriteFile("/sys/class/net/ppp102", "not a folder");
  EXPECT_EQ(list->count, 1);

  SyslogListener syslog;
  EXPECT_EQ(KORRUSBModemEnumIf(&list), 2);
  ASSERT_EQ(list->count, 3);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "keep");
  Lines found{KLIBCSzListGet(list, 1), KLIBCSzListGet(list, 2)};
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Lines{"ppp100", "ppp101"}));
  EXPECT_TRUE(syslog.Contains("usbmodem_enum_if.c:"));
  EXPECT_TRUE(syslog.Contains("Failed to parse usbmodem id [/sys/class/net/pppx]"));
  KLIBCSzListFree(list);

  EXPECT_EQ(KORRUSBModemEnumIf(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
