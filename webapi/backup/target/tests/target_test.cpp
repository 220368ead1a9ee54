// Target, owner and privileged-user handlers called in process: hostile
// parameters, deletion with its tasks and backup log, and who may change
// owners and privileges.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_task.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "platform/call_log.h"
#include "taskmgr/taskmgr.h"

namespace {

using backup_testing::Call;
using backup_testing::Handler;
using backup_testing::Parse;
using backup_testing::Reply;
using KORR::Backup::Repository;
using KORR::Backup::SetFaults;
using KORR::Backup::TargetInfo;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;
using korr::testing::ExpectInChild;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// These uids match the passwd file SetUp writes. admin is in administrators, alice owns the
// fixture's target, bob has no rights, and carol becomes the owner or a repository privileged user
// in later tests.
constexpr uid_t kAdmin = 1024, kOwner = 1030, kStranger = 1031, kCarol = 1032;

// Each test starts with a mounted volume, five users, a local repository on share "backup", and
// one target created by root and then owned by alice.
class TargetApiTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    // Names and uids here are what owner replies report, e.g. owner_name "alice" for uid 1030.
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
              "alice:x:1030:100::/:/bin/sh\nbob:x:1031:100::/:/bin/sh\n"
              "carol:x:1032:100::/:/bin/sh\n");
    // admin's administrators membership is what lets it change privileges and read targets it
    // neither owns nor was granted.
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
    // Targets of this repository appear as folders under /volume1/backup, which the tests check
    // with PathExists.
    Reply reply = Call(RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share",)"
                                            R"("volume":"/volume1","share":"backup"})");
    ASSERT_TRUE(reply.success) << reply.code;
    repo_ = reply.data["repo_id"].asInt();
    // Created by root through the handler, so the library picks the target's id.
    reply = Call(TargetCreate_v1, Ids() + R"(,"name":"n","source":"s"})");
    ASSERT_TRUE(reply.success) << reply.code;
    target_ = reply.data["target_id"].asString();
    // alice's target in root's repository.
    ASSERT_TRUE(TargetManager::factory(repo_)->setTargetOwner(true, target_, kOwner));
  }

  // Returns an unclosed JSON object: repository 1 and target "t" give {"repo_id":1,"target_id":"t"
  // and callers append "}" or more members.
  std::string Ids(const std::string &target = "") const {
    std::string ids = R"({"repo_id":)" + std::to_string(repo_);
    return target.empty() ? ids : ids + R"(,"target_id":")" + target + "\"";
  }
  // Saves a task bound to `target` without running a backup, which is enough for deletes and
  // property reads to find it.
  int StoredTask(const std::string &name, const std::string &target) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repo_);
    EXPECT_TRUE(task.setTargetId(target));
    EXPECT_TRUE(task.save());
    return task.getId();
  }
  // A task of the target `target` backing up the share "docs" (a few
  // files, one of several blocks), backed up once by the platform's tools,
  // which are placed for the restore too. The task's id.
  int BackedUpDocs(const std::string &target) {
    // Places a program at each tool's path so the backup below and a later restore find it.
    for (const char *tool : {"korrbackup", "korrlocalbkp"})
      korr::testing::PlaceProgram(std::string("/usr/korr/bin/") + tool,
                                  korr::testing::StandInProgram(tool));
    // What the unit's configuration backup, made with the version, reads.
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    // One shadow entry per passwd user, written with mode 0600.
    std::string shadow;
    for (const char *user : {"root", "admin", "alice", "bob", "carol"})
      shadow += std::string(user) + ":*:19000:0:99999:7:::\n";
    WriteFile("/etc/shadow", shadow, 0600);
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/etc/group_desc", "");
    WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n");
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
    AddShare("docs", "/volume1/docs");
    WriteFile("/volume1/docs/report.txt", "Quarterly report\n");
    std::string bytes;
    // 200000 bytes for beach.raw. cover.jpg takes the first 4097 of them, so the share holds files
    // of three sizes.
    for (int i = 0; i < 200000; ++i)
      bytes += static_cast<char>((i * 7919) % 251);
    WriteFile("/volume1/docs/photos/beach.raw", bytes);
    WriteFile("/volume1/docs/photos/cover.jpg", bytes.substr(0, 4097));
    TargetInfo info;
    // Unlike TargetCreate_v1, this overload takes the target's name from the caller.
    EXPECT_TRUE(TargetManager::factory(repo_)->createTarget(target, info));
    Task task;
    task.setName("docs");
    task.setRepositoryId(repo_);
    EXPECT_TRUE(task.setTargetId(target));
    EXPECT_TRUE(task.setBackupFolderDec({"/docs"}));
    EXPECT_TRUE(task.save());
    int status = -1;
    // Runs the backup of the saved task; exit status 0 is expected before the task id is returned.
    korr::testing::RunOutput({"/usr/korr/bin/korrbackup", "--backup", std::to_string(task.getId())},
                             &status);
    EXPECT_EQ(status, 0);
    return task.getId();
  }
  // Looks for an entry with this id and group flag among the privileged users, at the target's
  // level when target_level is true and at the repository's otherwise.
  bool Listed(bool target_level, uint32_t id, bool is_group) {
    std::list<KORR::Backup::UserInfo> users;
    EXPECT_TRUE(
        TargetManager::factory(repo_)->listPrivilegedUsers(target_level, target_, false, 5, users));
    for (const auto &user : users) {
      if (user.id == id && user.isGroup == is_group)
        return true;
    }
    return false;
  }

  int repo_ = -1;
  std::string target_;
};

