// korr-sandbox: runs a command inside the appliance sandbox with a
// persistent upper layer, so that the files the system writes stay on the
// development machine to look at afterwards.
//
//   korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND ARGS...]
//
// DIR receives the overlay's "upper" and "work" folders. A seed folder's
// files go into the upper layer where the unit has not written them yet, so
// they take the place of this machine's files (its accounts, say); those
// below the fresh mounts (/run, /tmp) are copied in on every run. The unit's
// system log is kept: the records sent to the system-log socket are
// appended to /var/log/messages, which stays in the upper layer, each line
// marked with its sender's pid and uid ("[pid=N uid=N] "). Without a
// command it starts an interactive shell. The command runs in the sandbox's
// own PID namespace under its init; when it ends, so does everything it left
// running there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/system_log_keeper.h"
#include "sandbox_root.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND "
               "ARGS...]\n");
  return 2;
}

// Folders the sandbox mounts afresh each time: seed files below them are
// copied after entering, on every run.
bool OnFreshMount(const fs::path &relative) {
  const std::string top = relative.begin()->string();
  return top == "run" || top == "tmp" || top == "dev" || top == "proc" || top == "sys";
}

// Seed files that hold secrets get the appliance's modes (git keeps only the
// executable bit).
void ApplySeedMode(const fs::path &relative, const fs::path &target) {
  static const struct {
    const char *path;
    fs::perms mode;
  } kModes[] = {{"etc/shadow", fs::perms::owner_read | fs::perms::owner_write},
                {"usr/korr/etc/private", fs::perms::owner_all},
                {"usr/korr/etc/private/smbpasswd", fs::perms::owner_read | fs::perms::owner_write}};
  for (const auto &entry : kModes) {
    if (relative == entry.path) {
      std::error_code ec;
      fs::permissions(target, entry.mode, ec);
    }
  }
}

// Makes the folders of `relative` in the upper layer with the owner and mode
// of the same folders below, so that the merged folder looks as before.
bool MakeUpperFolders(const fs::path &upper, const fs::path &relative) {
  fs::path partial;
  for (const auto &part : relative) {
    partial /= part;
    const fs::path target = upper / partial;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return false;  // the unit removed or replaced it (a whiteout): leave it
      }
      continue;
    }
    struct stat below;
    const bool known = lstat(("/" / partial).c_str(), &below) == 0 && S_ISDIR(below.st_mode);
    if (mkdir(target.c_str(), known ? below.st_mode & 07777 : 0755) != 0) {
      return false;
    }
    if (known) {
      chmod(target.c_str(), below.st_mode & 07777);
      if (lchown(target.c_str(), below.st_uid, below.st_gid) != 0) {
        return false;
      }
    }
  }
  return true;
}

// Before the overlay is mounted: the seed's files that the unit has not
// written yet go into the upper layer, so they hide this machine's files of
// the same name (its accounts above all). A file the unit changed or removed
// (a whiteout) stays as the unit left it.
void SeedUpper(const fs::path &seed, const fs::path &upper) {
  std::error_code ec;
  fs::create_directories(upper, ec);
  for (auto it = fs::recursive_directory_iterator(seed, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path relative = fs::relative(it->path(), seed);
    if (OnFreshMount(relative)) {
      continue;
    }
    const fs::path target = upper / relative;
    if (it->is_directory()) {
      if (MakeUpperFolders(upper, relative)) {
        ApplySeedMode(relative, target);
      }
      continue;
    }
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 || !MakeUpperFolders(upper, relative.parent_path())) {
      continue;
    }
    std::error_code copied;
    if (fs::copy_file(it->path(), target, copied)) {
      ApplySeedMode(relative, target);
    }
  }
}

// After entering: the seed's files below the fresh mounts, where missing.
void SeedFreshMounts(const fs::path &seed) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(seed, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path relative = fs::relative(it->path(), seed);
    if (!OnFreshMount(relative)) {
      continue;
    }
    const fs::path target = "/" / relative;
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (!fs::exists(target)) {
      fs::copy_file(it->path(), target, ec);
    }
  }
}

constexpr const char *kSyslogSocket = "/var/run/syslog";
constexpr const char *kSystemLog = "/var/log/messages";

// Starts the keeper of the system log: a process of the sandbox (it ends
// with the sandbox) that receives the records sent to kSyslogSocket (also
// through /dev/log) and appends each as a line of kSystemLog, marked with
// its sender's credentials.
void KeepSystemLog() {
  fs::create_directories("/var/run");
  fs::create_directories("/var/log");
  int sock = korr::testing::BindSystemLogSocket(kSyslogSocket);
  if (sock < 0) {
    std::fprintf(stderr, "korr-sandbox: no system log: %s\n", std::strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid != 0) {
    close(sock);
    return;
  }
  // Out of the terminal's process group: an interrupt meant for the
  // command does not end the log.
  setpgid(0, 0);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  int log = open(kSystemLog, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (log < 0) {
    _exit(1);
  }
  korr::testing::SystemLogKeeper keeper(sock, log);
  while (keeper.KeepPending(true)) {
  }
  _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  korr::testing::SandboxLayout layout;
  std::string seed;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      return Usage();
    }
    if (arg == "--persist") {
      layout.persistent_dir = fs::absolute(argv[++i]).string();
    } else if (arg == "--bind") {
      layout.binds.push_back(fs::absolute(argv[++i]).string());
    } else if (arg == "--seed") {
      seed = fs::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  if (layout.persistent_dir.empty()) {
    return Usage();
  }
  std::error_code ec;
  fs::create_directories(layout.persistent_dir, ec);
  if (!seed.empty()) {
    SeedUpper(seed, fs::path(layout.persistent_dir) / "upper");
    layout.binds.push_back(seed);
  }
  std::string error = korr::testing::EnterRoot(layout);
  if (!error.empty()) {
    std::fprintf(stderr, "korr-sandbox: cannot enter the appliance sandbox: %s\n", error.c_str());
    return 1;
  }
  if (!seed.empty()) {
    SeedFreshMounts(seed);
  }
  KeepSystemLog();
  std::vector<char *> command(argv + i, argv + argc);
  static char shell[] = "/bin/bash";
  if (command.empty()) {
    command.push_back(shell);
  }
  command.push_back(nullptr);
  execvp(command[0], command.data());
  std::fprintf(stderr, "korr-sandbox: cannot run %s: %s\n", command[0], std::strerror(errno));
  return 127;
}
