// Tasks beyond their record: ids, source folders, the scheduled task,
// creation at a local destination, link keys, running state.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_task.h"
#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "platform/json_store.h"

namespace {

using namespace KORR::Backup;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Fixture for the task tests: each test starts on the local volume fixture, with the config folder
// made and a crontab that holds only a shell line.
class BackupTaskTest : public LocalVolumeTest {
 protected:
  // The base setup runs first. The crontab written here is the file the schedule test later
  // searches for its run line.
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  }
  // Mounts the volume before saving, then stores a local repository on the "backup" share of
  // /volume1. EXPECT_TRUE lets a failed save show without ending the test, and the id returned is
  // then whatever getId gives.
  int LocalRepositoryId() {
    MountVolume();
    Repository repository;
    repository.setTransferType(Repository::SZV_TRANS_LOCAL);
    repository.setTargetType(Repository::SZV_TARGET_SHARE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(Repository::SZK_REMOTE_SHARE, "backup");
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // Saves a task with only a name and a repository id, -1 by default, and returns the id the save
  // assigned.
  static int SavedTask(const std::string &name, int repository_id = -1) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repository_id);
    EXPECT_TRUE(task.save());
    return task.getId();
  }
  // A daily schedule at 03:30 saved for the task; its scheduled task's id.
  static int Schedule(Task &task, int enabled = 1) {
    KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
    KORRSchedCTaskSetRunHour(record, 3);
    KORRSchedCTaskSetRunMin(record, 30);
    EXPECT_TRUE(task.setSchedule(enabled, record));
    // setSchedule fills record->id. It is read here because the record is freed on the next line.
    int id = record->id;
    KORRSchedTaskFree(record);
    return id;
  }
  // Loads the scheduled task by id. "(none)" marks a failed load, which keeps it apart from the
  // empty command that a task without an id has.
  static std::string StoredCommand(int schedule_id) {
    KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
    std::string command = KORRSchedTaskLoad(schedule_id, record) == 0 ? record->cmd : "(none)";
    KORRSchedTaskFree(record);
    return command;
  }
};

// Ids are first, first+1 and first+2 even though first+1 was removed before the third save. So the
// next id is not taken from the largest stored task.
TEST_F(BackupTaskTest, IdsAreNeverHandedOutTwice) {
  int first = SavedTask("a");
  int newest = SavedTask("b");
  Task task;
  ASSERT_TRUE(task.load(newest));
  ASSERT_TRUE(task.remove());
  int next = SavedTask("c");
  EXPECT_GT(next, newest);
  EXPECT_EQ(next, first + 2);

  // Repositories follow the same rule: c gets b's id plus one although b was removed.
  Repository a, b;
  a.setName("a");
  b.setName("b");
  ASSERT_TRUE(a.save() && b.save());
  ASSERT_TRUE(b.remove());
  Repository c;
  ASSERT_TRUE(c.save());
  EXPECT_EQ(c.getId(), b.getId() + 1);

  // An unreadable mark stops creation rather than reusing an id.
  WriteFile("/usr/korr/etc/bkptask/task/last_id", "{\"id\":\"x\"}", 0600);
  Task d;
  d.setName("d");
  EXPECT_FALSE(d.save());
}

// A path passes only if it is absolute and has no empty, "." or ".." component. A trailing slash
// is allowed; "/" alone and "" are not.
TEST_F(BackupTaskTest, BackupFoldersAreSharePaths) {
  struct Case {
    const char *path;
    bool ok;
  } cases[] = {
      {"/docs", true},       {"/docs/2026/q1", true},
      {"/docs/", true},      {"", false},
      {"docs", false},       {"/", false},
      {"//x", false},        {"/docs//x", false},
      {"/docs/./x", false},  {"/docs/../etc", false},
      {"/..", false},        {"/./docs", false},
      {"/docs/x/..", false},
  };
  for (const auto &c : cases) {
    Task task;
    // "/ok" is valid on its own, so a size of 0 on failure shows the whole list is refused, not
    // just the bad entry.
    EXPECT_EQ(task.setBackupFolderDec({"/ok", c.path}), c.ok) << c.path;
    EXPECT_EQ(task.getBackupFolder().size(), c.ok ? 2u : 0u) << c.path;
  }
  Task task;
  task.setName("src");
  // The round trip checks that folders, the application list, the multi-version flag and a plain
  // string option survive save and load.
  ASSERT_TRUE(task.setBackupFolderDec({"/docs/a", "/photo"}));
  task.setBackupApp({"mysql"});
  task.setOption(Task::SZK_MULTI_VERSION_ENABLE, true);
  task.setOption(Task::SZK_TRANS_BW_LIMIT, "100", false);
  EXPECT_FALSE(task.setOption("x", "{bad", true));
  ASSERT_TRUE(task.save());
  Task loaded;
  ASSERT_TRUE(loaded.load(task.getId()));
  EXPECT_EQ(loaded.getBackupFolderTryDec(), (std::list<std::string>{"/docs/a", "/photo"}));
  EXPECT_EQ(loaded.getBackupApp(), std::list<std::string>{"mysql"});
  EXPECT_TRUE(loaded.getMultiVersion());
  std::string limit;
  EXPECT_TRUE(loaded.getOptions()->optGet(Task::SZK_TRANS_BW_LIMIT, limit));
  EXPECT_EQ(limit, "100");
}

