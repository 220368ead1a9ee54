// Restores: the start of a restore (tools started with their vectors), the
// image restore worker's stages, the status and the cancel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "platform/json_store.h"
#include "platform/space_build.h"
#include "platform/sys_notify.h"
#include "restore/image_restore.h"
#include "restore/restore.h"
#include "task/task_status.h"
#include "taskmgr/taskmgr.h"

namespace {

using backup_testing::Call;
using backup_testing::Reply;
using KORR::Backup::ListOption;
using KORR::Backup::Repository;
using KORR::Backup::RestoreProgress;
using KORR::Backup::VersionInfo;
using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The folder of the recording restore tool. Its "calls" file holds one JSON line per run, "script"
// sets how the next runs behave, "running" appears while a run waits, and "gate" is a FIFO that
// releases a waiting run.
constexpr const char *kTool = "/run/platform/restore_tool";
// The version "v1" of target "pc" created in SetUp. Worker cases create "@app/@Application" under
// it when the version must hold an application backup; without that folder the worker logs that it
// cannot tell the layout.
constexpr const char *kVersionFolder = "/volume1/@img_bkp_repo/pc/v1";

Json::Value ParseLine(const std::string &text) {
  // If the text does not parse, the test fails with the text shown, and a null value is returned
  // so the caller can carry on.
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// The calls the stand-in restore tool recorded.
std::vector<Json::Value> ToolCalls() {
  std::vector<Json::Value> calls;
  // If no run happened, the file does not exist and the stream reads nothing, so the result is
  // empty.
  std::ifstream in(std::string(kTool) + "/calls");
  for (std::string line; std::getline(in, line);)
    calls.push_back(ParseLine(line));
  return calls;
}

std::vector<std::string> Argv(const Json::Value &call) {
  std::vector<std::string> argv;
  for (const Json::Value &arg : call["argv"])
    argv.push_back(arg.asString());
  return argv;
}

// The notifications sent, by tag.
std::vector<Json::Value> Notifications() {
  // The log holds one JSON object per notification sent. ExpectWorkerEnds deletes it before each
  // case, so the count belongs to that case alone.
  std::vector<Json::Value> sent;
  std::ifstream in(KORR_SYS_NOTIFY_LOG);
  for (std::string line; std::getline(in, line);)
    sent.push_back(ParseLine(line));
  return sent;
}

// True when another process could take the install lock now (its file is
// not made here: the library uses only the one it made, root's 0600).
bool InstallLockFree() {
  // The check runs in a child so the lock is tried by another process. The child tries a
  // non-blocking exclusive flock and exits 0 if the lock is free. A missing file counts as free.
  // With O_NOFOLLOW, a symbolic link at the path makes open fail, which counts as not free. Any
  // lock the child takes is released when it exits.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(KORR::Backup::kAppInstallLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    _exit((fd < 0 && errno == ENOENT) || (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 0 : 1);
  }
  int status = -1;
  // A failed fork, a failed wait or an abnormal exit is reported as not free.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Job files the tools were given. Every worker path must leave none of them in /tmp.
std::vector<std::string> JobFiles() {
  std::vector<std::string> left;
  for (const std::string &name : ListDir("/tmp")) {
    if (name.rfind("restore_file_", 0) == 0)
      left.push_back(name);
  }
  return left;
}

int WaitEnd(pid_t pid) {
  int status = -1;
  // A refused start leaves restore_id missing, and asInt gives 0. waitpid(0) would wait for any
  // child in the process group, so that case fails here instead.
  if (pid <= 0) {
    ADD_FAILURE() << "no process " << pid;
    return -1;
  }
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// The version's time as the events show it.
std::string VersionTime() {
  // The same time value as v1's version.json. It is formatted in local time the way the event
  // records show it, and it replaces "@TIME" in the expected events.
  time_t when = 1704164645;
  struct tm local {};
  char text[64] = "";
  localtime_r(&when, &local);
  strftime(text, sizeof text, "%F %H:%M:%S", &local);
  return text;
}

Json::Value RestoreRecord() {
  // The record the restore writes under bkptask/restore, holding "result", "stage", "pid" and
  // "end_time".
  return ParseLine(ReadFile("/usr/korr/etc/bkptask/restore"));
}

// Declared ahead so the fixture can name ExpectWorkerEnds before the case struct is defined.
struct WorkerCase;

// SetUp mounts volume1 with the share "docs" and writes the event texts and the system files. It
// exports a configuration backup to /tmp/fixture.bvs, builds the image repository with target
// "pc", version "v1" and the task "nightly", and places the recording tool at the image tool's
// path. korrbackup and korrconfbkp are FakePrograms.
class RestoreTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    AddShare("docs", "/volume1/docs");
    korr::testing::MakeDirs("/volume1/docs");
    korr::testing::MakeDirs("/volume1/@tmp");
    // Each event text repeats its parameters separated by "|". A log line can then be matched on
    // its values, as in "ev17 <time>|nightly|Restored folders: [docs/a]|".
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              "[12400000]\n12400017=\"ev17 @1|@2|@3|@4\"\n12400018=\"ev18 @1|@2|@3|@4\"\n"
              "1240000F=\"ev0f\"\n12400008=\"ev08 @1\"\n1240000E=\"ev0e\"\n");
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/group", "users:x:100:\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // The export runs with a single value-initialized routine entry. It still writes the file that
    // ImportTask turns into import tasks.
    static const ConfbkpRoutine kNone[] = {{}};
    ASSERT_EQ(ConfBkpExportRun("/tmp/fixture.bvs", kNone), 0);
    // The image repository with the target "pc", its version "v1" and a task.
    Repository repository;
    ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL));
    ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_IMAGE));
    repository.setName("img");
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    KORR::Backup::TM_ERROR_CODE error = 0;
    ASSERT_TRUE(KORR::Backup::RepoCreate(repository, 0, error));
    ASSERT_TRUE(KORR::Backup::TargetManager::factory(repository)->createTarget("pc", {}));
    // The version is written straight into the target's folder. Its "time" is the value that
    // VersionTime formats.
    WriteFile(std::string(kVersionFolder) + "/version.json",
              R"({"time":1704164645,"status":2,"modify":1})");
    KORR::Backup::Task task;
    task.setName("nightly");
    task.setRepositoryId(repository.getId());
    ASSERT_TRUE(task.setTargetId("pc"));
    ASSERT_TRUE(task.save());
    task_id_ = task.getId();
    // korrimgbkp is the recording program. Each test steers it through Script, and it appends
    // every run to kTool/calls.
    korr::testing::PlaceProgram("/usr/korr/bin/korrimgbkp",
                                korr::testing::StandInProgram("korrrestoretool"));
    // korrbackup receives the "--cancel-backup" run made before a start. Its exit status decides
    // whether the start goes on.
    cancel_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrbackup");
    config_ = std::make_unique<FakeProgram>("/usr/korr/bin/korrconfbkp");
  }

  // A new import task of the configuration backup.
  static std::string ImportTask() {
    // Every call creates a fresh import task from fixture.bvs, whose id is sent as "bvs_id".
    // ExpectWorkerEnds requires every such task to be gone once the worker ends.
    std::string id;
    EXPECT_EQ(KORR::Backup::ImportTaskMgr::taskCreate("/tmp/fixture.bvs", id), 0);
    return id;
  }

  // The JSON that the recording tool reads: "wait" ("term" or "gate") with "wait_arg" choosing the
  // run that waits, "exit" for its status, and "progress" for sizes it reports.
  static void Script(const std::string &script) {
    WriteFile(std::string(kTool) + "/script", script);
  }

  // Starts a restore of the task's version "v1"; the worker's pid.
  pid_t Start(const std::string &lists) {
    // lists is appended right after "version_id", so it must start with a comma. restore_id is the
    // worker's pid, which callers pass to waitpid.
    Reply reply = Call(Restore_v2, R"({"task_id":)" + std::to_string(task_id_) +
                                       R"(,"version_id":"v1")" + lists + "}");
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data["restore_id"].asInt();
  }

  // Runs each case's restore to its end and checks how it ended.
  void ExpectWorkerEnds(std::vector<WorkerCase> &cases);

  // The id of the task "nightly" on the image repository.
  int task_id_ = 0;
  // Made inside the sandbox.
  std::unique_ptr<FakeProgram> cancel_;
  // cancel_ and config_ live until the fixture is destroyed, so their paths stay in place through
  // each test.
  std::unique_ptr<FakeProgram> config_;
};

