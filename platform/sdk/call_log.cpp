// Call logs and failure markers of the platform SDK stand-ins.
#include "platform/call_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

namespace korr::platform {

std::string CallLogPath(const char *function) {
  return std::string(kCallLogDir) + "/" + function;
}

std::string FailMarkerPath(const char *function) {
  return std::string(kFailMarkerDir) + "/" + function;
}

bool StandInHooksOn() {
  static const bool on = [] {
    const char *setting = getenv(kHooksSetting);
    return setting == nullptr || strcmp(setting, "off") != 0;
  }();
  return on;
}

bool StandInCall(const char *function, std::initializer_list<std::string_view> args) {
  if (!StandInHooksOn()) {
    return false;
  }
  int saved = errno;
  std::string line;
  bool first = true;
  for (std::string_view arg : args) {
    if (!first) {
      line += '\t';
    }
    first = false;
    for (char c : arg) {
      line += (c == '\t' || c == '\n') ? ' ' : c;
    }
  }
  line += '\n';
  // The folders are made only when missing: a restore calls the stand-ins
  // tens of thousands of times. Each line goes out in one write on a
  // descriptor opened for appending, which the kernel appends whole even
  // when two processes call at once: no lock is needed.
  const std::string log_path = CallLogPath(function);
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    mkdir("/run/platform", 0755);
    mkdir(kCallLogDir, 0755);
    fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd >= 0) {
    io::WriteAll(fd, line.data(), line.size());
    close(fd);
  }
  int sequence = open(kCallSequence, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (sequence >= 0) {
    std::string name = std::string(function) + "\n";
    io::WriteAll(sequence, name.data(), name.size());
    close(sequence);
  }
  bool fail = access(FailMarkerPath(function).c_str(), F_OK) == 0;
  errno = saved;
  return fail;
}

}  // namespace korr::platform