TEST_F(BackupTaskTest, ScheduledTaskFollowsTheTask) {
  // A new task: the scheduled task is stored at once, its command set later.
  Task fresh;
  fresh.setName("fresh");
  int fresh_schedule = Schedule(fresh);
  ASSERT_GT(fresh_schedule, 0);
  EXPECT_EQ(StoredCommand(fresh_schedule), "");
  ASSERT_TRUE(fresh.save());
  Task reloaded;
  ASSERT_TRUE(reloaded.load(fresh.getId()));
  // The reloaded task points to the schedule stored before its first save, so saving links that
  // one instead of making another.
  EXPECT_EQ(reloaded.getScheduleId(), fresh_schedule);

  // A stored task without one gets one that runs its backup.
  Task stored;
  ASSERT_TRUE(stored.load(SavedTask("stored")));
  int schedule_id = Schedule(stored);
  EXPECT_EQ(StoredCommand(schedule_id),
            "/usr/korr/bin/korrbackup --backup " + std::to_string(stored.getId()));
  ASSERT_TRUE(stored.save());
  // Enabled and saved, the crontab gains a line that runs this schedule by its id.
  EXPECT_NE(ReadFile("/etc/crontab").find("--run id=" + std::to_string(schedule_id)),
            std::string::npos);

  // Editing keeps the scheduled task and its command; disabled: no line.
  KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
  ASSERT_TRUE(stored.getSchedule(record));
  // The command is cleared before saving to show that editing does not take the command from the
  // record.
  KORRSchedCTaskSetCommand(record, "");
  ASSERT_TRUE(stored.setSchedule(0, record));
  // The edit keeps the record's id, so no second scheduled task is made.
  EXPECT_EQ(record->id, schedule_id);
  KORRSchedTaskFree(record);
  EXPECT_EQ(StoredCommand(schedule_id),
            "/usr/korr/bin/korrbackup --backup " + std::to_string(stored.getId()));
  EXPECT_EQ(ReadFile("/etc/crontab").find("--run id=" + std::to_string(schedule_id)),
            std::string::npos);

  // Removing the task removes its scheduled task.
  ASSERT_TRUE(stored.remove());
  EXPECT_EQ(StoredCommand(schedule_id), "(none)");
  Task none;
  none.setName("none");
  // The record freed above is replaced by a new allocation inside the call. A task that never had
  // setSchedule has no schedule, so the getter fails.
  EXPECT_FALSE(none.getSchedule(record = KORRSchedTaskAlloc()));
  KORRSchedTaskFree(record);
}

TEST_F(BackupTaskTest, CreationAttachesOrCreatesTheTargetByLinkKey) {
  int repository_id = LocalRepositoryId();
  Task first;
  first.setName("first");
  first.setRepositoryId(repository_id);
  ASSERT_TRUE(first.setTargetId("daily"));
  // error starts at -1, so the next check proves that a success writes kErrNone.
  int error = -1;
  ASSERT_TRUE(TaskCreate(first, 0, error));
  EXPECT_EQ(error, kErrNone);
  EXPECT_GT(first.getId(), 0);
  // The new task gets a 32-character link key, which the check below finds on the target "daily".
  EXPECT_EQ(first.getLinkKey().size(), 32u);
  auto manager = TargetManager::factory(repository_id);
  TargetInfo info;
  ASSERT_TRUE(manager->getTargetInfo("daily", info));
  EXPECT_EQ(info.linkKey, first.getLinkKey());
  EXPECT_EQ(info.ownerName, "root");

  // Another task on the same target with another key is refused, nothing
  // stored; with the target's key it is attached.
  Task other;
  other.setName("other");
  other.setRepositoryId(repository_id);
  ASSERT_TRUE(other.setTargetId("daily"));
  // Without a key, a task on a target that already has one is refused with kErrNoTarget, and no id
  // is assigned.
  EXPECT_FALSE(TaskCreate(other, 0, error));
  EXPECT_EQ(error, kErrNoTarget);
  EXPECT_LE(other.getId(), 0);
  other.setLinkKey(first.getLinkKey());
  EXPECT_TRUE(TaskCreate(other, 0, error));

  // A target without a key takes the attaching task's key.
  ASSERT_TRUE(manager->createTarget("open", TargetInfo{}));
  ASSERT_TRUE(manager->attachTarget("open", "k1"));
  EXPECT_FALSE(manager->attachTarget("open", "k2"));
  EXPECT_EQ(manager->getLastError(), kErrNoTarget);
  EXPECT_FALSE(manager->attachTarget("missing", "k1"));

  // Without a target id the task gets a new target in the candidate folder.
  std::string candidate;
  // The candidate folder is read first because TaskCreate gives a task without a target id a
  // target under exactly this name.
  ASSERT_TRUE(manager->getCandidateDir(candidate));
  Task bare;
  bare.setName("bare");
  bare.setRepositoryId(repository_id);
  ASSERT_TRUE(TaskCreate(bare, 0, error)) << error;
  EXPECT_EQ(bare.getTargetId(), candidate);
  TargetInfo made;
  ASSERT_TRUE(manager->getTargetInfo(candidate, made));
  EXPECT_EQ(made.linkKey, bare.getLinkKey());

  // A stored task, or a type not served here.
  EXPECT_FALSE(TaskCreate(first, 0, error));
  Repository remote;
  remote.setTransferType(Repository::SZV_TRANS_RSYNC);
  remote.setTargetType(Repository::SZV_TARGET_SHARE);
  ASSERT_TRUE(remote.save());
  Task far;
  far.setName("far");
  far.setRepositoryId(remote.getId());
  ASSERT_TRUE(far.setTargetId("t"));
  // A repository with rsync transfer is not served by TaskCreate, so the error is
  // kErrNotSupported.
  EXPECT_FALSE(TaskCreate(far, 0, error));
  EXPECT_EQ(error, kErrNotSupported);
}

