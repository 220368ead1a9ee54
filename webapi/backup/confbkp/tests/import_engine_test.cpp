// The import engine over routine tables of recorders: which services a run
// dispatches, that the services are stopped around the routines (and never
// in a fast run), the progress it leaves, a failing service, a port
// conflict, a failing stop, and the version-1 section walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/import_engine.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/restore_status.h"
#include "confbkp_test_util.h"
#include "korr/group.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/call_log.h"
#include "platform/korrlogd.h"
#include "platform/net_service.h"
#include "taskmgr/taskmgr.h"

namespace {

using confbkp_test::List;
using confbkp_test::MakeList;
using confbkp_test::V1Bytes;
using KORR::Backup::ImportTaskMgr;
using korr::platform::CallLogPath;
using korr::platform::FailMarkerPath;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Task id that every run in these tests writes its progress into; SetUp creates the record first
// so that statusInitV3 and the Property reads find it.
constexpr char kEngineTask[] = "confbkp_restore_engine";

// What a recorder saw when it ran: the service, and whether the network
// services were stopped and the application services paused then.
struct Call {
  std::string service;
  // True when ServicesStopped saw both state files in their stopped form at the moment the routine
  // ran.
  bool stopped;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of calls, order included.
  bool operator==(const Call &) const = default;
};
// Recorders append here in call order; SetUp clears it, and a test that runs twice clears it again
// between runs.
std::vector<Call> gCalls;

// A missing file reads as empty, so state checks don't fail on files the engine never wrote.
std::string Content(const std::string &path) {
  return PathExists(path) ? ReadFile(path) : "";
}

// Both files must hold their stopped values at once: the network-service state and the
// service-type state under "16" naming the pause reason. After a full run both are back to "0\n"
// and empty, so a routine called outside the stop window records false.
bool ServicesStopped() {
  return Content(KORR_NET_SERVICE_STATE_FILE) == "7C7ED7FD\n" &&
         Content(std::string(KORR_SERVICE_TYPE_STATE_DIR) + "/16") == "korrbackup-import-conf\n";
}

// N picks the name from names, so it must match the row the recorder sits in and stay below 6;
// Recorder<2>, for example, records "cifs".
template <int N>
int Recorder(_tag_korr_confbkp *) {
  static const char *const names[] = {"user", "group", "cifs", "afp", "nfs", "ftp"};
  gCalls.push_back({names[N], ServicesStopped()});
  return 0;
}

// Records like a recorder but returns -1, so the engine counts group as failed while the routines
// after it still run.
int FailingGroup(_tag_korr_confbkp *) {
  gCalls.push_back({"group", ServicesStopped()});
  return -1;
}

// Export slot of each row; only the import slots are exercised here.
int NoExport(_tag_korr_confbkp *) {
  return 0;
}

// The engine walks this table up to the all-null row; the second string of a row is the text
// reported in failed_services, e.g. "controlpanel:leaf_group".
const ConfbkpRoutine kRoutines[] = {
    {"user", "controlpanel:leaf_user", NoExport, Recorder<0>, 0x12100012},
    {"group", "controlpanel:leaf_group", NoExport, FailingGroup, 0x12100014},
    {"cifs", "tree:leaf_cifs", NoExport, Recorder<2>, 0x1210011A},
    {"afp", "network:apple_subject", NoExport, Recorder<3>, 0x1210011B},
    {"nfs", "tree:leaf_nfs", NoExport, Recorder<4>, 0x1210011C},
    {"ftp", "tree:leaf_ftp", NoExport, Recorder<5>, 0x12100018},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

// Only the terminator, so no port check runs and no port is exported.
const ConfbkpPortRoutine kNoPorts[] = {{nullptr, nullptr, nullptr}};

// The web administration's port (the fixture's settings).
int TakenFtpPort(_tag_korr_confbkp *, ConfbkpPort **ppPort) {
  // 5000 is the admin_port that SetUp writes to korrinfo.conf, so the ftp port clashes with the
  // web administration.
  return ConfbkpPortSet(ppPort, 5000, "ftp");
}
// A failing getter is logged under its own name; the conflict check still ends the run.
int FailingPortGet(_tag_korr_confbkp *, ConfbkpPort **) {
  return -1;
}
// Port checks for nfs and ftp; a row counts only when its service is chosen, as the cifs-only run
// shows.
const ConfbkpPortRoutine kTakenPort[] = {
    {"nfs", "KORRConfbkpNFSPortGet", FailingPortGet},
    {"ftp", "KORRConfbkpFTPPortGet", TakenFtpPort},
    {nullptr, nullptr, nullptr},
};

// One line per recorded call, arguments separated by tabs; a function never called yields an empty
// vector.
std::vector<std::string> LogLines(const char *function) {
  std::vector<std::string> lines;
  std::istringstream in(Content(CallLogPath(function)));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class ImportEngine : public korr::testing::SandboxTest {
 protected:
  // Builds a minimal account set (root, and admin as a member of administrators) and rebuilds the
  // user, secret and group databases from it, so "admin" is a known operator and "nobody" is not.
  void SetUp() override {
    SandboxTest::SetUp();
    gCalls.clear();
    WriteFile(
        "/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n");
    WriteFile("/etc/shadow", "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin\nadministrators:x:101:admin\n");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
    MakeDirs("/tmp/bkp");
    MakeDirs("/usr/korr/etc/services.d");
    // The admin port that TakenFtpPort collides with.
    WriteFile("/etc/korrinfo.conf", "admin_port=\"5000\"\n");
    KXM::Task task(ImportTaskMgr::kOwner, kEngineTask);
    ASSERT_TRUE(task.isValid());
  }

  // statusInitV3 must run before the run, since the run updates the counts and percentages it set
  // up; overwrite is 0, the operator is "admin", and fast maps to 1 or 0.
  static int RunV3(const std::vector<std::string> &services, bool fast,
                   const ConfbkpPortRoutine *ports = kNoPorts,
                   const std::vector<std::string> &shares = {}) {
    List list = MakeList(services);
    List shareList = MakeList(shares);
    EXPECT_EQ(ImportTaskMgr::statusInitV3(kEngineTask, list.get(), shareList.get()), 0);
    return ConfBkpImportV3Run("/tmp/bkp", list.get(), shareList.get(), 0, "admin", fast ? 1 : 0,
                              kEngineTask, kRoutines, ports);
  }

  // A fresh handle on each call, so the value read is what the run last wrote.
  static Json::Value Property(const char *name) {
    KXM::Task task(ImportTaskMgr::kOwner, kEngineTask);
    return task.getProperty(name);
  }
};

TEST_F(ImportEngine, FastRunOfPureUserDispatchesOnlyUserAndNeverStopsServices) {
  SyslogListener log;
  // With "pure" in the list only the user routine is dispatched, and the fast run logs no stop,
  // pause, logging-daemon or port-export call.
  EXPECT_EQ(RunV3({"pure", "user"}, true), 0);
  EXPECT_EQ(gCalls, (std::vector<Call>{{"user", false}}));
  EXPECT_FALSE(PathExists(CallLogPath("KLIBNetService")));
  EXPECT_FALSE(PathExists(CallLogPath("KLIBServiceTypePauseByReason")));
  EXPECT_FALSE(PathExists(CallLogPath("KORRKorrlogd")));
  EXPECT_FALSE(PathExists(CallLogPath("KLIBPortRangeExport")));  // nothing to check
  // Only the first stage is reached in a fast run: 5% done, 70% next, no err_code set.
  EXPECT_EQ(Property("status").asString(), "restoring_service");
  EXPECT_EQ(Property("percentage").asDouble(), 5.0);
  EXPECT_EQ(Property("next_percentage").asDouble(), 70.0);
  EXPECT_FALSE(Property("err_code").isInt());
  EXPECT_FALSE(log.Contains("Unknown service"));
}

TEST_F(ImportEngine, ServicesStopAroundTheRoutinesAndAFailingGroupFailsOnlyItself) {
  SyslogListener log;
  // Group's failure makes the whole run return -1, yet cifs still runs after it, and all three run
  // inside the stop window.
  EXPECT_EQ(RunV3({"user", "group", "cifs"}, false), -1);
  // The user-related services without rows here are only logged.
  EXPECT_EQ(gCalls, (std::vector<Call>{{"user", true}, {"group", true}, {"cifs", true}}));
  EXPECT_TRUE(log.Contains("Unknown service=[app_bandwidth]"));
  EXPECT_TRUE(log.Contains("Fail to import [group]"));
  // The network services get one stop-side call and one start-side call; pause and resume each run
  // once with the same reason.
  EXPECT_EQ(LogLines("KLIBNetService"), (std::vector<std::string>{"7C7ED7FD\t1", "7C7ED7FD\t2"}));
  EXPECT_EQ(LogLines("KLIBServiceTypePauseByReason"),
            (std::vector<std::string>{"16\tkorrbackup-import-conf"}));
  EXPECT_EQ(LogLines("KLIBServiceTypeResumeByReason"),
            (std::vector<std::string>{"16\tkorrbackup-import-conf"}));
  // After the run the logging daemon state is 1, the network services are marked running again,
  // and the pause state is cleared.
  EXPECT_EQ(Content(KORR_KORRLOGD_STATE_FILE), "1\n");
  EXPECT_EQ(Content(KORR_NET_SERVICE_STATE_FILE), "0\n");
  EXPECT_EQ(Content(std::string(KORR_SERVICE_TYPE_STATE_DIR) + "/16"), "");

  // Only the failed routine is listed, with its id and the text from its table row.
  Json::Value failed(Json::arrayValue);
  failed.append(Json::objectValue);
  failed[0]["id"] = "group";
  failed[0]["text"] = "controlpanel:leaf_group";
  EXPECT_EQ(Property("failed_services"), failed);
  // err_code 4 marks a failed service, and the details go to the log.
  EXPECT_EQ(Property("err_code").asInt(), 4);
  EXPECT_TRUE(Property("detail_in_log").asBool());
  // Six steps (user, group, cifs and the three user-related ones), three
  // of them run: 5 + 10 + 3 * 65 / 6.
  EXPECT_EQ(Property("status").asString(), "starting_system_service");
  EXPECT_DOUBLE_EQ(Property("percentage").asDouble(), 47.5);
  EXPECT_DOUBLE_EQ(Property("next_percentage").asDouble(), 67.5);
  // Three of the six steps ran: user, group and cifs.
  EXPECT_EQ(Property("current_service_count").asInt(), 3);
}

TEST_F(ImportEngine, PortConflictEndsTheRunBeforeAnythingStops) {
  SyslogListener log;
  // The ftp clash is found before any stop, so no routine runs and no network-service call is
  // logged.
  EXPECT_EQ(RunV3({"ftp", "cifs", "nfs"}, false, kTakenPort), -1);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_FALSE(PathExists(CallLogPath("KLIBNetService")));
  EXPECT_TRUE(log.Contains("KORRConfbkpNFSPortGet() failed"));
  EXPECT_TRUE(log.Contains("CheckIsPortConflict() failed"));
  // err_code 3 marks the port conflict; status stays at "initializing" because nothing else
  // happened.
  EXPECT_EQ(Property("err_code").asInt(), 3);
  EXPECT_TRUE(Property("detail_in_log").asBool());
  EXPECT_EQ(Property("status").asString(), "initializing");
  // Not chosen: its port is not checked.
  gCalls.clear();
  // Same clashing table, but ftp is not chosen, so the run succeeds.
  EXPECT_EQ(RunV3({"cifs"}, true, kTakenPort), 0);
  EXPECT_EQ(gCalls, (std::vector<Call>{{"cifs", false}}));
}

TEST_F(ImportEngine, FailedStopStillStartsTheServicesAgain) {
  // The fail marker makes the pause call fail.
  WriteFile(FailMarkerPath("KLIBServiceTypePauseByReason"), "");
  // No routine runs, but the network services are still stopped and started again and resume still
  // runs once; err_code 1 with no details in the log.
  EXPECT_EQ(RunV3({"cifs"}, false), -1);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(LogLines("KLIBNetService"), (std::vector<std::string>{"7C7ED7FD\t1", "7C7ED7FD\t2"}));
  EXPECT_EQ(LogLines("KLIBServiceTypeResumeByReason").size(), 1u);
  EXPECT_EQ(Property("status").asString(), "starting_system_service");
  EXPECT_EQ(Property("err_code").asInt(), 1);
  EXPECT_FALSE(Property("detail_in_log").asBool());
}

TEST_F(ImportEngine, UnknownOperatorOrFolderFailsWithErrorOne) {
  List list = MakeList({"cifs"});
  // "nobody" is not in passwd, so the run ends with err_code 1 before any routine or stop.
  EXPECT_EQ(ConfBkpImportV3Run("/tmp/bkp", list.get(), nullptr, 0, "nobody", 0, kEngineTask,
                               kRoutines, kNoPorts),
            -1);
  EXPECT_EQ(Property("err_code").asInt(), 1);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_FALSE(PathExists(CallLogPath("KLIBNetService")));
  // A null folder is refused in the same way.
  EXPECT_EQ(ConfBkpImportV3Run(nullptr, list.get(), nullptr, 0, "admin", 0, kEngineTask, kRoutines,
                               kNoPorts),
            -1);
}

// A version-1 file with a user section and a share section: users restored,
// no share list and shares not chosen skip the share section.
TEST_F(ImportEngine, Version1SectionsUserThenShareSkipped) {
  // Rows give the import function, the section name, the section id and a trailing 8; the share
  // row has no function, and the all-null row ends the table.
  const SysbkpRoutine sections[] = {
      {Recorder<0>, "user_desc", 0x100, 8},
      {nullptr, "share_desc", 0x20, 8},
      {nullptr, nullptr, 0, 0},
  };
  // A header, then sections 0x100 and 0x20 matching the table rows, each with a body of a single
  // long 0.
  WriteFile("/tmp/bkp/configbackup.bvs", V1Bytes()
                                             .Header()
                                             .Section(0x100, 1, V1Bytes().Long(0).str())
                                             .Section(0x20, 1, V1Bytes().Long(0).str())
                                             .str());
  // Share restore is chosen but no share list is given; the step count for this choice comes to 4.
  ImportTaskMgr::statusInitV1V2(kEngineTask, true, nullptr, false);
  EXPECT_EQ(Property("total_service_count").asInt(), 4);
  // With no share list the share section is skipped, and the run still succeeds.
  EXPECT_EQ(
      ConfBkpImportV1V2Run("/tmp/bkp", true, nullptr, false, 0, "admin", 0, kEngineTask, sections),
      0);
  // fast is 0, so the user routine ran with the services stopped.
  EXPECT_EQ(gCalls, (std::vector<Call>{{"user", true}}));
  // Then the application privileges of the restored users.
  Json::Value current = Property("current_service");
  EXPECT_EQ(current["id"].asString(), "app_privilege");
  EXPECT_EQ(current["text"].asString(), "tree:leaf_appprivilege");
  EXPECT_EQ(Property("current_service_count").asInt(), 2);
  // One stop and one start of the network services.
  EXPECT_EQ(LogLines("KLIBNetService").size(), 2u);

  // An unknown section is error 2; what ran before stays.
  gCalls.clear();
  // The second section now has id 0x4000, which has no row in the table.
  WriteFile("/tmp/bkp/configbackup.bvs", V1Bytes()
                                             .Header()
                                             .Section(0x100, 1, V1Bytes().Long(0).str())
                                             .Section(0x4000, 1, V1Bytes().Long(0).str())
                                             .str());
  // fast is 1 this time, so the user routine runs without a stop before the unknown section fails
  // the run.
  EXPECT_EQ(
      ConfBkpImportV1V2Run("/tmp/bkp", true, nullptr, false, 0, "admin", 1, kEngineTask, sections),
      -1);
  EXPECT_EQ(gCalls, (std::vector<Call>{{"user", false}}));
  // err_code 2 marks the unknown section; a missing file gives -1 in the same way.
  EXPECT_EQ(Property("err_code").asInt(), 2);
  // Without the file: error 2 as well.
  EXPECT_EQ(
      ConfBkpImportV1V2Run("/tmp/none", true, nullptr, false, 0, "admin", 1, kEngineTask, sections),
      -1);
}

}  // namespace
