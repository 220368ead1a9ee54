// Kill-and-rerun checks, as a power cut would try them: a routine runs in a
// traced child that is killed (SIGKILL to it and its children) right after
// its n-th file-changing system call; then the routine runs again, and the
// files it touches must end exactly as after one uninterrupted run (type,
// mode, owner, content), with no temporary left beside them.
#ifndef KORR_UPDATER_TESTS_KILL_RERUN_H
#define KORR_UPDATER_TESTS_KILL_RERUN_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace korr::updater_tests {

using korr::testing::ChangesFiles;

// Runs body in a traced child of its own process group. With killAfter > 0
// the child and every process it started are killed right after the
// child's killAfter-th file-changing call. The number of such calls of the
// child's own; *killed says whether the kill came. The programs it starts
// are traced only so that the tracer may stop the child at the calls that
// can change files alone (their own calls are not counted).
inline int RunKilledAfter(const std::function<int()> &body, int killAfter, bool *killed,
                          int *status = nullptr) {
  int calls = 0;
  *killed = false;
  pid_t child = 0;
  const int exit = korr::testing::TraceTreeInChild(
      [&] {
        setpgid(0, 0);
        // A write of nothing to no descriptor, before the body may start a
        // program: the first call the tracer sees, which names the child.
        [[maybe_unused]] const ssize_t none = write(-1, "", 0);
        return body();
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (child == 0) {
          child = pid;
        }
        if (pid != child || !ChangesFiles(pid, call)) {
          return false;
        }
        ++calls;
        *killed = calls == killAfter;
        return *killed;
      },
      korr::testing::Stops::kFileChanges);
  if (status != nullptr) {
    *status = exit;
  }
  return calls;
}

// What a folder tree holds: per path its type, mode, owner and content (a
// link's target). Paths that do not exist are left out.
using TreeState = std::map<std::string, std::string>;

inline void CaptureInto(const std::string &path, TreeState *state,
                        const std::function<std::string(const std::string &)> &content) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return;
  }
  std::string entry = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + ":" +
                      std::to_string(status.st_gid) + " ";
  if (S_ISREG(status.st_mode)) {
    (*state)[path] = entry + (content ? content(path) : korr::testing::ReadFile(path));
  } else if (S_ISLNK(status.st_mode)) {
    char target[4096] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    (*state)[path] = entry + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(status.st_mode)) {
    (*state)[path] = entry;
    for (const std::string &name : korr::testing::ListDir(path)) {
      CaptureInto(path + "/" + name, state, content);
    }
  } else {
    (*state)[path] = entry;
  }
}

// The state of the given files and folder trees. `content` reads a file's
// content where its bytes are not comparable as they are (a database by
// its dump).
inline TreeState Capture(const std::vector<std::string> &paths,
                         const std::function<std::string(const std::string &)> &content = {}) {
  TreeState state;
  for (const std::string &path : paths) {
    CaptureInto(path, &state, content);
  }
  return state;
}

// Puts back the state taken by Capture: removes what is there, then makes
// the folders, files and links again with their modes and owners.
inline void Restore(const std::vector<std::string> &paths, const TreeState &state) {
  for (const std::string &path : paths) {
    korr::testing::RemoveTree(path);
  }
  for (const auto &[path, entry] : state) {  // a folder sorts before its entries
    const size_t first = entry.find(' ');
    const size_t second = entry.find(' ', first + 1);
    const mode_t mode = static_cast<mode_t>(std::stoul(entry.substr(0, first)));
    const std::string owner = entry.substr(first + 1, second - first - 1);
    const uid_t uid = static_cast<uid_t>(std::stoul(owner.substr(0, owner.find(':'))));
    const gid_t gid = static_cast<gid_t>(std::stoul(owner.substr(owner.find(':') + 1)));
    const std::string data = entry.substr(second + 1);
    if (S_ISDIR(mode)) {
      korr::testing::MakeDirs(path);
    } else if (S_ISLNK(mode)) {
      ASSERT_EQ(symlink(data.c_str(), path.c_str()), 0) << path;
      ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
      continue;
    } else {
      korr::testing::WriteFile(path, data);
    }
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode & 07777), 0) << path;
  }
}

// A key/value database by its dump: its bytes differ from build to build.
inline std::string DumpedContent(const std::string &path) {
  if (path.size() < 3 || (path.substr(path.size() - 3) != ".db" && !path.ends_with(".db.bak"))) {
    return korr::testing::ReadFile(path);
  }
  std::string dump;
  FILE *pipe = popen(("/usr/bin/db5.3_dump -p '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return "no dump";
  }
  char block[4096];
  size_t n = 0;
  while ((n = fread(block, 1, sizeof(block), pipe)) > 0) {
    dump.append(block, n);
  }
  pclose(pipe);
  return dump;
}

// One routine under the kill-and-rerun check.
struct KillRerunCase {
  const char *name;
  std::function<void()> prepare;  // the unit before the routine
  std::function<int()> routine;
  std::vector<std::string> watched;  // files and folders the routine changes
  std::function<std::string(const std::string &)> content = {};
  // Routines with many such calls spread their kill points over this many
  // tests (each repeats the uninterrupted reference run), so that no single
  // test is long.
  int parts = 1;
};

// The paths whose state differs between two captures.
inline std::string Differences(const TreeState &got, const TreeState &wanted) {
  std::string text;
  for (const auto &[path, entry] : got) {
    const auto other = wanted.find(path);
    if (other == wanted.end()) {
      text += " extra " + path;
    } else if (other->second != entry) {
      text += " differs " + path;
    }
  }
  for (const auto &[path, entry] : wanted) {
    if (got.count(path) == 0) {
      text += " missing " + path;
    }
  }
  return text;
}

// The routine's uninterrupted run is the reference: 0, and a second run
// gives 0 and leaves every watched path byte-identical. Then, for each of
// its file-changing calls in turn, a fresh unit, a run killed right after
// that call and a second run must give 0 and the reference state. Part
// `part` of `parts` takes the calls part + 1, part + 1 + parts, ...; the
// parts together take every call.
inline void ExpectKillAndRerunConverge(const KillRerunCase &c, int part = 0, int parts = 1) {
  SCOPED_TRACE(c.name);
  c.prepare();
  const TreeState before = Capture(c.watched);
  bool killed = false;
  int status = 0;
  const int calls = RunKilledAfter(c.routine, 0, &killed, &status);
  ASSERT_EQ(status, 0) << "uninterrupted run";
  const TreeState reference = Capture(c.watched, c.content);
  ASSERT_EQ(c.routine(), 0) << "second run on the converted unit";
  EXPECT_EQ(Differences(Capture(c.watched, c.content), reference), "")
      << "the second run changed a file";
  ASSERT_GT(calls, 0) << "the routine changed no file";
  for (int kill = 1 + part; kill <= calls; kill += parts) {
    SCOPED_TRACE("killed after file-changing call " + std::to_string(kill) + " of " +
                 std::to_string(calls));
    Restore(c.watched, before);
    // A run may make a call or two fewer than the reference (a write the
    // library had buffered); then it simply ran to its end.
    RunKilledAfter(c.routine, kill, &killed);
    EXPECT_EQ(c.routine(), 0) << "run after the kill";
    EXPECT_EQ(Differences(Capture(c.watched, c.content), reference), "");
  }
}

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_KILL_RERUN_H