// Every case names a handler, its request and the code expected. For example, a repo_id given as
// "1" is not an integer (4400), repo_id 0 or -1 fails TargetSpaceGet's positive check (4400), and
// repository 99 does not load (4401).
TEST_F(TargetApiTest, MissingAndHostileParametersAndDemoMode) {
  const std::string ids = Ids(target_);
  struct Case {
    Handler handler;
    std::string params;
    int code;
  };
  const Case cases[] = {
      {TargetCreate_v1, Ids() + R"(,"name":"n"})", 4400},
      {TargetCreate_v1, R"({"repo_id":"1","name":"n","source":"s"})", 4400},
      {TargetSet_v1, R"({"repo_id":1,"target_id":7})", 4400},
      {TargetDelete_v1, R"({"repo_id":[1],"target_id":"x"})", 4400},
      {TargetFind_v1, R"({"transfer_type":"local"})", 4400},
      {TargetGetCandidateDir_v1, R"({"repo_id":true})", 4400},
      {TargetGetCandidateDir_v1, R"({"transfer_type":"local","target_type":7})", 4400},
      {TargetGetProperty_v1, R"({"repo_id":1,"target_id":{}})", 4400},
      {TargetSpaceGet_v1, R"({"repo_id":0,"target_id":"x"})", 4400},
      {TargetSpaceGet_v1, R"({"repo_id":-1,"target_id":"x"})", 4400},
      {TargetGetOwner_v1, R"({"repo_id":1,"target_id":null})", 4400},
      {TargetSetOwner_v1, ids + R"(,"owner_id":-1})", 4400},
      {TargetSetOwner_v1, ids + R"(,"owner_id":"1030"})", 4400},
      {TargetSetOwner_v1, ids + R"(,"owner_id":4294967295})", 4400},
      {TargetSetOwner_v1, ids + R"(,"owner_id":1.5})", 4400},
      {TargetPrivilegedUserList_v1, ids + R"(,"type":"all","privileged_user":"yes"})", 4400},
      {TargetPrivilegedUserList_v1, ids + R"(,"type":"all","privileged_user":true,"limit":"9"})",
       4400},
      {TargetPrivilegedUserList_v1, ids + R"(,"type":"everyone","privileged_user":true})", 4400},
      {TargetPrivilegedUserList_v1, ids + R"(,"type":"all"})", 4400},
      {TargetPrivilegedUserAdd_v1, ids + R"(,"user_id":[["1030","user"]]})", 4400},
      {TargetPrivilegedUserAdd_v1, ids + R"(,"user_id":[[1030]]})", 4400},
      {TargetPrivilegedUserAdd_v1, ids + R"(,"user_id":{"1030":"user"}})", 4400},
      {TargetPrivilegedUserDel_v1, ids + R"(,"user_list":[[4294967295,"user"]]})", 4400},
      {TargetPrivilegedUserDel_v1, ids + R"(,"user_list":[[-5,"group"]]})", 4400},
      {TargetPrivilegedUserDel_v1, Ids() + R"(,"user_list":[]})", 4400},
      {RepositoryPrivilegedUserList_v1, Ids() + R"(,"privileged_user":true})", 4400},
      {RepositoryPrivilegedUserList_v1, R"({"repo_id":"1","privileged_user":true,"type":"all"})",
       4400},
      {RepositoryPrivilegedUserAdd_v1, Ids() + R"(,"user_id":[[1030,null]]})", 4400},
      {RepositoryPrivilegedUserDel_v1, Ids() + R"(,"user_list":"1030"})", 4400},
      // A repository that does not load.
      {TargetGetProperty_v1, R"({"repo_id":99,"target_id":"x"})", 4401},
      {TargetSpaceGet_v1, R"({"repo_id":99,"target_id":"x"})", 4401},
      {TargetGetOwner_v1, R"({"repo_id":99,"target_id":"x"})", 4401},
      {TargetPrivilegedUserList_v1,
       R"({"repo_id":99,"target_id":"x","type":"all","privileged_user":true})", 4401},
      {RepositoryPrivilegedUserAdd_v1, R"({"repo_id":99,"user_id":[]})", 4401},
      {TargetCreate_v1, R"({"repo_id":99,"name":"n","source":"s"})", 4401},
      {TargetDelete_v1, R"({"repo_id":99,"target_id":"x"})", 4401},
      // A target that does not exist: the library's number 28, mapped.
      {TargetGetProperty_v1, Ids("none") + "}", 4401},
      {TargetPrivilegedUserAdd_v1, Ids("none") + R"(,"user_id":[]})", 4401},
  };
  // Calls run as root without demo mode unless given more arguments.
  for (const auto &c : cases) {
    EXPECT_EQ(Call(c.handler, c.params).code, c.code) << c.params;
  }
  // Demo mode: the four that change or reach out refuse, after the check.
  for (Handler handler : {TargetCreate_v1, TargetSet_v1, TargetDelete_v1}) {
    // With every required parameter present, demo mode answers 116. With them missing, the 4400 of
    // the parameter check comes first.
    EXPECT_EQ(Call(handler, ids + R"(,"name":"n","source":"s"})", true).code, 116);
    EXPECT_EQ(Call(handler, R"({"name":"n"})", true).code, 4400);
  }
  EXPECT_EQ(Call(TargetFind_v1, R"({"transfer_type":"local","target_type":"share"})", true).code,
            116);
  // The read handlers pass false for refuse_demo, so demo logins succeed with them.
  EXPECT_TRUE(Call(TargetGetProperty_v1, ids + "}", true).success);
  EXPECT_TRUE(Call(TargetSpaceGet_v1, ids + "}", true).success);
  EXPECT_TRUE(Call(TargetGetOwner_v1, ids + "}", true).success);
  // The demo-mode deletes above left the fixture's target in place.
  EXPECT_TRUE(PathExists("/volume1/backup/" + target_));
}

