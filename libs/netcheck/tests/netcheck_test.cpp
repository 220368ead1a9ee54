// The reachability checks against scripted ping and traceroute output, the
// sandbox's own routing table and its /etc/hosts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korr/netcheck.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;
using Args = std::vector<std::string>;

// Tests the netcheck functions inside a sandbox whose ping and traceroute are replaced by
// FakeProgram scripts. Each script prints the configured stdout and stderr, exits with the
// configured code and records its argument vectors, which ArgsOf strips of argv[0] for comparison.
// Routing tests build a veth pair with a default route through the ip command. Name tests point
// the resolver at files and a one-attempt, one-second name server setup, so only /etc/hosts
// decides the lookups.
Args ArgsOf(const korr::testing::FakeCall &call) {
  return Args(call.argv.begin() + 1, call.argv.end());
}

class NetCheck : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // /usr/local/sbin comes first so execvp finds the fakes before any system tool.
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ping_ = std::make_unique<FakeProgram>("/usr/local/sbin/ping");
    trace_ = std::make_unique<FakeProgram>("/usr/local/sbin/traceroute");
  }
  void TearDown() override {
    // Links are deleted in reverse order of creation, and errors are ignored so a half-built setup
    // still tears down.
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
      std::system(("ip link del " + *it + " >/dev/null 2>&1").c_str());
    SandboxTest::TearDown();
  }
  // The failure message includes the ip arguments. Because the helper returns void, ASSERT_EQ
  // leaves only the helper, not the calling test.
  static void Ip(const std::string &args) {
    ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << "ip " << args;
  }
  // An interface "wan0" with a default route through 10.9.0.254.
  void AddDefaultRoute() {
    Ip("link add wan0 type veth peer name wan0p");
    links_.push_back("wan0");
    Ip("link set wan0 up");
    Ip("link set wan0p up");
    Ip("addr add 10.9.0.1/24 dev wan0");
    Ip("route add default via 10.9.0.254 dev wan0");
  }
  FakeProgram &ping() { return *ping_; }
  FakeProgram &trace() { return *trace_; }

 private:
  std::unique_ptr<FakeProgram> ping_, trace_;
  std::vector<std::string> links_;
};

// The expected codes are KORR_NETCHK values: 5 unreachable, 10 bad address, 6 packet loss, and 1
// when nothing matches and the status is non-zero. Every case runs the fake exactly once.
TEST_F(NetCheck, PingOutcomesFromOutputAndStatus) {
  struct Case {
    const char *out, *err;
    int code, want;
  } cases[] = {
      {"3 packets transmitted, 3 received, 0% packet loss\n", "", 0, 0},
      {"", "", 0, 0},
      {"", "ping: sendto: Network is unreachable\n", 1, 5},
      // Only the whole line means unreachable.
      {"ping: sendto: Network is unreachable now\n", "", 1, 1},
      {"", "ping: bad address 'nowhere'\n", 1, 10},
      {"3 packets transmitted, 0 received, 100% packet loss\n", "", 1, 6},
      {"something odd\n", "", 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.out) + c.err);
    ping().Stdout(c.out).Stderr(c.err).ExitCode(c.code);
    EXPECT_EQ(isTargetAlive("10.0.0.1", 4), c.want);
  }
  auto calls = ping().Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(ArgsOf(calls[0]), (Args{"-c", "3", "-w", "4", "10.0.0.1"}));
}

// Option-like, empty and null targets are refused before ping runs. The shell-looking target
// reaches ping as one argument, so the marker file is never removed.
TEST_F(NetCheck, TargetsNeverBecomeOptionsOrShellText) {
  for (const char *bad : {"-f", "--help", ""})
    EXPECT_EQ(isTargetAlive(bad, 3), 1) << bad;
  EXPECT_EQ(isTargetAlive(nullptr, 3), 1);
  EXPECT_EQ(checkServerAlive(nullptr), 1);
  EXPECT_TRUE(ping().Calls().empty());

  WriteFile("/tmp/marker-absent", "");
  EXPECT_EQ(checkServerAlive("a;rm /tmp/marker-absent"), 0);
  auto calls = ping().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ArgsOf(calls[0]), (Args{"-c", "3", "-w", "10", "a;rm /tmp/marker-absent"}));
  EXPECT_TRUE(korr::testing::PathExists("/tmp/marker-absent"));
}

