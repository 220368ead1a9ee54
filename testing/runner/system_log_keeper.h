// The runner's keeper of the unit's system log: the records that processes
// of the sandbox send to the system-log socket become the lines of
// /var/log/messages.
//
// The socket is a stream socket, as the system-log daemon's is: the SDK's
// event log connects to it that way, and syslog(3) (through /dev/log) turns
// to a stream when a datagram is refused. A record ends with a NUL byte or
// with its connection; longer ones are cut into lines of kRecordSize bytes.
//
// Any local user can send to the socket, so a record alone proves nothing
// about its sender. Each line therefore starts with the credentials of the
// process that connected, as the kernel gives them (SO_PEERCRED), in one
// fixed form: "[pid=N uid=N] " and then the record without its priority
// prefix. Control characters inside a record are written as "#" and three
// octal digits, so that one record is always exactly one line.
#ifndef KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H
#define KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korr::testing {

// Binds a listening stream socket at `path` (made anew, mode 0666). The
// descriptor (non-blocking), or -1 with errno.
int BindSystemLogSocket(const char *path);

// The line of a record (with its newline); `sender` is null when no
// credentials came with it.
std::string SystemLogLine(std::string_view record, const struct ucred *sender);

// Serves the socket of BindSystemLogSocket, appending the line of each
// record to the descriptor `log`. Owns neither descriptor; closes the
// connections it took.
class SystemLogKeeper {
 public:
  static constexpr size_t kRecordSize = 8192;

  SystemLogKeeper(int sock, int log) : sock_(sock), log_(log) {}
  ~SystemLogKeeper();
  SystemLogKeeper(const SystemLogKeeper &) = delete;
  SystemLogKeeper &operator=(const SystemLogKeeper &) = delete;

  // Takes the waiting connections and what every connection has sent so
  // far (up to 64 KiB of each), and keeps each record that is complete.
  // With `wait`, it first waits until something comes. False when the
  // socket failed.
  bool KeepPending(bool wait);

 private:
  struct Connection {
    int fd;
    bool has_sender;
    struct ucred sender;
    std::string pending;  // the start of a record not ended yet
  };

  void Accept();
  // Reads what `connection` has; false once it has ended.
  bool Read(Connection &connection);
  void Keep(const Connection &connection, std::string_view record);

  int sock_;
  int log_;
  std::vector<Connection> connections_;
};

}  // namespace korr::testing

#endif  // KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H
