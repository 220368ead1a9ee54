// The platform SDK's daemon helpers: the single-instance pid file and the
// termination-signal handler. The appliance supplies the real ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "korr/error.h"

namespace {
// Another live process holds the pid file.
constexpr int kErrRunning = 0xD000;
}  // namespace

extern "C" {

// Writes this process's pid into path and keeps an exclusive lock on it for
// the process's life; a file left by a process that ended is taken over.
int CreatePidFile(const char *path) {
  if (path == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (;;) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      close(fd);
      KLIBC_ERR(error == EWOULDBLOCK ? kErrRunning : KLIBC_ERR_LOCK_FAILED);
      return -1;
    }
    // The holder may have removed the file between our open and lock.
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, length, 0) != length) {
      close(fd);
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return -1;
    }
    return 0;  // fd stays open: it holds the lock
  }
}

// Installs handler for SIGINT, SIGTERM and SIGHUP.
int SetSignalAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signo, &action, nullptr) != 0) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
