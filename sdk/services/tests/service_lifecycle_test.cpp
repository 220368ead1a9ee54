// The service lifecycle over descriptors and the control tool stand-in:
// status, dependency walks, start and stop with their requirements and
// dependents, conflicts, pause and resume (also by reason), restart, reload.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/mount.h>

#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/share.h"
#include "korr/volumetab.h"
#include "service_fixture.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;
using korr::testing::TestList;

// Adds helpers that build a dependency chain and that compare action events without depending on
// the order of their fields.
class ServiceLifecycleTest : public korr::testing::ServiceTest {
 protected:
  // Services a -> b -> c (a requires b, b requires c), each with one job of
  // its own name, all disabled and stopped.
  static void AddChain() {
    // Each service's job has its own name, so job calls read directly as service names, for
    // example "start c".
    Descriptor a, b, c;
    a.upstart = {"a"};
    a.requires_ = {"b"};
    b.upstart = {"b"};
    b.requires_ = {"c"};
    c.upstart = {"c"};
    for (auto *d : {&a, &b, &c})
      d->autoStart = "no";
    AddService("a", a);
    AddService("b", b);
    AddService("c", c);
  }
  static std::vector<std::string> ActionEvents() {
    // Each line is an event name followed by tab-separated KEY=value pairs.
    std::vector<std::string> events = Events();
    for (auto &event : events) {
      // Pairs come in the hash's order; sort them for comparing.
      std::vector<std::string> parts;
      size_t at = 0;
      // Cuts the line at every tab. The text after the last tab is pushed after the loop, so a
      // line without tabs stays one part.
      for (size_t tab; (tab = event.find('\t', at)) != std::string::npos; at = tab + 1)
        parts.push_back(event.substr(at, tab - at));
      parts.push_back(event.substr(at));
      // Sorting starts at begin()+1 so the event name stays first and only the pairs move.
      // "korr.service.action\tSERVICE_NAME=a\tSERVICE_ACTION=start" becomes "korr.service.action
      // SERVICE_ACTION=start SERVICE_NAME=a".
      std::sort(parts.begin() + 1, parts.end());
      event.clear();
      for (const auto &part : parts)
        event += (event.empty() ? "" : " ") + part;
    }
    return events;
  }
  static std::string Event(const std::string &service, const std::string &action) {
    // The pairs are in sorted order, ACTION before NAME, to match what ActionEvents produces.
    return "korr.service.action SERVICE_ACTION=" + action + " SERVICE_NAME=" + service;
  }
};

