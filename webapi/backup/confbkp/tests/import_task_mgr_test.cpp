// Import tasks: liveness, creation and format detection, removal, the
// checks before a restore, and the restore run through the configuration
// tool.
#include "confbkp/import_task_mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/restore_status.h"
#include "confbkp_test_util.h"
#include "korr/group.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/korracl.h"
#include "platform/share_ops.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::ImportTaskMgr;

// Writes records under "@administrators" directly, so liveness can be checked without going
// through taskCreate.
class ImportTaskMgrTest : public korr::testing::SandboxTest {
 protected:
  // A record of "@administrators" with the pid (none when 0).
  static void Record(const std::string &id, pid_t pid, bool finished) {
    // Opening the task creates its record; a pid of 0 leaves no pid in it, and finished marks the
    // record done.
    KXM::Task task("@administrators", id);
    ASSERT_TRUE(task.isValid());
    if (pid != 0) {
      ASSERT_TRUE(task.setCreatePid(pid));
    }
    if (finished) {
      ASSERT_TRUE(task.finish(true));
    }
  }
  // The pid of a process that has ended (and been reaped).
  static pid_t DeadPid() {
    // The child exits at once and is reaped, so its pid names no process while the test runs.
    pid_t pid = fork();
    if (pid == 0)
      _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
  }
};

TEST_F(ImportTaskMgrTest, IsTaskAlive) {
  // Only a record with a live pid that is not finished counts as alive.
  Record("confbkp_restore_alive", getpid(), false);
  Record("confbkp_restore_finished", getpid(), true);
  Record("confbkp_restore_nopid", 0, false);
  Record("confbkp_restore_dead", DeadPid(), false);
  EXPECT_TRUE(ImportTaskMgr::IsTaskAlive("confbkp_restore_alive"));
  // Finished, pid-less, dead, unknown, empty and "../x" ids all read as not alive.
  for (const char *id : {"confbkp_restore_finished", "confbkp_restore_nopid",
                         "confbkp_restore_dead", "confbkp_restore_none", "", "../x"}) {
    EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(id)) << id;
  }
  // A null id is handled and reads as not alive.
  EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(nullptr));
  // Asking never creates a record.
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@administrators", "confbkp_restore_none"));
}

TEST_F(ImportTaskMgrTest, IsConfigBackingupLooksAtBackupTasksOnly) {
  // Only live, unfinished "confbkp_bkp_" records count: the live restore record, the dead backup
  // and the finished backup leave it false until confbkp_bkp_3.
  EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
  Record("confbkp_restore_1", getpid(), false);
  Record("confbkp_bkp_1", DeadPid(), false);
  Record("confbkp_bkp_2", getpid(), true);
  EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
  Record("confbkp_bkp_3", getpid(), false);
  EXPECT_TRUE(ImportTaskMgr::IsConfigBackingup());
}

// A record written before starts were kept names its worker by pid alone and
// is judged by its write time: a process that started after the last write
// (a user's, once an upgrade's reboot has handed the number out again) runs
// no task of it and keeps no restore from starting, while a worker that
// started before still does. A recorded start names its process whenever
// the record was written.
TEST_F(ImportTaskMgrTest, ARecordWithoutAStartCountsOnlyAProcessStartedBeforeItsWrite) {
  // A process running as uid 1026 that stays up for the whole test; its pid is recorded as the
  // worker of records it never wrote.
  korr::testing::HoldingProcess user([] { return korr::testing::BecomeUser(1026); });
  ASSERT_TRUE(user.holding());
  // Sets the record file's access and modification times an hour back, so the write looks older
  // than the user process's start.
  const auto backdate = [](const std::string &id) {
    const std::string path = std::string(korr::taskmgr::kRoot) + "/@administrators/" + id;
    const time_t hourAgo = time(nullptr) - 3600;
    const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // These records were written, by their times, before the process started, so that pid runs no
  // task of theirs.
  for (const char *id : {"confbkp_bkp_1", "confbkp_restore_1"}) {
    Record(id, user.pid(), false);
    backdate(id);
    EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(id)) << id;
  }
  EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
  // 0 lets the restore start; it records this process as the worker, so the task reads alive
  // afterwards.
  EXPECT_EQ(ImportTaskMgr::taskRunPrepare("confbkp_restore_1", getpid()), 0);
  EXPECT_TRUE(ImportTaskMgr::IsTaskAlive("confbkp_restore_1"));

  // Written after its process started: the worker of a run that goes on.
  for (const char *id : {"confbkp_bkp_2", "confbkp_restore_2"}) {
    // Not backdated: the write follows the process start, so the pid counts as the worker.
    Record(id, user.pid(), false);
    EXPECT_TRUE(ImportTaskMgr::IsTaskAlive(id)) << id;
  }
  EXPECT_TRUE(ImportTaskMgr::IsConfigBackingup());
  // 1 refuses the start, since a live task now exists (confbkp_bkp_2 reads as a running backup).
  EXPECT_EQ(ImportTaskMgr::taskRunPrepare("confbkp_restore_2", getpid()), 1);

  // A recorded start: the write time does not matter.
  for (const char *id : {"confbkp_bkp_3", "confbkp_restore_3"}) {
    KXM::Task task("@administrators", id);
    // RecordProcess stores the process start with the pid, so backdating the file no longer
    // matters.
    ASSERT_TRUE(ImportTaskMgr::RecordProcess(&task, user.pid()));
    backdate(id);
    EXPECT_TRUE(ImportTaskMgr::IsTaskAlive(id)) << id;
  }
  // The live confbkp_bkp_2 and bkp_3 keep this restore from starting as well.
  EXPECT_EQ(ImportTaskMgr::taskRunPrepare("confbkp_restore_3", getpid()), 1);
}

}  // namespace