// ---- the start ---------------------------------------------------------------

TEST_F(RestoreTest, RefusalsComeBeforeAnyBackupIsCanceled) {
  const std::string task = R"("task_id":)" + std::to_string(task_id_);
  // Every case is malformed in one member. share_list is not an array, holds a number, lacks the
  // leading slash, or contains "..", "/./" or "//". Or config_list holds an object, app_list is a
  // string, option is an array, version_id is a number or bvs_id is a bool. Each case is answered
  // 4400.
  const struct {
    const char *params;
    int code;
  } cases[] = {
      {R"("share_list":"/docs")", 4400},  {R"("share_list":[1])", 4400},
      {R"("share_list":["docs"])", 4400}, {R"("share_list":["/docs/../x"])", 4400},
      {R"("share_list":["/./x"])", 4400}, {R"("share_list":["//docs"])", 4400},
      {R"("config_list":[{}])", 4400},    {R"("app_list":"A")", 4400},
      {R"("option":[])", 4400},           {R"("version_id":5)", 4400},
      {R"("bvs_id":true)", 4400},
  };
  for (const auto &c : cases) {
    Reply reply = Call(Restore_v2, "{" + task + "," + c.params + "}");
    EXPECT_EQ(reply.code, c.code) << c.params;
  }
  // The call with the third argument true is answered 116. korrbackup is still never run.
  EXPECT_EQ(Call(Restore_v2, "{" + task + "}", true).code, 116);
  EXPECT_TRUE(cancel_->Calls().empty());
  // If the backup cancel fails, the start is refused with 4401. The unknown task 999 is refused
  // with 4400 only after a cancel ran. That makes exactly two cancel runs, each with the vector
  // "--cancel-backup", and no "@system/backup" record is left.
  cancel_->ExitCode(1);
  EXPECT_EQ(Call(Restore_v2, "{" + task + "}").code, 4401);
  cancel_->ExitCode(0);
  EXPECT_EQ(Call(Restore_v2, R"({"task_id":999})").code, 4400);
  ASSERT_EQ(cancel_->Calls().size(), 2u);
  EXPECT_EQ(cancel_->Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/korrbackup", "--cancel-backup"}));
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
}

TEST_F(RestoreTest, ToolVectors) {
  korr::testing::PlaceProgram("/usr/korr/bin/korrnetbkp",
                              korr::testing::StandInProgram("korrrestoretool"));
  korr::testing::PlaceProgram("/usr/korr/bin/korrlocalbkp",
                              korr::testing::StandInProgram("korrrestoretool"));
  Repository net;
  net.setName("net");
  ASSERT_TRUE(net.setTransferType(Repository::SZV_TRANS_RSYNC_BV));
  ASSERT_TRUE(net.setTargetType(Repository::SZV_TARGET_SHARE));
  ASSERT_TRUE(net.save());
  KORR::Backup::Task task;
  task.setName("t5");
  task.setRepositoryId(net.getId());
  ASSERT_TRUE(task.setTargetId("t"));
  ASSERT_TRUE(task.save());

  // An rsync repository selects korrnetbkp, with "--restore", "--task_id" and an option carrying
  // only the host's language and user.
  Reply reply = Call(Restore_v2, R"({"task_id":)" + std::to_string(task.getId()) + "}");
  ASSERT_TRUE(reply.success) << reply.code;
  pid_t pid = reply.data["restore_id"].asInt();
  EXPECT_EQ(WaitEnd(pid), 0);
  std::vector<Json::Value> calls = ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Argv(calls[0]),
            (std::vector<std::string>{"/usr/korr/bin/korrnetbkp", "--restore", "--task_id",
                                      std::to_string(task.getId()), "--option",
                                      R"({"language":"enu","loginUser":"admin"})"}));
  // The "@system/backup" record keeps the worker's pid and the task id. "restore_from_other" is
  // false when the restore comes from the task. No application is listed, so the install lock
  // stays free.
  KXM::Task record("@system", "backup");
  EXPECT_EQ(record.getIntProperty("pid"), pid);
  EXPECT_EQ(record.getIntProperty("task_id"), task.getId());
  EXPECT_EQ(record.getStringProperty("rcvrtype"), "imgbkp");
  EXPECT_FALSE(record.getBoolProperty("restore_from_other", true));
  EXPECT_TRUE(InstallLockFree());

  // From another repository than a task's: the repository before the task,
  // the lists, the option with the host's user and language over the
  // request's; the tool keeps the install lock while it runs.
  Repository local;
  // The restore is named by repository and target instead of a task, which selects korrlocalbkp.
  local.setName("local");
  local.setTransferType(Repository::SZV_TRANS_LOCAL);
  local.setTargetType(Repository::SZV_TARGET_SHARE);
  local.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  local.setOption(Repository::SZK_REMOTE_SHARE, "backup");
  ASSERT_TRUE(local.save());
  // "wait":"term" keeps the tool running until SIGTERM. That holds the worker alive for the lock
  // check and the second start, which is refused with 4435.
  Script(R"({"wait":"term"})");
  reply = Call(Restore_v2, R"({"repo_id":)" + std::to_string(local.getId()) +
                               R"(,"target_id":"pc","bvs_id":"c1","share_list":["/docs"],)"
                               R"("config_list":["user"],"app_list":["A"],)"
                               R"("option":{"conflict":"skip","loginUser":"eve"}})");
  ASSERT_TRUE(reply.success) << reply.code;
  pid = reply.data["restore_id"].asInt();
  ASSERT_TRUE(
      korr::testing::Eventually([] { return PathExists("/run/platform/restore_tool/running"); }));
  EXPECT_FALSE(InstallLockFree());
  // One restore at a time.
  EXPECT_EQ(Call(Restore_v2, R"({"task_id":)" + std::to_string(task.getId()) + "}").code, 4435);
  // On SIGTERM the worker ends with status 0 and releases the install lock.
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitEnd(pid), 0);
  EXPECT_TRUE(InstallLockFree());
  calls = ToolCalls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> argv = Argv(calls[1]);
  // The vector has 18 entries: the tool, then the repository JSON at index 3, then "--task" at 4
  // and its value at 5. After that come the target, the configuration id taken from "bvs_id", each
  // list as JSON text, and the option. In the option, "loginUser" "eve" becomes "admin",
  // "language" is added and "conflict" is kept.
  ASSERT_EQ(argv.size(), 18u);
  EXPECT_EQ(argv[0], "/usr/korr/bin/korrlocalbkp");
  EXPECT_EQ(argv[2], "--repository");
  EXPECT_EQ(ParseLine(argv[3])[Repository::SZK_REMOTE_SHARE], "backup");
  EXPECT_EQ(argv[4], "--task");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
            (std::vector<std::string>{
                "--target_id", "pc", "--config_id", "c1", "--share_list", R"(["/docs"])",
                "--config_list", R"(["user"])", "--app_list", R"(["A"])", "--option",
                R"({"conflict":"skip","language":"enu","loginUser":"admin"})"}));
  EXPECT_TRUE(KXM::Task("@system", "backup").getBoolProperty("restore_from_other"));
}

