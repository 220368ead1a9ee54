// The runner's keeper of the unit's system log: the records that processes
// of the sandbox send to the system-log socket become the lines of
// /var/log/messages.
//
// Any local user can send to the socket, so a record alone proves nothing
// about its sender. Each line therefore starts with the sender's
// credentials as the kernel gives them with the record (SO_PASSCRED), in
// one fixed form: "[pid=N uid=N] " and then the record without its priority
// prefix. Control characters inside a record are written as "#" and three
// octal digits, so that one record is always exactly one line.
#ifndef KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H
#define KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace korr::testing {

// Binds a datagram socket at `path` (made anew, mode 0666) that receives
// its senders' credentials. The descriptor, or -1 with errno.
int BindSystemLogSocket(const char *path);

// Receives one record from `sock` and appends its line to `log`. False when
// the receive fails.
bool KeepOneRecord(int sock, int log);

// The line of a record (with its newline); `sender` is null when no
// credentials came with it.
std::string SystemLogLine(std::string_view record, const struct ucred *sender);

}  // namespace korr::testing

#endif  // KORR_TESTING_RUNNER_SYSTEM_LOG_KEEPER_H