// ---- import tasks: creation and detection, removal, checks, the run -----------

namespace {

using confbkp_test::kAccountSchema;
using confbkp_test::List;
using confbkp_test::MakeList;
using confbkp_test::RunOutput;
using confbkp_test::V1Bytes;
using KORR::Backup::ImportTaskMgr;
using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// A confbkp_user_tb row with gid 100 and fixed hash and flag fields; the name is pasted between
// quotes, so it must not hold a quote.
std::string StoredUserRow(const std::string &name, unsigned uid) {
  return "INSERT INTO confbkp_user_tb VALUES('" + name + "','" + std::to_string(uid) +
         "','100','','','$6$h','LM','NT','0','4294967295','1');";
}

// Runs the sqlite3 command-line tool and asserts a zero exit, with the SQL in the failure message.
void SqliteRun(const std::string &db, const std::string &sql) {
  int status = -1;
  RunOutput({"/usr/bin/sqlite3", db, sql}, &status);
  ASSERT_EQ(status, 0) << sql;
}

// Packs the folder `dir` below `parent` into a gzip tar.
void Pack(const std::string &parent, const std::vector<std::string> &entries,
          const std::string &archive) {
  // Entries are taken relative to parent, so the archive holds the names as given.
  std::vector<std::string> argv = {"/bin/tar", "-czf", archive, "-C", parent};
  argv.insert(argv.end(), entries.begin(), entries.end());
  int status = -1;
  RunOutput(argv, &status);
  ASSERT_EQ(status, 0);
}

class ImportTasks : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    // alice has uid 1026 and bob 1030; the group staff also has gid 1030 and holds alice, which
    // the conflict checks rely on.
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100::/var/services/homes/alice:/bin/sh\n"
              "bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
              "alice:!:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n",
              0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,alice,bob\nadministrators:x:101:admin\n"
              "staff:x:1030:alice\n");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // Caps of 100 accounts, groups and shares; one check lowers maxaccounts to 1 for a while.
    WriteFile("/etc.defaults/korrinfo.conf",
              "maxaccounts=\"100\"\nmaxgroups=\"100\"\nmaxshares=\"100\"\n");
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
    MakeDirs("/tmp/src");
    // What the export and the share import need.
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    // Lists /volume1 as supporting ACLs, so the share on it can be exported and imported.
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    // A unit in a workgroup, as the domain row reads it.
    WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = WORK\n\tsecurity = user\n");
    WriteFile("/etc/exports", "");
    // The PHP settings the web service row saves.
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
  }

  // A store folder "/tmp/src/<name>" with the account rows.
  static void StoreFolder(const std::string &name, const std::string &rows,
                          const std::string &confVersion = "") {
    MakeDirs("/tmp/src/" + name);
    SqliteRun("/tmp/src/" + name + "/_Korr_ConfBkp.db", kAccountSchema + rows);
    // The version file is written only when a version is given; format-3 stores ("Confbkp") have
    // none.
    if (!confVersion.empty()) {
      WriteFile("/tmp/src/" + name + "/config_info",
                "backup_time=\"1700000000\"\nconf_version=\"" + confVersion + "\"\n");
    }
  }

  static Json::Value Record(const std::string &id, const char *name) {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    return task.getProperty(name);
  }

  // Working folders left below the volume's temporary folder.
  static std::vector<std::string> WorkFolders() {
    // Both working roots are scanned, so leftovers show whether the work went to the volume or to
    // "/tmp".
    std::vector<std::string> left;
    for (const char *tmp : {"/volume1/@tmp/confbkp", "/tmp/confbkp"}) {
      for (const auto &name : ListDir(tmp))
        left.push_back(std::string(tmp) + "/" + name);
    }
    return left;
  }
};

