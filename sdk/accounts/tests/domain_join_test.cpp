// The domain join: a table of join and leave scenarios against scripted
// domain tools, with every touched file compared after each failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts_fixture.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace {

using korr::accounts_tests::AccountsTest;
using korr::testing::FakeCall;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Written before each scenario; its [public] section must come through a join untouched.
constexpr char kSmbConf[] = "/usr/korr/etc/smb.conf";
constexpr char kSmbBefore[] =
    "# settings\n"
    "[global]\n"
    "\tworkgroup=WORKGROUP\n"
    "\tsecurity=user\n"
    "\tnetbios name=KXM\n"
    "[public]\n"
    "\tpath=/volume1/public\n";

// Every file a join may change; "" stands for a missing file.
const char *const kWatched[] = {
    kSmbConf,
    "/usr/korr/etc/private/workgroup",
    "/usr/korr/etc/private/domain_user",
    "/usr/korr/etc/private/domain_group",
    "/usr/korr/etc/private/domain_group_member",
    "/usr/korr/etc/private/domain_list",
    "/usr/korr/etc/private/.db.domain_user.1",
    "/usr/korr/etc/private/.db.domain_group.1",
    "/etc/nsswitch.conf",
    "/etc/krb5.conf",
    "/etc/korrinfo.conf",
};

// Maps each watched path to "=" plus its contents, or "" when missing. The prefix keeps an empty
// file distinct from a missing one, so comparing two snapshots shows whether a failed run restored
// every file.
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> files;
  for (const char *path : kWatched)
    files[path] = PathExists(path) ? "=" + ReadFile(path) : "";
  return files;
}

class DomainJoinTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Each fake stands at its path, and its recorded runs (arguments, input and requested
    // environment) are read back through Calls().
    net_ = std::make_unique<FakeProgram>("/usr/bin/net");
    kinit_ = std::make_unique<FakeProgram>("/usr/korr/sbin/kinit");
    nmblookup_ = std::make_unique<FakeProgram>("/usr/bin/nmblookup");
    wbinfo_ = std::make_unique<FakeProgram>("/usr/bin/wbinfo");
    sync_time_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrsyncdctime");
    dc_test_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrdctest");
    WriteTree();
  }
  // The unit before each scenario: a stand-alone box with lists of an old
  // membership, and the domain tools' usual answers.
  void WriteTree() {
    // Rewritten per case, so the leave test can run several cases inside one test.
    WriteFile(kSmbConf, kSmbBefore);
    WriteFile("/etc/resolv.conf", "");
    WriteFile("/etc/korrinfo.conf", "hostname=\"kxm\"\ndomainjoined=\"no\"\n");
    WriteFile("/usr/korr/etc/private/workgroup", "Workgroup: OLD\n");
    WriteFile("/usr/korr/etc/private/domain_user", "OLD\\alice\n");
    WriteFile("/usr/korr/etc/private/domain_group", "OLD\\staff\n");
    WriteFile("/usr/korr/etc/private/domain_group_member", "OLD\\staff:alice\n");
    WriteFile("/usr/korr/etc/private/domain_list", "OLD\n");
    WriteFile("/usr/korr/etc/private/.db.domain_user.1", "db-user");
    WriteFile("/usr/korr/etc/private/.db.domain_group.1", "db-group");
    // Reset clears each fake's answers and recorded runs before the defaults below are set.
    for (FakeProgram *fake :
         {net_.get(), kinit_.get(), nmblookup_.get(), wbinfo_.get(), sync_time_.get()})
      fake->Reset();
    // Defaults: "ads info" reports the realm and workgroup, "lookup ldap" gives two addresses, and
    // any other net run exits 1, so a scenario must add a rule for its join to succeed; kinit
    // succeeds with nothing on stderr.
    net_->When({"ads", "info"}, 0, "Realm: EXAMPLE.COM\nWorkgroup: EXAMPLE\n");
    net_->When({"lookup", "ldap"}, 0, "10.0.0.5\n10.0.0.6\n");
    net_->ExitCode(1);
    kinit_->ExitCode(0).Stderr("");
  }

  // op 1 joins and op 0 leaves. blKeepServices 1 avoids the service pause that fails in this
  // sandbox, as the failure test shows.
  static KORR_WIN_JOIN Request(int op, const char *domain, const char *dcs = "") {
    KORR_WIN_JOIN request{};
    request.op = op;
    request.blKeepServices = 1;
    request.szDomain = const_cast<char *>(domain);
    request.szUser = const_cast<char *>("EXAMPLE\\admin");
    request.szPassword = const_cast<char *>("s3cret pass");
    // snprintf truncates dcs to the field and always NUL-terminates it.
    snprintf(request.szDCList, sizeof(request.szDCList), "%s", dcs);
    return request;
  }
  // value starts zeroed and the return is ignored, so an absent key reads as "".
  static std::string State(const char *key) {
    char value[1024] = {};
    KLIBCFileGetKeyValue(KORR_WIN_STATE_FILE, key, value, sizeof(value), 0);
    return value;
  }
  static std::string Global(const char *key) {
    char value[1024] = {};
    if (KLIBCFileGetSectionValue(kSmbConf, "global", key, value, sizeof(value)) != 0)
      return "<none>";
    return value;
  }
  // The net runs that joined (or tried to): the arguments after "join".
  std::vector<std::string> JoinTries() const {
    // argv[1] is the method and argv[2] is "join"; a run with more than 8 arguments has its server
    // at argv[8]. For example, net ads join -U admin -s /usr/korr/etc/smb.ads -S dc1 has 9
    // arguments and is recorded as "ads -S dc1".
    std::vector<std::string> tries;
    for (const FakeCall &call : net_->Calls()) {
      if (call.argv.size() > 2 && call.argv[2] == "join")
        tries.push_back(call.argv.size() > 8 ? call.argv[1] + " -S " + call.argv[8] : call.argv[1]);
    }
    return tries;
  }

  std::unique_ptr<FakeProgram> net_, kinit_, nmblookup_, wbinfo_, sync_time_, dc_test_;
};

