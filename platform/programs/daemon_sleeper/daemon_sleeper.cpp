// Stand-in for a daemon that other programs only signal: the appliance
// supplies the real dynamic-DNS and heartbeat daemons.
//
// Placed on a daemon's path (e.g. "/usr/korr/sbin/ddnsd", "/usr/sbin/crond")
// and started, it writes its pid to "/var/run/<name>.pid" (name: the last
// part of its path), appends one line "HUP" to "/var/run/<name>.hup" for
// every hang-up signal, and sleeps until SIGTERM, when it removes its pid
// file. Started with a file argument (the cron daemon's "/etc/crontab"),
// each line also gives that file's size at the signal ("HUP size=N", -1
// when missing), so a test sees what the daemon would have reread.
// SIGUSR1 appends "SYNC" after the lines of every hang-up that arrived before
// it: a test that sends it and sees the line knows that no earlier signal is
// still on its way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_hangups = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_syncs = 0;

void OnHangup(int) {
  g_hangups = g_hangups + 1;
}
void OnTerm(int) {
  g_stop = 1;
}
void OnSync(int) {
  g_syncs = g_syncs + 1;
}

void Append(const std::string &path, const std::string &line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  const std::string pid_file = "/var/run/" + name + ".pid";
  const std::string hup_file = "/var/run/" + name + ".hup";
  const char *watched = argc > 1 ? argv[1] : nullptr;

  struct sigaction action {};
  action.sa_handler = OnHangup;
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnSync;
  sigaction(SIGUSR1, &action, nullptr);

  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &old);

  // The pid file is written whole under a temporary name and renamed, so a
  // reader never sees half of it.
  const std::string temporary = pid_file + ".new";
  if (FILE *out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%d\n", static_cast<int>(getpid()));
    std::fclose(out);
    std::rename(temporary.c_str(), pid_file.c_str());
  } else {
    return 1;
  }
  int recorded = 0;
  int synced = 0;
  while (!g_stop) {
    sigsuspend(&old);
    for (; recorded < g_hangups; ++recorded) {
      std::string line = "HUP\n";
      if (watched != nullptr) {
        struct stat status {};
        long size = stat(watched, &status) == 0 ? static_cast<long>(status.st_size) : -1;
        line = "HUP size=" + std::to_string(size) + "\n";
      }
      Append(hup_file, line);
    }
    for (; synced < g_syncs; ++synced) {
      Append(hup_file, "SYNC\n");
    }
  }
  unlink(pid_file.c_str());
  return 0;
}