// Status comes from the run key and the jobs. A run key that is on with every job running gives
// RUNNING, and on with one job stopped gives ERROR. PAUSE gives PAUSED yet still counts as
// enabled, and OFF gives DISABLED.
TEST_F(ServiceLifecycleTest, StatusFollowsRunKeyAndJobs) {
  Descriptor web;
  web.upstart = {"web", "web-log"};
  AddService("web", web, "start/running");
  EXPECT_EQ(Status("web"), KLIB_SERVICE_STATUS_RUNNING);
  EXPECT_EQ(KLIBServiceIsRunning("web"), 1);
  SetJob("web-log", "stop/waiting");
  EXPECT_EQ(Status("web"), KLIB_SERVICE_STATUS_ERROR);
  EXPECT_EQ(KLIBServiceIsRunning("web"), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", KLIB_SERVICE_RUNKEY_PAUSE), 0);
  EXPECT_EQ(Status("web"), KLIB_SERVICE_STATUS_PAUSED);
  EXPECT_EQ(KLIBServiceIsEnabled("web"), 1);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", KLIB_SERVICE_RUNKEY_OFF), 0);
  EXPECT_EQ(Status("web"), KLIB_SERVICE_STATUS_DISABLED);
  EXPECT_EQ(KLIBServiceIsEnabled("web"), 0);

  // With a status hook the hook decides, and the jobs must be enabled.
  FakeProgram hook("/usr/bin/web-status");
  // Re-adding the service keeps both job states, so only the hook and the run key change the
  // outcome below.
  web.extra = R"("status_hook": "/usr/bin/web-status")";
  AddService("web", web);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", KLIB_SERVICE_RUNKEY_ON), 0);
  EXPECT_EQ(KLIBServiceStatusCheck("web"), 1);
  // The hook is run with "status" as its first argument. The check answers 1 only while the jobs
  // are enabled and the hook exits 0.
  EXPECT_EQ(hook.Calls().at(0).argv.at(1), "status");
  ASSERT_EQ(KLIBServicectlJobDisable("web"), 0);
  EXPECT_EQ(KLIBServiceStatusCheck("web"), 0);
  ASSERT_EQ(KLIBServicectlJobEnable("web"), 0);
  hook.ExitCode(1);
  EXPECT_EQ(KLIBServiceStatusCheck("web"), 0);

  // A volume the service needs must be mounted.
  web.extra = R"("required_resource": {"volume": ["volume1"]})";
  AddService("web", web);
  SetJob("web-log", "start/running");
  korr::testing::WriteFile(KORR_VOLUME_TABLE,
                           "/dev/md1 /volume1 normal none loc-internal cnr-internal\n");
  EXPECT_EQ(KLIBServiceStatusCheck("web"), 0);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_VOLUME, "/volume1"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_VOLUME_UNAVAILABLE);
  korr::testing::MakeDirs("/volume1");
  ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", 0, "size=1m"), 0);
  // Once mounted, the volume passes whether it is named "volume1" or "/volume1".
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_VOLUME, "volume1"), 1);
  EXPECT_EQ(KLIBServiceStatusCheck("web"), 1);
  // A lazy detach, which takes the mount away at once even if it is still in use.
  umount2("/volume1", MNT_DETACH);
  // A volume absent from the table, the custom type and an unknown type 7 all give 0. The unknown
  // type also sets KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_VOLUME, "/volume7"), 0);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_CUSTOM, "anything"), 0);
  EXPECT_EQ(KLIBServiceResourceCheck(7, "x"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// Only the share with KORR_SHARE_RECYCLE passes. The encrypted-locked share, the forbidden share
// and a share missing from the database all fail.
TEST_F(ServiceLifecycleTest, SharesMustBeUnlockedAndAllowed) {
  korr::testing::MakeDirs("/usr/korr/etc");
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  const struct {
    const char *name;
    uint32_t status;
  } shares[] = {{"public", KORR_SHARE_RECYCLE},
                {"locked", KORR_SHARE_ENC_LOCKED},
                {"closed", KORR_SHARE_FORBIDDEN}};
  for (const auto &entry : shares) {
    KORRSHARE share{};
    std::string path = std::string("/volume1/") + entry.name;
    // The record takes char pointers. They point at strings that live until KORRShareDBSet returns
    // in the same iteration.
    share.szName = const_cast<char *>(entry.name);
    share.szPath = path.data();
    share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList =
        const_cast<char *>("");
    share.blBrowseable = 1;
    share.status = entry.status;
    share.keyLength = 32;
    ASSERT_EQ(KORRShareDBSet(db, nullptr, &share), 0) << entry.name;
  }
  KORRShareDBClose(db);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_SHARE, "public"), 1);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_SHARE, "locked"), 0);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_SHARE, "closed"), 0);
  EXPECT_EQ(KLIBServiceResourceCheck(KLIB_SERVICECFG_SHARE, "missing"), 0);

  // A start whose share is not ready pauses the service.
  Descriptor web;
  web.autoStart = "no";
  web.upstart = {"web"};
  web.extra = R"("required_resource": {"share": ["public", "locked"]})";
  AddService("web", web);
  // Even with force 1, the start gives -2 with KLIBC_ERR_SERVICE_RESOURCE and leaves the run key
  // at PAUSE. The traversal then lists only the share that is not ready.
  EXPECT_EQ(KLIBServiceStart("web", 1), -2);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_RESOURCE);
  EXPECT_EQ(RunKey("web"), KLIB_SERVICE_RUNKEY_PAUSE);
  TestList notReady;
  EXPECT_EQ(KLIBServiceResourceTraversal("web", KLIB_SERVICECFG_SHARE, notReady.out()), 0);
  EXPECT_EQ(notReady.items(), std::vector<std::string>{"locked"});
}

