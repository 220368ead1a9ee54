// Process identity by pid and start time, read from /proc/PID/stat.
#include "base/process_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace korr::io {

namespace {

struct ProcessStat {
  char state = 0;
  std::string start;
};

// The state letter and the start of `pid`; false when there is no such
// process or its stat line cannot be read.
bool ReadProcessStat(pid_t pid, ProcessStat *stat) {
  if (pid <= 0)
    return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return false;
  // The command name may hold blanks and parentheses: fields count from the
  // last ")". The state is field 3, the start field 22.
  const size_t close = line.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field))
      return false;
    if (i == 3 && field.size() != 1)
      return false;
    if (i == 3)
      stat->state = field[0];
  }
  stat->start = field;
  return true;
}

bool HasEnded(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

std::string ProcessStart(pid_t pid) {
  ProcessStat stat;
  return ReadProcessStat(pid, &stat) ? stat.start : "";
}

bool ProcessRuns(pid_t pid) {
  ProcessStat stat;
  return ReadProcessStat(pid, &stat) && !HasEnded(stat.state);
}

bool IsRecordedProcess(pid_t pid, const std::string &start) {
  ProcessStat stat;
  return !start.empty() && ReadProcessStat(pid, &stat) && !HasEnded(stat.state) &&
         stat.start == start;
}

time_t ProcessStartedAt(pid_t pid) {
  unsigned long long ticks = 0;
  if (sscanf(ProcessStart(pid).c_str(), "%llu", &ticks) != 1)
    return -1;
  std::ifstream proc_stat("/proc/stat");
  long long boot = -1;
  for (std::string row; boot < 0 && std::getline(proc_stat, row);) {
    if (row.rfind("btime ", 0) == 0 && sscanf(row.c_str() + 6, "%lld", &boot) != 1)
      boot = -1;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0)
    return -1;
  return static_cast<time_t>(boot +
                             static_cast<long long>(ticks / static_cast<unsigned long long>(hz)));
}

bool MayBeRecordedProcess(pid_t pid, const std::string &record_path) {
  if (!ProcessRuns(pid))
    return false;
  const time_t started = ProcessStartedAt(pid);
  struct stat record;
  if (started < 0 || stat(record_path.c_str(), &record) != 0)
    return true;
  return started <= record.st_mtim.tv_sec + 1;
}

}  // namespace korr::io
