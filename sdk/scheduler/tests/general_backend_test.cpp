// The general schedule back-end: the task file, task ids, the crontab lines
// of tasks, the trust placed in the working file, and running a task as its
// owner.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "platform/clock.h"
#include "sched_fixture.h"

namespace {

using korr::sched::testing::OtherCrontabLines;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

constexpr char kWorking[] = "/tmp/scheduled_tasks";
constexpr char kStored[] = "/usr/korr/etc/scheduled_tasks";

std::string Runner(int id) {
  return "root\t/tmp/korrschedtask --run id=" + std::to_string(id) + "\n";
}

struct GeneralTask {
  GeneralTask() : task(KORRSchedTaskAlloc()) {}
  ~GeneralTask() { KORRSchedTaskFree(task); }
  KORR_SCHED_TASK *operator->() { return task; }
  KORR_SCHED_TASK *task;
};

class GeneralBackendTest : public korr::sched::testing::SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    korrschedule_init("korrschedule", &backend_);
  }
  // Creates a daily task at hour:minute through the core; its id.
  static int Create(unsigned hour, unsigned minute, const char *command = "true") {
    GeneralTask task;
    EXPECT_NE(task.task, nullptr);
    KORRSchedCTaskSetRunHour(task.task, static_cast<int>(hour));
    KORRSchedCTaskSetRunMin(task.task, static_cast<int>(minute));
    KORRSchedCTaskSetCommand(task.task, command);
    KORRSchedCTaskSetApp(task.task, "app.id");
    if (KORRSchedTaskSave(task.task) != 0)
      return -1;
    return task->id;
  }
  static std::vector<std::string> Sections(const char *path) {
    std::vector<std::string> names;
    std::string text = ReadFile(path);
    for (size_t at = text.find('['); at != std::string::npos; at = text.find("\n[", at + 1)) {
      size_t open = text[at] == '[' ? at : at + 1;
      names.push_back(text.substr(open + 1, text.find(']', open) - open - 1));
    }
    return names;
  }
  KORR_SCHED_BACKEND backend_{};
};

TEST_F(GeneralBackendTest, NextIdsComeFromSectionNames) {
  struct Case {
    const char *file;
    const char *name;
  } cases[] = {
      {"[1]\nid=1\n[2]\nnot a task\n[4]\n", "Task 3"},
      {"[3]\n[5]\n", "Task 1"},
      {"[1]\n[2]\n[3]\n", "Task 4"},
      {"", "Task 1"},
  };
  for (const Case &c : cases) {
    WriteFile(kWorking, c.file);
    GeneralTask task;
    ASSERT_NE(task.task, nullptr);
    EXPECT_STREQ(task->name, c.name) << c.file;
    EXPECT_EQ(task->id, -1);
    EXPECT_EQ(task->backend, -2);
    EXPECT_STREQ(task->week, "1111111");
    EXPECT_EQ(task->startYear, 0u);
  }
  // The unreadable section's id stays taken.
  WriteFile(kWorking, "[1]\nid=1\n[2]\nnot a task\n");
  EXPECT_EQ(Create(1, 2), 3);
}

