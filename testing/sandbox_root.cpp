// The sandbox root: an overlay of the host's root with a throw-away upper
// layer, entered through chroot inside private namespaces.
//
// The sandbox has its own PID namespace, so a process scan sees only the
// sandbox's processes. Its first process is a small init that reaps orphans
// (as the appliance's init does, so a daemon that was stopped does not stay
// behind as a zombie) and ends with the sandbox's main process; the kernel
// then ends every process left in the namespace. The process that entered
// stays outside, waits and exits with the same status; when it dies, the
// init is killed with it.
//
// Every mount happens in a private mount namespace, so the host's mount table
// is never changed. The staging tmpfs is mounted over the host's (empty)
// /mnt in that namespace; rebuilding leaves the chroot through a descriptor
// of the host root kept open from the start, detaches the old staging tree
// and builds a new one.
#include "sandbox_root.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korr::testing {
namespace {

constexpr const char *kStaging = "/mnt";
constexpr int kLoopNodes = 128;

SandboxLayout g_layout;
int g_host_root = -1;
bool g_entered = false;

std::string Errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

std::string Mount(const char *source, const std::string &target, const char *type,
                  unsigned long flags, const std::string &data = "") {
  if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    return Errno("mount " + std::string(type ? type : "bind") + " on " + target);
  }
  return "";
}

std::string MakeDir(const std::string &path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return "mkdir " + path + ": " + ec.message();
  }
  chmod(path.c_str(), mode);
  return "";
}

std::string MakeNode(const std::string &path, mode_t mode, unsigned major_no, unsigned minor_no) {
  if (mknod(path.c_str(), mode, makedev(major_no, minor_no)) != 0 && errno != EEXIST) {
    return Errno("mknod " + path);
  }
  chmod(path.c_str(), mode & 07777);
  return "";
}

// A private /dev: the usual character devices, loop devices for image mounts,
// a devpts of its own, and /dev/log leading to the syslog socket. Device
// stand-ins ("/dev/korrbios", "/dev/mtd0") are then plain files here.
std::string BuildDev(const std::string &dev) {
  if (auto e = Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755"); !e.empty()) {
    return e;
  }
  struct Node {
    const char *name;
    unsigned major_no, minor_no;
    mode_t mode;
  };
  const Node nodes[] = {{"null", 1, 3, 0666},           {"zero", 1, 5, 0666},
                        {"full", 1, 7, 0666},           {"random", 1, 8, 0666},
                        {"urandom", 1, 9, 0666},        {"tty", 5, 0, 0666},
                        {"loop-control", 10, 237, 0600}};
  for (const auto &n : nodes) {
    if (auto e = MakeNode(dev + "/" + n.name, S_IFCHR | n.mode, n.major_no, n.minor_no);
        !e.empty()) {
      return e;
    }
  }
  for (int i = 0; i < kLoopNodes; ++i) {
    if (auto e = MakeNode(dev + "/loop" + std::to_string(i), S_IFBLK | 0660, 7, i); !e.empty()) {
      return e;
    }
  }
  for (const char *sub : {"/pts", "/shm"}) {
    if (auto e = MakeDir(dev + sub, 0755); !e.empty()) {
      return e;
    }
  }
  if (auto e = Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                     "newinstance,ptmxmode=0666,mode=0620");
      !e.empty()) {
    return e;
  }
  if (auto e = Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
      !e.empty()) {
    return e;
  }
  const std::pair<const char *, const char *> links[] = {
      {"ptmx", "pts/ptmx"},          {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"},
      {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}, {"log", "/var/run/syslog"}};
  for (const auto &[name, target] : links) {
    if (symlink(target, (dev + "/" + name).c_str()) != 0) {
      return Errno("symlink " + dev + "/" + name);
    }
  }
  return "";
}

// /proc/sys/kernel as plain files: the appliance's "korr_*" kernel files are
// fixtures that tests write, and the host's values stay readable.
std::string BuildProcSysKernel(const std::string &root) {
  const std::string kernel = root + "/proc/sys/kernel";
  std::vector<std::pair<std::string, std::string>> values;
  if (DIR *dir = opendir("/proc/sys/kernel")) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_type != DT_REG) {
        continue;
      }
      std::ifstream in(std::string("/proc/sys/kernel/") + entry->d_name);
      std::stringstream text;
      if (in && (text << in.rdbuf())) {
        values.emplace_back(entry->d_name, text.str());
      }
    }
    closedir(dir);
  }
  if (auto e = Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"); !e.empty()) {
    return e;
  }
  for (const auto &[name, text] : values) {
    std::ofstream(kernel + "/" + name) << text;
  }
  return "";
}

void BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ioctl(fd, SIOCSIFFLAGS, &req);
  }
  close(fd);
}

