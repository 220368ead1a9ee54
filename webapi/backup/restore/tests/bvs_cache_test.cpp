// Configuration backups fetched from backup versions into import tasks.
#include "restore/bvs_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bkptask/bkptask_task.h"
#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::ImportTaskMgr;
using KORR::Backup::Repository;
using KORR::Backup::Task;
using korr::testing::FakeCall;
using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// A value that none of these tests expects BvsCacheEnum to write. Each test checks it against
// `error` to see whether the function set an error code.
constexpr WEBAPI_BACKUP_ERR kUntouched = static_cast<WEBAPI_BACKUP_ERR>(7);
// Stored in each repository's options; ExpectNoSecret looks for it in the log lines.
constexpr const char *kPassword = "s3cr3t-pass";

// Mounts the volume and writes the system files the export reads. It then runs a real
// configuration export once and keeps only its bytes in fixture_.
class BvsCache : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/group", "users:x:100:\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // Captures syslog so that a failed export prints its log lines as the assertion message.
    SyslogListener log;
    // A real configuration backup, as the export writes it.
    static const ConfbkpRoutine kNone[] = {{}};
    ASSERT_EQ(ConfBkpExportRun("/tmp/fixture.bvs", kNone), 0) << [&] {
      std::string all;
      for (const std::string &line : log.Records())
        all += line + "\n";
      return all;
    }();
    fixture_ = ReadFile("/tmp/fixture.bvs");
    // The exported file is deleted so that the only copies are the ones the fakes or tests write.
    korr::testing::RemoveTree("/tmp/fixture.bvs");
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void.
  static Repository Image(const char *transfer, const char *target) {
    Repository repository;
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1", false);
    repository.setOption("password", kPassword, false);
    return repository;
  }

  // The scratch folders left behind.
  static std::vector<std::string> Scratch() {
    std::vector<std::string> left;
    for (const std::string dir : {"/tmp", "/volume1/@tmp"}) {
      for (const std::string &name : ListDir(dir)) {
        // rfind with position 0 matches only at the start, so this is a prefix test.
        if (name.rfind("BKP_TEMP_", 0) == 0) {
          left.push_back(dir + "/" + name);
        }
      }
    }
    return left;
  }

  // No log line carries the password.
  static void ExpectNoSecret(SyslogListener &log) {
    for (const std::string &line : log.Records()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }

  std::string fixture_;
};

// With an id already given, the call succeeds without running the tool or making a scratch folder,
// and the id is unchanged.
TEST_F(BvsCache, AnIdOnEntryIsKept) {
  FakeProgram tool("/usr/korr/bin/korrimgbkp");
  Repository repository = Image(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE);
  std::string id = "confbkp_restore_given";
  WEBAPI_BACKUP_ERR error = kUntouched;
  EXPECT_TRUE(BvsCacheEnum(Task(), repository, "t1", "3", id, error));
  EXPECT_EQ(id, "confbkp_restore_given");
  EXPECT_TRUE(tool.Calls().empty());
  EXPECT_TRUE(Scratch().empty());
}