TEST_F(ImportTasks, DetectionOfEveryFormat) {
  // "4a" is not a number, "7" is above the known formats, "both" carries version 3 in ConfigBkp
  // next to a Confbkp folder, and "linked" holds ConfigBkp only as a link.
  StoreFolder("v4/ConfigBkp", "", "4");
  StoreFolder("v7/ConfigBkp", "", "7");
  StoreFolder("v4a/ConfigBkp", "", "4a");
  StoreFolder("v3/Confbkp", "");
  StoreFolder("both/ConfigBkp", "", "3");
  StoreFolder("both/Confbkp", "");
  WriteFile("/tmp/src/v2/backup/configbackup", "settings");
  MakeDirs("/tmp/src/linked");
  ASSERT_EQ(symlink("/tmp/src/v3/Confbkp", "/tmp/src/linked/ConfigBkp"), 0);
  // A file that is not a tar archive is taken as a raw version-1 settings file.
  WriteFile("/tmp/src/raw.bvs", "KORR not a tar archive");
  WriteFile("/tmp/src/folder1/configbackup.bvs", "settings");
  WriteFile("/tmp/src/folder2/configbackup.bvs", "settings");
  // A user database and "encrypt" beside the settings file turn a plain folder into format 2.
  WriteFile("/tmp/src/folder2/_Korr_UserBkp.db", "users");
  WriteFile("/tmp/src/folder2/encrypt", "keys");
  // Each archive holds the folder's entries at its top level.
  for (const char *name : {"v4", "v7", "v4a", "v3", "both", "v2", "linked"})
    Pack("/tmp/src/" + std::string(name), ListDir("/tmp/src/" + std::string(name)),
         "/tmp/src/" + std::string(name) + ".bvs");

  struct Case {
    std::string path;
    int result;
    std::string version;
    // "" means the untar folder is the working folder itself.
    std::string folder;              // below the working folder; "-": none recorded
    std::vector<std::string> files;  // of the untar folder
  } cases[] = {
      {"/tmp/src/v4.bvs", 0, "confbkp_v4", "/ConfigBkp", {"_Korr_ConfBkp.db", "config_info"}},
      {"/tmp/src/v7.bvs", 0, "confbkp_future", "/ConfigBkp", {}},
      {"/tmp/src/v4a.bvs", -1, "confbkp_unknown", "-", {}},
      {"/tmp/src/v3.bvs", 0, "confbkp_v3", "/Confbkp", {"_Korr_ConfBkp.db"}},
      {"/tmp/src/both.bvs", 0, "confbkp_v3", "/ConfigBkp", {"_Korr_ConfBkp.db", "config_info"}},
      {"/tmp/src/v2.bvs", 0, "confbkp_v2", "/backup", {"configbackup.bvs"}},
      {"/tmp/src/linked.bvs", -1, "confbkp_unknown", "-", {}},
      {"/tmp/src/raw.bvs", 0, "confbkp_v1", "", {"configbackup.bvs"}},
      {"/tmp/src/folder1", 0, "confbkp_v1", "", {"configbackup.bvs"}},
      {"/tmp/src/folder2",
       0,
       "confbkp_v2",
       "",
       {"_Korr_UserBkp.db", "configbackup.bvs", "encrypt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate(c.path, id), c.result);
    // An id is handed out even when creation fails, so the version of a refused upload can still
    // be read.
    ASSERT_EQ(id.rfind("confbkp_restore_", 0), 0u);
    std::string version = "x";
    // Reading the version succeeds for failed tasks too, with "confbkp_unknown".
    EXPECT_EQ(ImportTaskMgr::taskVersionGet(id.c_str(), version), 0);
    EXPECT_EQ(version, c.version);
    std::string root = Record(id, "root").asString();
    if (c.result == 0) {
      // The volume has room, so the working folder is below its "@tmp/confbkp" and closed to all
      // but the owner.
      EXPECT_EQ(root, "/volume1/@tmp/confbkp/" + id);
      struct stat status {};
      ASSERT_EQ(stat(root.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0700u);
      // e.g. the v3 archive gives root + "/Confbkp", the raw file just root.
      EXPECT_EQ(Record(id, "untar_folder").asString(), root + c.folder);
      if (!c.files.empty()) {
        EXPECT_EQ(ListDir(root + c.folder), c.files);
      }
      EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
    } else {
      // No "root" after a failure, and nothing of the upload left behind.
      EXPECT_TRUE(root.empty());
      // A failed task has no working folder to remove, so removal reports -1, yet its record is
      // still deleted.
      EXPECT_EQ(ImportTaskMgr::taskRemove(id), -1);
    }
    EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
    // Neither success nor failure leaves a working folder behind.
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  }
  EXPECT_EQ(ReadFile("/tmp/src/v2/backup/configbackup"), "settings");  // the source stays
}

TEST_F(ImportTasks, RawFileOnAFullFileSystemIsUnknown) {
  // A 1 MiB file system for the untar target.
  MountTmpfs("/tmp/small", "size=1m");
  MakeDirs("/tmp/small/work");
  WriteFile("/tmp/src/raw.bvs", "KORR not a tar archive");
  KXM::Task task(ImportTaskMgr::kOwner, "confbkp_restore_small");
  SyslogListener log;
  // UntarBvs fails, logs the space message, marks the task unknown and writes no copy of the file.
  EXPECT_EQ(ImportTaskMgr::UntarBvs("/tmp/src/raw.bvs", "/tmp/small/work", &task), -1);
  EXPECT_EQ(task.getStringProperty("version"), "confbkp_unknown");
  EXPECT_TRUE(log.Contains("No available space to untar configuration!"));
  EXPECT_FALSE(PathExists("/tmp/small/work/configbackup.bvs"));
}

TEST_F(ImportTasks, LinksAndOtherIdsAreRefused) {
  WriteFile("/tmp/src/folder1/configbackup.bvs", "settings");
  ASSERT_EQ(symlink("/tmp/src/folder1", "/tmp/src/link"), 0);
  ASSERT_EQ(mkfifo("/tmp/src/fifo", 0600), 0);
  // Links, FIFOs and missing paths are refused at creation, and removing the id that comes back
  // fails.
  for (const char *path : {"/tmp/src/link", "/tmp/src/fifo", "/tmp/src/none"}) {
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate(path, id), -1) << path;
    EXPECT_EQ(ImportTaskMgr::taskRemove(id), -1);
  }
  // A link inside a backup folder is not copied through.
  ASSERT_EQ(symlink("/etc/shadow", "/tmp/src/folder1/_Korr_UserBkp.db"), 0);
  std::string id;
  // The whole upload is refused and no working folder is left.
  EXPECT_EQ(ImportTaskMgr::taskCreate("/tmp/src/folder1", id), -1);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  std::string empty;
  // An empty path is refused as well.
  EXPECT_EQ(ImportTaskMgr::taskCreate(empty, id), -1);

  // Only import tasks are opened, removed or versioned; backup tasks may be
  // read.
  KXM::Task backup(ImportTaskMgr::kOwner, "confbkp_bkp_1");
  // Neither an import nor a backup id.
  KXM::Task other(ImportTaskMgr::kOwner, "other_1");
  // taskGet hands back an owned task for a backup id and null for other ids.
  std::unique_ptr<KXM::Task> got(ImportTaskMgr::taskGet("confbkp_bkp_1"));
  EXPECT_NE(got, nullptr);
  EXPECT_EQ(ImportTaskMgr::taskGet("other_1"), nullptr);
  // Removal refuses anything but import tasks and keeps their records.
  EXPECT_EQ(ImportTaskMgr::taskRemove("confbkp_bkp_1"), -1);
  EXPECT_EQ(ImportTaskMgr::taskRemove("other_1"), -1);
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_bkp_1"));
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "other_1"));
  std::string version = "kept";
  // A backup task has no import version: -1, and the output is reset to "confbkp_unknown" rather
  // than left as it was.
  EXPECT_EQ(ImportTaskMgr::taskVersionGet("confbkp_bkp_1", version), -1);
  EXPECT_EQ(version, "confbkp_unknown");
}