std::string BuildRoot() {
  if (auto e = Mount("tmpfs", kStaging, "tmpfs", 0, "mode=0755"); !e.empty()) {
    return e;
  }
  const std::string staging = kStaging;
  const std::string root = staging + "/root";
  std::string upper = staging + "/upper";
  std::string work = staging + "/work";
  if (!g_layout.persistent_dir.empty()) {
    upper = g_layout.persistent_dir + "/upper";
    work = g_layout.persistent_dir + "/work";
  }
  for (const auto &dir : {root, upper, work}) {
    if (auto e = MakeDir(dir, 0755); !e.empty()) {
      return e;
    }
  }
  if (auto e =
          Mount("overlay", root, "overlay", 0, "lowerdir=/,upperdir=" + upper + ",workdir=" + work);
      !e.empty()) {
    return e;
  }
  struct Fresh {
    const char *path, *type, *data;
    unsigned long flags;
  };
  const Fresh fresh[] = {{"/tmp", "tmpfs", "mode=1777", MS_NOSUID | MS_NODEV},
                         {"/run", "tmpfs", "mode=0755", MS_NOSUID | MS_NODEV},
                         {"/proc", "proc", "", MS_NOSUID | MS_NODEV | MS_NOEXEC},
                         {"/sys", "tmpfs", "mode=0755", MS_NOSUID | MS_NODEV}};
  for (const auto &f : fresh) {
    if (auto e = MakeDir(root + f.path, 0755); !e.empty()) {
      return e;
    }
    if (auto e = Mount(f.type, root + f.path, f.type, f.flags, f.data); !e.empty()) {
      return e;
    }
  }
  if (auto e = BuildProcSysKernel(root); !e.empty()) {
    return e;
  }
  if (auto e = MakeDir(root + "/dev", 0755); !e.empty()) {
    return e;
  }
  if (auto e = BuildDev(root + "/dev"); !e.empty()) {
    return e;
  }
  if (auto e = MakeDir(root + "/run/lock", 0755); !e.empty()) {
    return e;
  }
  for (const auto &bind : g_layout.binds) {
    if (auto e = MakeDir(root + bind, 0755); !e.empty()) {
      return e;
    }
    if (auto e = Mount(bind.c_str(), root + bind, nullptr, MS_BIND | MS_REC); !e.empty()) {
      return e;
    }
  }
  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
    return Errno("chroot " + root);
  }
  return "";
}

int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The init of the sandbox's PID namespace: reaps every process that ends
// there and ends with the main process's status.
[[noreturn]] void RunInit(pid_t main_pid) {
  if (chdir("/") != 0) {
    std::perror("appliance sandbox: init: chdir /");
  }
  for (;;) {
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0 && errno != EINTR) {
      std::perror("appliance sandbox: init: wait");
      _exit(2);
    }
    if (pid == main_pid) {
      _exit(ExitCodeOf(status));
    }
  }
}

// Called right after unshare(CLONE_NEWPID): forks the init and the main
// process. Only the main process returns (empty string); the process outside
// waits for the init and exits with its status.
std::string StartPidNamespace(bool own_process_group) {
  std::fflush(nullptr);
  pid_t init = fork();
  if (init < 0) {
    return Errno("fork of the sandbox's init");
  }
  if (init > 0) {
    if (!own_process_group) {
      // The command shares the terminal's process group and gets its signals.
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGQUIT, SIG_IGN);
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(ExitCodeOf(status));
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t main_pid = fork();
  if (main_pid < 0) {
    std::perror("appliance sandbox: fork of the main process");
    _exit(2);
  }
  if (main_pid > 0) {
    RunInit(main_pid);
  }
  // A process group of its own, visible inside the namespace (the outer
  // process stays in the terminal's group and ends the sandbox on its
  // signals).
  if (own_process_group && setpgid(0, 0) != 0) {
    return Errno("setpgid");
  }
  return "";
}

}  // namespace

std::string EnterRoot(const SandboxLayout &layout) {
  if (geteuid() != 0) {
    return "the appliance sandbox needs root (mount namespaces, overlay, chroot)";
  }
  g_layout = layout;
  for (auto &bind : g_layout.binds) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(bind, ec);
    if (!ec) {
      bind = canonical.string();
    }
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWPID) != 0) {
    return Errno("unshare of the mount, IPC, network, UTS and PID namespaces");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making the mounts private");
  }
  // From here on in the new PID namespace, so the /proc built below is its.
  if (auto e = StartPidNamespace(layout.own_process_group); !e.empty()) {
    return e;
  }
  g_host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_host_root < 0) {
    return Errno("open /");
  }
  BringLoopbackUp();
  static const char kHostName[] = "kxm-sandbox";
  sethostname(kHostName, sizeof(kHostName) - 1);
  if (auto e = BuildRoot(); !e.empty()) {
    return e;
  }
  g_entered = true;
  return "";
}

std::string RebuildRoot() {
  if (!g_entered) {
    return "the sandbox was never entered";
  }
  if (fchdir(g_host_root) != 0 || chroot(".") != 0 || chdir("/") != 0) {
    return Errno("leaving the sandbox root");
  }
  if (umount2(kStaging, MNT_DETACH) != 0) {
    return Errno("detaching the old sandbox root");
  }
  return BuildRoot();
}

int HostRootDescriptor() {
  return g_host_root;
}

}  // namespace korr::testing