TEST_F(TargetApiTest, SmallAnswers) {
  // TargetSet_v1 only echoes its two parameters, so repository 3 need not exist.
  Reply reply = Call(TargetSet_v1, R"({"repo_id":3,"target_id":"x"})");
  EXPECT_EQ(reply.data, Parse(R"({"repo_id":3,"target_id":"x"})"));
  // No manager for the repository: status 0 and no folder.
  reply = Call(TargetGetCandidateDir_v1, R"({"repo_id":99})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data, Parse(R"({"deststatus":0,"candidate_dir":""})"));
  // The real repository reports status 1 and a candidate folder other than the existing target.
  reply = Call(TargetGetCandidateDir_v1, Ids() + "}");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["deststatus"], 1);
  EXPECT_FALSE(reply.data["candidate_dir"].asString().empty());
  EXPECT_NE(reply.data["candidate_dir"], target_);
  // A described repository the library refuses: 4400, not 4401.
  EXPECT_EQ(Call(TargetGetCandidateDir_v1, R"({"transfer_type":"ftp","target_type":"share"})").code,
            4400);
  // An owner the manager does not report: all bits and no name.
  ASSERT_TRUE(TargetManager::factory(repo_)->createTarget("old", TargetInfo{}));
  reply = Call(TargetGetOwner_v1, Ids("old") + "}");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data["user_name"], "");
  EXPECT_EQ(reply.data["user_uid"].asUInt(), 4294967295u);
  // The property of a target and its task.
  int task = StoredTask("daily", target_);
  Task stored;
  ASSERT_TRUE(stored.load(task));
  ASSERT_TRUE(stored.setOption(Task::SZK_BACKUP_THUMB, Json::Value(true)));
  ASSERT_TRUE(stored.save());
  WriteFile("/volume1/backup/" + target_ + "/data", "12345");
  reply = Call(TargetGetProperty_v1, Ids(target_) + "}");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data["task_name"], "daily");
  EXPECT_EQ(reply.data["owner_name"], "alice");
  EXPECT_EQ(reply.data["owner_id"], kOwner);
  EXPECT_EQ(reply.data["enable_thum"], true);
  EXPECT_GE(reply.data["used_size"].asInt64(), 5);
  // Exactly the eleven members TargetGetProperty_v1 writes, no more.
  EXPECT_EQ(reply.data.size(), 11u);
  reply = Call(TargetSpaceGet_v1, Ids(target_) + "}");
  ASSERT_TRUE(reply.success);
  EXPECT_GE(reply.data["space"].asInt64(), 5);
  EXPECT_EQ(Call(TargetSpaceGet_v1, Ids("none") + "}").code, 4401);
}

