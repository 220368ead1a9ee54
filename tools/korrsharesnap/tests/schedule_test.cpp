// korrsharesnap's scheduled snapshot (with rotation) and the schedule
// removal hook.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korrsharesnap.h"
#include "platform/clock.h"
#include "sharesnap_fixture.h"

namespace {

using korr::sharesnap::testing::SharesnapTest;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kScheduleFile[] = "/usr/korr/etc/share_schedule_snapshot.conf";
constexpr char kLockFile[] = "/tmp/share_schedule_snapshot.lock";

class ScheduleTest : public SharesnapTest {
 protected:
  static std::string Attr(const std::string &snapshot, const std::string &name) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet("docs", &share) != 0)
      return "?";
    char value[256] = {};
    int got = KORRShareSnapAttrGet(share, snapshot.c_str(), name.c_str(), value, sizeof value);
    KORRShareFree(share);
    return got == 0 ? value : "(none)";
  }
  // "sched task_remove" in this process, where the sleep hook sees its waits.
  static int TaskRemove(std::string id) {
    char command[] = "task_remove";
    char *argv[] = {command, id.data(), nullptr};
    return korr::sharesnap::ActSchedTaskRemove(2, argv);
  }
};

TEST_F(ScheduleTest, ScheduledSnapshotIsDescribedAndUnlocked) {
  WriteFile(kScheduleFile, "[docs]\ntask_id=7\nrotate=false\n");
  EXPECT_EQ(Sharesnap({"sched", "task_run", "docs"}).status, 0);
  std::vector<std::string> names = Snapshots("docs");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Attr(names[0], "desc"), "Schedule Snapshot");
  EXPECT_EQ(Attr(names[0], "lock"), "false");
  EXPECT_EQ(Attr(names[0], "hide"), "false");
  // A share without a section is no scheduled share.
  EXPECT_EQ(Sharesnap({"sched", "task_run", "other"}).status, 255);
}

// A full share: the oldest unlocked visible snapshots make room, or, when
// that cannot be done exactly, nothing is deleted and the run fails.
TEST_F(ScheduleTest, RotationOfAFullShare) {
  struct Case {
    const char *what;
    std::vector<const char *> locks;  // "lock" of each snapshot, oldest first
    int hidden;                       // hidden snapshots made after them
    const char *rotate;               // nullptr: no key
    int limit;
    int deleted;  // index of the snapshot rotated out; -1: the run fails
  } cases[] = {
      {"oldest unlocked goes", {"false", "false", "false"}, 0, "true", 3, 0},
      {"locked ones are passed over", {"true", "false", "false"}, 0, "true", 3, 1},
      {"no attribute counts as locked", {nullptr, "false", "true"}, 0, "true", 3, 1},
      {"all locked", {"true", "true", "true"}, 0, "true", 3, -1},
      {"rotate missing", {"false", "false", "false"}, 0, nullptr, 3, -1},
      {"rotate false", {"false", "false", "false"}, 0, "false", 3, -1},
      {"too few unlocked", {"true", "false", "true"}, 0, "true", 2, -1},
      {"hidden ones fill the share", {"false", "false"}, 1, "true", 3, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(ResetShare());
    std::vector<std::string> before;
    for (const char *lock : c.locks) {
      before.push_back(Snapshot("docs"));
      ASSERT_FALSE(before.back().empty());
      if (lock != nullptr) {
        ASSERT_TRUE(SetAttr("docs", before.back(), "lock", lock));
      }
    }
    for (int i = 0; i < c.hidden; ++i)
      before.push_back(Snapshot("docs", true));
    SetLimit(c.limit);
    std::string section = "[docs]\ntask_id=7\n";
    if (c.rotate != nullptr)
      section += std::string("rotate=") + c.rotate + "\n";
    WriteFile(kScheduleFile, section);

    auto outcome = Sharesnap({"sched", "task_run", "docs"});
    std::vector<std::string> after = Snapshots("docs");
    if (c.deleted < 0) {
      EXPECT_EQ(outcome.status, 255);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> kept = before;
    kept.erase(kept.begin() + c.deleted);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1), kept);
    EXPECT_EQ(Attr(after.back(), "desc"), "Schedule Snapshot");
  }
}

