// The SMB, NetBIOS and winbind services around a join: paused for the
// change, resumed after it whether it worked or not; and the joined flag
// never starting a paused winbind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../../services/tests/service_fixture.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/service.h"
#include "platform/clock.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::TestList;
using korr::testing::WriteFile;

class DomainServicesTest : public korr::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The three services running as a start leaves them (set to run, their
    // jobs running), written straight: the start itself is the service
    // tests' matter, and each control tool run costs a process.
    for (const char *service : {"samba", "nmbd", "winbindd"}) {
      Descriptor descriptor;
      descriptor.upstart = {std::string(service) + "-job"};
      AddService(service, descriptor, "start/running");
      ASSERT_EQ(KLIBServicecfgRunKeySet(service, KLIB_SERVICE_RUNKEY_ON), 0) << service;
    }
    WriteFile("/usr/korr/etc/smb.conf",
              "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n\tnetbios name=KXM\n");
    WriteFile("/etc/resolv.conf", "");
    korr::testing::MakeDirs("/usr/korr/etc/private");
    WriteFile("/etc/korrinfo.conf", "hostname=\"kxm\"\n");
    net_ = std::make_unique<FakeProgram>("/usr/bin/net");
    net_->ExitCode(1);
    net_->When({"ads", "info"}, 0, "Realm: EXAMPLE.COM\nWorkgroup: EXAMPLE\n");
    net_->When({"ads", "join"}, 0);
    kinit_ = std::make_unique<FakeProgram>("/usr/korr/sbin/kinit");
    sync_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrsyncdctime");
    dc_test_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrdctest");
    nmblookup_ = std::make_unique<FakeProgram>("/usr/bin/nmblookup");
    wbinfo_ = std::make_unique<FakeProgram>("/usr/bin/wbinfo");
  }
  void TearDown() override {
    KLIBCFileLockCloseAll();
    ServiceTest::TearDown();
  }
  static int Reasons(const char *service) {
    TestList reasons;
    return KLIBServicecfgInfoGet(service, KLIB_SERVICECFG_CUSTOM, reasons.out());
  }
  static KORR_WIN_JOIN Request() {
    KORR_WIN_JOIN request{};
    request.op = 1;
    request.szDomain = const_cast<char *>("example.com");
    request.szUser = const_cast<char *>("admin");
    request.szPassword = const_cast<char *>("pw");
    return request;
  }

  std::unique_ptr<FakeProgram> net_, kinit_, sync_, dc_test_, nmblookup_, wbinfo_;
};

TEST_F(DomainServicesTest, PausedForTheJoinAndResumedAfter) {
  WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  KORR_WIN_JOIN request = Request();
  ASSERT_EQ(KORRWinJoin1(&request), 0);
  bool paused = false;
  for (const std::string &change : JobChanges())
    paused = paused || change == "stop smbd-job" || change == "stop samba-job";
  EXPECT_TRUE(paused);
  for (const char *service : {"samba", "nmbd"}) {
    EXPECT_EQ(Reasons(service), 0) << service;
    EXPECT_EQ(Status(service), KLIB_SERVICE_STATUS_RUNNING) << service;
  }
  EXPECT_EQ(Reasons("winbindd"), 0);
}

TEST_F(DomainServicesTest, FailedJoinResumesTheServicesAndPutsTheFilesBack) {
  // Pausing the NetBIOS service fails once the SMB service is paused.
  FailJob("nmbd-job", "refused");
  WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  std::string smb = ReadFile("/usr/korr/etc/smb.conf");
  KORR_WIN_JOIN request = Request();
  EXPECT_EQ(KORRWinJoin1(&request), -1);
  for (const char *service : {"samba", "winbindd"}) {
    EXPECT_EQ(Reasons(service), 0) << service;
    EXPECT_EQ(Status(service), KLIB_SERVICE_STATUS_RUNNING) << service;
  }
  EXPECT_EQ(ReadFile("/usr/korr/etc/smb.conf"), smb);
  EXPECT_EQ(ReadFile("/etc/nsswitch.conf"), "passwd: files\nshadow: files\ngroup: files\n");
  EXPECT_FALSE(PathExists("/etc/krb5.conf"));
}

TEST_F(DomainServicesTest, JoinedFlagLeavesAPausedWinbindPaused) {
  ASSERT_EQ(KLIBServicePauseByReason("winbindd", "volume"), 0);
  ASSERT_EQ(KORRWinDomainJoinedSet(1), 0);
  EXPECT_EQ(Status("winbindd"), KLIB_SERVICE_STATUS_PAUSED);
  // Set to run, and held by the pause until its reason goes.
  EXPECT_EQ(RunKey("winbindd"), KLIB_SERVICE_RUNKEY_PAUSE);
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("domainjoined=\"yes\""), std::string::npos);
  ASSERT_EQ(KORRWinDomainJoinedSet(0), 0);
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("domainjoined=\"no\""), std::string::npos);
}

}  // namespace