// Each case creates a target with owner alice and host pc, a cache file and its tasks, then
// deletes it and checks the answer, the backup log, the folder, the cache and the surviving tasks.
TEST_F(TargetApiTest, DeleteRemovesTasksLogsAndRemovesTheTarget) {
  struct Case {
    const char *name;
    std::vector<std::string> tasks;
    bool busy;           // the first task waits to run
    Json::Value faults;  // library failures on demand
    int code;            // 0: success
    std::string text;    // of the deletion entry ("": none written)
    bool failed_entry;   // a deletion-failed entry follows
    bool target_stays;
    unsigned tasks_left;
  };
  Json::Value one_task_fails;
  // As the "stuck" case shows, under this fault one of the two task removals fails. The delete
  // still succeeds, because RemoveTargetTasks only logs a failed task.
  one_task_fails["removeTask"]["errors"] = Parse("[0,1002]");
  Json::Value refused;
  // Makes removeTarget fail with library number 44, which maps to 4441.
  refused["removeTarget"]["error"] = 44;
  // "lone" has no tasks, so its log text comes from TargetText, and task-name is left out because
  // info has none. "two" logs its task names joined as "A, B". "busy" answers 4425 before anything
  // is logged or removed.
  const Case cases[] = {
      {"lone",
       {},
       false,
       Json::Value(),
       0,
       "id: lone, task-owner: alice, source-host: pc",
       false,
       false,
       0},
      {"two", {"A", "B"}, false, Json::Value(), 0, "A, B", false, false, 0},
      {"busy", {"A", "B"}, true, Json::Value(), 4425, "", false, true, 2},
      {"stuck", {"A", "B"}, false, one_task_fails, 0, "A, B", false, false, 1},
      {"kept",
       {},
       false,
       refused,
       4441,
       "id: kept, task-owner: alice, source-host: pc",
       true,
       true,
       0},
  };
  for (const auto &c : cases) {
    TargetInfo info;
    info.ownerName = "alice";
    info.hostName = "pc";
    ASSERT_TRUE(TargetManager::factory(repo_)->createTarget(c.name, info));
    // BasicCache::removeCache must take this folder on success; on failure it stays.
    WriteFile("/usr/korr/etc/bkptask/cache/repo/" + std::to_string(repo_) + "/" + c.name + "/i",
              "x");
    std::vector<int> ids;
    for (const auto &task : c.tasks)
      ids.push_back(StoredTask(task, c.name));
    if (c.busy) {
      // Marks the first task as waiting under this process, so IsTaskBusy reports it.
      ASSERT_TRUE(KORR::Backup::BackupJobStateSet(ids[0], KORR::Backup::kJobWaiting, getpid()));
    }
    ASSERT_TRUE(SetFaults(c.faults));
    // The log is emptied so each case reads only its own entries.
    WriteFile("/var/log/korrlog/backup", "");
    Reply reply = Call(TargetDelete_v1, Ids(c.name) + "}");
    ASSERT_TRUE(SetFaults(Json::Value()));
    EXPECT_EQ(reply.code, c.code) << c.name;
    std::string log = ReadFile("/var/log/korrlog/backup");
    if (c.text.empty()) {
      EXPECT_EQ(log.find("target_delete"), std::string::npos) << c.name << log;
    } else {
      size_t entry = log.find("target_delete: ");
      ASSERT_NE(entry, std::string::npos) << c.name << log;
      // The deletion entry ends with the case's text, e.g. ": A, B" for "two".
      EXPECT_NE(log.find(": " + c.text + "\n", entry), std::string::npos) << c.name << log;
      size_t failed = log.find("target_delete_failed: ");
      EXPECT_EQ(failed != std::string::npos, c.failed_entry) << c.name << log;
      if (c.failed_entry) {
        // The failed entry comes after the deletion entry, since the handler writes the deletion
        // entry before trying removeTarget.
        EXPECT_GT(failed, entry);
        EXPECT_NE(log.find(": " + c.text + "\n", failed), std::string::npos) << log;
      }
    }
    EXPECT_EQ(PathExists("/volume1/backup/" + std::string(c.name)), c.target_stays) << c.name;
    EXPECT_EQ(
        PathExists("/usr/korr/etc/bkptask/cache/repo/" + std::to_string(repo_) + "/" + c.name),
        c.target_stays)
        << c.name;
    unsigned left = 0;
    for (int id : ids) {
      Task task;
      left += task.load(id) ? 1 : 0;
    }
    EXPECT_EQ(left, c.tasks_left) << c.name;
    if (c.busy) {
      // Clears the job state set above, so the busy mark does not outlast its case.
      ASSERT_TRUE(KORR::Backup::BackupJobStateSet(ids[0], 0, 0));
    }
  }
}