TEST_F(ScheduleTest, TaskRemoveDropsOnlyTheTasksSection) {
  // No schedule file at all.
  EXPECT_EQ(Sharesnap({"sched", "task_remove", "7"}).status, 0);
  EXPECT_NE(access(kScheduleFile, F_OK), 0);

  const std::string schedule = "[docs]\ntask_id=7\nrotate=true\n[media]\ntask_id=8\n";
  WriteFile(kScheduleFile, schedule);
  EXPECT_EQ(Sharesnap({"sched", "task_remove", "9"}).status, 0);
  EXPECT_EQ(ReadFile(kScheduleFile), schedule);
  EXPECT_EQ(Sharesnap({"sched", "task_remove", "7"}).status, 0);
  EXPECT_EQ(ReadFile(kScheduleFile), "[media]\ntask_id=8\n");
}

// Another root process holding the schedule's lock: task_remove waits a
// minute for it, then gives up, never for ever.
TEST_F(ScheduleTest, HeldScheduleLockIsAwaitedAMinuteAtMost) {
  WriteFile(kScheduleFile, "[docs]\ntask_id=7\n");
  int held = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  constexpr long kForEver = 100000;  // rounds; then the holder lets go
  long rounds = 0;
  std::chrono::milliseconds waited{0};
  korr::platform::SetSleepHook([&](std::chrono::milliseconds step) {
    waited += step;
    if (++rounds == kForEver)
      flock(held, LOCK_UN);
  });
  int result = TaskRemove("7");
  korr::platform::SetSleepHook(nullptr);
  close(held);
  EXPECT_EQ(result, -1);
  EXPECT_LT(rounds, kForEver);
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LE(waited, std::chrono::seconds(61));
  EXPECT_EQ(ReadFile(kScheduleFile), "[docs]\ntask_id=7\n");
}

// What another user put at the lock file's path in /tmp first, held by a
// lock of its own, never keeps the schedule from root: the tool takes the
// name back and locks its own file at once, without a single wait.
TEST_F(ScheduleTest, PlantedLockFileNeverBlocks) {
  constexpr uid_t kUser = 1000;
  constexpr char kRootFile[] = "/tmp/roots-file";
  struct Case {
    const char *name;
    std::function<int()> plant;  // a descriptor holding a lock on the object
  };
  const Case cases[] = {
      {"another's file",
       [&] {
         int fd = open(kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         EXPECT_EQ(fchown(fd, kUser, kUser), 0);
         return fd;
       }},
      {"another's link to a root file",
       [&] {
         WriteFile(kRootFile, "root's\n", 0600);
         EXPECT_EQ(symlink(kRootFile, kLockFile), 0);
         EXPECT_EQ(lchown(kLockFile, kUser, kUser), 0);
         return open(kRootFile, O_RDWR | O_CLOEXEC);
       }},
      {"a second name of a root file",
       [&] {
         WriteFile(kRootFile, "root's\n", 0600);
         EXPECT_EQ(link(kRootFile, kLockFile), 0);
         return open(kRootFile, O_RDWR | O_CLOEXEC);
       }},
      {"another's FIFO",
       [&] {
         EXPECT_EQ(mkfifo(kLockFile, 0666), 0);
         EXPECT_EQ(lchown(kLockFile, kUser, kUser), 0);
         return open(kLockFile, O_RDWR | O_NONBLOCK | O_CLOEXEC);
       }},
      {"another's folder with a file in it",
       [&] {
         EXPECT_EQ(mkdir(kLockFile, 0777), 0);
         WriteFile(std::string(kLockFile) + "/x", "x");
         EXPECT_EQ(chown(kLockFile, kUser, kUser), 0);
         return open(kLockFile, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    korr::testing::RemoveTree(kLockFile);
    WriteFile(kScheduleFile, "[docs]\ntask_id=7\n");
    int held = c.plant();
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    int waits = 0;
    korr::platform::SetSleepHook([&](std::chrono::milliseconds) {
      ++waits;
      flock(held, LOCK_UN);
    });
    EXPECT_EQ(TaskRemove("7"), 0);
    korr::platform::SetSleepHook(nullptr);
    close(held);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(ReadFile(kScheduleFile), "");
    struct stat st;
    ASSERT_EQ(lstat(kLockFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_EQ(ReadFile(kRootFile), "root's\n");
  // Root's own file stays as it is from run to run.
  struct stat before, after;
  ASSERT_EQ(lstat(kLockFile, &before), 0);
  EXPECT_EQ(TaskRemove("7"), 0);
  ASSERT_EQ(lstat(kLockFile, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