TEST_F(ServiceLifecycleTest, StartsAndStopsGoToTheEventLog) {
  // Message templates in which "@1" is replaced by the service's "service_name", giving for
  // example "Web Station started.".
  korr::testing::WriteFile("/usr/korr/korrsdk/texts/enu/events",
                           "[13900000]\n13900001=\"@1 started.\"\n13900002=\"@1 stopped.\"\n"
                           "13900003=\"@1 failed to start.\"\n13900004=\"@1 failed to stop.\"\n");
  Descriptor web;
  web.autoStart = "no";
  web.upstart = {"web"};
  web.extra = R"("service_name": "Web Station")";
  AddService("web", web);
  Descriptor quiet;
  quiet.autoStart = "no";
  quiet.upstart = {"quiet"};
  AddService("quiet", quiet);
  SyslogListener syslog;
  ASSERT_EQ(KLIBServiceStart("web", 0), 0);
  ASSERT_EQ(KLIBServiceStart("web", 0), 0);  // running already: no entry
  ASSERT_EQ(KLIBServiceStop("web", 0), 0);
  // The stop comes first so that the next start really runs the job, which the fail file then
  // makes fail.
  FailJob("web", "initctl: Job failed to start");
  EXPECT_EQ(KLIBServiceStart("web", 0), -1);
  // "quiet" has no "service_name", and the expected list shows it leaves no entry.
  ASSERT_EQ(KLIBServiceStart("quiet", 0), 0);
  std::vector<std::string> entries;
  for (const std::string &record : syslog.Records()) {
    for (const char *text : {"Web Station started.", "Web Station stopped.",
                             "Web Station failed to start.", "quiet"}) {
      // Lines carrying "korrservice" are the library's own syslog messages, which would otherwise
      // match as well.
      if (record.find(text) != std::string::npos && record.find("korrservice") == std::string::npos)
        entries.push_back(text);
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Web Station started.", "Web Station stopped.",
                                               "Web Station failed to start."}));
}

TEST_F(ServiceLifecycleTest, WalksListRequirementsFirstAndReportCycles) {
  AddChain();
  Descriptor d;
  d.upstart = {"d"};
  // d requires c and b, so c gains a further service that requires it.
  d.requires_ = {"c", "b"};
  AddService("d", d);
  TestList list;
  // a's requirements come deepest first, c before b, and a itself is not in the list.
  ASSERT_EQ(KLIBServiceTraversal("a", list.out()), 0);
  EXPECT_EQ(list.items(), (std::vector<std::string>{"c", "b"}));
  TestList reverse;
  // b and d require c directly, and a requires it through b. c itself is not listed.
  ASSERT_EQ(KLIBServiceReverseTraversal("c", reverse.out()), 0);
  std::vector<std::string> found = reverse.items();
  // Whatever the listing order, every service comes after those requiring it.
  ASSERT_EQ(found.size(), 3u);
  auto at = [&](const char *s) { return std::find(found.begin(), found.end(), s) - found.begin(); };
  EXPECT_LT(at("a"), at("b"));
  EXPECT_LT(at("d"), at("b"));

  // Rewriting c to require a closes the cycle a -> b -> c -> a.
  Descriptor c;
  c.upstart = {"c"};
  c.requires_ = {"a"};
  AddService("c", c);
  TestList cycle({"kept"});
  // The call fails with KLIBC_ERR_SERVICE_CYCLE. The list's earlier item is gone, and the list now
  // holds the services on the cycle.
  EXPECT_EQ(KLIBServiceTraversal("a", cycle.out()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_CYCLE);
  EXPECT_EQ(cycle.items(), (std::vector<std::string>{"a", "b", "c"}));
  // A start over the cycle is refused before any job is touched.
  EXPECT_EQ(KLIBServiceStart("a", 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_CYCLE);
  EXPECT_TRUE(JobChanges().empty());
}

TEST_F(ServiceLifecycleTest, StartBringsUpRequirementsInOrder) {
  AddChain();
  // Without force, the stopped requirements refuse the start. The call gives -2 with
  // KLIBC_ERR_SERVICE_REFUSED, sets a's run key to PAUSE and makes no job calls.
  EXPECT_EQ(KLIBServiceStart("a", 0), -2);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_REFUSED);
  EXPECT_EQ(RunKey("a"), KLIB_SERVICE_RUNKEY_PAUSE);
  EXPECT_TRUE(JobChanges().empty());

  ASSERT_EQ(KLIBServiceStart("a", 1), 0);
  // With force, the requirements start first, c then b. Only a, the service that was asked for,
  // gets an action event.
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"start c", "start b", "start a"}));
  for (const char *service : {"a", "b", "c"}) {
    EXPECT_EQ(RunKey(service), KLIB_SERVICE_RUNKEY_ON) << service;
    EXPECT_EQ(Status(service), KLIB_SERVICE_STATUS_RUNNING) << service;
  }
  EXPECT_EQ(ActionEvents(), std::vector<std::string>{Event("a", "start")});

  // Running already: nothing happens, no event.
  ClearCalls();
  ASSERT_EQ(KLIBServiceStart("a", 0), 0);
  EXPECT_TRUE(JobChanges().empty());
  EXPECT_TRUE(Events().empty());

  // "system" cannot be started, stopped, paused or restarted, and a null name is refused as well.
  EXPECT_EQ(KLIBServiceStart("system", 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBServiceStop("system", 1), -1);
  EXPECT_EQ(KLIBServicePause("system"), -1);
  EXPECT_EQ(KLIBServiceRestart("system"), -1);
  EXPECT_EQ(KLIBServiceResume(nullptr), -1);
}

