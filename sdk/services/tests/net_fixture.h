// A sandbox test with real interfaces: veth pairs and bridges made with
// iproute2 in the sandbox's own network namespace, removed again afterwards.
#ifndef KORR_SDK_SERVICES_TESTS_NET_FIXTURE_H
#define KORR_SDK_SERVICES_TESTS_NET_FIXTURE_H

#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"
#include "platform/net_device.h"

namespace korr::services::testing {

class NetTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
  }
  void TearDown() override {
    for (pid_t pid : daemons_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
      std::system(("ip link del " + *it + " >/dev/null 2>&1").c_str());
    korr::platform::SetTimeScale(1.0);
  }
  static void Ip(const std::string &args) {
    ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << "ip " << args;
  }
  // Whether the kernel reports the interface running (IFF_RUNNING).
  static bool Running(const std::string &name) {
    korr::io::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(),
                std::min(name.size(), sizeof(request.ifr_name) - 1));
    return fd.ok() && ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0 &&
           (request.ifr_flags & IFF_RUNNING) != 0;
  }
  // A veth pair, both ends up and running. The kernel sets IFF_RUNNING a
  // moment after the second end comes up, so this waits for it.
  void AddVeth(const std::string &name, const std::string &peer) {
    Ip("link add " + name + " type veth peer name " + peer);
    links_.push_back(name);
    Ip("link set " + name + " up");
    Ip("link set " + peer + " up");
    ASSERT_TRUE(korr::testing::Eventually([&] { return Running(name) && Running(peer); }))
        << name << " and " << peer << " never both report running";
  }
  void AddBridge(const std::string &name) {
    Ip("link add " + name + " type bridge");
    links_.push_back(name);
    Ip("link set " + name + " up");
  }
  // Makes port a member of bridge, as the kernel shows it in sysfs.
  void Enslave(const std::string &port, const std::string &bridge) {
    Ip("link set " + port + " master " + bridge);
    korr::testing::MakeDirs("/sys/class/net/" + port + "/brport");
  }
  // Declares name a VLAN of parent for the platform's VLAN query, with the
  // VLAN module loaded.
  static void DeclareVlan(const std::string &name, const std::string &parent) {
    korr::testing::MakeDirs("/sys/module/8021q");
    korr::testing::WriteFile(std::string(korr::platform::kVlanStateDir) + "/" + name,
                             parent + "\n");
  }

  // Starts the daemon stand-in on a literal path ("/usr/korr/sbin/ddnsd")
  // and waits for its pid file "/var/run/<name>.pid"; stopped at the end.
  pid_t StartDaemon(const std::string &path) {
    korr::testing::PlaceProgram(path, korr::testing::StandInProgram("daemon_sleeper"));
    const std::string name = path.substr(path.rfind('/') + 1);
    pid_t pid = fork();
    if (pid == 0) {
      execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    daemons_.push_back(pid);
    EXPECT_TRUE(korr::testing::Eventually([&] {
      return korr::testing::PathExists("/var/run/" + name + ".pid");
    })) << path;
    return pid;
  }
  // The hang-up signals the daemon stand-in of that name has handled, all of
  // those sent so far among them (see korr::testing::DaemonHangups).
  static int Hangups(const std::string &name) {
    const std::string pid = korr::testing::ReadFile("/var/run/" + name + ".pid");
    return korr::testing::DaemonHangups(std::stoi(pid), "/var/run/" + name + ".hup");
  }

 private:
  std::vector<std::string> links_;
  std::vector<pid_t> daemons_;
};

}  // namespace korr::services::testing

#endif  // KORR_SDK_SERVICES_TESTS_NET_FIXTURE_H