TEST_F(DomainJoinTest, AdsJoinWritesTheMembershipAndKeepsThePasswordOffCommandLines) {
  SyslogListener log;
  net_->When({"ads", "join"}, 0);
  // Records PASSWD from each net run's environment.
  net_->RecordEnv({"PASSWD"});
  KORR_WIN_JOIN request = Request(1, "example.com");
  ASSERT_EQ(KORRWinJoin1(&request), 0) << State("winstate_error");
  EXPECT_EQ(State("winstate_error"), "success");
  EXPECT_EQ(Global("security"), "ads");
  EXPECT_EQ(Global("realm"), "EXAMPLE.COM");
  EXPECT_EQ(Global("workgroup"), "EXAMPLE");
  EXPECT_EQ(Global("netbios name"), "KXM");
  EXPECT_NE(ReadFile(kSmbConf).find("[public]\n\tpath=/volume1/public\n"), std::string::npos);
  EXPECT_EQ(ReadFile("/usr/korr/etc/private/workgroup"), "Workgroup: EXAMPLE\n");
  // The temporary config used for the ads join is removed afterwards.
  EXPECT_FALSE(PathExists("/usr/korr/etc/smb.ads"));
  // The lists of the old membership are gone.
  EXPECT_FALSE(PathExists("/usr/korr/etc/private/domain_list"));
  EXPECT_FALSE(PathExists("/usr/korr/etc/private/.db.domain_user.1"));
  std::string info = ReadFile("/etc/korrinfo.conf");
  EXPECT_NE(info.find("domainjoined=\"yes\""), std::string::npos) << info;

  auto kinit = kinit_->Calls();
  ASSERT_EQ(kinit.size(), 1u);
  // kinit gets the user without its domain prefix, joined to the realm; the password arrives on
  // stdin with a newline.
  EXPECT_EQ(kinit[0].argv, (std::vector<std::string>{"/usr/korr/sbin/kinit", "admin@EXAMPLE.COM"}));
  EXPECT_EQ(kinit[0].input, "s3cret pass\n");
  EXPECT_NE(ReadFile("/etc/krb5.conf").find("default_realm = EXAMPLE.COM"), std::string::npos);
  // No argument vector holds the password: net gets it in PASSWD, in its
  // own environment, for the join and for the stored authentication user.
  std::vector<FakeCall> all = net_->Calls();
  // Gathers the runs of every other fake except dc_test_.
  for (const auto *fake : {kinit_.get(), nmblookup_.get(), wbinfo_.get(), sync_time_.get()})
    for (const FakeCall &call : fake->Calls())
      all.push_back(call);
  for (const FakeCall &call : all) {
    for (const std::string &argument : call.argv)
      EXPECT_EQ(argument.find("s3cret"), std::string::npos) << argument;
  }
  std::vector<std::vector<std::string>> with_password;
  for (const FakeCall &call : net_->Calls()) {
    auto passwd = call.env.find("PASSWD");
    if (passwd != call.env.end() && passwd->second == "s3cret pass")
      with_password.push_back(call.argv);
  }
  // Exactly two net runs carry the password: the join with the temporary config, and setauthuser.
  EXPECT_EQ(with_password,
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/net", "ads", "join", "-U", "admin", "-s", "/usr/korr/etc/smb.ads"},
                {"/usr/bin/net", "setauthuser", "-U", "admin"}}));
  for (const std::string &record : log.Records())
    EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
}

