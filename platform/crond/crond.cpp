// Stand-in for the appliance's cron daemon (the appliance supplies the real
// one, which rereads "/etc/crontab" on SIGHUP). It writes its pid to
// "/var/run/crond.pid", then sleeps; each SIGHUP appends one line to
// "/var/run/crond.hups" holding the size of "/etc/crontab" at that moment,
// so a test sees that a change was announced and what the daemon would have
// read. SIGTERM ends it and removes the pid file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPidFile[] = "/var/run/crond.pid";
constexpr char kHupLog[] = "/var/run/crond.hups";

volatile sig_atomic_t hups = 0;
volatile sig_atomic_t stop = 0;

void OnHup(int) {
  hups = hups + 1;
}
void OnTerm(int) {
  stop = 1;
}

void RecordHup() {
  struct stat status {};
  long size = stat("/etc/crontab", &status) == 0 ? static_cast<long>(status.st_size) : -1;
  FILE *log = fopen(kHupLog, "a");
  if (log == nullptr)
    return;
  fprintf(log, "SIGHUP crontab=%ld\n", size);
  fclose(log);
}

}  // namespace

int main() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnHup;
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);

  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &old);

  FILE *pid = fopen(kPidFile, "w");
  if (pid == nullptr)
    return 1;
  fprintf(pid, "%d\n", static_cast<int>(getpid()));
  fclose(pid);

  int seen = 0;
  while (!stop) {
    sigsuspend(&old);
    for (; seen < hups; ++seen)
      RecordHup();
  }
  unlink(kPidFile);
  return 0;
}