TEST_F(ServiceLifecycleTest, AFailingStartStopsThereAndLeavesWhatStarted) {
  AddChain();
  // b's job fails, so the walk stops after c. c stays running with its run key on, b's run key
  // stays off, and a's job never starts.
  FailJob("b", "initctl: Job failed to start");
  SyslogListener syslog;
  EXPECT_EQ(KLIBServiceStart("a", 1), -1);
  EXPECT_EQ(JobState("c"), "start/running");
  EXPECT_EQ(RunKey("c"), KLIB_SERVICE_RUNKEY_ON);
  EXPECT_EQ(RunKey("b"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(JobState("a"), "stop/waiting");
  EXPECT_TRUE(syslog.Contains("korrservice: [a] start failed."));
  EXPECT_TRUE(syslog.Contains("Failed to start job [b]"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceLifecycleTest, StopTakesDownDependentsOnlyWithForce) {
  AddChain();
  // Starting b brings up c too, while a stays stopped.
  ASSERT_EQ(KLIBServiceStart("b", 1), 0);
  ClearCalls();
  // Without force, a running dependent (b) refuses the stop of c, and nothing changes.
  EXPECT_EQ(KLIBServiceStop("c", 0), -2);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_REFUSED);
  EXPECT_TRUE(JobChanges().empty());
  EXPECT_EQ(RunKey("c"), KLIB_SERVICE_RUNKEY_ON);

  ASSERT_EQ(KLIBServiceStop("c", 1), 0);
  // With force, dependents go down first, b before c. Both get run key OFF and override files, and
  // only c, the service that was asked for, gets an event.
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"stop b", "stop c"}));
  EXPECT_EQ(RunKey("b"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(RunKey("c"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_TRUE(HasOverride("b") && HasOverride("c"));
  EXPECT_EQ(ActionEvents(), std::vector<std::string>{Event("c", "stop")});

  ClearCalls();
  ASSERT_EQ(KLIBServiceStop("c", 0), 0);  // already stopped
  // A second stop only reads status, in at most two runs, and sends no event.
  EXPECT_TRUE(Calls().size() <= 2u && Events().empty());
}

// A stop whose jobs fail leaves the service enabled, so a second stop tries
// again instead of answering "already stopped".
TEST_F(ServiceLifecycleTest, AFailedStopKeepsTheRunKey) {
  Descriptor web;
  web.upstart = {"web"};
  AddService("web", web, "start/running");
  FailJob("web", "initctl: Job failed to stop");
  // The failed job gives -1. The run key stays on and no override is written.
  EXPECT_EQ(KLIBServiceStop("web", 0), -1);
  EXPECT_EQ(RunKey("web"), KLIB_SERVICE_RUNKEY_ON);
  EXPECT_FALSE(HasOverride("web"));
  // This is the fail file under kState. Once it is gone, the retry stops the job and turns the run
  // key off.
  unlink("/run/initctl/fail/web");
  ASSERT_EQ(KLIBServiceStop("web", 0), 0);
  EXPECT_EQ(JobState("web"), "stop/waiting");
  EXPECT_EQ(RunKey("web"), KLIB_SERVICE_RUNKEY_OFF);
}

TEST_F(ServiceLifecycleTest, Conflicts) {
  Descriptor web, other;
  web.upstart = {"web"};
  web.conflicts = {"other"};
  other.upstart = {"other"};
  AddService("web", web, "stop/waiting");
  AddService("other", other, "start/running");
  // web starts with its run key OFF, so the start below is a real one.
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", KLIB_SERVICE_RUNKEY_OFF), 0);

  // Without force, the running conflicting service makes the start fail with
  // KLIBC_ERR_SERVICE_CONFLICT. ConflictServGet then names the services a start would stop.
  EXPECT_EQ(KLIBServiceStart("web", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_CONFLICT);
  TestList stopping;
  ASSERT_EQ(KLIBServiceConflictServGet("web", stopping.out()), 0);
  EXPECT_EQ(stopping.items(), std::vector<std::string>{"other"});

  // With force, the conflicting service is stopped and turned off before web's job starts.
  ASSERT_EQ(KLIBServiceStart("web", 1), 0);
  EXPECT_EQ(JobState("other"), "stop/waiting");
  EXPECT_EQ(RunKey("other"), KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(JobState("web"), "start/running");

  // A service both required and in conflict: logged, not printed.
  web.requires_ = {"other"};
  AddService("web", web);
  SyslogListener syslog;
  testing::internal::CaptureStdout();
  TestList services({"web", "other"});
  TestList clash;
  // web both requires and conflicts with other. The list check therefore fails with
  // KLIBC_ERR_SERVICE_REQ_CONFLICT and reports other.
  EXPECT_EQ(KLIBServiceListConflictGet(services.get(), clash.out()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_REQ_CONFLICT);
  EXPECT_EQ(clash.items(), std::vector<std::string>{"other"});
  EXPECT_TRUE(syslog.Contains("conflict and dependency error"));
}

TEST_F(ServiceLifecycleTest, PauseReasonsBlockStartsUntilTheLastIsGone) {
  AddChain();
  ASSERT_EQ(KLIBServiceStart("a", 1), 0);
  ClearCalls();
  // Pausing b also pauses a, which requires b, and a is stopped before b. c, which b requires,
  // keeps running. The one event is for b.
  ASSERT_EQ(KLIBServicePauseByReason("b", "raid"), 0);
  EXPECT_EQ(Status("b"), KLIB_SERVICE_STATUS_PAUSED);
  EXPECT_EQ(Status("a"), KLIB_SERVICE_STATUS_PAUSED);
  EXPECT_EQ(Status("c"), KLIB_SERVICE_STATUS_RUNNING);
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"stop a", "stop b"}));
  EXPECT_EQ(ActionEvents(), std::vector<std::string>{Event("b", "pause")});
  // A second reason is recorded for b alongside the first.
  ASSERT_EQ(KLIBServicePauseByReason("b", "usb"), 0);

  // A start while a reason is recorded goes back to paused.
  EXPECT_EQ(KLIBServiceStart("b", 1), -2);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_RESOURCE);
  EXPECT_EQ(Status("b"), KLIB_SERVICE_STATUS_PAUSED);

  // Removing one reason leaves "usb", so b stays paused.
  ASSERT_EQ(KLIBServiceResumeByReason("b", "raid"), 0);
  EXPECT_EQ(Status("b"), KLIB_SERVICE_STATUS_PAUSED);
  ClearCalls();
  // The last reason goes, so b starts, then a, which requires it.
  ASSERT_EQ(KLIBServiceResumeByReason("b", "usb"), 0);
  EXPECT_EQ(Status("b"), KLIB_SERVICE_STATUS_RUNNING);
  EXPECT_EQ(Status("a"), KLIB_SERVICE_STATUS_RUNNING);
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"start b", "start a"}));
  // No reason is left recorded for b.
  EXPECT_EQ(KLIBServiceIsContainCustomReason("b"), 0);
}

