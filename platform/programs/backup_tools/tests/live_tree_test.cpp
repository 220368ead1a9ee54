// A share is a live tree: its users move folders while a backup or a
// restore walks it. A folder renamed, moved or exchanged above the walk
// fails nothing: what the walk holds is copied from where it went, what it
// can no longer reach is left out and logged as vanished, and everything
// that did not move is in the version.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

using LiveTreeTest = BackupToolsTest;

constexpr int kMoveLevel = 8;

// The folder `level` levels below `top`, its folders named a1, a2, ...
std::string Level(const std::string &top, int level) {
  std::string path = top;
  for (int i = 1; i <= level; ++i)
    path += "/a" + std::to_string(i);
  return path;
}

ino_t InodeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Her tree of `levels` folders, each with a file, beside his folder and
// one of hers. Made by descriptor: a deep tree's paths exceed PATH_MAX.
void MakeTrees(int levels) {
  MakeDirs("/volume1/docs/her");
  int fd = open("/volume1/docs/her", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0;; ++level) {
    const std::string text = "level " + std::to_string(level) + "\n";
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    if (level == levels)
      break;
    const std::string name = "a" + std::to_string(level + 1);
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  close(fd);
  for (int i = 0; i < 20; ++i)
    WriteFile("/volume1/docs/his/f" + std::to_string(i), "his " + std::to_string(i) + "\n");
  WriteFile("/volume1/docs/other/kept", "other\n");
}

// The files that did not move, below the share.
std::vector<std::string> Unmoved() {
  std::vector<std::string> files{"her/f"};
  for (int level = 1; level < kMoveLevel; ++level)
    files.push_back(Level("her", level) + "/f");
  for (int i = 0; i < 20; ++i)
    files.push_back("his/f" + std::to_string(i));
  return files;
}

enum class Move { kRename, kMoveAway, kExchange };

const char *Name(Move move) {
  return move == Move::kRename ? "renamed" : move == Move::kMoveAway ? "moved away" : "exchanged";
}

// What a user does to the folder 8 levels below the top of her tree.
void MoveFolder(const std::string &top, Move move) {
  const std::string folder = Level(top, kMoveLevel);
  switch (move) {
    case Move::kRename:
      ASSERT_EQ(rename(folder.c_str(), (folder + "-old").c_str()), 0);
      break;
    case Move::kMoveAway:
      MakeDirs("/volume1/out");
      ASSERT_EQ(rename(folder.c_str(), "/volume1/out/moved"), 0);
      break;
    case Move::kExchange:
      ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, "/volume1/docs/other",
                        RENAME_EXCHANGE),
                0);
      break;
  }
}

// Runs `argv` traced; `act` is called once, while the program is stopped
// right after it opened a folder: in the measure (`copy` false), the
// source folder `source`, which the measure opens first; in the copy, the
// version's folder whose path ends with `copied` (the local target's).
int RunMovingAt(std::vector<std::string> argv, bool copy, const std::string &source,
                const std::string &copied, const std::function<void(pid_t)> &act, bool &acted) {
  const ino_t inode = InodeOf(source);
  acted = false;
  return TraceProgramTree({std::move(argv), EnvironmentWith({})}, [&](pid_t pid,
                                                                      const SystemCall &call) {
    if (acted || call.number != SYS_openat || call.result < 0)
      return false;
    const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(call.result);
    struct stat st;
    if (copy) {
      const std::string path = DescriptorPath(pid, call.result);
      if (!path.starts_with("/volume1/backup/unit/") || !path.ends_with(copied))
        return false;
    } else if (stat(fd.c_str(), &st) != 0 || st.st_ino != inode) {
      return false;
    }
    act(pid);
    acted = true;
    return false;
  });
}

std::vector<std::string> WithPrefix(const char *prefix, std::vector<std::string> argv) {
  if (prefix != nullptr)
    argv.insert(argv.begin(), {"/usr/bin/prlimit", prefix, "--"});
  return argv;
}

// 42 levels while the walk is 40 deep, and 1,600 levels (the version keeps
// what lies no deeper than the tools copy) while it is 500 deep at a limit
// of 1,024 descriptors; during the measure and during the copy.
TEST_F(LiveTreeTest, ABackupGoesOnWhenAUserMovesAFolderAboveTheWalk) {
  struct Shape {
    int levels;
    int walk;
    const char *limit;
  } shapes[] = {{42, 40, nullptr}, {1600, 500, "--nofile=1024:1024"}};
  for (const Shape &shape : shapes) {
    for (int occurrence : {1, 2}) {
      for (Move move : {Move::kRename, Move::kMoveAway, Move::kExchange}) {
        if (shape.levels > 100 && move != Move::kMoveAway)
          continue;  // one move shows the deep walk
        SCOPED_TRACE(std::to_string(shape.levels) + " levels, " +
                     (occurrence == 1 ? "measure, " : "copy, ") + Name(move));
        // (rm works by descriptor: these trees are too deep for a path.)
        Run({"/bin/rm", "-rf", "/volume1/docs", "/volume1/out", TargetPath(false)});
        MakeTrees(shape.levels);
        const int task_id = MakeTask(false);
        SyslogListener log;
        bool acted = false;
        const int status = RunMovingAt(
            WithPrefix(shape.limit, {kBackup, "--backup", std::to_string(task_id)}),
            occurrence == 2, Level("/volume1/docs/her", shape.walk),
            "/docs" + Level("/her", shape.walk),
            [&](pid_t) { MoveFolder("/volume1/docs/her", move); }, acted);
        ASSERT_TRUE(acted);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(LastResult(task_id), "success");
        auto versions = Versions();
        ASSERT_EQ(versions.size(), 1u);
        const std::string version = TargetPath(false) + "/" + versions.front().versionId + "/docs/";
        for (const auto &file : Unmoved())
          EXPECT_EQ(ReadFile(version + file), ReadFile("/volume1/docs/" + file)) << file;
        // The copy names the folder that moved under it.
        if (occurrence == 2)
          EXPECT_TRUE(log.Contains("vanished [") && log.Contains("/a8]"));
      }
    }
  }
}

