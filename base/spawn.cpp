/*
 * Starts `argv[0]` with the given descriptors as its standard input, output and error, with
 * /dev/null opened read-write for any negative one, and returns the posix_spawn error number (0 on
 * success).
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <spawn.h>

#include <cerrno>

namespace korr::io {

int SpawnWithStreams(char *const argv[], char *const envp[], int in, int out, int err, pid_t *pid) {
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0)
    return error;
  const int streams[] = {in, out, err};
  int error = 0;
  for (int fd = 0; fd < 3 && error == 0; ++fd) {
    // A stream already at its own number gets no action.
    if (streams[fd] == fd)
      continue;
    error = streams[fd] >= 0
                ? posix_spawn_file_actions_adddup2(&actions, streams[fd], fd)
                : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  if (error == 0)
    error = posix_spawn(pid, argv[0], &actions, nullptr, argv, envp);
  // Reached on every path after a successful init, also when adding an action failed.
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// True only for EAGAIN and ENOMEM.
bool SpawnMadeNoProcess(int error) {
  return error == EAGAIN || error == ENOMEM;
}

}  // namespace korr::io
