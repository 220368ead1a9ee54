// Stand-in for the platform SDK's log store: log file paths, the export of
// a log (a copy of its lines into a file the caller made) and unique
// temporary files. The export target is checked by descriptor, so a link or
// a foreign file planted at its name is refused rather than written.
#include "platform/log_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "platform/call_log.h"

namespace {

const char *LogName(int type) {
  switch (type) {
    case KORR_LOG_TYPE_SYSTEM:
      return "system";
    case KORR_LOG_TYPE_CONNECTION:
      return "connection";
    case KORR_LOG_TYPE_CURRENT_CONNECTION:
      return "current_connection";
    case KORR_LOG_TYPE_BACKUP:
      return "backup";
    case KORR_LOG_TYPE_USBCOPY:
      return "usbcopy";
    case KORR_LOG_TYPE_NETWORK_BACKUP:
      return "netbackup";
    case KORR_LOG_TYPE_NRV:
      return "nrv";
    default:
      return nullptr;
  }
}

// The export target: a regular file with one name, owned by the caller.
korr::io::UniqueFd OpenTarget(const char *path) {
  // O_NOFOLLOW refuses a symbolic link at the final name, and O_NONBLOCK keeps open from blocking
  // on a FIFO placed there. With no O_TRUNC, an existing file keeps its content until it has
  // passed the checks below. The 0600 mode applies only when the file is created.
  korr::io::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  // The checks run on the opened descriptor, so they describe the very file that will be written:
  // a regular file, with a link count of one, owned by the effective user. Any failure closes the
  // descriptor and returns an empty one.
  if (!fd.ok() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_nlink != 1 || status.st_uid != geteuid()) {
    return korr::io::UniqueFd();
  }
  return fd;
}

// Copies the log's lines; every line ends in a newline. The line count, or
// -1 with the error set.
int CopyLines(int from, int to) {
  // Chunks of 64 KiB are counted and written as they arrive, so the log is never held whole in
  // memory.
  char buffer[1 << 16];
  int lines = 0;
  // Starts as a newline so that an empty log gets no newline appended and counts 0 lines.
  char last = '\n';
  for (;;) {
    ssize_t got = korr::io::ReadSome(from, buffer, sizeof(buffer));
    if (got < 0) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    if (got == 0) {
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      lines += buffer[i] == '\n' ? 1 : 0;
    }
    // Only the last byte of the final non-empty chunk decides the appended newline. Example: the
    // log "a\nb" counts one newline and ends in 'b', so a newline is added and 2 is returned.
    last = buffer[got - 1];
    if (!korr::io::WriteAll(to, buffer, static_cast<size_t>(got))) {
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return -1;
    }
  }
  if (last != '\n') {
    if (!korr::io::WriteAll(to, "\n", 1)) {
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return -1;
    }
    ++lines;
  }
  return lines;
}

}  // namespace

// A true StandInCall result fails the call before any argument is checked. Otherwise the call
// writes KORR_LOG_STORE_DIR, a slash and the log name into szBuf, terminator included.
extern "C" int KORRLogFilePathGet(int type, char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRLogFilePathGet", {std::to_string(type)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  const char *name = LogName(type);
  if (name == nullptr || szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string path = std::string(KORR_LOG_STORE_DIR) + "/" + name;
  // The terminator needs room too: a 20-character path fails with cbBuf 20 and fits with cbBuf 21.
  if (path.size() >= static_cast<size_t>(cbBuf)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  memcpy(szBuf, path.c_str(), path.size() + 1);
  return 0;
}

extern "C" int KORRLogGet1(int type, const char *szPath, const char *szLang) {
  if (korr::platform::StandInCall("KORRLogGet1",
                                  {std::to_string(type), szPath != nullptr ? szPath : "(null)",
                                   szLang != nullptr ? szLang : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  const char *name = LogName(type);
  if (name == nullptr || szPath == nullptr || szLang == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  korr::io::UniqueFd target = OpenTarget(szPath);
  if (!target.ok()) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Truncation comes only after OpenTarget's checks, so a refused file keeps its content.
  if (ftruncate(target.get(), 0) != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  std::string log = std::string(KORR_LOG_STORE_DIR) + "/" + name;
  korr::io::UniqueFd source(open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A log that does not exist yet is no error: the target stays empty and 0 lines are reported.
  if (!source.ok() && errno == ENOENT) {
    return 0;
  }
  struct stat status {};
  // O_NOFOLLOW refuses a link at the source name, and S_ISREG refuses a directory, device or FIFO.
  if (!source.ok() || fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  return CopyLines(source.get(), target.get());
}

// The prefix may carry a directory, and its length counts with the six X characters. Example: the
// prefix "/tmp/x" yields a 12-character name, so cbBuf must be at least 13.
extern "C" int KLIBCFileITmpName(const char *szPrefix, char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KLIBCFileITmpName",
                                  {szPrefix != nullptr ? szPrefix : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (szPrefix == nullptr || szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string name = std::string(szPrefix) + "XXXXXX";
  if (name.size() >= static_cast<size_t>(cbBuf)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int fd = mkstemp(name.data());
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Only the descriptor is closed: the empty file mkstemp created stays on disk, and the caller
  // receives its name.
  close(fd);
  memcpy(szBuf, name.c_str(), name.size() + 1);
  return 0;
}
