// The communication engine: a FIFO server and a Unix-socket server, each
// stopped through an event descriptor of its own.
#include "iscsiep/iscsiep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

struct eng_comm {
  int pipe_stop = -1;
  int sock_stop = -1;
};

namespace {

// Waits until fd is readable (true) or the stop descriptor is signalled.
bool WaitReadable(int fd, int stop) {
  // The stop descriptor comes first so that a signalled stop wins even when data is also waiting;
  // poll waits with no time limit and is restarted after a signal interrupts it.
  pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Nothing reads the eventfd back, so after one Stop every later wait on that stop descriptor
    // returns false at once.
    if (n < 0 || (fds[0].revents & POLLIN) != 0) {
      return false;
    }
    // Any event on fd counts as readable, including POLLHUP or POLLERR; the caller's read then
    // sees end-of-file or an error.
    if (fds[1].revents != 0) {
      return true;
    }
  }
}

// Adds 1 to the eventfd counter; the descriptor is nonblocking, so this never waits. Returns 0
// when all 8 bytes were written, else -1.
int Signal(int stop) {
  uint64_t one = 1;
  return write(stop, &one, sizeof one) == sizeof one ? 0 : -1;
}

// Serves one client with a single read and a single echo: a client that sends 5000 bytes gets back
// only the first 4096. The caller closes the client.
void Echo(int client, int stop) {
  if (!WaitReadable(client, stop)) {
    return;
  }
  char buffer[4096];
  ssize_t n = read(client, buffer, sizeof buffer);
  if (n > 0) {
    ssize_t ignored = write(client, buffer, static_cast<size_t>(n));
    (void)ignored;
  }
}

}  // namespace

extern "C" {

ENGCOMM *CreateEngComm(void) {
  auto *engine = new eng_comm;
  engine->pipe_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  engine->sock_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (engine->pipe_stop < 0 || engine->sock_stop < 0) {
    close(engine->pipe_stop);
    close(engine->sock_stop);
    delete engine;
    return nullptr;
  }
  return engine;
}

int StartEngCommPipeServer(ENGCOMM *engine) {
  if (engine == nullptr) {
    return -1;
  }
  const std::string temporary = std::string(ENGCOMM_PIPE_PATH) + ".new";
  unlink(temporary.c_str());
  if (mkfifo(temporary.c_str(), 0600) != 0) {
    return -1;
  }
  // The server keeps a writer of its own so that readers leaving do not
  // leave the FIFO at end-of-file.
  int reader = open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A nonblocking write-only open of a FIFO fails with ENXIO when there is no reader, so the
  // reader must be opened first.
  int writer = open(temporary.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0 || writer < 0 || rename(temporary.c_str(), ENGCOMM_PIPE_PATH) != 0) {
    close(reader);
    close(writer);
    unlink(temporary.c_str());
    return -1;
  }
  char buffer[4096];
  // Drains and discards whatever arrives until read reports EAGAIN; the server never answers on
  // the FIFO.
  while (WaitReadable(reader, engine->pipe_stop)) {
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
  }
  // Reached only after a stop; the public path is removed and the call reports 0.
  unlink(ENGCOMM_PIPE_PATH);
  close(reader);
  close(writer);
  return 0;
}

int StartEngCommSockServer(ENGCOMM *engine) {
  if (engine == nullptr) {
    return -1;
  }
  const std::string temporary = std::string(ENGCOMM_SOCK_PATH) + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zeroed and at most size-1 bytes are copied, so sun_path stays terminated.
  std::strncpy(address.sun_path, temporary.c_str(), sizeof address.sun_path - 1);
  unlink(temporary.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The socket is bound under ".new" and renamed only once it listens, so clients never find a
  // socket at the public path that is not yet listening.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || rename(temporary.c_str(), ENGCOMM_SOCK_PATH) != 0) {
    close(listener);
    unlink(temporary.c_str());
    return -1;
  }
  // Clients are served one at a time; a second client waits in the backlog of 16 until Echo
  // returns.
  while (WaitReadable(listener, engine->sock_stop)) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      Echo(client, engine->sock_stop);
      close(client);
    }
  }
  unlink(ENGCOMM_SOCK_PATH);
  close(listener);
  return 0;
}

int StopEngCommPipeServer(ENGCOMM *engine) {
  // Returns once the signal is written; the server loop returns in its own thread.
  return engine != nullptr ? Signal(engine->pipe_stop) : -1;
}

int StopEngCommSockServer(ENGCOMM *engine) {
  return engine != nullptr ? Signal(engine->sock_stop) : -1;
}

}  // extern "C"
