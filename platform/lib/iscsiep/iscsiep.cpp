// The communication engine: a FIFO server and a Unix-socket server, each
// stopped through an event descriptor of its own. Both paths are root's
// alone (0600); the socket server serves its clients side by side, each
// for 10 s at most.
#include "iscsiep/iscsiep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct eng_comm {
  int pipe_stop = -1;
  int sock_stop = -1;
};

namespace {

// Waits until fd is readable (true) or the stop descriptor is signalled.
bool WaitReadable(int fd, int stop) {
  pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || (fds[0].revents & POLLIN) != 0) {
      return false;
    }
    if (fds[1].revents != 0) {
      return true;
    }
  }
}

int Signal(int stop) {
  uint64_t one = 1;
  return write(stop, &one, sizeof one) == sizeof one ? 0 : -1;
}

// A client has this long to send its message; clients are served side by
// side, so one that sends nothing holds up no other.
constexpr std::chrono::seconds kClientLimit(10);
constexpr size_t kMaxClients = 64;

struct Client {
  int fd;
  std::chrono::steady_clock::time_point deadline;
};

// Answers a client its first message. MSG_NOSIGNAL: a client that has left
// gives EPIPE, never a SIGPIPE that would end the process.
void Echo(int client) {
  char buffer[4096];
  ssize_t n = read(client, buffer, sizeof buffer);
  if (n > 0) {
    ssize_t ignored = send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
}

// Serves until the stop descriptor is signalled.
void Serve(int listener, int stop) {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    fds.assign({{stop, POLLIN, 0}, {listener, POLLIN, 0}});
    // While full, new connections wait in the backlog.
    if (clients.size() >= kMaxClients)
      fds[1].events = 0;
    for (const Client &client : clients) {
      fds.push_back({client.fd, POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
      left = left < 0 ? 0 : left;
      if (timeout < 0 || left < timeout)
        timeout = static_cast<int>(left);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || (fds[0].revents & POLLIN) != 0)
      break;
    const auto after = std::chrono::steady_clock::now();
    std::vector<Client> waiting;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents != 0) {
        Echo(clients[i].fd);
        close(clients[i].fd);
      } else if (after >= clients[i].deadline) {
        close(clients[i].fd);
      } else {
        waiting.push_back(clients[i]);
      }
    }
    clients = std::move(waiting);
    while ((fds[1].revents & POLLIN) != 0 && clients.size() < kMaxClients) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0)
        break;
      clients.push_back({client, after + kClientLimit});
    }
  }
  for (const Client &client : clients)
    close(client.fd);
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
  if (mkfifo(temporary.c_str(), 0600) != 0 || chmod(temporary.c_str(), 0600) != 0) {
    return -1;
  }
  // The server keeps a writer of its own so that readers leaving do not
  // leave the FIFO at end-of-file.
  int reader = open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = open(temporary.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0 || writer < 0 || rename(temporary.c_str(), ENGCOMM_PIPE_PATH) != 0) {
    close(reader);
    close(writer);
    unlink(temporary.c_str());
    return -1;
  }
  char buffer[4096];
  while (WaitReadable(reader, engine->pipe_stop)) {
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
  }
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
  std::strncpy(address.sun_path, temporary.c_str(), sizeof address.sun_path - 1);
  unlink(temporary.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Root's alone whatever the umask: chmod before the socket takes its name.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      chmod(temporary.c_str(), 0600) != 0 || listen(listener, 16) != 0 ||
      rename(temporary.c_str(), ENGCOMM_SOCK_PATH) != 0) {
    close(listener);
    unlink(temporary.c_str());
    return -1;
  }
  Serve(listener, engine->sock_stop);
  unlink(ENGCOMM_SOCK_PATH);
  close(listener);
  return 0;
}

int StopEngCommPipeServer(ENGCOMM *engine) {
  return engine != nullptr ? Signal(engine->pipe_stop) : -1;
}

int StopEngCommSockServer(ENGCOMM *engine) {
  return engine != nullptr ? Signal(engine->sock_stop) : -1;
}

}  // extern "C"