TEST_F(NetCheck, MissingToolIsAFailure) {
  // With the fake gone and PATH narrowed to its directory, execvp fails, the child exits 127, and
  // that status maps to 1.
  unlink("/usr/local/sbin/ping");
  setenv("PATH", "/usr/local/sbin", 1);
  EXPECT_EQ(isTargetAlive("10.0.0.1", 1), 1);
}

// Debian's own ping answers for the sandbox's loopback.
TEST_F(NetCheck, RealPingReachesLoopback) {
  // Removing the fake lets PATH fall through to the system ping.
  unlink("/usr/local/sbin/ping");
  EXPECT_EQ(isTargetAlive("127.0.0.1", 5), 0);
}

TEST_F(NetCheck, PublicLevelFromTracerouteHops) {
  const std::string head = "traceroute to 8.8.8.8 (8.8.8.8), 5 hops max, 60 byte packets\n";
  struct Case {
    const char *name;
    std::string out;
    // Level -7 marks runs that end before getPublicIPLevel writes level.
    int code, want, level;  // level -7: left as it was
  } cases[] = {
      {"private, private, public",
       head + " 1  192.168.1.1  0.4 ms  0.3 ms  0.3 ms\n"
              " 2  10.20.0.1  3.1 ms  3.0 ms  3.2 ms\n"
              " 3  203.0.113.9  9.8 ms  9.9 ms  9.7 ms\n"
              " 4  8.8.8.8  12.0 ms  12.1 ms  12.2 ms\n",
       0, 0, 2},
      {"asterisks only", head + " 1  * * *\n 2  * * *\n", 0, 1, -1},
      {"asterisks then public", head + " 1  * * *\n 2  198.51.100.7  5.0 ms\n", 0, 0, 1},
      {"host unreachable", head + " 1  192.168.1.1  0.4 ms !H  *  *\n", 0, 5, -7},
      {"unknown mark", head + " 1  192.168.1.1  0.4 ms ?\n", 0, 5, -7},
      {"sendto", "traceroute: sendto: Network is unreachable\n", 1, 4, -7},
      {"status", head + " 1  198.51.100.7  5.0 ms\n", 2, 1, -7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    trace().Stdout(c.out).ExitCode(c.code);
    int level = -7;
    EXPECT_EQ(getPublicIPLevel(level, 5), c.want);
    EXPECT_EQ(level, c.level);
  }
  EXPECT_EQ(ArgsOf(trace().Calls().at(0)), (Args{"-n", "-I", "-m", "5", "8.8.8.8"}));
}

TEST_F(NetCheck, MaxHopsOutOfRangeRunsNothing) {
  // 10 is the first rejected count, and -1 fails through its unsigned cast; neither case starts
  // traceroute.
  for (int hops : {10, -1, 1000}) {
    int level = -7;
    EXPECT_EQ(getPublicIPLevel(level, hops), 1) << hops;
    EXPECT_EQ(level, -7);
  }
  EXPECT_TRUE(trace().Calls().empty());
}

// With no default route, the name is cleared and checkGwIfEnable gives 3 (NO_GW_IF). The gateway
// check refuses its empty target without pinging.
TEST_F(NetCheck, RoutingTableWithoutDefaultRoute) {
  char name[16] = "stale";
  EXPECT_EQ(getDefaultGatewayIF(name, sizeof name), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(checkGwIfEnable(name, sizeof name), 3);
  EXPECT_EQ(checkGwIfEnable(nullptr, 16), 1);
  char gateway[16] = "";
  EXPECT_EQ(checkDefaultGatewaySetting(gateway, sizeof gateway), 1);
  EXPECT_EQ(checkDefaultGatewaySetting(nullptr, 16), 1);
  EXPECT_TRUE(ping().Calls().empty());
}

// The small buffer shows truncation to size-1. After packet loss, code 6 leaves the caller's
// buffer as it was.
TEST_F(NetCheck, RoutingTableWithDefaultRoute) {
  AddDefaultRoute();
  char name[16] = "";
  EXPECT_EQ(getDefaultGatewayIF(name, sizeof name), 0);
  EXPECT_STREQ(name, "wan0");
  char small[3] = "";
  EXPECT_EQ(getDefaultGatewayIF(small, sizeof small), 0);
  EXPECT_STREQ(small, "wa");
  EXPECT_EQ(checkGwIfEnable(name, sizeof name), 0);

  char gateway[16] = "";
  EXPECT_EQ(checkDefaultGatewaySetting(gateway, sizeof gateway), 0);
  EXPECT_STREQ(gateway, "10.9.0.254");
  EXPECT_EQ(ArgsOf(ping().Calls().at(0)), (Args{"-c", "3", "-w", "3", "10.9.0.254"}));

  ping().Stdout("3 packets transmitted, 0 received, 100% packet loss\n").ExitCode(1);
  char untouched[16] = "keep";
  EXPECT_EQ(checkDefaultGatewaySetting(untouched, sizeof untouched), 6);
  EXPECT_STREQ(untouched, "keep");
}

// Packet loss drops to the external-address check, which gives 11 until a valid address is in
// /var/run/korr_external_ip; non-address text still gives 11.
TEST_F(NetCheck, ConnectToWANFallsBackToExternalAddress) {
  EXPECT_EQ(checkConnectToWAN(), 0);
  EXPECT_EQ(ArgsOf(ping().Calls().at(0)), (Args{"-c", "3", "-w", "3", "8.8.8.8"}));
  ping().Stdout("3 packets transmitted, 0 received, 100% packet loss\n").ExitCode(1);
  EXPECT_EQ(checkConnectToWAN(), 11);
  EXPECT_EQ(checkHasExternalIP(), 11);
  WriteFile("/var/run/korr_external_ip", "203.0.113.50\n");
  EXPECT_EQ(checkConnectToWAN(), 0);
  WriteFile("/var/run/korr_external_ip", "not an address\n");
  EXPECT_EQ(checkHasExternalIP(), 11);
}

// Covers loopback, link-local and 100.64/10, plus addresses just outside 172.16/12, 192.168/16 and
// 100.64/10, partial and empty text, and null.
TEST(PrivateAddresses, Ranges) {
  for (const char *ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "127.0.0.1",
                         "169.254.1.1", "100.64.0.1"})
    EXPECT_EQ(KORRNetIsPrivateIP(ip), 1) << ip;
  for (const char *ip :
       {"8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "100.128.0.1", "", "10.1"})
    EXPECT_EQ(KORRNetIsPrivateIP(ip), 0) << ip;
  EXPECT_EQ(KORRNetIsPrivateIP(nullptr), 0);
}

class NameCheck : public NetCheck {
 protected:
  void SetUp() override {
    NetCheck::SetUp();
    WriteFile("/etc/nsswitch.conf", "hosts: files dns\n");
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n");
  }
};

TEST_F(NameCheck, ResolvesThroughHostsFile) {
  WriteFile("/etc/hosts", std::string("10.1.2.3 ") + gWANFQDNList[0] + "\n");
  char ip[16] = "";
  EXPECT_EQ(resolveFQDNToIP(ip, sizeof ip, gWANFQDNList[0]), 0);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_EQ(resolveFQDNToIP(ip, sizeof ip, gWANFQDNList[1]), -1);
  EXPECT_EQ(resolveFQDNToIP(nullptr, 16, gWANFQDNList[0]), -1);
  EXPECT_EQ(resolveFQDNToIP(ip, sizeof ip, nullptr), -1);
}

// No listed name resolves, giving 8. One of the two resolving is enough for 0. A failing WAN check
// gives 7 before any child is forked.
TEST_F(NameCheck, DNSSettingOutcomes) {
  WriteFile("/etc/hosts", "127.0.0.1 localhost\n");
  EXPECT_EQ(checkDNSSetting(), 8);
  WriteFile("/etc/hosts", std::string("10.1.2.3 ") + gWANFQDNList[1] + "\n");
  EXPECT_EQ(checkDNSSetting(), 0);
  ping().Stdout("3 packets transmitted, 0 received, 100% packet loss\n").ExitCode(1);
  EXPECT_EQ(checkDNSSetting(), 7);
}

// The caller's child blocks on the gate pipe until its end closes. If checkDNSSetting reaped any
// child, the final waitpid would not see exit status 42.
TEST_F(NameCheck, CallersOwnChildStaysWaitable) {
  WriteFile("/etc/hosts", std::string("10.1.2.3 ") + gWANFQDNList[0] + "\n");
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t own = fork();
  if (own == 0) {
    close(gate[1]);
    char byte;
    ssize_t n = read(gate[0], &byte, 1);  // until the parent closes its end
    _exit(n == 0 ? 42 : 1);
  }
  close(gate[0]);
  EXPECT_EQ(checkDNSSetting(), 0);
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

}  // namespace