// "root" is removed only when it is this task's working folder.
TEST_F(ImportTasks, RemoveDeletesOnlyTheTasksOwnFolder) {
  // Only "/tmp/confbkp/<id>" is accepted; a ".." path, a path through a link, an outside folder
  // and a missing root all give -1.
  struct Case {
    std::string root;
    int result;
  } cases[] = {
      {"/tmp/victim", -1},
      {"/tmp/confbkp/confbkp_restore_r", 0},
      {"/tmp/confbkp/../victim/confbkp/confbkp_restore_r", -1},
      {"/tmp/linked/confbkp_restore_r", -1},
      {"", -1},
  };
  // "/tmp/linked" leads to the folder that must survive.
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/linked"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    // Rewritten on each pass because an accepted case deletes the working folder.
    WriteFile("/tmp/victim/file", "keep");
    WriteFile("/tmp/victim/confbkp/confbkp_restore_r/file", "keep");
    WriteFile("/tmp/confbkp/confbkp_restore_r/file", "work");
    {
      KXM::Task task(ImportTaskMgr::kOwner, "confbkp_restore_r");
      if (!c.root.empty())
        task.setProperty("root", c.root);
    }
    EXPECT_EQ(ImportTaskMgr::taskRemove("confbkp_restore_r"), c.result);
    // The record goes whether or not the folder was accepted.
    EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_restore_r"));
    EXPECT_EQ(ReadFile("/tmp/victim/file"), "keep");
    EXPECT_EQ(ReadFile("/tmp/victim/confbkp/confbkp_restore_r/file"), "keep");
    // The working folder stays exactly when its root was refused.
    EXPECT_EQ(PathExists("/tmp/confbkp/confbkp_restore_r"), c.result != 0);
  }
}

