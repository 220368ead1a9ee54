// Starting a program that a caller only executes: posix_spawn, not fork, so
// the child shares the caller's memory until its exec instead of copying
// the page tables of a large caller for nothing.
#ifndef KORR_BASE_SPAWN_H
#define KORR_BASE_SPAWN_H

#include <sys/types.h>

namespace korr::io {

// Starts argv[0] (a path) with the environment `envp`, its standard input,
// output and error on `in`, `out` and `err`: -1 for "/dev/null", a
// stream's own number to inherit it. 0 with *pid set, else posix_spawn's
// error.
int SpawnWithStreams(char *const argv[], char *const envp[], int in, int out, int err, pid_t *pid);

// Whether posix_spawn's error means that no process was made (as a failed
// fork), rather than that the program could not be executed (as a forked
// child whose exec failed).
bool SpawnMadeNoProcess(int error);

}  // namespace korr::io

#endif  // KORR_BASE_SPAWN_H