// A failure of the backup library under a target handler answers the
// mapped code and logs one line with the library's number and text, at the
// handler's place.
TEST_F(TargetApiTest, LibraryFailuresAnswerTheirCodeAndLogTheirNumber) {
  ASSERT_TRUE(TargetManager::factory(repo_)->createTarget("kept", TargetInfo{}));
  // Builds the fault document for one library operation failing with one number.
  auto fault = [](const char *operation, int error) {
    Json::Value faults;
    faults[operation]["error"] = error;
    return faults;
  };
  const struct {
    Handler handler;
    std::string params;
    Json::Value faults;
    int code;
    const char *file;  // where the handler answers
    int error;         // the library's number
  } cases[] = {
      {TargetDelete_v1, Ids("kept") + "}", fault("removeTarget", 44), 4441, "target.cpp", 44},
      {TargetFind_v1,
       R"({"transfer_type":"local","target_type":"share","volume":"/volume1",)"
       R"("share":"backup"})",
       fault("listTargets", 33), 4483, "target.cpp", 33},
      {TargetGetOwner_v1, Ids(target_) + "}", fault("getTargetOwner", 1002), 4459,
       "target_owner.cpp", 1002},
      {TargetPrivilegedUserList_v1, Ids(target_) + R"(,"type":"all","privileged_user":true})",
       fault("listPrivilegedUsers", 41), 4418, "target_privileged_user.cpp", 41},
      // No fault: a target that is not there (28, which no general code maps).
      {TargetSpaceGet_v1, Ids("none") + "}", Json::Value(), 4401, "target.cpp", 28},
  };
  // Collects syslog records. `before` below limits each case to the lines its own call adds.
  korr::testing::SyslogListener log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_TRUE(SetFaults(c.faults));
    const size_t before = log.Records().size();
    const int code = Call(c.handler, c.params).code;
    ASSERT_TRUE(SetFaults(Json::Value()));
    EXPECT_EQ(code, c.code);
    // One line names the library's failure (others may tell of the backup
    // log's writing): "<path>/<file>:<line> <reason>".
    const std::string number = std::to_string(c.error);
    // For number 44 the expected end is " backup library error [44]: backup library error 44".
    const std::string reason =
        " backup library error [" + number + "]: backup library error " + number;
    std::vector<std::string> lines;
    const std::vector<std::string> records = log.Records();
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].find("backup library error") != std::string::npos)
        lines.push_back(records[i]);
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines.front();
    ASSERT_GT(line.size(), reason.size()) << line;
    EXPECT_EQ(line.substr(line.size() - reason.size()), reason) << line;
    const std::string place = line.substr(0, line.size() - reason.size());
    // Strips the trailing digits of the place, i.e. the line number. EXPECT_LT demands at least
    // one digit, and the rest must end with the file name and a colon, e.g. ".../target.cpp:".
    const size_t digits = place.find_last_not_of("0123456789");
    ASSERT_NE(digits, std::string::npos) << line;
    EXPECT_LT(digits + 1, place.size()) << line;
    const std::string head = place.substr(0, digits + 1);
    EXPECT_TRUE(head.ends_with("/" + std::string(c.file) + ":") ||
                head.ends_with(" " + std::string(c.file) + ":"))
        << line;
  }
  // The faulted removeTarget left "kept" on disk.
  EXPECT_TRUE(PathExists("/volume1/backup/kept"));
}

// Users may rename entries of the share: with the names of two tasks'
// targets exchanged, deleting the one task's target refuses before anything
// is removed, and every version of both stays.
TEST_F(TargetApiTest, DeleteRefusesTheTargetOfAnotherTask) {
  korr::testing::MakeDirs("/usr/korr/etc");
  WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  std::vector<int> ids;
  for (const std::string name : {"a", "b"}) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repo_);
    task.setTargetId(name);
    int error = 0;
    // Each task gets a target folder under its own name, and the file written next holds that
    // task's name.
    ASSERT_TRUE(KORR::Backup::TaskCreate(task, 0, error)) << error;
    WriteFile("/volume1/backup/" + name + "/v1/docs/report.txt", name);
    ids.push_back(task.getId());
  }
  // Three renames through "x" swap folders a and b. Applying it twice puts each back.
  auto exchange = [] {
    ASSERT_EQ(rename("/volume1/backup/a", "/volume1/backup/x"), 0);
    ASSERT_EQ(rename("/volume1/backup/b", "/volume1/backup/a"), 0);
    ASSERT_EQ(rename("/volume1/backup/x", "/volume1/backup/b"), 0);
  };
  exchange();
  WriteFile("/var/log/korrlog/backup", "");
  korr::testing::SyslogListener syslog;
  // Folder "a" now holds b's target, so IsTasksTarget refuses the delete with 4401 before any task
  // or folder is touched.
  EXPECT_EQ(Call(TargetDelete_v1, Ids("a") + "}").code, 4401);
  EXPECT_TRUE(syslog.Contains("target [a] refused: it is not the target of task [" +
                              std::to_string(ids[0]) + "]"));
  // The contents still show the swap, so nothing was moved or deleted.
  EXPECT_EQ(ReadFile("/volume1/backup/a/v1/docs/report.txt"), "b");
  EXPECT_EQ(ReadFile("/volume1/backup/b/v1/docs/report.txt"), "a");
  for (int id : ids) {
    Task task;
    EXPECT_TRUE(task.load(id)) << id;
  }
  // The refusal comes before writeLogTargetDelete, so the backup log stays empty.
  EXPECT_EQ(ReadFile("/var/log/korrlog/backup"), "");

  // Each under its own name again: the delete takes the task and its target.
  exchange();
  // Once the folders are back, the delete removes task a and its target; b's folder is untouched.
  EXPECT_TRUE(Call(TargetDelete_v1, Ids("a") + "}").success);
  EXPECT_FALSE(PathExists("/volume1/backup/a"));
  EXPECT_EQ(ReadFile("/volume1/backup/b/v1/docs/report.txt"), "b");
  Task gone;
  EXPECT_FALSE(gone.load(ids[0]));
}