TEST_F(ImportTasks, InfoFileOfAFormat4Task) {
  StoreFolder("v4/ConfigBkp", "", "4");
  Pack("/tmp/src/v4", {"ConfigBkp"}, "/tmp/src/v4.bvs");
  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v4.bvs", id), 0);
  ASSERT_EQ(ImportTaskMgr::taskInfoGet(id.c_str(), "/tmp/info"), 0);
  // The version comes out under the task's name for it, followed by the stored backup time.
  EXPECT_EQ(ReadFile("/tmp/info"), "conf_version=\"confbkp_v4\"\nbackup_time=\"1700000000\"\n");
  WriteFile("/tmp/src/folder1/configbackup.bvs", "settings");
  std::string v1;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/folder1", v1), 0);
  ASSERT_EQ(ImportTaskMgr::taskInfoGet(v1.c_str(), "/tmp/info1"), 0);
  // A version-1 folder has no version file, so the backup time is "0".
  EXPECT_EQ(ReadFile("/tmp/info1"), "conf_version=\"confbkp_v1\"\nbackup_time=\"0\"\n");
}

// Conflicts and account checks of tasks over stores of formats 2, 3 and 4.
TEST_F(ImportTasks, ConflictListsAndAccountChecks) {
  // Stored bob has uid 1027 against the local 1030, alice2 takes alice's uid 1026, staff has gid
  // 1040 against 1030, and the stored administrators hold alice2.
  const std::string rows = StoredUserRow("bob", 1027) + StoredUserRow("alice2", 1026) +
                           "INSERT INTO confbkp_group_tb VALUES('staff','1040','');"
                           "INSERT INTO confbkp_group_tb VALUES('administrators','101','');"
                           "INSERT INTO confbkp_group_member_list_tb VALUES('administrators',"
                           "'alice2');";
  StoreFolder("v4/ConfigBkp", rows, "4");
  StoreFolder("v3/Confbkp", rows);
  Pack("/tmp/src/v4", {"ConfigBkp"}, "/tmp/src/v4.bvs");
  Pack("/tmp/src/v3", {"Confbkp"}, "/tmp/src/v3.bvs");
  List services = MakeList({"user", "group"});
  for (const char *path : {"/tmp/src/v4.bvs", "/tmp/src/v3.bvs"}) {
    SCOPED_TRACE(path);
    std::string id;
    ASSERT_EQ(ImportTaskMgr::taskCreate(path, id), 0);
    Json::Value out;
    // Only the names that clash with different ids are listed, each with an "_1" suffix for its
    // new name.
    ASSERT_EQ(ImportTaskMgr::taskUGConflictList(id.c_str(), services.get(), 0, true, true, out), 0);
    Json::Value expected;
    expected["user"][0]["name_current"] = "bob";
    expected["user"][0]["name_after"] = "bob_1";
    expected["group"][0]["name_current"] = "staff";
    expected["group"][0]["name_after"] = "staff_1";
    EXPECT_EQ(out, expected) << out.toStyledString();
    Json::Value usersOnly;
    ASSERT_EQ(
        ImportTaskMgr::taskUGConflictList(id.c_str(), services.get(), 0, true, false, usersOnly),
        0);
    EXPECT_FALSE(usersOnly.isMember("group"));
    // bob is renamed, alice kept; overwriting, alice makes room for alice2,
    // and the administrators become the stored ones (admin stays).
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "bob", services.get(), 0), 1);
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "alice", services.get(), 0), 0);
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "alice", services.get(), 1), 1);
    List groupOnly = MakeList({"pure", "group"});
    // With "pure" and group only, bob counts only when overwriting, and admin not even then.
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "bob", groupOnly.get(), 0), 0);
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "bob", groupOnly.get(), 1), 1);
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "admin", groupOnly.get(), 1), 0);
    // An empty account name is an error.
    EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "", services.get(), 0), -1);
    // Too many users for the unit.
    WriteFile("/etc.defaults/korrinfo.conf", "maxaccounts=\"1\"\nmaxgroups=\"100\"\n");
    EXPECT_EQ(ImportTaskMgr::taskUGConflictList(id.c_str(), services.get(), 0, true, true, out), 1);
    // Restored so the next archive in the loop sees the normal caps.
    WriteFile("/etc.defaults/korrinfo.conf", "maxaccounts=\"100\"\nmaxgroups=\"100\"\n");
    EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
  }

  // Format 2: the settings file's sections with the user database beside.
  V1Bytes users;
  // A user section body: a count of 1 and then bob's fields.
  users.Long(1)
      .String("bob")
      .String("$6$bob")
      .String("Bob")
      .String("LM")
      .String("NT")
      .Long(0)
      .Long(7)
      .String("bob@x")
      .Long(1);
  WriteFile("/tmp/src/v2/configbackup.bvs",
            V1Bytes().Header().Section(0x100, 7, users.str()).str());
  // The user database beside the settings file gives bob uid 1027, which differs from the local
  // 1030.
  SqliteRun("/tmp/src/v2/_Korr_UserBkp.db",
            "CREATE TABLE user_id_tb (name TEXT, uid INTEGER, gid INTEGER);"
            "CREATE TABLE group_id_tb (name TEXT, gid INTEGER);"
            "INSERT INTO user_id_tb VALUES('bob', 1027, 100);");
  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v2", id), 0);
  Json::Value out;
  // A null service list still yields the user conflicts, and an empty group array.
  ASSERT_EQ(ImportTaskMgr::taskUGConflictList(id.c_str(), nullptr, 0, true, true, out), 0);
  EXPECT_EQ(out["user"].size(), 1u) << out.toStyledString();
  EXPECT_EQ(out["user"][0]["name_current"].asString(), "bob");
  EXPECT_EQ(out["group"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "bob", nullptr, 0), 1);
  EXPECT_EQ(ImportTaskMgr::taskAccountCheck(id, "alice", nullptr, 0), 0);
  // No share section: no conflicts, nothing to check.
  List shares = MakeList({"docs"});
  KLIBSZLIST *conflicts = nullptr;
  // With no share section there is nothing to compare: 0, and no conflict list is made.
  EXPECT_EQ(ImportTaskMgr::taskShareCheck(id, shares.get(), &conflicts), 0);
  EXPECT_EQ(conflicts, nullptr);
  List none = MakeList({});
  // An unknown task with an empty share list also gives 0.
  EXPECT_EQ(ImportTaskMgr::taskShareCheck("confbkp_restore_none", none.get(), &conflicts), 0);
}