// A local restore restores the version the request names: the handler
// checks it against the target's versions and hands it to the tool in the
// option "version_id"; an unknown id starts nothing. Without a version the
// option holds none (the tool takes the newest), whatever the caller put
// there. An id with a character no version name has is unknown even when
// a folder of that name stands in the target (a byte of no UTF-8 text
// would reach the tool as another character), and the log shows its
// bytes escaped, never a control.
TEST_F(RestoreTest, ALocalRestoreGetsTheCheckedVersion) {
  korr::testing::PlaceProgram("/usr/korr/bin/korrlocalbkp",
                              korr::testing::StandInProgram("korrrestoretool"));
  Repository local;  // on the share "backup" of the fixture's volume
  local.setName("local");
  ASSERT_TRUE(local.setTransferType(Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(local.setTargetType(Repository::SZV_TARGET_SHARE));
  local.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  local.setOption(Repository::SZK_REMOTE_SHARE, "backup");
  ASSERT_TRUE(local.save());
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(local)->createTarget("t", {}));
  // Five version folders, each holding a version.json. The two plain names can be restored. The
  // other three exist as folders but must still be refused.
  for (const char *version :
       {"20260101-010000", "20260102-010000", "v\xff\x30", "v\x01", "v\xc3\xbf\x30"})
    WriteFile(std::string("/volume1/backup/t/") + version + "/version.json",
              R"({"time":1767229200,"status":2})");
  KORR::Backup::Task task;
  task.setName("docs");
  task.setRepositoryId(local.getId());
  ASSERT_TRUE(task.setTargetId("t"));
  ASSERT_TRUE(task.save());
  const std::string id = R"({"task_id":)" + std::to_string(task.getId());
  // The option's own "version_id" names the second version. The cases prove it never reaches the
  // tool: the tool gets the checked request id, or no id at all.
  const std::string forged = R"("option":{"version_id":"20260102-010000"})";
  // The tool's last argument is the option JSON.
  auto option = [](const Json::Value &call) { return ParseLine(Argv(call).back()); };

  SyslogListener log;
  struct Case {
    const char *version;  // the request's "version_id", as JSON text
    int code;             // 0: started
    const char *passed;   // the option's "version_id" ("": none); or the logged id
  } cases[] = {
      {"20260101-010000", 0, "20260101-010000"},
      {"", 0, ""},
      {"20251231-000000", 4401, "20251231-000000"},
      {"../t", 4401, "../t"},
      {"v\xff\x30", 4401, R"(v\xff0)"},
      {R"(v\u0001)", 4401, R"(v\x01)"},
      {R"(v\u00ff0)", 4401, R"(v\xc3\xbf0)"},
  };
  // Counts the runs so far. A refused case must leave the tool's call log at this count.
  size_t started = 0;
  for (const Case &c : cases) {
    std::string params = id + "," + forged;
    // An empty version leaves "version_id" out of the request entirely.
    if (c.version[0] != '\0')
      params += R"(,"version_id":")" + std::string(c.version) + "\"";
    Reply reply = Call(Restore_v2, params + "}");
    if (c.code != 0) {
      EXPECT_EQ(reply.code, c.code) << c.version;
      EXPECT_TRUE(log.Contains("version [" + std::string(c.passed) + "] of target [t] not found"))
          << c.version;
      EXPECT_EQ(ToolCalls().size(), started) << c.version;
      // Trailing newlines are dropped first. Every other byte must be at least 0x20 and not 0x7f.
      // The cast to unsigned lets bytes of 0x80 and above pass.
      for (const std::string &record : log.Records()) {
        for (const char ch : record.substr(0, record.find_last_not_of('\n') + 1))
          EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) << record;
      }
      continue;
    }
    ASSERT_TRUE(reply.success) << c.version << " " << reply.code;
    EXPECT_EQ(WaitEnd(reply.data["restore_id"].asInt()), 0);
    std::vector<Json::Value> calls = ToolCalls();
    ASSERT_EQ(calls.size(), ++started);
    const Json::Value passed = option(calls.back());
    if (c.passed[0] == '\0')
      EXPECT_FALSE(passed.isMember("version_id")) << passed;
    else
      EXPECT_EQ(passed["version_id"], c.passed) << passed;
  }
}