// Exit status 0 succeeds and leaves `error` alone. Status 1 gives 4401 and status 2 gives 4425. A
// failure logs each argv element by index.
TEST_F(BvsCache, LocalImageToolStatuses) {
  FakeProgram tool("/usr/korr/bin/korrimgbkp");
  // Index 9 is the position of the --config-path value checked below.
  tool.WritesFile({9}, fixture_);
  struct Case {
    int status;
    bool result;
    int error;
  } cases[] = {{0, true, kUntouched}, {1, false, 4401}, {2, false, 4425}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // Clears the recorded calls and the exit code between cases.
    tool.Reset();
    tool.ExitCode(c.status);
    SyslogListener log;
    Repository repository = Image(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE);
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    EXPECT_EQ(BvsCacheEnum(Task(), repository, "t1", "3", id, error), c.result);
    EXPECT_EQ(error, c.error);
    std::vector<FakeCall> calls = tool.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> &argv = calls[0].argv;
    ASSERT_EQ(argv.size(), 10u);
    std::string file = argv[9];
    EXPECT_EQ(file.rfind("/volume1/@tmp/BKP_TEMP_", 0), 0u) << file;
    // 15 is the length of "/tempConfig.bvs".
    EXPECT_EQ(file.substr(file.size() - 15), "/tempConfig.bvs") << file;
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/korr/bin/korrimgbkp", "--restore-config",
                                              "--repo-volume", "/volume1", "-t", "t1", "-v", "3",
                                              "--config-path", file}));
    EXPECT_TRUE(Scratch().empty());
    EXPECT_EQ(!id.empty(), c.result);
    if (c.result) {
      // Success leaves an import task under kOwner. It is removed so that the next case starts
      // without one.
      EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
      ImportTaskMgr::taskRemove(id);
    } else {
      EXPECT_TRUE(log.Contains("restore config failed, ret = [" + std::to_string(c.status)));
      EXPECT_TRUE(log.Contains("argv[0]=[/usr/korr/bin/korrimgbkp]"));
      EXPECT_TRUE(log.Contains("argv[9]=[" + file + "]"));
    }
  }
}

TEST_F(BvsCache, RemoteImageToolVectorDebugAndMaskedOptions) {
  FakeProgram tool("/usr/korr/bin/img_backup");
  // Argv 8 is the scratch folder and argv 6 the file name, as the expected vector below shows.
  tool.WritesFile({8, 6}, fixture_);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    tool.Reset();
    tool.ExitCode(0);
    if (debug) {
      // The debug file stays for the rest of the test, so the failure run below also ends with
      // "-D", at index 11.
      WriteFile("/usr/korr/etc/bkptask/debug", "-D\n");
    }
    Repository repository = Image(Repository::SZV_TRANS_IMAGE_REMOTE, Repository::SZV_TARGET_IMAGE);
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    EXPECT_TRUE(BvsCacheEnum(Task(), repository, "t9", "12", id, error));
    EXPECT_EQ(error, kUntouched);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
    ImportTaskMgr::taskRemove(id);
    std::vector<FakeCall> calls = tool.Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> argv = calls[0].argv;
    ASSERT_GE(argv.size(), 11u);
    std::string folder = argv[8];
    EXPECT_EQ(folder.rfind("/volume1/@tmp/BKP_TEMP_", 0), 0u);
    EXPECT_EQ(folder.back(), '/');
    // The options carry the target id the tools look for.
    Json::Value options;
    // The options reach the tool as one JSON argument built from the repository plus the target
    // id.
    ASSERT_TRUE(Json::Reader().parse(argv[4], options));
    EXPECT_EQ(options["target_id"].asString(), "t9");
    EXPECT_EQ(options[Repository::SZK_REMOTE_VOLUME].asString(), "/volume1");
    std::vector<std::string> expected = {
        "/usr/korr/bin/img_backup", "-w", "overwrite", "-K", argv[4], "-c",
        "tempConfig.bvs",           "-d", folder,      "-v", "12"};
    if (debug) {
      expected.push_back("-D");
    }
    EXPECT_EQ(argv, expected);
    EXPECT_TRUE(Scratch().empty());
  }

  // A failure logs the vector with the options masked.
  tool.ExitCode(2);
  SyslogListener log;
  Repository repository = Image(Repository::SZV_TRANS_IMAGE_REMOTE, Repository::SZV_TARGET_IMAGE);
  std::string id;
  WEBAPI_BACKUP_ERR error = kUntouched;
  EXPECT_FALSE(BvsCacheEnum(Task(), repository, "t9", "12", id, error));
  EXPECT_EQ(error, 4425);
  EXPECT_TRUE(id.empty());
  EXPECT_TRUE(log.Contains("argv[4]=[***]"));
  EXPECT_TRUE(log.Contains("argv[11]=[-D]"));
  ExpectNoSecret(log);
  EXPECT_TRUE(Scratch().empty());
}