// The run of a store backup hands the whole choice to the configuration
// tool; its failure fails the task.
TEST_F(ImportTasks, StoreBackupRunsTheConfigurationTool) {
  StoreFolder("v4/ConfigBkp", "", "4");
  Pack("/tmp/src/v4", {"ConfigBkp"}, "/tmp/src/v4.bvs");
  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v4.bvs", id), 0);
  std::string folder = Record(id, "untar_folder").asString();
  // Stands in for the configuration tool and records each call's argv.
  FakeProgram tool("/usr/korr/bin/korrconfbkp");
  tool.ExitCode(3);
  List services = MakeList({"user", "share"});
  List shares = MakeList({"docs", "@enc@"});
  // The tool's exit code 3 fails the run with -1.
  EXPECT_EQ(ImportTaskMgr::taskStart(id.c_str(), "admin", services.get(), shares.get(), 1, false),
            -1);
  ASSERT_EQ(tool.Calls().size(), 1u);
  // The whole choice goes to the tool in this fixed order; overwrite 1 prints as "true".
  EXPECT_EQ(tool.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/korrconfbkp", "import_step2",
                                      "--filepath=" + folder, "--option=user,share",
                                      "--share_list=docs,@enc@", "--overwrite=true",
                                      "--username=admin", "--fast=false", "--task_id=" + id}));
  KXM::Task task(ImportTaskMgr::kOwner, id);
  // The task is finished by this process, with err_code 1 and no details in the log.
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(task.getCreatePid(), getpid());
  EXPECT_EQ(task.getIntProperty("err_code"), 1);
  EXPECT_FALSE(task.getBoolProperty("detail_in_log", true));
  // user, share and the three user-related services.
  EXPECT_EQ(task.getIntProperty("total_service_count"), 5);

  tool.Reset();
  tool.ExitCode(0);
  std::string id2;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v4.bvs", id2), 0);
  List pure = MakeList({"pure", "cifs"});
  // No share list gives an empty "--share_list=", and fast prints as "true".
  EXPECT_EQ(ImportTaskMgr::taskStart(id2.c_str(), "admin", pure.get(), nullptr, 0, true), 0);
  ASSERT_EQ(tool.Calls().size(), 1u);
  EXPECT_EQ(tool.Calls()[0].argv[3], "--option=pure,cifs");
  EXPECT_EQ(tool.Calls()[0].argv[4], "--share_list=");
  EXPECT_EQ(tool.Calls()[0].argv[7], "--fast=true");
  KXM::Task done(ImportTaskMgr::kOwner, id2);
  EXPECT_TRUE(done.isFinished());
  EXPECT_FALSE(done.hasProperty("err_code"));
  // With "pure" only the chosen service counts as a step.
  EXPECT_EQ(done.getIntProperty("total_service_count"), 1);

  // An unknown id fails without creating a record.
  EXPECT_EQ(ImportTaskMgr::taskStart("confbkp_restore_none", "admin", pure.get(), nullptr, 0, true),
            -1);
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_restore_none"));
}