TEST_F(ServiceLifecycleTest, RestartAndReload) {
  Descriptor web;
  web.upstart = {"web"};
  AddService("web", web, "start/running");
  // A restart is a stop followed by a start of the job, and a reload is a "reload" call. Each gets
  // its own action event.
  ASSERT_EQ(KLIBServiceRestart("web"), 0);
  ASSERT_EQ(KLIBServiceReload("web"), 0);
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"stop web", "start web", "reload web"}));
  EXPECT_EQ(ActionEvents(),
            (std::vector<std::string>{Event("web", "restart"), Event("web", "reload")}));

  ClearCalls();
  // The logs are cleared again after the pause, so only the calls that follow are checked.
  ASSERT_EQ(KLIBServicePause("web"), 0);
  ClearCalls();
  // A paused service is left alone. Both calls return 0 with no job calls and no events.
  EXPECT_EQ(KLIBServiceRestart("web"), 0);
  EXPECT_EQ(KLIBServiceReload("web"), 0);
  EXPECT_TRUE(JobChanges().empty());
  EXPECT_TRUE(Events().empty());

  // "system" may be reloaded (it is attempted like any service).
  Descriptor system;
  system.upstart = {"sysjob"};
  AddService("system", system, "start/running");
  // Reload runs on the jobs of "system", which start, stop, pause and restart refuse.
  EXPECT_EQ(KLIBServiceReload("system"), 0);
  EXPECT_EQ(JobChanges(), std::vector<std::string>{"reload sysjob"});
}