// From end to end with the platform's backup tools: of two versions the
// older one asked for is the one restored, byte for byte.
TEST_F(RestoreTest, TheOlderOfTwoVersionsIsRestored) {
  // korrbackup and korrlocalbkp are placed at the platform paths under their own names, so the
  // backup and the restore really run.
  for (const char *tool : {"korrbackup", "korrlocalbkp"})
    korr::testing::PlaceProgram(std::string("/usr/korr/bin/") + tool,
                                korr::testing::StandInProgram(tool));
  // What the unit's configuration backup, made with each version, reads.
  WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
  WriteFile("/etc/korruser.conf", "");
  WriteFile("/etc/group_desc", "");
  WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n");
  WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
  WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
  Repository local;  // on the share "backup" of the fixture's volume
  local.setName("local");
  ASSERT_TRUE(local.setTransferType(Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(local.setTargetType(Repository::SZV_TARGET_SHARE));
  local.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  local.setOption(Repository::SZK_REMOTE_SHARE, "backup");
  ASSERT_TRUE(local.save());
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(local)->createTarget("t", {}));
  KORR::Backup::Task task;
  task.setName("docs");
  task.setRepositoryId(local.getId());
  ASSERT_TRUE(task.setTargetId("t"));
  ASSERT_TRUE(task.setBackupFolderDec({"/docs"}));
  ASSERT_TRUE(task.save());
  // Each pass writes new file contents and makes a backup. The listing must then hold one more
  // version, and its last entry is taken as the version just made.
  std::vector<std::string> versions;
  for (const char *text : {"older\n", "newer\n"}) {
    WriteFile("/volume1/docs/report.txt", text);
    int status = -1;
    korr::testing::RunOutput({"/usr/korr/bin/korrbackup", "--backup", std::to_string(task.getId())},
                             &status);
    ASSERT_EQ(status, 0) << text;
    std::list<VersionInfo> listed;
    int total = 0;
    ASSERT_TRUE(KORR::Backup::VersionManager::factory(local, "t")
                    ->listVersions(ListOption{0, -1, 2, 1, -1, 0, 0}, listed, total));
    ASSERT_EQ(listed.size(), versions.size() + 1);
    versions.push_back(listed.back().versionId);
  }
  korr::testing::MakeDirs("/volume1/docs/restored");
  // versions[0] is the first backup. The file is restored into "dest_folder" and must read
  // "older\n".
  Reply reply = Call(Restore_v2, R"({"task_id":)" + std::to_string(task.getId()) +
                                     R"(,"version_id":")" + versions[0] +
                                     R"(","share_list":["/docs/report.txt"],)"
                                     R"("option":{"dest_folder":"/docs/restored"}})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(WaitEnd(reply.data["restore_id"].asInt()), 0);
  EXPECT_EQ(ReadFile("/volume1/docs/restored/report.txt"), "older\n");
}

TEST_F(RestoreTest, ARestoreThatNeverRunsIsNoSuccess) {
  Repository cloud;
  cloud.setName("cloud");
  ASSERT_TRUE(cloud.setTransferType(Repository::SZV_TRANS_AWS_S3));
  ASSERT_TRUE(cloud.setTargetType(Repository::SZV_TARGET_CLOUD));
  ASSERT_TRUE(cloud.save());
  SyslogListener log;
  // Snapshot of the other processes, used to prove that the refused starts leave no worker behind.
  const std::vector<pid_t> before = korr::testing::OtherProcesses();
  EXPECT_EQ(Call(Restore_v2, R"({"repo_id":)" + std::to_string(cloud.getId()) +
                                 R"(,"target_id":"t","app_list":["A"]})")
                .code,
            4401);
  EXPECT_TRUE(log.Contains("Failed to get binary path. []"));
  // No tool at the local tool's path: the failed exec is answered.
  Repository local;
  // A local repository whose tool is not placed at korrlocalbkp. The failed execv reaches the
  // caller as 4401.
  local.setName("local");
  local.setTransferType(Repository::SZV_TRANS_LOCAL);
  local.setTargetType(Repository::SZV_TARGET_SHARE);
  local.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  local.setOption(Repository::SZK_REMOTE_SHARE, "backup");
  ASSERT_TRUE(local.save());
  EXPECT_EQ(Call(Restore_v2, R"({"repo_id":)" + std::to_string(local.getId()) +
                                 R"(,"target_id":"t","app_list":["A"]})")
                .code,
            4401);
  EXPECT_TRUE(log.Contains("execv(/usr/korr/bin/korrlocalbkp) failed"));
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
  EXPECT_TRUE(InstallLockFree());
  // No restore record is written, the install lock is free and no process is left over.
  EXPECT_EQ(korr::testing::OtherProcesses(), before);
}