// Without the remote volume option, neither tool runs and `error` keeps its value. The call still
// fails.
TEST_F(BvsCache, MissingRemoteVolumeRunsNoTool) {
  FakeProgram local("/usr/korr/bin/korrimgbkp");
  FakeProgram remote("/usr/korr/bin/img_backup");
  for (const char *transfer :
       {Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TRANS_IMAGE_REMOTE}) {
    Repository repository;
    ASSERT_TRUE(repository.setTransferType(transfer));
    ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_IMAGE));
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    EXPECT_FALSE(BvsCacheEnum(Task(), repository, "t1", "3", id, error)) << transfer;
    EXPECT_EQ(error, kUntouched);
  }
  EXPECT_TRUE(local.Calls().empty());
  EXPECT_TRUE(remote.Calls().empty());
  EXPECT_TRUE(Scratch().empty());
}

// A cloud target uses the mover even with local image transfer. Its failing statuses 1 and 2 both
// leave `error` untouched, unlike the image tool's.
TEST_F(BvsCache, CloudMover) {
  FakeProgram mover("/usr/korr/bin/korrbkpmv");
  mover.WritesFile({5}, fixture_);
  for (int status : {0, 1, 2}) {
    SCOPED_TRACE(status);
    mover.Reset();
    mover.ExitCode(status);
    SyslogListener log;
    Repository repository = Image(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_CLOUD);
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    EXPECT_EQ(BvsCacheEnum(Task(), repository, "c1", "v7", id, error), status == 0);
    EXPECT_EQ(error, kUntouched);
    std::vector<FakeCall> calls = mover.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> &argv = calls[0].argv;
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[5].substr(argv[5].size() - 15), "/tempConfig.bvs");
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/korr/bin/korrbkpmv", "restoreCfg", argv[2],
                                              "c1", "v7", argv[5]}));
    // The mover gets the password in argv 2; the failure log masks exactly that element.
    EXPECT_NE(argv[2].find(kPassword), std::string::npos);  // the tool's contract
    EXPECT_EQ(!id.empty(), status == 0);
    if (status == 0) {
      ImportTaskMgr::taskRemove(id);
    } else {
      EXPECT_TRUE(log.Contains("argv[2]=[***]"));
      EXPECT_TRUE(log.Contains("argv[5]=[" + argv[5] + "]"));
      ExpectNoSecret(log);
    }
    EXPECT_TRUE(Scratch().empty());
  }
}

// A tool that exits 0 without writing the file.
TEST_F(BvsCache, MissingBackupGivesNoTask) {
  FakeProgram tool("/usr/korr/bin/korrimgbkp");
  SyslogListener log;
  Repository repository = Image(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE);
  std::string id;
  WEBAPI_BACKUP_ERR error = kUntouched;
  EXPECT_FALSE(BvsCacheEnum(Task(), repository, "t1", "3", id, error));
  EXPECT_EQ(error, kUntouched);
  EXPECT_TRUE(log.Contains("ImportTaskMgr::taskCreate() failed, szImportPath=["));
  EXPECT_TRUE(Scratch().empty());
}

// On a single-version share target the version id names a file under the target's @app folder. A
// missing name, a name with "..", and an empty name all fail without setting `error` or making a
// task.
TEST_F(BvsCache, SingleVersionAppFolder) {
  Repository repository;
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
  repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1", false);
  repository.setOption(Repository::SZK_REMOTE_SHARE, "backup", false);
  // Creates the target folder t1 under the share, so the version file below sits in its @app.
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repository)->createTarget("t1", {}));
  WriteFile("/volume1/backup/t1/@app/nas_20261201.bvs", fixture_);
  WriteFile("/volume1/secret.bvs", fixture_);
  struct Case {
    const char *version;
    bool result;
  } cases[] = {
      {"nas_20261201.bvs", true}, {"missing.bvs", false}, {"../../secret.bvs", false}, {"", false}};
  for (const Case &c : cases) {
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    EXPECT_EQ(BvsCacheEnum(Task(), repository, "t1", c.version, id, error), c.result) << c.version;
    EXPECT_EQ(error, kUntouched);
    EXPECT_EQ(!id.empty(), c.result) << c.version;
    if (!id.empty()) {
      EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
      ImportTaskMgr::taskRemove(id);
    }
  }
}