TEST_F(ServiceLifecycleTest, ClassReloadReloadsTheJobsOfRunningMembersOnce) {
  FakeProgram hook("/usr/bin/nfs-reload");
  Descriptor smb, nfs, afp, web;
  // smb and afp share the job "shared", and afp is paused below. nfs has a reload hook, and web is
  // not a file protocol.
  smb.upstart = {"smbd", "shared"};
  smb.extra = R"("is_file_protocol": "yes")";
  nfs.upstart = {"nfsd"};
  nfs.extra = R"("is_file_protocol": "yes", "reload_hook": "/usr/bin/nfs-reload")";
  afp.upstart = {"afpd", "shared"};
  afp.extra = R"("is_file_protocol": "yes")";
  web.upstart = {"web"};
  AddService("smb", smb, "start/running");
  AddService("nfs", nfs, "start/running");
  AddService("afp", afp, "start/running");
  AddService("web", web, "start/running");
  ASSERT_EQ(KLIBServicecfgRunKeySet("afp", KLIB_SERVICE_RUNKEY_PAUSE), 0);

  ASSERT_EQ(KLIBServiceTypeReload(KLIB_SERVICE_TYPE_FILE_PROTOCOL), 0);
  std::vector<std::string> changes = JobChanges();
  // Sorted because the order of the calls is not fixed. "shared" is reloaded once, and afp's own
  // job not at all. nfs's reload goes to its hook, run once with "reload", and makes no control
  // call.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"reload shared", "reload smbd"}));
  ASSERT_EQ(hook.Calls().size(), 1u);
  EXPECT_EQ(hook.Calls()[0].argv.at(1), "reload");
  EXPECT_TRUE(Events().empty());
  // Type 0 is refused.
  EXPECT_EQ(KLIBServiceTypeReload(0), -1);
}

}  // namespace