// One join scenario: the request, the tools' answers and what the unit
// holds afterwards.
struct JoinCase {
  const char *name;
  const char *domain;
  const char *dcs;
  const char *netbios_name;  // the box's own name in smb.conf
  int kinit_failures;        // kinit runs that fail before one succeeds (-1: all)
  std::vector<std::vector<std::string>> net_ok;  // net argument sets that succeed
  // Expected return of KORRWinJoin1.
  int result;
  const char *security;  // afterwards ("user" = unchanged)
  // Expected JoinTries(), in order.
  std::vector<std::string> tries;
  // Expected start of winstate_error.
  const char *error;
};

// In the fourth case, the entries with a blank or a slash are skipped: after the plain ads try,
// the DCs are tried from the last valid entry back (dc3:389, then dc1.example.com), and only the
// dc1 try succeeds. When every try fails, the ads pair is run twice before rpc. In the last case
// the domain equals the box's own name and is refused before any join.
const JoinCase kJoinCases[] = {
    {"kinit fails: RPC join",
     "example.com",
     "",
     "KXM",
     -1,
     {{"rpc", "join"}},
     0,
     "domain",
     {"rpc"},
     "kinit: Preauthentication failed"},
    {"kinit fails with the DC list, '*' retries without it",
     "example.com",
     "dc1.example.com,*",
     "KXM",
     2,
     {{"ads", "join"}},
     0,
     "ads",
     {"ads"},
     "kinit exit status 1"},
    {"kinit fails with the DC list and no '*': RPC join",
     "example.com",
     "dc1.example.com",
     "KXM",
     2,
     {{"rpc", "join"}},
     0,
     "domain",
     {"rpc"},
     "kinit exit status 1"},
    {"join retried at each DC from the last, odd entries skipped",
     "example.com",
     "dc1.example.com,bad host,dc/2,dc3:389,*",
     "KXM",
     0,
     {{"ads", "join", "-S", "dc1.example.com"}},
     0,
     "ads",
     {"ads", "ads -S dc3:389", "ads -S dc1.example.com"},
     "success"},
    {"every join fails",
     "example.com",
     "dc1",
     "KXM",
     0,
     {},
     -1,
     "user",
     {"ads", "ads -S dc1", "ads", "ads -S dc1", "rpc"},
     "join domain fail"},
    {"own name is the NetBIOS name",
     "example",
     "",
     "EXAMPLE",
     0,
     {{"ads", "join"}},
     -1,
     "user",
     {},
     "Invalid workgroup name."},
};

// gtest prints the case by its name instead of its raw bytes.
void PrintTo(const JoinCase &c, std::ostream *out) {
  *out << c.name;
}

// Each scenario is a test of its own, on a fresh unit.
class DomainJoinScenarioTest : public DomainJoinTest,
                               public ::testing::WithParamInterface<JoinCase> {};