TEST_F(RestoreTest, TheInstallLockIsTakenOnlyForApplications) {
  // HoldingProcess runs the lambda in another process, which keeps the lock while it lives. The
  // file is created with mode 0600.
  korr::testing::HoldingProcess holder([] {
    int fd = open(KORR::Backup::kAppInstallLockFile, O_RDWR | O_CREAT, 0600);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.holding());
  // Naming an application makes the start need the install lock, and the held lock gives 4496.
  EXPECT_EQ(Call(Restore_v2, R"({"task_id":)" + std::to_string(task_id_) +
                                 R"(,"version_id":"v1","app_list":["A"]})")
                .code,
            4496);
  // Without applications the restore starts (and fails in its
  // configuration step: no configuration backup is named).
  pid_t pid = Start("");
  WaitEnd(pid);
  // Result 3, which RestoreResultStrGet maps to "failed".
  EXPECT_EQ(RestoreRecord()["result"], 3);
}

// ---- the worker -------------------------------------------------------------

struct WorkerCase {
  // The label shown by SCOPED_TRACE.
  const char *what;
  // Runs after the per-case cleanup in ExpectWorkerEnds, so it can create the files that case
  // needs.
  std::function<void()> setup;
  std::string lists;                // request members after "version_id"
  int result;                       // the record's result at the end
  int stage;                        // its stage
  std::vector<std::string> events;  // texts among the event records
  const char *notification;         // the tag sent, "" when none
  const char *log;                  // a log line part, or nullptr
};

// Every path of the worker ends the same way: the record's result and
// stage, the events, the notification, and nothing left behind.
void RestoreTest::ExpectWorkerEnds(std::vector<WorkerCase> &cases) {
  for (WorkerCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what any earlier case left behind: the tool's call log and script, the notifications,
    // the failure list and the version's application folder.
    korr::testing::RemoveTree(kTool);
    korr::testing::RemoveTree(KORR_SYS_NOTIFY_LOG);
    korr::testing::RemoveTree("/usr/korr/etc/bkptask/app_restore_fail");
    korr::testing::RemoveTree(std::string(kVersionFolder) + "/@app");
    c.setup();
    std::string lists = c.lists;
    // "@ID" is replaced by a fresh import task, so every case starts with one of its own.
    size_t at = lists.find("@ID");
    if (at != std::string::npos)
      lists.replace(at, 3, ImportTask());
    SyslogListener log;
    pid_t pid = Start(lists);
    EXPECT_EQ(WaitEnd(pid), 0);
    Json::Value record = RestoreRecord();
    EXPECT_EQ(record["result"], c.result);
    EXPECT_EQ(record["stage"], c.stage);
    // The worker named itself; once it ended, only the last result does.
    EXPECT_FALSE(record.isMember("pid"));
    // restore_last keeps the ended worker's pid, which the record no longer holds.
    EXPECT_EQ(ParseLine(ReadFile("/usr/korr/etc/bkptask/restore_last"))["pid"], pid);
    EXPECT_TRUE(record.isMember("end_time"));
    for (std::string event : c.events) {
      size_t at = event.find("@TIME");
      if (at != std::string::npos)
        event.replace(at, 5, VersionTime());
      EXPECT_TRUE(log.Contains(event)) << event;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
    std::vector<Json::Value> sent = Notifications();
    // An empty tag means no notification. Otherwise exactly one is sent, carrying the host name
    // and the task "nightly" as its source.
    if (*c.notification == '\0') {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["tag"], c.notification);
      EXPECT_TRUE(sent[0]["values"].isMember("%HOSTNAME%"));
      EXPECT_EQ(sent[0]["values"]["%RCVR_SRC%"], "nightly");
    }
    EXPECT_TRUE(InstallLockFree());
    EXPECT_TRUE(JobFiles().empty());
    // The restore lock is released on every path.
    EXPECT_FALSE(KORR::Backup::RestoreLockBusy());
    // The import task is gone on every path.
    EXPECT_EQ(KXM::TaskMgr("@administrators").getAllTaskId("confbkp_restore_").size(), 0u);
  }
}

// The paths to success and where the configuration or the data step fails.
TEST_F(RestoreTest, WorkerStagesEndOnEveryPath) {
  // Result 1 is "done" and ends at stage 12. A missing configuration backup stops at stage 7 after
  // logging the empty id. A failing data tool stops at stage 11 with no notification. Share
  // "/docs/a/" appears in the event as "docs/a".
  std::vector<WorkerCase> cases = {
      {"everything restores",
       [] { korr::testing::MakeDirs(std::string(kVersionFolder) + "/@app/@Application"); },
       R"(,"config_list":["user"],"share_list":["/docs/a/"],"app_list":["A"],"bvs_id":"@ID")",
       1,
       12,
       {"ev17 @TIME|nightly|Restored folders: [docs/a]|", "ev0e"},
       "LocalRecoverFinishedMultiVersion",
       nullptr},
      {"no configuration backup named",
       [] {},
       R"(,"app_list":["A"])",
       3,
       7,
       {"ev17 @TIME|nightly|", "ev0f"},
       "LocalRecoverErrorMultiVersion",
       "ImportTaskMgr::taskShareCheck() failed, szId=[]"},
      {"the data tool fails",
       [] { Script(R"({"exit":1})"); },
       R"(,"share_list":["/docs"],"bvs_id":"@ID")",
       3,
       11,
       {"ev0f"},
       "",
       "RestoreLocalImageFile() failed"},
  };
  // Each case is cleaned, started, waited for and checked in turn.
  ExpectWorkerEnds(cases);
}

// The paths where a share or an application fails.
TEST_F(RestoreTest, WorkerStagesEndOnEveryPathWhenSharesOrApplicationsFail) {
  // A missing share stops at stage 11, and a failing application or a version without application
  // backup stops at stage 10. Only the failing application sends a notification.
  std::vector<WorkerCase> cases = {
      {"a share that is not here",
       [] {},
       R"(,"share_list":["/gone/x"],"bvs_id":"@ID")",
       3,
       11,
       {"ev0f"},
       "",
       "get share: gone full path fail"},
      {"an application fails",
       [] {
         korr::testing::MakeDirs(std::string(kVersionFolder) + "/@app/@Application");
         WriteFile("/usr/korr/etc/bkptask/app_restore_fail", "B\n");
       },
       R"(,"app_list":["A","B"],"bvs_id":"@ID")",
       3,
       10,
       {"ev08 /volume1"},
       "LocalRecoverErrorMultiVersion",
       "Failed to restore app from local repository"},
      {"no application backup in the version",
       [] {},
       R"(,"app_list":["A"],"bvs_id":"@ID")",
       3,
       10,
       {},
       "",
       "Failed to check app backup is v1 or v2"},
  };
  ExpectWorkerEnds(cases);
}

// SIGTERM between two stages: the running step ends, the worker stops at
// the next boundary and the restore is canceled.
TEST_F(RestoreTest, CancelAtEachBoundary) {
  // Two FIFOs: /tmp/gate blocks the shell korrconfbkp, and kTool/gate blocks the recording tool.
  // Opening a FIFO for writing waits until its reader is there, so the release can only come while
  // the step is still blocked.
  ASSERT_EQ(mkfifo("/tmp/gate", 0600), 0);
  korr::testing::MakeDirs(kTool);
  ASSERT_EQ(mkfifo((std::string(kTool) + "/gate").c_str(), 0600), 0);
  struct {
    const char *what;
    std::function<void()> setup;
    const char *lists;
    const char *gate;
    const char *log;
  } cases[] = {
      {"in the configuration step",
       [] {
         // The script writes its pid to /tmp/confrun before blocking. That file is the sign the
         // test waits for.
         WriteFile("/usr/korr/bin/korrconfbkp",
                   "#!/bin/sh\necho $$ > /tmp/confrun\nread line < /tmp/gate\nexit 0\n", 0755);
       },
       R"(,"config_list":["user"],"share_list":["/docs"],"bvs_id":"@ID")", "/tmp/gate",
       "restore canceled, before data restore"},
      {"in the data step",
       [] {
         WriteFile("/usr/korr/bin/korrconfbkp", "#!/bin/sh\nexit 0\n", 0755);
         // "wait_arg" picks which run waits. "-r" stops the data restore run, and "--restore-app"
         // stops the application run.
         Script(R"({"wait":"gate","wait_arg":"-r"})");
       },
       R"(,"share_list":["/docs"],"app_list":["A"],"bvs_id":"@ID")",
       "/run/platform/restore_tool/gate", "restore canceled, before app restore"},
      {"in the application step",
       [] {
         WriteFile("/usr/korr/bin/korrconfbkp", "#!/bin/sh\nexit 0\n", 0755);
         korr::testing::MakeDirs(std::string(kVersionFolder) + "/@app/@Application");
         Script(R"({"wait":"gate","wait_arg":"--restore-app"})");
       },
       R"(,"app_list":["A"],"bvs_id":"@ID")", "/run/platform/restore_tool/gate", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    korr::testing::RemoveTree("/tmp/confrun");
    korr::testing::RemoveTree(std::string(kTool) + "/running");
    c.setup();
    std::string lists = c.lists;
    // Every case's lists contain "@ID". find would return npos otherwise.
    lists.replace(lists.find("@ID"), 3, ImportTask());
    SyslogListener log;
    pid_t pid = Start(lists);
    // SIGTERM is sent only after the step is blocked, then the gate is released. The step
    // finishes, and the worker must stop at the next boundary and log it. The application step is
    // the last one, so it has no boundary log.
    ASSERT_TRUE(korr::testing::Eventually([] {
      return PathExists("/tmp/confrun") || PathExists("/run/platform/restore_tool/running");
    }));
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    int gate = open(c.gate, O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(write(gate, "go\n", 3), 3);
    close(gate);
    EXPECT_EQ(WaitEnd(pid), 0);
    Json::Value record = RestoreRecord();
    // Result 4, "canceled", and the worker still exits with status 0.
    EXPECT_EQ(record["result"], 4);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
    EXPECT_TRUE(InstallLockFree());
    EXPECT_TRUE(JobFiles().empty());
    // Status after the end: canceled, finished.
    Reply status = Call(RestoreStatus_v1, R"({"restore_id":)" + std::to_string(pid) + "}");
    // The status for the ended worker's id reports finish true.
    EXPECT_EQ(status.data["finish"], true);
  }
}

// A worker that has ended names no restore, also once another process has
// taken its pid (as any program may when the numbers wrap): the next restore
// starts, and a backup task's status is not "restore".
TEST_F(RestoreTest, AnEndedWorkersPidTakenByAnotherProcessRunsNoRestore) {
  // Each start gets its own import task, since the worker removes the one it used.
  auto shares = [] { return R"(,"share_list":["/docs"],"bvs_id":")" + ImportTask() + "\""; };
  const pid_t first = Start(shares());
  EXPECT_EQ(WaitEnd(first), 0);
  EXPECT_EQ(RestoreRecord()["result"], 1);
  // A process is made to hold the first worker's pid, as one that took the pid after the worker
  // ended.
  korr::testing::HoldingProcess other(first, [] { return true; });
  ASSERT_TRUE(other.holding());
  // As after a restore shorter than a second: the record is no older than
  // the process that took the pid.
  ASSERT_EQ(utimensat(AT_FDCWD, "/var/lib/korrtaskmgr/@system/backup", nullptr, 0), 0);
  // Neither the restore check nor the task status takes that process for a restore, and the next
  // start is not refused.
  EXPECT_FALSE(RestoreProgress::isRestoring());
  EXPECT_EQ(TaskStatusGet(task_id_), "none");
  const pid_t next = Start(shares());
  EXPECT_EQ(WaitEnd(next), 0);
  EXPECT_EQ(RestoreRecord()["result"], 1);
  EXPECT_EQ(ParseLine(ReadFile("/usr/korr/etc/bkptask/restore_last"))["pid"], next);
}

// Checks in the handler's process answer before anything is forked.
TEST_F(RestoreTest, ImageChecksBeforeTheFork) {
  const std::string task = R"({"task_id":)" + std::to_string(task_id_);
  // While this marker file exists, the start is refused with 4431.
  WriteFile(KORR_SPACE_BUILD_MARKER, "/volume2\n");
  EXPECT_EQ(Call(Restore_v2, task + R"(,"version_id":"v1"})").code, 4431);
  korr::testing::RemoveTree(KORR_SPACE_BUILD_MARKER);
  SyslogListener log;
  // An unknown version is refused and logged before any fork, so there is no record and no lock.
  EXPECT_EQ(Call(Restore_v2, task + R"(,"version_id":"v9"})").code, 4401);
  EXPECT_TRUE(log.Contains("version [v9] of target [pc] not found"));
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
  EXPECT_TRUE(InstallLockFree());
}

// ---- end to end ---------------------------------------------------------------

// One request through webapi-call; the reply must fit `schema`.
Json::Value Api(int version, const std::string &method, const std::string &params,
                const char *schema) {
  // The request goes through webapi-call with the module, the API name, the version, the method
  // and the params.
  int status = -1;
  std::string out =
      korr::testing::RunOutput({KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, "KORR.Backup.Restore",
                                std::to_string(version), method, params},
                               &status);
  Json::Value reply = ParseLine(out);
  // The reply is saved so check_reply.py can check it against the definition named by schema in
  // restore.schema.json. A non-zero exit fails the test, showing the checker's output and the
  // reply.
  WriteFile("/tmp/reply.json", out);
  std::string why = korr::testing::RunOutput(
      {"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py",
       KORR_BACKUP_SCHEMAS "/restore.schema.json", schema, "/tmp/reply.json"},
      &status);
  EXPECT_EQ(status, 0) << method << " " << params << ": " << why << "\n" << out;
  return reply;
}

TEST_F(RestoreTest, ImageRestoreThroughWebApiCall) {
  korr::testing::MakeDirs(kTool);
  ASSERT_EQ(mkfifo((std::string(kTool) + "/gate").c_str(), 0600), 0);
  // The tool waits in its "-r" run and reports a total of 200 with 50 sent on "/docs". The status
  // turns that into 50 * 100 / 200 = 25 percent.
  Script(R"({"wait":"gate","wait_arg":"-r","progress":{"total_size":200,"transmitted_size":50,)"
         R"("current_share":"/docs"}})");
  const std::string start = R"({"task_id":)" + std::to_string(task_id_) +
                            R"(,"version_id":"v1","share_list":["/docs"],"bvs_id":")" +
                            ImportTask() + R"("})";
  // The call returns while the worker runs.
  Json::Value reply = Api(2, "restore", start, "restore_id");
  // The call has already returned while the worker waits at the gate.
  const int pid = reply["data"]["restore_id"].asInt();
  ASSERT_TRUE(
      korr::testing::Eventually([] { return PathExists(std::string(kTool) + "/running"); }));
  reply = Api(1, "status", R"({"restore_id":)" + std::to_string(pid) + "}", "status");
  EXPECT_EQ(reply["data"]["finish"], false);
  EXPECT_EQ(reply["data"]["current_stage"], "shared_folder");
  EXPECT_EQ(reply["data"]["entire_stage"][0]["percentage"], 25);
  EXPECT_EQ(reply["data"]["entire_stage"][0]["current_object_id"], "/docs");
  // A second start during the run fails with 4435, in the error schema.
  EXPECT_EQ(Api(2, "restore", start, "error")["error"]["code"], 4435);
  // Canceled in the data stage: the tool finishes, the worker stops.
  reply = Api(1, "cancel", "{}", "cancel");
  // Cancel answers with the stage running at that moment. After the gate opens, the tool finishes
  // and the worker stops.
  EXPECT_EQ(reply["data"]["current_stage"], "shared_folder");
  {
    int gate = open((std::string(kTool) + "/gate").c_str(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(write(gate, "go\n", 3), 3);
    close(gate);
  }
  // Waiting until no other process remains makes sure the worker has ended before the status is
  // read.
  ASSERT_TRUE(korr::testing::Eventually([] { return korr::testing::OtherProcesses().empty(); }));
  // A status without an id returns the last restore: its pid, finish true and stage "canceled".
  reply = Api(1, "status", "{}", "status");
  EXPECT_EQ(reply["data"]["finish"], true);
  EXPECT_EQ(reply["data"]["restore_id"], pid);
  EXPECT_EQ(reply["data"]["entire_stage"][0]["status"], "canceled");
  EXPECT_TRUE(InstallLockFree());
  EXPECT_TRUE(JobFiles().empty());

  // A running restore whose record names no process: nothing is signalled.
  RestoreTaskRecordCreate(getpid(), task_id_);
  // The record names this process's task but the progress starts with pid 0, so cancel answers
  // 4401.
  RestoreProgress progress;
  progress.setStart(0);
  EXPECT_EQ(Api(1, "cancel", "{}", "error")["error"]["code"], 4401);
}

// An image restore from the target alone records the target it reads: a
// delete of that target is refused while the restore runs.
TEST_F(RestoreTest, AnImageRestoreFromTheTargetAloneHoldsItsTarget) {
  korr::testing::MakeDirs(kTool);
  ASSERT_EQ(mkfifo((std::string(kTool) + "/gate").c_str(), 0600), 0);
  // The tool waits in its "-r" run, holding the restore at the data step while the delete is
  // tried.
  Script(R"({"wait":"gate","wait_arg":"-r"})");
  KORR::Backup::Task task;
  ASSERT_TRUE(task.load(task_id_));
  // Repository and target, with no task. This is the case where the restore must record the target
  // itself.
  const std::string ids =
      R"({"repo_id":)" + std::to_string(task.getRepositoryId()) + R"(,"target_id":"pc")";
  Reply reply = Call(Restore_v2, ids + R"(,"version_id":"v1","share_list":["/docs"],"bvs_id":")" +
                                     ImportTask() + R"("})");
  ASSERT_TRUE(reply.success) << reply.code;
  ASSERT_TRUE(
      korr::testing::Eventually([] { return PathExists(std::string(kTool) + "/running"); }));
  {
    SyslogListener log;
    // The delete of the target being read is refused with 4425 and logged.
    EXPECT_EQ(Call(TargetDelete_v1, ids + "}").code, 4425);
    EXPECT_TRUE(log.Contains("target [pc] not removed: a restore reads it"));
  }
  int gate = open((std::string(kTool) + "/gate").c_str(), O_WRONLY);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(write(gate, "go\n", 3), 3);
  close(gate);
  EXPECT_EQ(WaitEnd(reply.data["restore_id"].asInt()), 0);
  // The target folder is still there after the restore ends.
  EXPECT_TRUE(PathExists("/volume1/@img_bkp_repo/pc"));
}