TEST_F(TargetApiTest, OwnerAndPrivilegeChangesActAsTheRequester) {
  struct Case {
    uid_t login;
    const char *user;
    bool identity_fails;
    int target_code;  // owner set, target add and delete
    int repo_code;    // repository add and delete
  };
  // alice owns the target but not the repository, so she gets 0 at the target and 4454 at the
  // repository. A failed identity switch answers 4401 everywhere.
  const Case cases[] = {
      {kOwner, "alice", false, 0, 4454},   {kStranger, "bob", false, 4454, 4454},
      {kAdmin, "admin", false, 0, 0},      {0, "root", false, 0, 0},
      {kOwner, "alice", true, 4401, 4401}, {kAdmin, "admin", true, 4401, 4401},
  };
  // Each case takes fresh ids, 3000 and 3001 first, so no case sees another's entries.
  uint32_t next = 3000;
  for (const auto &c : cases) {
    const uint32_t added = next++, removed = next++;
    // Seeds the group `removed` at both levels so each delete has an entry to take.
    ASSERT_TRUE(TargetManager::factory(repo_)->addPrivilegedUsers(true, target_,
                                                                  {{true, removed, true, 5}}));
    ASSERT_TRUE(
        TargetManager::factory(repo_)->addPrivilegedUsers(false, "", {{true, removed, true, 5}}));
    if (c.identity_fails)
      WriteFile(korr::platform::FailMarkerPath("ProcessPrivilegeBeUser"), "");
    const std::string ids = Ids(target_);
    const std::string add = R"(,"user_id":[[)" + std::to_string(added) + R"(,"user"]]})";
    const std::string del = R"(,"user_list":[[)" + std::to_string(removed) + R"(,"group"]]})";
    // The calls run in a child. After each call the effective uid and gid must be root again,
    // whatever identity the handler took.
    ExpectInChild([&] {
      auto code = [&](Handler handler, const std::string &params) {
        Reply reply = Call(handler, params, false, c.login, c.user);
        EXPECT_EQ(geteuid(), 0u) << params;
        EXPECT_EQ(getegid(), 0u) << params;
        return reply.code;
      };
      EXPECT_EQ(code(TargetPrivilegedUserAdd_v1, ids + add), c.target_code) << c.user;
      EXPECT_EQ(code(TargetPrivilegedUserDel_v1, ids + del), c.target_code) << c.user;
      // Last: the owner may hand the target over once.
      EXPECT_EQ(code(TargetSetOwner_v1, ids + R"(,"owner_id":1032})"), c.target_code) << c.user;
      EXPECT_EQ(code(RepositoryPrivilegedUserAdd_v1, Ids() + add), c.repo_code) << c.user;
      EXPECT_EQ(code(RepositoryPrivilegedUserDel_v1, Ids() + del), c.repo_code) << c.user;
    });
    korr::testing::RemoveTree(korr::platform::FailMarkerPath("ProcessPrivilegeBeUser"));
    // A stored change only where the answer was success.
    uid_t owner = 0;
    std::string name;
    ASSERT_TRUE(TargetManager::factory(repo_)->getTargetOwner(true, target_, owner, name));
    EXPECT_EQ(owner, c.target_code == 0 ? kCarol : kOwner) << c.user;
    EXPECT_EQ(Listed(true, added, false), c.target_code == 0) << c.user;
    EXPECT_EQ(Listed(true, removed, true), c.target_code != 0) << c.user;
    EXPECT_EQ(Listed(false, added, false), c.repo_code == 0) << c.user;
    EXPECT_EQ(Listed(false, removed, true), c.repo_code != 0) << c.user;
    ASSERT_TRUE(TargetManager::factory(repo_)->setTargetOwner(true, target_, kOwner));
  }
}