TEST_F(GeneralBackendTest, CreateWritesBothFilesAndOneLinePerEnabledTask) {
  StartCron();
  GeneralTask task;
  KORRSchedCTaskSetName(task.task, "");
  KORRSchedCTaskSetRunHour(task.task, 8);
  KORRSchedCTaskSetRunMin(task.task, 15);
  KORRSchedCTaskSetRepeatHour(task.task, 3);
  KORRSchedCTaskSetLastWorkHour(task.task, 20);
  KORRSchedCTaskSetCommand(task.task, "echo 'a b' > /tmp/out\necho done");
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  EXPECT_EQ(task->id, 1);
  EXPECT_STREQ(task->name, "Task 1");
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "15\t8,11,14,17,20\t*\t*\t*\t" + Runner(1));
  EXPECT_EQ(ReadFile(kStored), ReadFile(kWorking));
  EXPECT_EQ(Sections(kWorking), std::vector<std::string>{"1"});
  EXPECT_EQ(Mode(kWorking), 0644u);
  EXPECT_EQ(korr::testing::ListDir("/usr/korr/etc"), std::vector<std::string>{"scheduled_tasks"});
  EXPECT_EQ(Hups(), 1);

  GeneralTask loaded;
  ASSERT_EQ(KORRSchedTaskLoad(1, loaded.task), 0);
  EXPECT_STREQ(loaded->cmd, "echo 'a b' > /tmp/out\necho done");
  EXPECT_EQ(loaded->backend, -2);
  EXPECT_EQ(loaded->repeatHour, 3u);
  EXPECT_EQ(strlen(loaded->nextTriggerTime), 16u);

  struct Kind {
    void (*set)(KORR_SCHED_TASK *);
    const char *fields;
  } kinds[] = {
      {[](KORR_SCHED_TASK *t) { KORRSchedCTaskSetOnce(t); }, "17\t5\t*\t"},
      {[](KORR_SCHED_TASK *t) { KORRSchedCTaskSetYearly(t); }, "17\t5\t*\t"},
      {[](KORR_SCHED_TASK *t) { KORRSchedCTaskSetMonthly(t); }, "17\t*\t*\t"},
      {[](KORR_SCHED_TASK *t) {
         KORRSchedCTaskSetWeekly(t);
         KORRSchedCTaskSetWeek(t, "0100010");
       },
       "*\t*\t1,5\t"},
      {[](KORR_SCHED_TASK *t) {
         KORRSchedCTaskSetWeekly(t);
         KORRSchedCTaskSetWeek(t, "1111111");
       },
       "*\t*\t0,1,2,3,4,5,6\t"},
  };
  std::string lines = "15\t8,11,14,17,20\t*\t*\t*\t" + Runner(1);
  int id = 2;
  for (const Kind &kind : kinds) {
    GeneralTask other;
    kind.set(other.task);
    KORRSchedCTaskSetStartYear(other.task, 2030);
    KORRSchedCTaskSetStartMonth(other.task, 5);
    KORRSchedCTaskSetStartDay(other.task, 17);
    KORRSchedCTaskSetRunHour(other.task, 6);
    ASSERT_EQ(KORRSchedTaskSave(other.task), 0);
    lines += "0\t6\t" + std::string(kind.fields) + Runner(id++);
  }
  EXPECT_EQ(Crontab(), OtherCrontabLines() + lines);
}

TEST_F(GeneralBackendTest, DisabledTasksKeepTheirSectionAndLoseTheirLine) {
  ASSERT_EQ(Create(1, 0), 1);
  ASSERT_EQ(Create(2, 0), 2);
  GeneralTask task;
  ASSERT_EQ(KORRSchedTaskLoad(1, task.task), 0);
  KORRSchedCTaskSetEnabled(task.task, 0);
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "0\t2\t*\t*\t*\t" + Runner(2));
  EXPECT_EQ(Sections(kWorking), (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(ReadFile(kWorking).find("state=disabled"), std::string::npos);
}

TEST_F(GeneralBackendTest, AMissingWorkingFileKeepsTheStoredTasks) {
  ASSERT_EQ(Create(1, 0), 1);
  ASSERT_EQ(Create(2, 0), 2);
  unlink(kWorking);
  EXPECT_EQ(Create(3, 0), 3);
  EXPECT_EQ(Sections(kStored), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ReadFile(kStored), ReadFile(kWorking));
}

// A change cut off after the stored file was renamed into place and before
// the working file was (and before its crontab line was put in place): a
// save by id of that task then keeps its id, stores it once and puts its
// line in place, as if the change had ended.
TEST_F(GeneralBackendTest, ASaveByIdAfterAChangeCutOffBeforeTheWorkingFileKeepsTheTask) {
  const struct {
    const char *what;
    int tasksBefore;  // tasks whose change ended before the cut one
  } cases[] = {{"the first task: no working file yet", 0},
               {"a later task: the working file one change behind", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *path : {kWorking, kStored})
      unlink(path);
    WriteFile("/etc/crontab", OtherCrontabLines());
    std::string lines;
    for (int id = 1; id <= c.tasksBefore; ++id) {
      ASSERT_EQ(Create(static_cast<unsigned>(id), 0), id);
      lines += "0\t" + std::to_string(id) + "\t*\t*\t*\t" + Runner(id);
    }
    const bool hadWorking = PathExists(kWorking);
    const std::string working = hadWorking ? ReadFile(kWorking) : "";
    const std::string crontab = Crontab();
    const int id = Create(5, 30);
    ASSERT_EQ(id, c.tasksBefore + 1);
    GeneralTask saved;
    ASSERT_EQ(KORRSchedTaskLoad(id, saved.task), 0);
    // The cut: the working file and the crontab as they were before.
    if (hadWorking)
      WriteFile(kWorking, working);
    else
      unlink(kWorking);
    WriteFile("/etc/crontab", crontab);

    // The save by id: the task of that id when it is found, else a new one.
    GeneralTask probe;
    if (KORRSchedTaskGetById(id, probe.task) < 0)
      saved->id = -1;
    ASSERT_EQ(KORRSchedTaskSave(saved.task), 0);
    EXPECT_EQ(saved->id, id);
    std::vector<std::string> sections;
    for (int each = 1; each <= id; ++each)
      sections.push_back(std::to_string(each));
    EXPECT_EQ(Sections(kWorking), sections);
    EXPECT_EQ(ReadFile(kStored), ReadFile(kWorking));
    EXPECT_EQ(Crontab(), OtherCrontabLines() + lines + "30\t5\t*\t*\t*\t" + Runner(id));
  }
}

TEST_F(GeneralBackendTest, RemovingKeepsOtherLinesAndAnAbsentIdChangesNothing) {
  StartCron();
  ASSERT_EQ(Create(1, 0), 1);
  ASSERT_EQ(Hups(), 1);  // handled before the next one is sent
  ASSERT_EQ(Create(2, 0), 2);
  ASSERT_EQ(Hups(), 2);
  const std::string before = Crontab();
  EXPECT_EQ(backend_.remove(42), 0);
  EXPECT_EQ(Crontab(), before);
  EXPECT_EQ(backend_.remove(1), 1);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "0\t2\t*\t*\t*\t" + Runner(2));
  EXPECT_EQ(Hups(), 3);
  EXPECT_EQ(Sections(kStored), std::vector<std::string>{"2"});
  EXPECT_EQ(Create(9, 0), 1);  // the freed id is taken again
}