// ---- status and cancel -------------------------------------------------------

class RestoreStatusTest : public korr::testing::SandboxTest {
 protected:
  // A running restore of this process described by the record.
  static RestoreProgress Running(int stage) {
    // Points the "@system/backup" record at this process and starts the progress under its pid at
    // the given stage. Tests change the returned progress to alter what the status shows.
    KXM::Task("@system", "backup").setProperty("pid", static_cast<int>(getpid()));
    RestoreProgress progress;
    EXPECT_TRUE(progress.setStart(getpid()));
    progress.setStage(stage);
    return progress;
  }
};

TEST_F(RestoreStatusTest, NothingMatchesTheId) {
  // A string id gives 4400. With no id and no record, the reply is only finish false.
  EXPECT_EQ(Call(RestoreStatus_v1, R"({"restore_id":"x"})").code, 4400);
  Reply reply = Call(RestoreStatus_v1, "{}");
  EXPECT_EQ(backup_testing::Parse(R"({"finish":false})"), reply.data);
  // An ended restore under pid 4242. Another id still gets only finish false, while the matching
  // id gets finish true with the id echoed.
  RestoreProgress ended;
  ended.setStart(4242);
  ended.setResult(1);
  ended.setEnd();
  EXPECT_EQ(Call(RestoreStatus_v1, R"({"restore_id":7})").data,
            backup_testing::Parse(R"({"finish":false})"));
  reply = Call(RestoreStatus_v1, R"({"restore_id":4242})");
  EXPECT_EQ(reply.data["finish"], true);
  EXPECT_EQ(reply.data["restore_id"], 4242);
}