// The APIs granted to every user answer only about what the user may use:
// a repository (root, administrators, its creator, its privileged users)
// or, for a target's owner and privileged users, the target; anyone else
// gets the library's refusal and makes no target.
TEST_F(TargetApiTest, GrantedApisAnswerOnlyWhatTheUserMayUse) {
  // Makes carol a privileged user of the repository only, not of alice's target.
  ASSERT_TRUE(
      TargetManager::factory(repo_)->addPrivilegedUsers(false, "", {{false, kCarol, true, 5}}));
  const std::string repo_users = Ids() + R"(,"type":"local_user","privileged_user":false})";
  const std::string owner = Ids(target_) + "}";
  const std::string target_users = Ids(target_) + R"(,"type":"all","privileged_user":true})";
  const std::string create = Ids() + R"(,"name":"n","source":"s"})";
  struct Case {
    uid_t login;
    const char *user;
    int repo_code;    // the repository's privileged users; a new target
    int target_code;  // the owner and privileged users of alice's target
  };
  // bob gets 4454 everywhere. alice may use her target but not the repository. carol, admin and
  // root may use both.
  const Case cases[] = {
      {kStranger, "bob", 4454, 4454}, {kOwner, "alice", 4454, 0}, {kCarol, "carol", 0, 0},
      {kAdmin, "admin", 0, 0},        {0, "root", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.user);
    const size_t targets = korr::testing::ListDir("/volume1/backup").size();
    EXPECT_EQ(Call(RepositoryPrivilegedUserList_v1, repo_users, false, c.login, c.user).code,
              c.repo_code);
    Reply made = Call(TargetCreate_v1, create, false, c.login, c.user);
    EXPECT_EQ(made.code, c.repo_code);
    EXPECT_EQ(made.data.isMember("target_id"), c.repo_code == 0);
    EXPECT_EQ(korr::testing::ListDir("/volume1/backup").size(), targets + (c.repo_code == 0));
    Reply got = Call(TargetGetOwner_v1, owner, false, c.login, c.user);
    EXPECT_EQ(got.code, c.target_code);
    EXPECT_EQ(got.data.isMember("user_name"), c.target_code == 0);
    EXPECT_EQ(Call(TargetPrivilegedUserList_v1, target_users, false, c.login, c.user).code,
              c.target_code);
  }
}

// A target a restore reads, from the target alone (no task) as from one of
// its tasks, is not removed: 4425 and a log line, as a version delete
// answers for a version a restore reads; a restore of another target holds
// nothing. A busy task's 4425 is logged too.
TEST_F(TargetApiTest, ATargetARestoreReadsIsNotRemoved) {
  // "read" is restored alone, "other" serves as an unrelated restore, and "tasks" gets a task.
  for (const char *name : {"read", "other", "tasks"}) {
    TargetInfo info;
    ASSERT_TRUE(TargetManager::factory(repo_)->createTarget(name, info));
  }
  Repository repository;
  ASSERT_TRUE(repository.load(repo_));
  // A restore run by this process.
  KXM::Task record("@system", "backup");
  ASSERT_TRUE(record.setCreatePid(getpid()));
  KORR::Backup::RestoreProgress progress;
  ASSERT_TRUE(progress.setStart(getpid()));
  // Points the restore at `target` and task_id. An id below 1 marks it as a restore from the
  // target alone.
  auto restoring = [&](const std::string &target, int task_id) {
    Task task;
    ASSERT_TRUE(task.setTargetId(target));
    ASSERT_TRUE(progress.setTaskId(task_id));
    ASSERT_TRUE(progress.setIsRestoreFromOther(task_id < 1));
    ASSERT_TRUE(progress.setRepository(repository));
    ASSERT_TRUE(progress.setTask(task));
  };
  {
    SyslogListener log;
    ASSERT_NO_FATAL_FAILURE(restoring("read", -1));
    EXPECT_EQ(Call(TargetDelete_v1, Ids("read") + "}").code, 4425);
    // The refused delete left the target's target.json in place.
    EXPECT_TRUE(PathExists("/volume1/backup/read/target.json"));
    EXPECT_TRUE(log.Contains("target [read] not removed: a restore reads it"));
  }
  // With the restore now reading "other", nothing holds "read", and it deletes.
  ASSERT_NO_FATAL_FAILURE(restoring("other", -1));
  EXPECT_TRUE(Call(TargetDelete_v1, Ids("read") + "}").success);
  EXPECT_FALSE(PathExists("/volume1/backup/read"));

  // The restore of one of its tasks; then that task backs up.
  const int task_id = StoredTask("docs", "tasks");
  {
    SyslogListener log;
    ASSERT_NO_FATAL_FAILURE(restoring("tasks", task_id));
    EXPECT_EQ(Call(TargetDelete_v1, Ids("tasks") + "}").code, 4425);
    EXPECT_TRUE(log.Contains("target [tasks] not removed: a restore reads it"));
  }
  ASSERT_NO_FATAL_FAILURE(restoring("other", -1));
  // The restore no longer reads "tasks", but its task now backs up, so RemoveTargetTasks answers
  // 4425 with the task's status in the log line.
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(task_id, KORR::Backup::kJobBackingUp, getpid()));
  {
    SyslogListener log;
    EXPECT_EQ(Call(TargetDelete_v1, Ids("tasks") + "}").code, 4425);
    EXPECT_TRUE(log.Contains("target [tasks] not removed: its task [" + std::to_string(task_id) +
                             "] is busy (backup)"));
  }
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(task_id, 0, 0));
  EXPECT_TRUE(PathExists("/volume1/backup/tasks/target.json"));
  // With the job state cleared and no restore of it, "tasks" deletes.
  EXPECT_TRUE(Call(TargetDelete_v1, Ids("tasks") + "}").success);
}

