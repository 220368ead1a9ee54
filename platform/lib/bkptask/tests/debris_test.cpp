// What a killed run of the library leaves in its own folders: the
// temporaries of record writes and the scratch copy of a configuration
// index go at the next run that changes that folder, and a live writer's
// temporary never does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_destination.h"

namespace {

using namespace KORR::Backup;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::SystemCall;

constexpr const char *kRoot = "/usr/korr/etc/bkptask";

class DebrisTest : public korr::testing::SandboxTest {};

// The temporaries in `folder`: names beginning with "." followed by `file`.
std::vector<std::string> Temporaries(const std::string &folder, const std::string &file) {
  std::vector<std::string> found;
  if (!PathExists(folder))
    return found;
  for (const auto &name : ListDir(folder)) {
    if (name.starts_with("." + file + "."))
      found.push_back(name);
  }
  return found;
}

// True for the return of a call that made the file `prefix`... (an openat
// with O_CREAT that opened a path beginning so).
bool Made(pid_t pid, const SystemCall &call, const std::string &prefix) {
  return call.number == SYS_openat && call.result >= 0 && (call.arguments[2] & O_CREAT) != 0 &&
         korr::testing::DescriptorPath(pid, call.result).starts_with(prefix);
}

// Runs `write` in a child killed right after it made the temporary `prefix`.
void KillWhenMade(const std::function<void()> &write, const std::string &prefix) {
  bool killed = false;
  korr::testing::TraceTreeInChild(
      [&] {
        write();
        return 0;
      },
      [&](pid_t pid, const SystemCall &call) {
        return killed = killed || Made(pid, call, prefix);
      });
  ASSERT_TRUE(killed) << prefix;
}

// Runs `body` in a child and waits for it.
void InChild(const std::function<void()> &body) {
  EXPECT_EQ(korr::testing::RunInChild([&] {
              body();
              return 0;
            }),
            0);
}

TEST_F(DebrisTest, KilledWritesLeaveNothingAfterTheNextRun) {
  MakeDirs("/tmp/target");
  auto index_change = [] {
    korr::io::UniqueFd target(open("/tmp/target", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    internal::ConfIndexChange(target.get(), "v1", 100);
  };
  struct Case {
    const char *folder;
    const char *file;  // the record the temporary is a copy of
    std::function<void()> killed;
    std::function<void()> next;  // a later run that changes the folder
  } cases[] = {
      // A first write (no record yet) and a later one.
      {"job", "5", [] { BackupJobStateSet(5, kJobBackingUp, getpid()); },
       [] { BackupJobStateSet(6, kJobWaiting, getpid()); }},
      {"result", "7", [] { LastBackupResultSet(7, "success", 1, 2); },
       [] { LastBackupResultSet(8, "failed", 1, 2); }},
      {"result", "8", [] { LastBackupResultSet(8, "success", 3, 4); },
       [] { LastBackupResultSet(9, "failed", 1, 2); }},
      {"", "restore", [] { RestoreProgress().setStart(getpid()); },
       [] { RestoreProgress().setStage(1); }},
      {"", "restore_last", [] { RestoreProgress().setEnd(); },
       [] { RestoreProgress().setStage(2); }},
      {"", "confindex", index_change, [] { RestoreProgress().setStage(3); }},
  };
  for (const auto &c : cases) {
    const std::string folder = std::string(kRoot) + (*c.folder ? "/" : "") + c.folder;
    SCOPED_TRACE(folder + "/." + c.file);
    KillWhenMade(c.killed, folder + "/." + c.file + ".");
    ASSERT_EQ(Temporaries(folder, c.file).size(), 1u);
    InChild(c.next);
    EXPECT_TRUE(Temporaries(folder, c.file).empty());
  }
  // What the later runs wrote is there; the index was never changed.
  EXPECT_EQ(BackupProgress::getLastBackupResult(9), "failed");
  EXPECT_EQ(BackupProgress::getLastBackupResult(8), "failed");
  EXPECT_TRUE(ListDir("/tmp/target/@app").empty());
  // The index's change, run whole, leaves no scratch copy either.
  index_change();
  EXPECT_TRUE(Temporaries(kRoot, "confindex").empty());
  EXPECT_TRUE(PathExists("/tmp/target/@app/_Korr_ConfbkpInfo.db"));
}

// True when /proc/locks shows `pid` waiting for a lock.
bool WaitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos &&
        line.find(" " + std::to_string(pid) + " ") != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(DebrisTest, ALiveWritersTemporaryIsKept) {
  // The writer stops right after it made its temporary; another run starts
  // then (a thread of this process) and is seen waiting for the folder's
  // lock before the writer goes on.
  const std::string prefix = std::string(kRoot) + "/job/.5.";
  std::thread other;
  bool other_done = false;
  int status = korr::testing::TraceTreeInChild(
      [] { return BackupJobStateSet(5, kJobBackingUp, getpid()) ? 0 : 1; },
      [&](pid_t pid, const SystemCall &call) {
        if (!other.joinable() && Made(pid, call, prefix)) {
          other = std::thread([&] { other_done = BackupJobStateSet(6, kJobWaiting, getpid()); });
          EXPECT_TRUE(korr::testing::Eventually([&] { return WaitsForLock(getpid()); }));
        }
        return false;
      });
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_EQ(status, 0);  // its rename found its temporary
  EXPECT_TRUE(other_done);
  EXPECT_TRUE(PathExists(std::string(kRoot) + "/job/5"));
  EXPECT_TRUE(PathExists(std::string(kRoot) + "/job/6"));
  EXPECT_TRUE(Temporaries(std::string(kRoot) + "/job", "5").empty());
}

}  // namespace