TEST_P(DomainJoinScenarioTest, JoinScenarios) {
  const JoinCase &c = GetParam();
  SCOPED_TRACE(c.name);
  std::string smb = kSmbBefore;
  // Puts the case's NetBIOS name into the smb.conf template.
  smb.replace(smb.find("KXM"), 3, c.netbios_name);
  WriteFile(kSmbConf, smb);
  for (const auto &args : c.net_ok)
    net_->When(args, 0);
  // -1: every kinit run fails, with the preauthentication message on stderr.
  if (c.kinit_failures < 0)
    kinit_->ExitCode(1).Stderr("kinit: Preauthentication failed\n");
  // Runs answered by the rule exit with 1 but say nothing: success needs
  // the exit status 0 too.
  if (c.kinit_failures > 0)
    kinit_->When({"admin@EXAMPLE.COM"}, 1, "", c.kinit_failures);
  // Taken after this scenario's smb.conf is written, so a failed run must restore exactly this
  // state.
  auto before = Snapshot();
  KORR_WIN_JOIN request = Request(1, c.domain, c.dcs);
  EXPECT_EQ(KORRWinJoin1(&request), c.result);
  EXPECT_EQ(Global("security"), c.security);
  EXPECT_EQ(JoinTries(), c.tries);
  std::string error = State("winstate_error");
  // Only a prefix is compared, because the stored error may carry more text after it.
  EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << error;
  if (c.result != 0) {
    EXPECT_EQ(Snapshot(), before);
  }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "kinit fails: RPC join" becomes "kinit_fails__RPC_join".
INSTANTIATE_TEST_SUITE_P(Cases, DomainJoinScenarioTest, ::testing::ValuesIn(kJoinCases),
                         [](const ::testing::TestParamInfo<JoinCase> &info) {
                           std::string name = info.param.name;
                           for (char &c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

TEST_F(DomainJoinTest, FailureAfterTheConfigurationChangedPutsEveryFileBack) {
  // The join itself succeeds; pausing the SMB services (unknown here) fails.
  net_->When({"ads", "join"}, 0);
  auto before = Snapshot();
  KORR_WIN_JOIN request = Request(1, "example.com", "dc1.example.com");
  // With 0, the run must pause the SMB services after the join, which fails here. Every watched
  // file must be restored and smb.ads removed.
  request.blKeepServices = 0;
  EXPECT_EQ(KORRWinJoin1(&request), -1);
  EXPECT_EQ(State("winstate_error"), "Error System.");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(PathExists("/usr/korr/etc/smb.ads"));
}

TEST_F(DomainJoinTest, LeaveChecksTheWorkgroupName) {
  struct Case {
    const char *workgroup;
    int result;
  } cases[] = {{"MY GROUP", 0}, {"A/B", -1}, {"A\nsecurity=share", -1}, {"A;B", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.workgroup);
    WriteTree();
    WriteFile(kSmbConf,
              "[global]\n\tworkgroup=EXAMPLE\n\tsecurity=ads\n\trealm=EXAMPLE.COM\n"
              "\tpassword server=dc1\n");
    auto before = Snapshot();
    KORR_WIN_JOIN request = Request(0, c.workgroup);
    EXPECT_EQ(KORRWinJoin1(&request), c.result);
    if (c.result != 0) {
      EXPECT_EQ(State("winstate_error"), "Invalid workgroup name.");
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    // A leave sets security back to user and realm to "*", drops the password server, and runs no
    // net command.
    EXPECT_EQ(Global("security"), "user");
    EXPECT_EQ(Global("realm"), "*");
    EXPECT_EQ(Global("workgroup"), "MY GROUP");
    EXPECT_EQ(Global("password server"), "<none>");
    EXPECT_TRUE(net_->Calls().empty());
  }
}

TEST_F(DomainJoinTest, ShellMetacharactersArriveLiterally) {
  // Each shell metacharacter must arrive literally: /tmp/pwned must not appear, and kinit and net
  // get the user and password byte for byte.
  const std::string odd = "$(touch /tmp/pwned);`id`|x&'\"";
  net_->When({"ads", "join"}, 0);
  net_->RecordEnv({"PASSWD"});
  KORR_WIN_JOIN request = Request(1, "example.com", "");
  std::string user = "ad" + odd;
  std::string password = "pw" + odd;
  request.szUser = user.data();
  request.szPassword = password.data();
  ASSERT_EQ(KORRWinJoin1(&request), 0);
  EXPECT_FALSE(PathExists("/tmp/pwned"));
  auto kinit = kinit_->Calls();
  ASSERT_EQ(kinit.size(), 1u);
  EXPECT_EQ(kinit[0].argv[1], user + "@EXAMPLE.COM");
  EXPECT_EQ(kinit[0].input, password + "\n");
  bool joined = false;
  // FakeCall is taken by value because env's operator[] is not const.
  for (FakeCall call : net_->Calls())
    joined = joined || (call.argv.size() > 4 && call.argv[2] == "join" && call.argv[4] == user &&
                        call.env["PASSWD"] == password);
  EXPECT_TRUE(joined);

  // net would take what follows a '%' in the user name as the password.
  net_->Reset();
  std::string split = "admin%guess";
  request.szUser = split.data();
  EXPECT_EQ(KORRWinJoin1(&request), -1);
  for (const FakeCall &call : net_->Calls())
    EXPECT_FALSE(call.argv.size() > 2 && call.argv[2] == "join");
}

TEST_F(DomainJoinTest, StateKeepsTheFirstErrorOfARun) {
  // After a start, the first error is kept as winstate_func and winstate_error, and a later error
  // is stored only under its own function's key. A new start clears the error, and "success" then
  // takes its place.
  EXPECT_EQ(KORRWinState1Set("KORRWinJoin1", "start"), 0);
  EXPECT_EQ(KORRWinState1Set("WINIWorkgroup", "Can't get domain workgroup."), 0);
  EXPECT_EQ(KORRWinState1Set("WINIDoKrb5Login", "Error System."), 0);
  EXPECT_EQ(State("winstate_func"), "WINIWorkgroup");
  EXPECT_EQ(State("winstate_error"), "Can't get domain workgroup.");
  EXPECT_EQ(State("WINIDoKrb5Login"), "Error System.");
  EXPECT_EQ(KORRWinState1Set("KORRWinJoin1", "start"), 0);
  EXPECT_EQ(KORRWinState1Set("KORRWinJoin1", "success"), 0);
  EXPECT_EQ(State("winstate_error"), "success");
}

TEST_F(DomainJoinTest, KdcAddressesFillTheFieldWithWholeEntriesOnly) {
  std::string lines;
  // 1000 addresses overflow szDCAddrs. The result must be whole entries joined by commas, shorter
  // than the field, and match the file's start.
  for (int i = 0; i < 1000; ++i)
    lines += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
  WriteFile("/usr/korr/etc/private/kdc_ip", lines);
  KORR_WIN_JOIN request{};
  ASSERT_EQ(KORRWinIGetKDCIP(request.szDCAddrs, sizeof(request.szDCAddrs)), 1);
  std::string joined = request.szDCAddrs;
  EXPECT_LT(joined.size(), sizeof(request.szDCAddrs));
  EXPECT_EQ(lines.substr(0, joined.size() + 1), [&] {
    std::string expected = joined + ",";
    for (char &ch : expected)
      ch = ch == ',' ? '\n' : ch;
    return expected;
  }());
  WriteFile("/usr/korr/etc/private/kdc_ip", "");
  // An empty address file gives -1.
  EXPECT_EQ(KORRWinIGetKDCIP(request.szDCAddrs, sizeof(request.szDCAddrs)), -1);
}

TEST_F(DomainJoinTest, KinitNeedsExitStatusZeroAsWellAsSilence) {
  KORR_WIN_JOIN request = Request(1, "EXAMPLE.COM");
  snprintf(request.szRealm, sizeof(request.szRealm), "EXAMPLE.COM");
  // Exit status 1 with an empty stderr still fails the login.
  kinit_->ExitCode(1);
  EXPECT_EQ(WINIDoKrb5Login(&request, 0), -1);
  kinit_->ExitCode(0);
  EXPECT_EQ(WINIDoKrb5Login(&request, 0), 0);
}

TEST_F(DomainJoinTest, WorkgroupFromNmblookup) {
  // net fails, so the workgroup comes from nmblookup -A on the DC list's first address, with '*'
  // skipped and ":389" dropped.
  net_->Reset();
  net_->ExitCode(1);
  // Of the two #1c group lines, the one named EXAMPLE is taken, not INet~Services.
  nmblookup_->Stdout(
      "Looking up status of 10.0.0.5\n"
      "\tINet~Services  #1c$ - #GROUP$ M <ACTIVE>\n"
      "\tDC1             #00$ -         M <ACTIVE>\n"
      "\tEXAMPLE         #1c$ - #GROUP$ M <ACTIVE>\n");
  char workgroup[64] = {};
  ASSERT_EQ(WINIWorkgroup(workgroup, sizeof(workgroup), "*,10.0.0.5:389"), 0);
  EXPECT_STREQ(workgroup, "EXAMPLE");
  EXPECT_EQ(ReadFile("/usr/korr/etc/private/workgroup"), "Workgroup: EXAMPLE\n");
  EXPECT_EQ(nmblookup_->Calls().at(0).argv,
            (std::vector<std::string>{"/usr/bin/nmblookup", "-A", "10.0.0.5"}));
  char read[64] = {};
  EXPECT_EQ(WINIReadADSWorkgroup(read, sizeof(read)), 0);
  EXPECT_STREQ(read, "EXAMPLE");
}

// A workgroup name may hold blanks: what the discovery writes reads back
// whole, never cut at the first blank.
TEST_F(DomainJoinTest, WorkgroupWithBlanksReadsBackWhole) {
  net_->Reset();
  net_->When({"ads", "info"}, 0, "Realm: EXAMPLE.COM\nWorkgroup: MY GROUP\n");
  char workgroup[64] = {};
  ASSERT_EQ(WINIWorkgroup(workgroup, sizeof(workgroup), "10.0.0.5"), 0);
  EXPECT_STREQ(workgroup, "MY GROUP");
  EXPECT_EQ(ReadFile("/usr/korr/etc/private/workgroup"), "Workgroup: MY GROUP\n");
  char read[64] = {};
  EXPECT_EQ(WINIReadADSWorkgroup(read, sizeof(read)), 0);
  EXPECT_STREQ(read, "MY GROUP");
  // Blanks and tabs around the name are trimmed; the inner blanks are kept.
  WriteFile("/usr/korr/etc/private/workgroup", "Workgroup:  TWO  WORDS \t\n");
  EXPECT_EQ(WINIReadADSWorkgroup(read, sizeof(read)), 0);
  EXPECT_STREQ(read, "TWO  WORDS");
}

}  // namespace

namespace {

// The event runs of a detached plug-in (its version answers left out). The
// runs are detached: every process the join left behind has ended first.
std::vector<FakeCall> EventsOf(const FakeProgram &plugin) {
  // Waits for every detached process to end before the recorded runs are read.
  EXPECT_TRUE(korr::testing::WaitUntilAlone());
  std::vector<FakeCall> events;
  for (const FakeCall &call : plugin.Calls()) {
    // Version queries are left out, so only event runs remain.
    if (call.argv.size() < 2 || call.argv[1] != "--sdk-mod-ver")
      events.push_back(call);
  }
  return events;
}

TEST_F(DomainJoinTest, JoinAndLeaveEventsOnlyWhenTheMembershipChanges) {
  FakeProgram join_hook("/usr/libexec/dirsvs_join/hook");
  FakeProgram leave_hook("/usr/libexec/dirsvs_leave/hook");
  for (FakeProgram *hook : {&join_hook, &leave_hook})
    hook->Stdout("1.0\n").RecordEnv({"TYPE", "DOMAIN", "RESULT"});
  net_->When({"ads", "join"}, 0);
  KORR_WIN_JOIN request = Request(1, "example.com");
  ASSERT_EQ(KORRWinJoin1(&request), 0);
  auto events = EventsOf(join_hook);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].env, (std::map<std::string, std::string>{
                               {"TYPE", "domain"}, {"DOMAIN", "EXAMPLE.COM"}, {"RESULT", "0"}}));

  // The same domain again: no event.
  join_hook.Reset();
  ASSERT_EQ(KORRWinJoin1(&request), 0);
  EXPECT_TRUE(EventsOf(join_hook).empty());
  EXPECT_TRUE(EventsOf(leave_hook).empty());

  // Leaving raises the leave event with the old domain, and no join event.
  KORR_WIN_JOIN leave = Request(0, "WORKGROUP");
  // A leave after joining raises the leave event with the old domain and no join event.
  ASSERT_EQ(KORRWinJoin1(&leave), 0);
  events = EventsOf(leave_hook);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].env.at("DOMAIN"), "EXAMPLE.COM");
  EXPECT_TRUE(EventsOf(join_hook).empty());
}

}  // namespace