// A task is alive from the moment its worker records itself until the run
// has ended.
TEST_F(ImportTasks, TaskIsAliveWhileItsRunLasts) {
  StoreFolder("v4/ConfigBkp", "", "4");
  Pack("/tmp/src/v4", {"ConfigBkp"}, "/tmp/src/v4.bvs");
  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v4.bvs", id), 0);
  // Creation alone records no worker.
  EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(id.c_str()));
  // The tool waits until the test opens its gate.
  ASSERT_EQ(mkfifo("/tmp/gate", 0600), 0);
  // The tool blocks reading the FIFO, holding the run open.
  WriteFile("/usr/korr/bin/korrconfbkp", "#!/bin/sh\nread line < /tmp/gate\nexit 0\n", 0755);
  pid_t worker = fork();
  if (worker == 0) {
    List services = MakeList({"cifs"});
    _exit(ImportTaskMgr::taskStart(id.c_str(), "admin", services.get(), nullptr, 0, true) == 0 ? 0
                                                                                               : 1);
  }
  ASSERT_GT(worker, 0);
  // Polls until the forked worker has recorded itself.
  EXPECT_TRUE(korr::testing::Eventually([&] { return ImportTaskMgr::IsTaskAlive(id.c_str()); }));
  {
    // Opening for write blocks until the tool has opened the read end, so the line reaches the
    // waiting tool.
    int gate = open("/tmp/gate", O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(write(gate, "go\n", 3), 3);
    close(gate);
  }
  int status = -1;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once the worker has exited the task no longer reads as alive.
  EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(id.c_str()));
}