TEST_F(GeneralBackendTest, ValuesThatCannotBeScheduledAreRefused) {
  SyslogListener syslog;
  struct Bad {
    const char *what;
    void (*spoil)(KORR_SCHED_TASK *);
  } bad[] = {
      {"hour 24", [](KORR_SCHED_TASK *t) { t->runHour = 24; }},
      {"minute 60", [](KORR_SCHED_TASK *t) { t->runMin = 60; }},
      {"repeat 24", [](KORR_SCHED_TASK *t) { t->repeatHour = 24; }},
      {"type 7", [](KORR_SCHED_TASK *t) { t->type = 7; }},
      {"state 5", [](KORR_SCHED_TASK *t) { t->state = 5; }},
      {"once on day 0", [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetOnce(t); }},
  };
  for (const Bad &b : bad) {
    GeneralTask task;
    b.spoil(task.task);
    KLIBCErrSet(0);
    EXPECT_EQ(KORRSchedTaskSave(task.task), -1) << b.what;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << b.what;
  }
  EXPECT_FALSE(PathExists(kWorking));
  EXPECT_EQ(Crontab(), OtherCrontabLines());

  // A weekly task without a weekday is kept, without a line.
  GeneralTask weekly;
  KORRSchedCTaskSetWeekly(weekly.task);
  KORRSchedCTaskSetWeek(weekly.task, "0000000");
  ASSERT_EQ(KORRSchedTaskSave(weekly.task), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines());
  EXPECT_TRUE(syslog.Contains("task [1] has no valid schedule; no crontab line written"));
}

// A task file edited by hand or restored from a backup may hold numbers no
// task can have: such a task is unreadable (left out of lists and logged),
// never computed with nor wrapped into another value.
TEST_F(GeneralBackendTest, StoredValuesOutOfRangeMakeATaskUnreadable) {
  ASSERT_EQ(Create(1, 0), 1);
  const std::string first = ReadFile(kWorking);
  using Values = std::vector<std::pair<std::string, std::string>>;
  // The section of task 1 under another id, with some values changed.
  auto section = [&first](int id, Values values) {
    std::string text = first;
    text.replace(0, text.find('\n'), "[" + std::to_string(id) + "]");
    values.emplace_back("id", std::to_string(id));
    for (const auto &[key, value] : values) {
      const size_t at = text.find("\n" + key + "=") + 1;
      EXPECT_NE(at, 0u) << key;
      text.replace(at, text.find('\n', at) - at, key + "=" + value);
    }
    return text;
  };
  const Values yearly = {
      {"type", "yearly"}, {"start year", "2030"}, {"start month", "2"}, {"start day", "29"}};
  struct Case {
    int id;
    Values values;
  } bad[] = {
      {3, {{"type", "yearly"}, {"start day", "1"}, {"start month", "2147483648"}}},
      {4, {{"type", "yearly"}, {"start day", "1"}, {"start month", "13"}}},
      {5, {{"type", "monthly"}, {"start day", "32"}}},
      {6, {{"start month", "4294967295"}}},
      {7, {{"start year", "4294967295"}}},
      {8, {{"run hour", "4294967296"}}},  // 0 once wrapped
      {9, {{"run min", "-1"}}},
      {10, {{"owner", "-1"}}},
      {11, {{"owner", "99999999999"}}},
      {12, {{"listable", "4294967297"}}},
  };
  std::string text = first + section(2, yearly);
  for (const Case &c : bad)
    text += section(c.id, c.values);
  text += section(13, {{"start month", "12"}});  // a daily task keeps its unused date
  WriteFile(kWorking, text);
  chmod(kWorking, 0644);

  SyslogListener syslog;
  KORR_SCHED_TASK *list = nullptr;
  ASSERT_EQ(backend_.list(&list, nullptr), 3);
  std::set<int> ids;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next)
    ids.insert(t->id);
  KORRSchedTaskListFree(&list);
  EXPECT_EQ(ids, (std::set<int>{1, 2, 13}));
  GeneralTask task;
  for (const Case &c : bad) {
    KLIBCErrSet(0);
    EXPECT_EQ(backend_.get_by_id(c.id, task.task), -1) << c.id;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT) << c.id;
  }
  ASSERT_EQ(backend_.get_by_id(2, task.task), 1);
  EXPECT_EQ(task->startMonth, 2u);
  EXPECT_EQ(task->startDay, 29u);
  EXPECT_TRUE(syslog.Contains("task [3] holds times, dates, state or type out of range"));
  EXPECT_TRUE(syslog.Contains("Init task from hash failed."));
}