// A restore's first moments on a unit that never restored: another
// process holds its lock, and its worker names itself in the record right
// after the status read it. The status answers running, never finished.
TEST_F(RestoreStatusTest, ARestoreWhoseWorkerWritesDuringTheStatusIsRunning) {
  // Another process holds the restore lock, like a worker that has not yet written its pid.
  korr::testing::HoldingProcess worker([] { return KORR::Backup::RestoreLockTake(); });
  ASSERT_TRUE(worker.holding());
  // Static so the lambda, which captures nothing, can still reach it.
  static pid_t worker_pid;
  worker_pid = worker.pid();
  // The destructor removes the hook even when an assertion ends the test early.
  struct Unhook {
    ~Unhook() { SetRestoreStatusReadHook(nullptr); }
  } unhook;
  // The hook removes itself, so only the first status read writes a record naming the worker in
  // the middle of that read.
  SetRestoreStatusReadHook([] {
    SetRestoreStatusReadHook(nullptr);
    RestoreProgress record;
    ASSERT_TRUE(record.setStart(worker_pid));
  });
  const std::string id = R"({"restore_id":)" + std::to_string(worker_pid) + "}";
  // The read caught in the middle answers running, with no id. The next read finds the record and
  // echoes the worker's pid.
  EXPECT_EQ(Call(RestoreStatus_v1, id).data, backup_testing::Parse(R"({"finish":false})"));
  Reply reply = Call(RestoreStatus_v1, id);
  EXPECT_EQ(reply.data["finish"], false);
  EXPECT_EQ(reply.data["restore_id"], worker_pid);
}

TEST_F(RestoreStatusTest, Entries) {
  RestoreProgress progress = Running(9);
  progress.setShareList({"/docs"});
  // A share-only restore in its configuration step shows the share stage.
  Reply reply = Call(RestoreStatus_v1, "{}");
  // Stage 9 with only a share list shows the share stage, marked "waiting".
  EXPECT_EQ(reply.data["current_stage"], "shared_folder");
  EXPECT_EQ(reply.data["finish"], false);
  EXPECT_EQ(reply.data["entire_stage"][0]["status"], "waiting");

  progress.setStage(11);
  // Percentage is done * 100 / total, for example 50 of 200 gives 25. A total of 0 gives 0, and
  // done above total gives 0, not 100. The largest uint64 total is returned exactly as text, with
  // percentage 0.
  const struct {
    uint64_t total, done;
    int percentage;
    const char *total_text;
  } sizes[] = {{0, 0, 0, "0"},
               {200, 50, 25, "200"},
               {100, 150, 0, "100"},
               {18446744073709551615ull, 1, 0, "18446744073709551615"}};
  for (const auto &s : sizes) {
    progress.setTotalSize(s.total);
    progress.setTransmittedSize(s.done);
    Json::Value entry = Call(RestoreStatus_v1, "{}").data["entire_stage"][0];
    EXPECT_EQ(entry["percentage"], s.percentage) << s.total_text;
    EXPECT_EQ(entry["total_size"], s.total_text);
  }
  // A current share without a leading slash gets one in its id, so "docs/a" becomes "/docs/a". The
  // "/@sec@/b/c" form keeps its id and shows the name "sec/b/c".
  const struct {
    const char *current, *id, *name;
  } shares[] = {{"docs/a", "/docs/a", "docs/a"}, {"/@sec@/b/c", "/@sec@/b/c", "sec/b/c"}};
  for (const auto &s : shares) {
    progress.setCurrentShare(s.current);
    Json::Value entry = Call(RestoreStatus_v1, "{}").data["entire_stage"][0];
    EXPECT_EQ(entry["current_object_id"], s.id);
    EXPECT_EQ(entry["current_object_name"], s.name);
  }

  // A LUN restore is not this handler's.
  progress.setIsLun(true);
  // With the LUN flag set, the handler refuses with 4401.
  EXPECT_EQ(Call(RestoreStatus_v1, "{}").code, 4401);
}