namespace {

// Starts `program` with one argument in a process group of its own. With
// `hold_term` SIGTERM stays blocked in it: one that is sent stays pending,
// to be seen by TermPending.
pid_t StartGroupLeader(const std::string &program, const char *argument, bool hold_term = false) {
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so signals sent to the builder's group reach only it. The parent also
    // calls setpgid, so the group exists whichever process runs first.
    setpgid(0, 0);
    if (hold_term) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      // Blocked, so a stray SIGTERM stays pending instead of ending the process, and TermPending
      // can see it.
      sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    execl(program.c_str(), program.c_str(), argument, static_cast<char *>(nullptr));
    // exec failed: exit 127 without running the parent's atexit handlers.
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

bool Ended(pid_t pid) {
  // Reaps with WNOHANG; Eventually retries until the child has exited.
  return korr::testing::Eventually([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; });
}

// Whether a SIGTERM sent to the process (or its group) is pending there.
bool TermPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // ShdPnd is the process-wide pending mask and SigPnd the thread's. substr(7) drops the label,
    // and the hex mask holds signal n at bit n - 1.
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1)
        return true;
    }
  }
  return false;
}

// Waits until `pid` runs `program` (its exec done), as the pid-file checks see it:
// its executable is the program and its command line is set (the end of the exec).
bool Runs(pid_t pid, const std::string &program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return korr::testing::Eventually([&] {
    std::error_code ec;
    // /proc exe is the resolved path, and cmdline is empty until the exec is complete.
    return std::filesystem::read_symlink(proc + "/exe", ec) == program &&
           !ReadFile(proc + "/cmdline").empty();
  });
}