TEST_F(GeneralBackendTest, AFailedWriteChangesNothingAndTheRecordStaysNew) {
  ASSERT_EQ(Create(1, 0), 1);
  const std::string working = ReadFile(kWorking);
  const std::string crontab = Crontab();
  ASSERT_EQ(mount("/usr/korr/etc", "/usr/korr/etc", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, "/usr/korr/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  GeneralTask task;
  EXPECT_EQ(KORRSchedTaskSave(task.task), -1);
  EXPECT_EQ(task->id, -1);
  umount2("/usr/korr/etc", MNT_DETACH);
  EXPECT_EQ(ReadFile(kWorking), working);
  EXPECT_EQ(Crontab(), crontab);
  EXPECT_EQ(Sections(kStored), std::vector<std::string>{"1"});
}

constexpr uid_t kUser = 65534;

// Runs `act` as the user in a child; true when it gave true.
bool AsUser(const std::function<bool()> &act) {
  return korr::testing::RunInChild(
             [&] { return korr::testing::BecomeUser(kUser) && act() ? 0 : 1; }) == 0;
}

// The tasks a user would have root read: her own section 7 and her task 1.
constexpr char kHerTasks[] = "[1]\nname=hers\n[7]\nid=7\nname=hers\n";

bool WriteHerFile(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  return fd >= 0 && write(fd, kHerTasks, sizeof kHerTasks - 1) > 0 && close(fd) == 0;
}

// The working file as the system's own: root's regular 0644 file, one link.
void ExpectSystemsWorkingFile() {
  struct stat st {};
  ASSERT_EQ(lstat(kWorking, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A working file that is not the system's own is never read: it is replaced
// by a copy of the stored file before the read, the list or the change
// that met it, which then goes on; what it held or pointed to stays as it
// was.
TEST_F(GeneralBackendTest, AWorkingFileThatIsNotTheSystemsOwnIsReplacedByTheStored) {
  ASSERT_EQ(Create(1, 0), 1);
  const std::string stored = ReadFile(kStored);
  const struct {
    const char *what;
    std::function<bool()> spoil;
  } spoils[] = {
      {"group-writable", [] { return chmod(kWorking, 0664) == 0; }},
      {"root's, a second link", [] { return link(kWorking, "/tmp/second") == 0; }},
      {"her file",
       [] { return unlink(kWorking) == 0 && AsUser([] { return WriteHerFile(kWorking); }); }},
      {"a link to her file",
       [] {
         return unlink(kWorking) == 0 && AsUser([] {
                  return WriteHerFile("/tmp/elsewhere") && symlink("/tmp/elsewhere", kWorking) == 0;
                });
       }},
      {"her FIFO",
       [] { return unlink(kWorking) == 0 && AsUser([] { return mkfifo(kWorking, 0666) == 0; }); }},
      {"her folder",
       [] {
         return unlink(kWorking) == 0 && AsUser([] {
                  return mkdir(kWorking, 0777) == 0 &&
                         WriteHerFile((std::string(kWorking) + "/1").c_str());
                });
       }},
  };
  const struct {
    const char *what;
    std::function<bool(KORR_SCHED_BACKEND &)> use;
  } uses[] = {
      {"get by id",
       [](KORR_SCHED_BACKEND &backend) {
         GeneralTask task;
         return backend.get_by_id(1, task.task) == 1 && strcmp(task->name, "hers") != 0;
       }},
      {"list",
       [](KORR_SCHED_BACKEND &backend) {
         KORR_SCHED_TASK *list = nullptr;
         const int count = backend.list(&list, nullptr);
         KORRSchedTaskListFree(&list);
         return count == 1;
       }},
      {"create", [](KORR_SCHED_BACKEND &) { return Create(2, 0) == 2; }},
  };
  for (const auto &spoil : spoils) {
    for (const auto &use : uses) {
      SCOPED_TRACE(std::string(spoil.what) + ", " + use.what);
      korr::testing::RemoveTree(kWorking);
      korr::testing::RemoveTree("/tmp/elsewhere");
      unlink("/tmp/second");
      WriteFile(kStored, stored);
      WriteFile(kWorking, stored);
      chmod(kWorking, 0644);
      ASSERT_TRUE(spoil.spoil());
      const std::string elsewhere = PathExists("/tmp/elsewhere") ? ReadFile("/tmp/elsewhere") : "";
      EXPECT_TRUE(use.use(backend_));
      ExpectSystemsWorkingFile();
      EXPECT_EQ(ReadFile(kWorking), ReadFile(kStored));
      EXPECT_EQ(Sections(kWorking).front(), "1");
      EXPECT_EQ(ReadFile(kWorking).find("hers"), std::string::npos);
      if (PathExists("/tmp/elsewhere")) {
        EXPECT_EQ(ReadFile("/tmp/elsewhere"), elsewhere);
      }
      if (PathExists("/tmp/second")) {
        EXPECT_EQ(ReadFile("/tmp/second"), stored);
      }
    }
  }
}

// She holds a lock file in a lock folder she made (her own, a link to it,
// root's folder that others may write into) or put a file there, and put
// her task file in place: the administrator's create still succeeds at
// once, and nothing of hers is locked, written or read.
TEST_F(GeneralBackendTest, ALockFolderAndTaskFileAUserMadeDoNotStopACreate) {
  korr::platform::SetTimeScale(0.001);
  const struct {
    const char *what;
    std::function<bool()> plant;  // as the user
    const char *held;             // the lock file she holds, if any
  } cases[] = {
      {"her folder", [] { return mkdir("/tmp/lock", 0755) == 0; },
       "/tmp/lock/.scheduled_tasks.lock"},
      {"a link to her folder",
       [] { return mkdir("/tmp/hers", 0755) == 0 && symlink("/tmp/hers", "/tmp/lock") == 0; },
       "/tmp/hers/.scheduled_tasks.lock"},
      {"her file", [] { return WriteHerFile("/tmp/lock"); }, nullptr},
      {"root's folder others may write into", nullptr, "/tmp/lock/.scheduled_tasks.lock"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KLIBCFileLockCloseAll();
    for (const char *path : {"/tmp/lock", "/tmp/hers", kWorking, kStored})
      korr::testing::RemoveTree(path);
    if (c.plant == nullptr) {
      ASSERT_EQ(mkdir("/tmp/lock", 0777), 0);
      ASSERT_EQ(chmod("/tmp/lock", 0777), 0);
    } else {
      ASSERT_TRUE(AsUser(c.plant));
    }
    ASSERT_TRUE(AsUser([] { return WriteHerFile(kWorking); }));
    std::unique_ptr<korr::testing::HoldingProcess> holder;
    if (c.held != nullptr) {
      const std::string held = c.held;
      holder = std::make_unique<korr::testing::HoldingProcess>([held] {
        int fd = -1;
        return korr::testing::BecomeUser(kUser) &&
               (fd = open(held.c_str(), O_RDWR | O_CREAT, 0666)) >= 0 &&
               flock(fd, LOCK_EX | LOCK_NB) == 0;
      });
      ASSERT_TRUE(holder->holding());
    }
    const std::vector<std::string> hers =
        PathExists("/tmp/hers") ? korr::testing::ListDir("/tmp/hers") : std::vector<std::string>{};

    int sleeps = 0;
    korr::platform::SetSleepHook([&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_EQ(Create(1, 0), 1);
    korr::platform::SetSleepHook({});
    EXPECT_EQ(sleeps, 0);  // never waited on a lock of hers
    EXPECT_EQ(Sections(kWorking), std::vector<std::string>{"1"});
    ExpectSystemsWorkingFile();
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/lock", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (PathExists("/tmp/hers")) {
      EXPECT_EQ(korr::testing::ListDir("/tmp/hers"), hers);
    }
  }
  korr::platform::SetTimeScale(1.0);
}

// A change waits for the lock another process holds only so long, then
// fails with the lock's error.
TEST_F(GeneralBackendTest, AChangeWaitsForAHeldLockOnlySoLong) {
  ASSERT_EQ(Create(1, 0), 1);
  korr::testing::HoldingProcess holder([] {
    int fd = open("/tmp/lock/.scheduled_tasks.lock", O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.holding());
  std::chrono::milliseconds waited{0};
  korr::platform::SetSleepHook([&](std::chrono::milliseconds step) { waited += step; });
  KLIBCErrSet(0);
  EXPECT_EQ(Create(2, 0), -1);
  korr::platform::SetSleepHook({});
  EXPECT_EQ(waited, std::chrono::seconds(30));
  EXPECT_EQ(Sections(kWorking), std::vector<std::string>{"1"});
}

TEST_F(GeneralBackendTest, ListingAppendsInReverseFileOrderThroughTheFilter) {
  for (unsigned hour = 1; hour <= 3; ++hour)
    ASSERT_EQ(Create(hour, 0), static_cast<int>(hour));
  KORR_SCHED_TASK *list = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  list->id = 99;
  ASSERT_EQ(backend_.list(&list, nullptr), 3);
  std::vector<int> ids;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next)
    ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<int>{99, 3, 2, 1}));
  KORRSchedTaskListFree(&list);
  ASSERT_EQ(backend_.list(&list, [](KORR_SCHED_TASK *t) { return t->runHour == 2 ? 1 : 0; }), 1);
  EXPECT_EQ(list->id, 2);
  KORRSchedTaskListFree(&list);
}

// Next trigger times are worked out in the zone as it is when the tasks are
// read: a listing and a load read it again (the date helpers do not read it
// for every date, so a process that runs for long still sees a new zone).
TEST_F(GeneralBackendTest, ListingAndLoadingReadTheZoneAgain) {
  const int id = Create(3, 0);
  setenv("TZ", "AAA3", 1);
  tzset();
  setenv("TZ", "BBB-5", 1);
  KORR_SCHED_TASK *list = nullptr;
  EXPECT_EQ(backend_.list(&list, nullptr), 1);
  KORRSchedTaskListFree(&list);
  EXPECT_STREQ(tzname[0], "BBB");
  setenv("TZ", "CCC-7", 1);
  GeneralTask task;
  EXPECT_EQ(KORRSchedTaskLoad(id, task.task), 0);
  EXPECT_STREQ(tzname[0], "CCC");
  unsetenv("TZ");
  tzset();
}

// A freed listing's records serve the next listing (they are large: fresh
// ones cost the heap's growth and page faults every time), each filled
// with its own task only.
TEST_F(GeneralBackendTest, AListingReusesTheRecordsOfTheLastOne) {
  for (unsigned hour = 1; hour <= 3; ++hour)
    ASSERT_EQ(Create(hour, 0), static_cast<int>(hour));
  KORR_SCHED_TASK *list = nullptr;
  ASSERT_EQ(backend_.list(&list, nullptr), 3);
  std::set<KORR_SCHED_TASK *> first;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next) {
    snprintf(t->appArgs, sizeof t->appArgs, "left over by a caller");
    first.insert(t);
  }
  KORRSchedTaskListFree(&list);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(Create(4, 0), 4);
  ASSERT_EQ(backend_.list(&list, nullptr), 4);
  size_t reused = 0;
  std::vector<int> hours;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next) {
    reused += first.count(t);
    hours.push_back(static_cast<int>(t->runHour));
    EXPECT_STREQ(t->appArgs, "") << t->id;
  }
  EXPECT_EQ(reused, 3u);
  EXPECT_EQ(hours, (std::vector<int>{4, 3, 2, 1}));
  KORRSchedTaskListFree(&list);
}

// A listing makes present only the pages of a record that its task fills:
// here header and name, trigger time, schedule and application, and the
// command; not the page of the empty application name and arguments. In a
// new process every page touched for the first time is the listing's main
// cost. The listing is larger than any other here, so its records are new
// memory.
TEST_F(GeneralBackendTest, AListedRecordTouchesOnlyThePagesItsTaskFills) {
  ASSERT_EQ(Create(1, 0, "/usr/bin/backup --task 7 --log /var/log/backup"), 1);
  const std::string text = ReadFile("/tmp/scheduled_tasks");
  const size_t body = text.find("]\n");
  ASSERT_NE(body, std::string::npos);
  constexpr int kTasks = 4000;
  std::string copies;
  for (int id = 1; id <= kTasks; ++id)
    copies += "[" + std::to_string(id) + text.substr(body);
  WriteFile("/tmp/scheduled_tasks", copies);
  chmod("/tmp/scheduled_tasks", 0644);

  KORR_SCHED_TASK *list = nullptr;
  ASSERT_EQ(backend_.list(&list, nullptr), kTasks);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t most = 0;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next) {
    const auto start = reinterpret_cast<uintptr_t>(t) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(t) + sizeof(*t);
    std::vector<unsigned char> present((end - start + page - 1) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void *>(start), end - start, present.data()), 0);
    size_t count = 0;
    for (unsigned char flags : present)
      count += flags & 1;
    most = std::max(most, count);
  }
  EXPECT_LE(most, 3u);
  EXPECT_STREQ(list->cmd, "/usr/bin/backup --task 7 --log /var/log/backup");
  KORRSchedTaskListFree(&list);
}

// A change puts only its own task's line in place, where a whole sync would
// put it; the lines of other tasks are left as they stand.
TEST_F(GeneralBackendTest, AChangeTouchesOnlyItsOwnCrontabLine) {
  for (unsigned id = 1; id <= 12; ++id)
    ASSERT_EQ(Create(id % 24, 0), static_cast<int>(id));
  // Changes in mixed id order: edits, a disabled task, a removal, a new
  // task taking the freed id, an edit of the largest id.
  const auto edit = [](int id, void (*change)(KORR_SCHED_TASK *)) {
    GeneralTask task;
    ASSERT_EQ(KORRSchedTaskLoad(id, task.task), 0);
    change(task.task);
    ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  };
  edit(7, [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetRunMin(t, 45); });
  edit(1, [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetEnabled(t, 0); });
  ASSERT_EQ(backend_.remove(10), 1);
  edit(12, [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetRunHour(t, 23); });
  edit(1, [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetEnabled(t, 1); });
  ASSERT_EQ(Create(5, 5), 10);
  edit(2, [](KORR_SCHED_TASK *t) {
    KORRSchedCTaskSetWeekly(t);
    KORRSchedCTaskSetWeek(t, "0000000");  // no line at all
  });
  const std::string changed = Crontab();
  ASSERT_EQ(backend_.sync(), 0);
  EXPECT_EQ(changed, Crontab());
  EXPECT_EQ(changed.find(Runner(2)), std::string::npos);
  EXPECT_NE(changed.find("45\t7\t*\t*\t*\t" + Runner(7)), std::string::npos);

  // A line of another task that differs from its section (and one whose id
  // only begins like the edited one's) stays as it is.
  std::string crontab = Crontab();
  const std::string line9 = "0\t9\t*\t*\t*\t" + Runner(9);
  const std::string hand9 = "30\t9\t*\t*\t*\t" + Runner(9);
  ASSERT_NE(crontab.find(line9), std::string::npos);
  crontab.replace(crontab.find(line9), line9.size(), hand9);
  WriteFile("/etc/crontab", crontab);
  edit(1, [](KORR_SCHED_TASK *t) { KORRSchedCTaskSetRunMin(t, 1); });
  const std::string after = Crontab();
  EXPECT_NE(after.find(hand9), std::string::npos);
  EXPECT_NE(after.find("1\t1\t*\t*\t*\t" + Runner(1)), std::string::npos);
  EXPECT_NE(after.find(Runner(11)), std::string::npos);
  EXPECT_NE(after.find(Runner(12)), std::string::npos);
  EXPECT_EQ(after.find("0\t1\t*\t*\t*\t" + Runner(1)), std::string::npos);
}

// Both task files are renamed into place, and each rename is followed by a
// sync of its folder, so that a power cut cannot bring the old file back.
TEST_F(GeneralBackendTest, EachTaskFileRenameIsFollowedByAFolderSync) {
  ASSERT_EQ(Create(1, 0), 1);
  std::vector<std::string> order;
  const int status = korr::testing::TraceInChild(
      [] { return Create(2, 0) == 2 ? 0 : 1; },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        const bool rename = call.number == SYS_rename || call.number == SYS_renameat ||
                            call.number == SYS_renameat2;
        if (rename && call.result == 0)
          order.push_back("rename");
        if (call.number == SYS_fsync && call.result == 0) {
          const std::string path =
              korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0]));
          if (path == "/usr/korr/etc" || path == "/tmp" || path == "/etc")
            order.push_back("sync " + path);
        }
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"rename", "sync /usr/korr/etc", "rename", "sync /tmp",
                                             "rename", "sync /etc"}));
}