// A version-2 task restoring only the shares of a backup without any: one
// step, the share import runs and finds nothing to do.
TEST_F(ImportTasks, Version2ShareOnlyRun) {
  // A share section whose body is a count of 0, and a user database with only its user table.
  WriteFile("/tmp/src/v2/configbackup.bvs",
            V1Bytes().Header().Section(0x20, 1, V1Bytes().Long(0).str()).str());
  SqliteRun("/tmp/src/v2/_Korr_UserBkp.db", "CREATE TABLE user_id_tb (name TEXT, uid INTEGER);");
  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/tmp/src/v2", id), 0);
  List services = MakeList({"share"});
  List shares = MakeList({});
  // Share is chosen with an empty list, so the share import runs and finds nothing.
  EXPECT_EQ(ImportTaskMgr::taskStart(id.c_str(), "admin", services.get(), shares.get(), 0, true),
            0);
  KXM::Task task(ImportTaskMgr::kOwner, id);
  // A single step, run, and it was share.
  EXPECT_EQ(task.getIntProperty("total_service_count"), 1);
  EXPECT_EQ(task.getIntProperty("current_service_count"), 1);
  EXPECT_EQ(task.getProperty("current_service")["id"].asString(), "share");
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(task.hasProperty("err_code"));
}

// A format-4 restore end to end: the unit's accounts and a share exported,
// lost, and brought back by the restore worker through the configuration
// tool built from this engine.
TEST_F(ImportTasks, Format4RestoreThroughTheConfigurationTool) {
  // A share on /volume1 with comment and read list, exported with the accounts into
  // /volume1/out/nas.bvs.
  KORRSHARE share{};
  share.szName = const_cast<char *>("docs");
  share.szPath = const_cast<char *>("/volume1/docs");
  share.szComment = const_cast<char *>("Documents");
  share.szReadList = const_cast<char *>("alice,@staff");
  share.szWriteList = const_cast<char *>("");
  share.szInvalidUsers = const_cast<char *>("");
  share.nFixed = 2;
  share.blBrowseable = 1;
  share.keyLength = 32;
  ASSERT_EQ(KORRShareCreate(&share), 0);
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);

  // The unit loses alice, staff and the share.
  const std::string passwd = ReadFile("/etc/passwd");
  const std::string group = ReadFile("/etc/group");
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
            "bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
  WriteFile("/etc/shadow",
            "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n",
            0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,bob\nadministrators:x:101:admin\n");
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  KORRGroupDbRebuild();
  // The share is deleted from the share database and the database saved, so the share can't be
  // found any more.
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  KORRShareDBDelete(db, "docs");
  KORRShareDBDump(db);
  KORRShareDBClose(db);
  ASSERT_NE(KORRShareGet("docs", nullptr), 0);

  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate("/volume1/out/nas.bvs", id), 0);
  std::string version;
  ASSERT_EQ(ImportTaskMgr::taskVersionGet(id.c_str(), version), 0);
  ASSERT_EQ(version, "confbkp_v4");
  // Installs the configuration tool that taskStart runs.
  korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                              korr::testing::StandInProgram("korrconfbkp"));
  List services = MakeList({"user", "group", "share"});
  // Overwriting, not fast, with user, group and share chosen.
  EXPECT_EQ(ImportTaskMgr::taskStart(id.c_str(), "admin", services.get(), nullptr, 1, false), 0);

  KXM::Task task(ImportTaskMgr::kOwner, id);
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(task.hasProperty("err_code")) << task.getProperty("failed_services");
  EXPECT_EQ(task.getStringProperty("status"), "starting_system_service");
  EXPECT_DOUBLE_EQ(task.getProperty("percentage").asDouble(), 80.0);  // all six steps ran
  KORRUSER *alice = nullptr;
  ASSERT_EQ(KORRUserGet("alice", &alice), 0);
  // alice comes back with her old uid.
  EXPECT_EQ(alice->uid, 1026u);
  KORRUserFree(alice);
  KORRGROUP *staff = nullptr;
  // staff is back as a local group.
  ASSERT_EQ(KORRGroupGetLocal("staff", &staff), 0);
  KORRGroupFree(staff);
  KORRSHARE *docs = nullptr;
  ASSERT_EQ(KORRShareGet("docs", &docs), 0);
  // The share returns with its comment and read list intact.
  EXPECT_STREQ(docs->szComment, "Documents");
  EXPECT_STREQ(docs->szReadList, "alice,@staff");
  KORRShareFree(docs);
  // The services are running again.
  EXPECT_EQ(ReadFile("/run/platform/net_service/stopped"), "0\n");

  // Removing the task clears its working folder from both roots.
  EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

}  // namespace
