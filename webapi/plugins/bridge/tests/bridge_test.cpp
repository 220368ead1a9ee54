// The bridge module on real bridges and veth pairs of the sandbox's network
// namespace.
#include <gtest/gtest.h>

#include <string>

#include "bridge.h"
#include "korr/testing/sandbox.h"
#include "module_call.h"
#include "net_fixture.h"
#include "wireless_core/world.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using module_testing::HostCall;
using module_testing::Parse;

// The API name of every row in gTable.
constexpr char kApi[] = "KORR.Core.Network.Bridge";
// Prefix of the per-interface config files that a successful set writes; the tests check which of
// these files exist.
constexpr char kIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-";

class BridgeTest : public korr::services::testing::NetTest {
 protected:
  // br0 (10.1.0.1/24, member m0a) and br1 (10.2.0.1/24, member m1a); the
  // veth v0a stays outside any bridge.
  void MakeNetwork() {
    // Creates the directory that holds the ifcfg files, so that set has somewhere to write.
    korr::testing::MakeDirs("/etc/sysconfig/network-scripts");
    AddBridge("br0");
    AddVeth("m0a", "m0b");
    Enslave("m0a", "br0");
    Ip("addr add 10.1.0.1/24 dev br0");
    AddBridge("br1");
    AddVeth("m1a", "m1b");
    Enslave("m1a", "br1");
    Ip("addr add 10.2.0.1/24 dev br1");
    // v0a exists but is not a bridge, so it serves as a real name that the bridge checks refuse.
    AddVeth("v0a", "v0b");
  }
  HostCall Call(const std::string &method, const std::string &params) {
    return HostCall(gTable, kApi, method, params);
  }
};

// Without MakeNetwork the library reports no interface, and List's count <= 0 branch turns that
// into 4300.
TEST_F(BridgeTest, NoInterfacesAtAllIsAFailureNotAnEmptyList) {
  HostCall call(gTable, kApi, "list", "{}");
  EXPECT_EQ(call.Text(), R"({"error":{"code":4300},"success":false})");
  EXPECT_EQ(call.AnswerCount(), 1);
}

TEST_F(BridgeTest, ListHoldsOnlyBridgesWithTheirState) {
  MakeNetwork();
  HostCall call(gTable, kApi, "list", "{}");
  // Members m0a and m1a and veth v0a are filtered out; only br0 then br1 come back, each with its
  // address and member list.
  ASSERT_EQ(call.AnswerCount(), 1);
  EXPECT_EQ(call.Envelope()["data"],
            Parse(R"([{"ifname":"br0","ip":"10.1.0.1","netmask":"255.255.255.0","status":"up",
                       "members":["m0a"]},
                      {"ifname":"br1","ip":"10.2.0.1","netmask":"255.255.255.0","status":"up",
                       "members":["m1a"]}])"));
}

