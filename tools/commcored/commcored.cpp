// commcored: hosts the communication engine's pipe and socket servers, one
// instance at a time, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "iscsiep/iscsiep.h"
#include "korr/error.h"
#include "platform_daemon.h"

#define COMMCORE_LOG(format, ...)                                                        \
  do {                                                                                   \
    std::printf("[%lu](%s:%d %s) - " format, static_cast<unsigned long>(pthread_self()), \
                KLIBC_SOURCE_FILE, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__);       \
    std::fflush(stdout);                                                                 \
  } while (0)

namespace {

constexpr const char *kPidFile = "/var/run/commcored.pid";
constexpr int kErrRunning = 0xD000;

ENGCOMM *g_engine = nullptr;
// The signal handler only passes the signal number on through this pipe;
// the signal thread does the stopping, outside any signal context.
int g_signal_pipe[2] = {-1, -1};

void SignalToPipe(int signo) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signo);
  ssize_t ignored = write(g_signal_pipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

void CommCoreHandleSignalAction(int signo) {
  if (signo != SIGINT && signo != SIGTERM) {
    return;
  }
  COMMCORE_LOG("remove %s\n", kPidFile);
  StopEngCommSockServer(g_engine);
  unlink(kPidFile);
  StopEngCommPipeServer(g_engine);
  COMMCORE_LOG("Main Thread leaving .......\n");
}

void *SignalThread(void *) {
  for (;;) {
    unsigned char number = 0;
    ssize_t n = read(g_signal_pipe[0], &number, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return nullptr;
    }
    CommCoreHandleSignalAction(number);
    if (number == SIGINT || number == SIGTERM) {
      return nullptr;
    }
  }
}

void *PipeThread(void *) {
  StartEngCommPipeServer(g_engine);
  return nullptr;
}

void *SocketThread(void *) {
  StartEngCommSockServer(g_engine);
  return nullptr;
}

// A start that fails after the pid file was made leaves no pid file behind.
int FailStart(const char *message) {
  std::fputs(message, stderr);
  unlink(kPidFile);
  return 255;
}

}  // namespace

int main() {
  if (CreatePidFile(kPidFile) != 0) {
    if (KLIBCErrGet() == kErrRunning) {
      COMMCORE_LOG("commcored is already running\n");
    } else {
      COMMCORE_LOG("Fail to run commcored\n");
    }
    return 255;
  }
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0 ||
      fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK) != 0) {
    return FailStart("Failed to create signal pipe\n");
  }
  SetSignalAction(SignalToPipe);
  // A client that leaves before its answer must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  g_engine = CreateEngComm();

  pthread_t signal_thread, pipe_thread, socket_thread;
  if (pthread_create(&signal_thread, nullptr, SignalThread, nullptr) != 0) {
    return FailStart("Failed to create signal_thread\n");
  }
  pthread_detach(signal_thread);
  COMMCORE_LOG("Start Pipe Server\n");
  if (pthread_create(&pipe_thread, nullptr, PipeThread, nullptr) != 0) {
    return FailStart("Failed to create pipe_thread\n");
  }
  COMMCORE_LOG("Start Socket Server\n");
  if (pthread_create(&socket_thread, nullptr, SocketThread, nullptr) != 0) {
    return FailStart("Failed to create socket_thread\n");
  }
  pthread_join(socket_thread, nullptr);
  pthread_join(pipe_thread, nullptr);
  return 0;
}