TEST_F(RestoreStatusTest, ConfigurationPercentageFromTheImportTask) {
  RestoreProgress progress = Running(9);
  progress.setConfList({"user"});
  progress.setConfId("confbkp_restore_7");
  // With no import task record, a listed configuration shows 100 percent.
  EXPECT_EQ(Call(RestoreStatus_v1, "{}").data["entire_stage"][0]["percentage"], 100);
  // The import task's "percentage" is cut down to an integer (37.5 gives 37), capped at 100 (120
  // gives 100), and a null becomes 0. The object id and name come from "current_service".
  const struct {
    Json::Value percentage;
    int shown;
  } cases[] = {{37.5, 37}, {120, 100}, {Json::Value(), 0}};
  for (const auto &c : cases) {
    KXM::Task task("@administrators", "confbkp_restore_7");
    task.setProperty("status", "restoring_service");
    task.setProperty("percentage", c.percentage);
    Json::Value service(Json::objectValue);
    service["id"] = "user";
    service["text"] = "Users";
    task.setProperty("current_service", service);
    Json::Value entry = Call(RestoreStatus_v1, "{}").data["entire_stage"][0];
    EXPECT_EQ(entry["percentage"], c.shown) << c.percentage;
    EXPECT_EQ(entry["current_object_id"], "user");
    EXPECT_EQ(entry["current_object_name"], "Users");
  }
}

TEST_F(RestoreStatusTest, ApplicationIssues) {
  RestoreProgress progress = Running(10);
  progress.setAppList({"A", "B", "C"});
  Json::Value apps(Json::objectValue);
  apps["results"]["A"] = "success";
  progress.setAppRestore(apps);
  progress.setCurrentApp("B");
  Json::Value entry = Call(RestoreStatus_v1, "{}").data["entire_stage"][0];
  // Three applications with one result gives 1 * 100 / 3 = 33 percent, a total of 3 and 1
  // processed. The current application supplies both id and name.
  EXPECT_EQ(entry["percentage"], 33);
  EXPECT_EQ(entry["total_size"], 3);
  EXPECT_EQ(entry["processed_size"], 1);
  EXPECT_EQ(entry["current_object_id"], "B");
  EXPECT_EQ(entry["current_object_name"], "B");

  // Ended: B failed without an error text, C (layout 1) with one.
  apps["results"]["B"] = "failed";
  apps["results"]["C"] = "canceled";
  // Each error entry is stored as JSON text.
  apps["errors"]["B"] = R"({"app_display_name":"Bee","app_version":"2.1","error_id":7})";
  apps["errors"]["C"] =
      R"({"app_display_name":"Sea","app_version":"3","is_v1_backup_data":true,"error_string":"gone"})";
  apps["done"] = true;
  progress.setAppRestore(apps);
  progress.setResult(3);
  progress.setEnd();
  KXM::Task("@system", "backup").setProperty("pid", 0);
  Reply reply = Call(RestoreStatus_v1, "{}");
  EXPECT_EQ(reply.data["finish"], true);
  EXPECT_EQ(reply.data["entire_stage"][0]["status"], "failed");
  // The applications' overall result is canceled: no issues listed.
  EXPECT_TRUE(reply.data["app_issue_list"].empty());
  // With C failed instead, issues are listed in application order. B's "error_id" 7 becomes
  // error_code 7 with an empty error_string. C is flagged as v1 data, so its version is "",
  // error_code -1 and its error_string is taken from the text.
  apps["results"]["C"] = "failed";
  progress.setAppRestore(apps);
  progress.setEnd();
  reply = Call(RestoreStatus_v1, "{}");
  EXPECT_EQ(reply.data["app_issue_list"],
            backup_testing::Parse(
                R"([{"id":"B","name":"Bee","version":"2.1","error_code":7,"error_string":""},)"
                R"({"id":"C","name":"Sea","version":"","error_code":-1,"error_string":"gone"}])"));
}

TEST_F(RestoreStatusTest, Cancel) {
  // The call flagged true answers 116. With no restore recorded, cancel answers an empty
  // current_stage.
  EXPECT_EQ(Call(RestoreCancel_v1, "{}", true).code, 116);
  EXPECT_EQ(Call(RestoreCancel_v1, "{}").data, backup_testing::Parse(R"({"current_stage":""})"));
  // A record naming no process: nothing is signalled.
  Running(11);
  // A progress started with pid 0 names no process, so nothing is signalled and the answer is
  // 4401.
  RestoreProgress progress;
  progress.setStart(0);
  progress.setStage(11);
  EXPECT_EQ(Call(RestoreCancel_v1, "{}").code, 4401);
  // A live restore process gets SIGTERM.
  pid_t child = fork();
  // The child only waits in pause, so SIGTERM's default action ends it. That proves the signal was
  // sent to it.
  if (child == 0) {
    pause();
    _exit(0);
  }
  // Stage 11 is returned as "shared_folder".
  progress.setStart(child);
  progress.setStage(11);
  EXPECT_EQ(Call(RestoreCancel_v1, "{}").data,
            backup_testing::Parse(R"({"current_stage":"shared_folder"})"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Cancel signals only the worker the record proves: not the process that
// holds the pid after the restore ended, nor one that took the worker's pid.
TEST_F(RestoreStatusTest, CancelSignalsOnlyTheWorker) {
  Running(11);
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  RestoreProgress progress;
  ASSERT_TRUE(progress.setStart(child));
  progress.setStage(11);
  ASSERT_TRUE(progress.setEnd());
  // The record names the child, but the restore has ended, so cancel refuses with 4401.
  EXPECT_EQ(Call(RestoreCancel_v1, "{}").code, 4401);

  // The record names the child, which started after its worker did: as a
  // process that took an ended worker's pid.
  ASSERT_TRUE(progress.setStart(child));
  korr::platform::JsonStore store;
  Json::Value record;
  ASSERT_TRUE(store.Open("/usr/korr/etc/bkptask", false));
  ASSERT_TRUE(store.Read("restore", &record));
  // Overwriting the recorded start with "1" stops it matching the child's, so the child no longer
  // counts as the worker.
  record["pid_start"] = "1";
  ASSERT_TRUE(store.Write("restore", record));
  EXPECT_EQ(Call(RestoreCancel_v1, "{}").code, 4401);

  int status = 0;
  // WNOHANG returning 0 means the child is still alive, so neither cancel signalled it. SIGKILL
  // then ends it so it can be reaped.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child was signalled";
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(RestoreTexts, ResultsAndStageStatus) {
  // Results 1, 2 and 4 each have their own text. Both 0 and 3 read "failed".
  EXPECT_EQ(RestoreResultStrGet(1), "done");
  EXPECT_EQ(RestoreResultStrGet(2), "partial");
  EXPECT_EQ(RestoreResultStrGet(4), "canceled");
  EXPECT_EQ(RestoreResultStrGet(0), "failed");
  EXPECT_EQ(RestoreResultStrGet(3), "failed");
  // The cases trace StageStatusGet: equal first and third stages return the given status. An
  // earlier stage with second argument 1 gives "done". An earlier stage with 0 gives "waiting",
  // unless the given status is "canceled", which is returned as is.
  EXPECT_EQ(StageStatusGet(11, 1, 11, "restoring"), "restoring");
  EXPECT_EQ(StageStatusGet(9, 1, 11, "restoring"), "done");
  EXPECT_EQ(StageStatusGet(10, 0, 11, "restoring"), "waiting");
  EXPECT_EQ(StageStatusGet(10, 0, 11, "canceled"), "canceled");
}

}  // namespace