// The configuration backup kept with a version comes only from the task's
// own target. A user may write into the share: she puts her own folder,
// with a copy of the description and her own archive, in place of the
// task's target, or exchanges the names of two tasks' targets. The restore
// then reads nothing there, answers 4401 and makes no import task.
TEST_F(BvsCache, OnlyTheTasksOwnTargetIsRead) {
  korr::testing::MakeDirs("/usr/korr/etc");
  WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  // Opens the share so that a folder owned by another user can stand in for t1.
  ASSERT_EQ(chmod("/volume1/backup", 0777), 0);
  Repository repository;
  repository.setName("local");
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
  repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1", false);
  repository.setOption(Repository::SZK_REMOTE_SHARE, "backup", false);
  // Saved so that the handler can load the repository through the task.
  ASSERT_TRUE(repository.save());
  std::vector<Task> tasks;
  for (const std::string name : {"t1", "t2"}) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repository.getId());
    task.setTargetId(name);
    int error = 0;
    ASSERT_TRUE(KORR::Backup::TaskCreate(task, 0, error)) << error;
    WriteFile("/volume1/backup/" + name + "/@app/nas.bvs", fixture_);
    tasks.push_back(task);
  }
  // Lists import task ids with this prefix, to show that a refused call adds none.
  auto import_tasks = [] {
    return KXM::TaskMgr(ImportTaskMgr::kOwner).getAllTaskId("confbkp_restore_");
  };
  const std::string list =
      R"({"task_id":)" + std::to_string(tasks[0].getId()) + R"(,"version_id":"nas.bvs"})";
  // The untouched layout succeeds, so the 4401 answers below come from the swapped folders alone.
  backup_testing::Reply own = backup_testing::Call(ConfigRestoreList_v2, list);
  ASSERT_TRUE(own.success) << own.code;
  ImportTaskMgr::taskRemove(own.data["bvs_id"].asString());

  const std::string t1 = "/volume1/backup/t1";
  struct Case {
    const char *what;
    bool users;
  } cases[] = {{"a user's folder", true}, {"the other task's target", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The real target is kept aside and moved back after each case.
    ASSERT_EQ(rename(t1.c_str(), (t1 + ".root").c_str()), 0);
    if (c.users) {
      WriteFile(t1 + "/target.json", ReadFile(t1 + ".root/target.json"));
      WriteFile(t1 + "/@app/nas.bvs", fixture_);
      // Hands the planted folder and files to another owner, as if a user had written them.
      for (const char *path : {"", "/target.json", "/@app", "/@app/nas.bvs"})
        ASSERT_EQ(lchown((t1 + path).c_str(), 1000, 100), 0);
    } else {
      ASSERT_EQ(rename("/volume1/backup/t2", t1.c_str()), 0);
    }
    const Json::Value before = import_tasks();
    SyslogListener log;
    EXPECT_EQ(backup_testing::Call(ConfigRestoreList_v2, list).code, 4401);
    // Without a task, the stored tasks of the target decide.
    std::string id;
    WEBAPI_BACKUP_ERR error = kUntouched;
    // An empty Task makes BvsCacheEnum decide from the tasks stored for target t1.
    EXPECT_FALSE(BvsCacheEnum(Task(), repository, "t1", "nas.bvs", id, error));
    EXPECT_EQ(import_tasks(), before);
    EXPECT_TRUE(log.Contains("[" + t1 + "] refused"));
    // Each case removes its planted folder or moves t2 back, then restores t1, so the second case
    // starts from the original layout.
    if (c.users)
      korr::testing::RemoveTree(t1);
    else
      ASSERT_EQ(rename(t1.c_str(), "/volume1/backup/t2"), 0);
    ASSERT_EQ(rename((t1 + ".root").c_str(), t1.c_str()), 0);
  }
}

}  // namespace