using Entries = std::map<std::string, std::string>;

// Every entry below `root`: a folder as "/", a file as its bytes.
Entries EntriesBelow(const std::string &root) {
  Entries entries;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to `root` and keep their leading slash, e.g. "/photos/beach.raw".
    const std::string path = entry.path().string().substr(root.size());
    entries[path] = entry.is_directory() ? "/" : ReadFile(entry.path().string());
  }
  return entries;
}

// The paths where `now` differs from `before`, one a line.
std::string Differences(const Entries &before, const Entries &now) {
  // An empty result means both maps hold the same paths with the same contents.
  std::string text;
  for (const auto &[path, bytes] : before) {
    const auto found = now.find(path);
    if (found == now.end())
      text += path + " is missing\n";
    else if (found->second != bytes)
      text += path + " differs\n";
  }
  for (const auto &[path, bytes] : now) {
    if (!before.contains(path))
      text += path + " was added\n";
  }
  return text;
}

// A restore from the target alone, its task deleted, holds its target as
// the restore of a task does: asked while the restore writes its first
// file, a target delete and a repository delete with its data answer 4425
// with a log line and remove nothing; the restore brings every file back.
// Once it has ended, the target deletes.
TEST_F(TargetApiTest, ATargetARestoreFromTheTargetAloneReadsIsNotRemoved) {
  const int task_id = BackedUpDocs("pc");
  const auto saved = EntriesBelow("/volume1/docs");
  // report.txt, the photos folder and its two files make four entries.
  ASSERT_EQ(saved.size(), 4u);
  // Deleting the task leaves the target "pc" with no task, so the restore below is one from the
  // target alone.
  ASSERT_TRUE(Call(TaskDelete_v1, R"({"task_id_list":[)" + std::to_string(task_id) + "]}").success);
  for (const std::string &entry : korr::testing::ListDir("/volume1/docs"))
    korr::testing::RemoveTree("/volume1/docs/" + entry);
  const std::string repo_delete =
      R"({"repo_id_list":[)" + std::to_string(repo_) + R"(],"remove_repo_data":true})";

  SyslogListener log;
  bool asked = false;
  Reply target_delete, repository_delete;
  // The restore runs in a traced child. On the first successful openat of a path under
  // /volume1/docs/ that contains "/.korrbkp.", both deletes are asked once while the restore is
  // still writing.
  korr::testing::TraceTreeInChild(
      [&] { return Call(Restore_v2, Ids("pc") + R"(,"share_list":["/docs"]})").success ? 0 : 1; },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        // `asked` limits the deletes to one attempt, and every call answers false.
        if (asked || call.number != SYS_openat || call.result < 0)
          return false;
        const std::string path = korr::testing::DescriptorPath(pid, call.result);
        if (!path.starts_with("/volume1/docs/") || path.find("/.korrbkp.") == std::string::npos)
          return false;
        asked = true;
        target_delete = Call(TargetDelete_v1, Ids("pc") + "}");
        repository_delete = Call(RepoDelete_v1, repo_delete);
        return false;
      });
  ASSERT_TRUE(asked);
  EXPECT_EQ(target_delete.code, 4425);
  EXPECT_TRUE(log.Contains("target [pc] not removed: a restore reads it"));
  EXPECT_EQ(repository_delete.code, 4425);
  EXPECT_TRUE(log.Contains("repository [" + std::to_string(repo_) +
                           "] not removed: a restore reads its target [pc]"));
  // Both refusals removed nothing, and the restore brought back every file unchanged.
  EXPECT_EQ(Differences(saved, EntriesBelow("/volume1/docs")), "");
  KORR::Backup::RestoreProgress progress;
  ASSERT_TRUE(progress.loadLastResult());
  EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_DONE);
  // The repository still loads after its refused delete.
  EXPECT_TRUE(Repository().load(repo_));

  // Once the restore has ended, nothing holds the target, and it deletes.
  EXPECT_TRUE(Call(TargetDelete_v1, Ids("pc") + "}").success);
  EXPECT_FALSE(PathExists("/volume1/backup/pc"));
}

}  // namespace