namespace {

TEST_F(DomainServicesTest, DomainSidFromTheRealmOrTheWorkgroup) {
  WriteFile("/usr/korr/etc/smb.conf",
            "[global]\n\tsecurity=ads\n\trealm=EXAMPLE.COM\n\tworkgroup=EXAMPLE\n");
  wbinfo_->ExitCode(1);
  wbinfo_->When({"-D", "EXAMPLE"}, 0,
                "Name              : EXAMPLE\nSID               : S-1-5-21-7\n");
  char sid[64] = {};
  ASSERT_EQ(KORRWinDomSidGet(sid, sizeof(sid)), 1);
  EXPECT_STREQ(sid, "S-1-5-21-7");
  char small[5] = {};
  EXPECT_EQ(KORRWinDomSidGet(small, sizeof(small)), -1);
  wbinfo_->Reset();
  wbinfo_->Stdout("Name : EXAMPLE\n");
  EXPECT_EQ(KORRWinDomSidGet(sid, sizeof(sid)), -1);
  EXPECT_EQ(KLIBCErrGet(), 0xDB00);
  // No member, or winbind off: no SID asked for.
  ASSERT_EQ(KLIBServiceStop("winbindd", 1), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("winbindd", KLIB_SERVICE_RUNKEY_OFF), 0);
  EXPECT_EQ(KORRWinDomSidGet(sid, sizeof(sid)), 0);
}

}  // namespace

namespace {

TEST_F(DomainServicesTest, FailedResumeAtTheEndPutsListsAndJoinedFlagBack) {
  WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  WriteFile("/etc/korrinfo.conf", "hostname=\"kxm\"\ndomainjoined=\"no\"\n");
  const char *const lists[] = {
      "/usr/korr/etc/private/domain_user",         "/usr/korr/etc/private/domain_group",
      "/usr/korr/etc/private/domain_group_member", "/usr/korr/etc/private/domain_list",
      "/usr/korr/etc/private/.db.domain_user.1",   "/usr/korr/etc/private/.db.domain_group.1"};
  for (const char *list : lists)
    WriteFile(list, std::string("old ") + list + "\n");
  // The list builder, stopped between the pause and the resume, makes the
  // SMB service's start fail on its way out. It waits on a long sleep in
  // the background: the signal ends the wait at once and runs the trap (the
  // sleep, in the builder's group, gets the signal too).
  WriteFile("/tmp/domain_user_builder",
            "#!/bin/sh\n"
            "trap 'echo refused > /run/initctl/fail/samba-job; exit 0' TERM\n"
            ": > /tmp/builder-ready\n"
            "while :; do sleep 3600 & wait $!; done\n",
            0755);
  pid_t builder = fork();
  if (builder == 0) {
    setpgid(0, 0);
    execl("/tmp/domain_user_builder", "/tmp/domain_user_builder", static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(builder, builder);
  // Its trap is set once it said so.
  ASSERT_TRUE(korr::testing::Eventually([] { return PathExists("/tmp/builder-ready"); }));
  WriteFile("/tmp/domain_user.pid", std::to_string(builder) + "\n");
  std::string smb = ReadFile("/usr/korr/etc/smb.conf");
  std::string info = ReadFile("/etc/korrinfo.conf");

  // The join's waits pass at once, but its wait for the stopped builder
  // (100 ms steps, after the signal) lasts until the builder has ended, so
  // that its trap has run however slowly.
  korr::platform::SetSleepHook([builder](std::chrono::milliseconds step) {
    if (step == std::chrono::milliseconds(100)) {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(builder), &info, WEXITED | WNOWAIT);
    }
  });
  KORR_WIN_JOIN request = Request();
  EXPECT_EQ(KORRWinJoin1(&request), -1);
  korr::platform::SetSleepHook(nullptr);
  waitpid(builder, nullptr, 0);
  // The join got as far as stopping the builder, after the lists were read.
  EXPECT_TRUE(PathExists("/run/initctl/fail/samba-job"));
  EXPECT_EQ(ReadFile("/usr/korr/etc/smb.conf"), smb);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), info);
  for (const char *list : lists)
    EXPECT_EQ(ReadFile(list), std::string("old ") + list + "\n");
  EXPECT_EQ(ReadFile("/etc/nsswitch.conf"), "passwd: files\nshadow: files\ngroup: files\n");
  EXPECT_FALSE(PathExists("/etc/krb5.conf"));
  EXPECT_FALSE(PathExists("/usr/korr/etc/private/workgroup"));
  for (const char *service : {"nmbd", "winbindd"}) {
    EXPECT_EQ(Reasons(service), 0) << service;
    EXPECT_EQ(Status(service), KLIB_SERVICE_STATUS_RUNNING) << service;
  }
}

}  // namespace