// A list filter may read tasks itself while the list is being read.
KORR_SCHED_BACKEND *g_filter_backend = nullptr;

TEST_F(GeneralBackendTest, AListFilterMayReadTasksItself) {
  for (unsigned hour = 1; hour <= 4; ++hour)
    ASSERT_EQ(Create(hour, 0), static_cast<int>(hour));
  g_filter_backend = &backend_;
  KORR_SCHED_TASK *list = nullptr;
  ASSERT_EQ(backend_.list(&list,
                          [](KORR_SCHED_TASK *t) {
                            GeneralTask other;
                            const int id = t->id == 1 ? 4 : t->id - 1;
                            return g_filter_backend->get_by_id(id, other.task) == 1 &&
                                           other->runHour == static_cast<unsigned>(id) &&
                                           t->id % 2 == 0
                                       ? 1
                                       : 0;
                          }),
            2);
  std::vector<int> ids;
  for (KORR_SCHED_TASK *t = list; t != nullptr; t = t->next) {
    ids.push_back(t->id);
    EXPECT_EQ(t->runHour, static_cast<unsigned>(t->id));
    EXPECT_STREQ(t->cmd, "true");
    EXPECT_STREQ(t->editForm, "");
    EXPECT_EQ(t->backend, -2);
  }
  EXPECT_EQ(ids, (std::vector<int>{4, 2}));
  KORRSchedTaskListFree(&list);
}