// A user moves a folder of the destination while a restore writes 40
// levels below it: the restore goes on and writes everything else.
TEST_F(LiveTreeTest, ARestoreGoesOnWhenAUserMovesAFolderOfItsDestination) {
  MakeTrees(42);
  const int task_id = MakeTask(false);
  ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  SyslogListener log;
  std::string docs;  // where the restore writes the share
  const std::string bottom = "/" + Level("her", 40);
  const int status =
      TraceProgramTree({{kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                         R"(["/docs"])", "--option", R"({"dest_folder":"/restore"})"},
                        EnvironmentWith({})},
                       [&](pid_t pid, const SystemCall &call) {
                         if (!docs.empty() || call.number != SYS_openat || call.result < 0)
                           return false;
                         const std::string path = DescriptorPath(pid, call.result);
                         if (!path.starts_with("/volume1/restore/") || !path.ends_with(bottom))
                           return false;
                         docs = path.substr(0, path.size() - bottom.size());
                         MoveFolder(docs + "/her", Move::kMoveAway);
                         return false;
                       });
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(status, 0);
  for (const auto &file : Unmoved())
    EXPECT_EQ(ReadFile(docs + "/" + file), ReadFile("/volume1/docs/" + file)) << file;
  EXPECT_TRUE(log.Contains("vanished [") && log.Contains("/a8]"));
}

// Deep in a backup, a user frees the inode number of a folder whose
// descriptor the copy closed, gives it to a folder of hers outside the
// tree and moves the deeper folders into it: the copy never reads her
// folder's files.
TEST_F(LiveTreeTest, ABackupNeverReadsAStandInWithAFreedInodeNumber) {
  MakeTrees(60);
  const int task_id = MakeTask(false);
  std::string stand_in;
  bool acted = false;
  SyslogListener log;
  // 128 descriptors: the copy keeps 32 levels of each tree open.
  const int status = RunMovingAt(
      WithPrefix("--nofile=128:128", {kBackup, "--backup", std::to_string(task_id)}), true, "",
      "/docs" + Level("/her", 58),
      [&](pid_t copier) {
        // The deepest level between 10 and 40 that the copy does not hold.
        std::vector<ino_t> held;
        const std::string fds = "/proc/" + std::to_string(copier) + "/fd/";
        for (const auto &fd : ListDir(fds)) {
          struct stat st;
          if (stat((fds + fd).c_str(), &st) == 0)
            held.push_back(st.st_ino);
        }
        int level = 40;
        while (level > 10 && std::count(held.begin(), held.end(),
                                        InodeOf(Level("/volume1/docs/her", level))) != 0)
          --level;
        ASSERT_GT(level, 10);
        const std::string freed = Level("/volume1/docs/her", level);
        const ino_t inode = InodeOf(freed);
        ASSERT_EQ(rename((freed + "/a" + std::to_string(level + 1)).c_str(), "/volume1/below"), 0);
        ASSERT_EQ(unlink((freed + "/f").c_str()), 0);
        ASSERT_EQ(rmdir(freed.c_str()), 0);
        for (int i = 0; stand_in.empty(); ++i) {
          const std::string candidate = "/volume1/s" + std::to_string(i);
          ASSERT_EQ(mkdir(candidate.c_str(), 0755), 0) << "no folder got inode " << inode;
          if (InodeOf(candidate) == inode)
            stand_in = candidate;
        }
        WriteFile(stand_in + "/hers.txt", "hers\n");
        ASSERT_EQ(rename("/volume1/below", (stand_in + "/a" + std::to_string(level + 1)).c_str()),
                  0);
      },
      acted);
  ASSERT_TRUE(acted);
  ASSERT_FALSE(stand_in.empty());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log.Contains("vanished ["));
  EXPECT_FALSE(log.Contains("hers.txt"));
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(
      Run({"/usr/bin/grep", "-rqsx", "hers", TargetPath(false) + "/" + versions.front().versionId}),
      1);
  for (const auto &file : Unmoved())
    EXPECT_EQ(ReadFile(TargetPath(false) + "/" + versions.front().versionId + "/docs/" + file),
              ReadFile("/volume1/docs/" + file))
        << file;
}

}  // namespace