TEST_F(DomainJoinTest, OnlyListBuildersAreStopped) {
  // A copy of sleep under a builder's name stands in for a list builder. The stranger is plain
  // sleep with SIGTERM blocked.
  std::string builder = "/tmp/domain_user_build";
  WriteFile(builder, ReadFile("/bin/sleep"), 0755);
  pid_t list_builder = StartGroupLeader(builder, "30");
  pid_t stranger = StartGroupLeader("/bin/sleep", "30", true);
  ASSERT_TRUE(Runs(list_builder, builder));
  // canonical because /proc gives the resolved executable path, even when /bin/sleep is a link.
  ASSERT_TRUE(Runs(stranger, std::filesystem::canonical("/bin/sleep")));
  WriteFile("/tmp/domain_user.pid", std::to_string(list_builder) + "\n");
  WriteFile("/tmp/domain_group.pid", std::to_string(stranger) + "\n");
  KORR_WIN_JOIN leave = Request(0, "WORKGROUP");
  ASSERT_EQ(KORRWinJoin1(&leave), 0);
  EXPECT_TRUE(Ended(list_builder));
  // A pid file naming another program (a reused pid) signals nothing.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0);
  EXPECT_FALSE(TermPending(stranger));
  EXPECT_FALSE(PathExists("/tmp/domain_user.pid"));
  EXPECT_FALSE(PathExists("/tmp/domain_group.pid"));
  // Ends the stranger, which the leave left running.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  // pid 1 and this test's own group are never signalled either.
  WriteFile("/tmp/domain_user.pid", "1\n");
  WriteFile("/tmp/domain_group.pid", std::to_string(getpgrp()) + "\n");
  ASSERT_EQ(KORRWinJoin1(&leave), 0);
}

}  // namespace