TEST_F(GeneralBackendTest, TwoCreatorsAtOnceGetDistinctIds) {
  pid_t children[2];
  for (pid_t &child : children) {
    child = fork();
    if (child == 0) {
      for (int i = 0; i < 8; ++i) {
        if (Create(1, 0) < 0)
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> sections = Sections(kWorking);
  EXPECT_EQ(sections.size(), 16u);
  EXPECT_EQ(std::set<std::string>(sections.begin(), sections.end()).size(), 16u);
  // The crontab follows the last change: a line for every task.
  std::string crontab = Crontab();
  size_t lines = 0;
  for (size_t at = crontab.find("--run id="); at != std::string::npos;
       at = crontab.find("--run id=", at + 1))
    ++lines;
  EXPECT_EQ(lines, 16u);
}

struct RunResult {
  int code = -1;
  std::string comment;
};

RunResult RunAs(KORR_SCHED_BACKEND &backend, uint32_t owner, const char *command) {
  KORR_SCHED_TASK *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  task->owner = owner;
  strcpy(task->cmd, command);
  char comment[16] = "stale";
  RunResult result;
  EXPECT_EQ(backend.run(task, &result.code, comment, sizeof(comment)), 0);
  result.comment = comment;
  free(task);
  return result;
}

TEST_F(GeneralBackendTest, RunReportsHowTheCommandEnded) {
  struct Case {
    uint32_t owner;
    const char *command;
    int code;
    const char *comment;
  } cases[] = {
      {0, "exit 0", 3, ""},
      {0, "exit 2", 7, "2"},
      {0, "kill -9 $$", 6, "9"},
      {54321, "touch /tmp/ran", 4, ""},  // no such user: not run
  };
  for (const Case &c : cases) {
    RunResult result = RunAs(backend_, c.owner, c.command);
    EXPECT_EQ(result.code, c.code) << c.command;
    EXPECT_EQ(result.comment, c.comment) << c.command;
  }
  EXPECT_FALSE(PathExists("/tmp/ran"));
  int code = 0;
  char comment[4];
  EXPECT_EQ(backend_.run(nullptr, &code, comment, sizeof(comment)), -1);
  KORR_SCHED_TASK task{};
  EXPECT_EQ(backend_.run(&task, &code, comment, 0), -1);
}

TEST_F(GeneralBackendTest, ATaskOfAnotherOwnerRunsWithItsIdsAndCannotRegainRoot) {
  // The user database is built per process: run in a child.
  korr::testing::ExpectInChild([this] {
    RunResult result = RunAs(backend_, 65534,
                             "id -u > /tmp/who; id -g >> /tmp/who; id -G >> /tmp/who; "
                             "perl -e '$< = 0; $> = 0; exit(($< == 0 || $> == 0) ? 0 : 3)'");
    EXPECT_EQ(result.code, 7);
    EXPECT_EQ(result.comment, "3");
    EXPECT_EQ(ReadFile("/tmp/who"), "65534\n65534\n65534\n");
  });
}

}  // namespace