TEST_F(BackupTaskTest, RunningStateAndResults) {
  // Only a job in the backing-up state counts; job 4 is only waiting.
  EXPECT_FALSE(BackupProgress::isBackingup());
  ASSERT_TRUE(BackupJobStateSet(4, kJobWaiting, getpid()));
  EXPECT_FALSE(BackupProgress::isBackingup());
  ASSERT_TRUE(BackupJobStateSet(5, kJobBackingUp, getpid()));
  EXPECT_TRUE(BackupProgress::isBackingup());
  // The same state under a pid that is not running no longer counts, so the holder's process is
  // checked, not just the stored state.
  ASSERT_TRUE(BackupJobStateSet(5, kJobBackingUp, 999999));  // no such process
  EXPECT_FALSE(BackupProgress::isBackingup());

  ASSERT_TRUE(LastBackupResultSet(7, "success", 100, 200));
  // Marking the result as modified changes only the result: end_time stays "200", as set on the
  // line above.
  ASSERT_TRUE(BackupProgress::setLastBackupResultModified(7));
  EXPECT_EQ(BackupProgress::getLastBackupResult(7), "modified");
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  ASSERT_EQ(KBKPTaskLastBackupResultGet(7, &hash), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "end_time"), "200");
  KLIBCSzHashFree(hash);
  // Job 8 has no stored result, yet marking it succeeds. Id 0 is refused.
  EXPECT_TRUE(BackupProgress::setLastBackupResultModified(8));
  EXPECT_FALSE(BackupProgress::setLastBackupResultModified(0));
}

// Texts are stored with their bytes: a name that is not UTF-8 comes back as
// it was saved, the byte after an invalid one included.
TEST_F(BackupTaskTest, ApplicationListKeepsItsBytes) {
  // The middle entry is split into two literals because a hex escape reads every hex digit that
  // follows; "\xc4c" would be one escape, not \xc4 then 'c'.
  const std::list<std::string> apps = {"a",
                                       "\x9e\xc4"
                                       "c",
                                       "\xbfp"};
  Task task;
  task.setName("t\xff");
  task.setBackupApp(apps);
  ASSERT_TRUE(task.save());
  Task loaded;
  ASSERT_TRUE(loaded.load(task.getId()));
  EXPECT_EQ(loaded.getBackupApp(), apps);
  EXPECT_EQ(loaded.getName(), "t\xff");
}

TEST_F(BackupTaskTest, ApplicationNamesAndTemporarySpace) {
  // mysql has a default and a French display name; plain has neither.
  WriteFile("/var/packages/mysql/INFO", "displayname=\"Database\"\ndisplayname_fre=\"Base\"\n");
  WriteFile("/var/packages/plain/INFO", "version=1\n");
  struct Case {
    const char *language;
    const char *id;
    bool found;
    const char *name;
  } cases[] = {{"fre", "mysql", true, "Base"},      {"enu", "mysql", true, "Database"},
               {"../x", "mysql", true, "Database"}, {"enu", "plain", true, "plain"},
               {"enu", "absent", false, ""},        {"enu", "../mysql", false, ""}};
  for (const auto &c : cases) {
    Json::Value info;
    // "fre" picks the French name, while "enu" and the path-like "../x" fall back to the default.
    // plain falls back to its id. An absent id or the path "../mysql" is not found.
    EXPECT_EQ(AppInfo(c.language).BackupAppGet(c.id, info), c.found) << c.id;
    if (c.found) {
      EXPECT_EQ(info["name"].asString(), c.name) << c.language << " " << c.id;
    }
  }
  // Before the volume is mounted there is no temporary space for applications; after mounting,
  // there is.
  EXPECT_FALSE(isTmpVolumeForApp());
  MountVolume();
  EXPECT_TRUE(isTmpVolumeForApp());
}

}  // namespace