TEST_F(BridgeTest, GetAnswersOnceForEveryKindOfName) {
  MakeNetwork();
  struct Case {
    const char *params;
    const char *reply;
  };
  // Missing and numeric names fail in ReadText and get the bare text. v0a (a veth), m0a (a member)
  // and an unknown name pass ReadText but fail HasIfname, so they are echoed back as an object.
  const Case cases[] = {
      {"{}", R"({"error":{"code":4302,"errors":"ifname"},"success":false})"},
      {R"({"ifname":7})", R"({"error":{"code":4302,"errors":"ifname"},"success":false})"},
      {R"({"ifname":"v0a"})",
       R"({"error":{"code":4302,"errors":{"ifname":"v0a"}},"success":false})"},
      {R"({"ifname":"m0a"})",
       R"({"error":{"code":4302,"errors":{"ifname":"m0a"}},"success":false})"},
      {R"({"ifname":"nothere"})",
       R"({"error":{"code":4302,"errors":{"ifname":"nothere"}},"success":false})"},
      {R"({"ifname":"br1"})",
       R"({"data":{"ifname":"br1","ip":"10.2.0.1","members":["m1a"],"netmask":"255.255.255.0","status":"up"},"success":true})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    HostCall call(gTable, kApi, "get", c.params);
    EXPECT_EQ(call.Text(), c.reply);
    // AnswerCount 1 checks that no path answers twice, for example Get(name) setting an error and
    // the caller then answering again.
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

TEST_F(BridgeTest, SetRefusesMalformedConfigsBeforeTouchingAnything) {
  MakeNetwork();
  struct Case {
    const char *params;
    const char *reply;
  };
  // The first three cases fail the array check ("configs"). The next three reach the item check
  // and fail on "ifname". The empty array runs no item and succeeds without data.
  const Case cases[] = {
      {"{}", R"({"error":{"code":4302,"errors":"configs"},"success":false})"},
      {R"({"configs":"br0"})", R"({"error":{"code":4302,"errors":"configs"},"success":false})"},
      {R"({"configs":{"ifname":"br0"}})",
       R"({"error":{"code":4302,"errors":"configs"},"success":false})"},
      {R"({"configs":[5]})", R"({"error":{"code":4302,"errors":"ifname"},"success":false})"},
      {R"({"configs":[{"ifname":3}]})",
       R"({"error":{"code":4302,"errors":"ifname"},"success":false})"},
      {R"({"configs":[{"netmask":"255.0.0.0"}]})",
       R"({"error":{"code":4302,"errors":"ifname"},"success":false})"},
      {R"({"configs":[]})", R"({"success":true})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    HostCall call(gTable, kApi, "set", c.params);
    EXPECT_EQ(call.Text(), c.reply);
    EXPECT_EQ(call.AnswerCount(), 1);
  }
  // None of the cases got as far as applying br0.
  EXPECT_FALSE(PathExists(std::string(kIfcfg) + "br0"));
}

TEST_F(BridgeTest, SecondItemNoBridgeKeepsTheFirstApplied) {
  MakeNetwork();
  {
    HostCall call(gTable, kApi, "set",
                  R"({"configs":[{"ifname":"br0","netmask":"255.255.0.0"},{"ifname":"v0a"}]})");
    EXPECT_EQ(call.Text(), R"({"error":{"code":4302,"errors":"ifname"},"success":false})");
    EXPECT_EQ(call.AnswerCount(), 1);
  }
  HostCall got(gTable, kApi, "get", R"({"ifname":"br0"})");
  EXPECT_EQ(got.Envelope()["data"]["netmask"].asString(), "255.255.0.0");
  // The file holds both br0's unchanged address and the new netmask.
  const std::string ifcfg = ReadFile(std::string(kIfcfg) + "br0");
  EXPECT_NE(ifcfg.find("10.1.0.1"), std::string::npos) << ifcfg;
  EXPECT_NE(ifcfg.find("255.255.0.0"), std::string::npos) << ifcfg;
  EXPECT_FALSE(PathExists(std::string(kIfcfg) + "v0a"));
}

TEST_F(BridgeTest, FailureCarriesTheBridgesOwnCodeAndData) {
  MakeNetwork();
  struct Case {
    int code;
    const char *reply;
  };
  // 4399 comes back with the library's data; code 0 falls back to 4300 with no data.
  const Case cases[] = {
      {4399, R"({"error":{"code":4399,"errors":{"ifname":"br1"}},"success":false})"},
      {0, R"({"error":{"code":4300},"success":false})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    Json::Value world(Json::objectValue);
    // Makes the library's set of br1 fail with c.code, while br0, the first item, still succeeds.
    world["fail"]["BridgeInterface::Set br1"] = c.code;
    ASSERT_TRUE(korr::platform::wireless::WriteWorld(world));
    HostCall call(gTable, kApi, "set",
                  R"({"configs":[{"ifname":"br0","netmask":"255.255.0.0"},
                                 {"ifname":"br1","ip":"10.9.0.1"}]})");
    EXPECT_EQ(call.Text(), c.reply);
    EXPECT_EQ(call.AnswerCount(), 1);
  }
  // The failed bridge was left alone.
  HostCall got(gTable, kApi, "get", R"({"ifname":"br1"})");
  EXPECT_EQ(got.Envelope()["data"]["ip"].asString(), "10.2.0.1");
  // No ifcfg-br1 file was written in either round.
  EXPECT_FALSE(PathExists(std::string(kIfcfg) + "br1"));
}

TEST_F(BridgeTest, NewAddressesOfEveryItemAreAppliedAfterTheReply) {
  MakeNetwork();
  {
    HostCall call(gTable, kApi, "set",
                  R"({"configs":[{"ifname":"br0","ip":"10.1.0.9"},
                                 {"ifname":"br1","ip":"10.3.0.1","netmask":"255.255.0.0"}]})");
    // The data is br1's result only, because each item overwrites the reply.
    EXPECT_EQ(
        call.Text(),
        R"({"data":{"ifname":"br1","ip":"10.3.0.1","netmask":"255.255.0.0"},"success":true})");
    EXPECT_EQ(call.AnswerCount(), 1);
    // Not yet: the reply goes out on the old addresses.
    HostCall before(gTable, kApi, "get", R"({"ifname":"br0"})");
    EXPECT_EQ(before.Envelope()["data"]["ip"].asString(), "10.1.0.1");
    // Runs FinishAfterReply, which finishes the work each interface kept for after the reply.
    call.RunCallback();
  }
  HostCall br0(gTable, kApi, "get", R"({"ifname":"br0"})");
  EXPECT_EQ(br0.Envelope()["data"]["ip"].asString(), "10.1.0.9");
  // br0's netmask was not in its item, so it stays 255.255.255.0.
  EXPECT_EQ(br0.Envelope()["data"]["netmask"].asString(), "255.255.255.0");
  HostCall br1(gTable, kApi, "get", R"({"ifname":"br1"})");
  // br1 gets both new values, so the single after-reply function finished every item that needed
  // it.
  EXPECT_EQ(br1.Envelope()["data"]["ip"].asString(), "10.3.0.1");
  EXPECT_EQ(br1.Envelope()["data"]["netmask"].asString(), "255.255.0.0");
}

TEST_F(BridgeTest, ThroughWebApiCall) {
  MakeNetwork();
  // The same table, reached through the built module: status 0 and the two bridges br0 and br1.
  auto list = module_testing::WebApiCall(KORR_BRIDGE_MODULE, kApi, "list", "{}");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.reply["data"].size(), 2u);
  auto got = module_testing::WebApiCall(KORR_BRIDGE_MODULE, kApi, "get", R"({"ifname":"br0"})");
  EXPECT_EQ(got.reply["data"]["members"][0].asString(), "m0a");
}

}  // namespace
