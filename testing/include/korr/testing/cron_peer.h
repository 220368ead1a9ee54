// The real peer of every crontab the system writes: Debian's cron daemon
// (installed by scripts/install-deps.sh). It logs a line it refuses as
// "bad ..." (or an "ERROR") and then ignores the whole file, so a test starts
// it in the foreground, waits until it has read the crontabs (it decides on
// the start-up jobs after: runs them, or skips them when its mark of this
// boot is there), stops it and looks at what it logged.
#ifndef KORR_TESTING_CRON_PEER_H
#define KORR_TESTING_CRON_PEER_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"

namespace korr::testing {

inline constexpr char kCronDaemon[] = "/usr/sbin/cron";

// The records cron logged about refused lines; false when it could not be
// run or never read its crontabs. Only "/etc/crontab" is read ("/etc/cron.d"
// is removed first).
inline bool CronReadsTheCrontabs(std::vector<std::string> *refused) {
  refused->clear();
  if (!PathExists(kCronDaemon)) {
    ADD_FAILURE() << "Debian's cron is installed by scripts/install-deps.sh";
    return false;
  }
  RemoveTree("/etc/cron.d");
  SyslogListener syslog;
  pid_t cron = fork();
  if (cron == 0) {
    execl(kCronDaemon, "cron", "-f", "-L", "15", static_cast<char *>(nullptr));
    _exit(127);
  }
  bool loaded = Eventually([&] {
    return syslog.Contains("Running @reboot jobs") || syslog.Contains("Skipping @reboot jobs");
  });
  kill(cron, SIGTERM);
  waitpid(cron, nullptr, 0);
  for (const std::string &record : syslog.Records()) {
    if (record.find("bad") != std::string::npos || record.find("ERROR") != std::string::npos)
      refused->push_back(record);
  }
  return loaded;
}

}  // namespace korr::testing

#endif  // KORR_TESTING_CRON_PEER_H
