/*
 * Process execution and fork.
 *
 * External programs run with a fixed argument vector and never through a
 * shell (KLIBCProcSystem is the one explicit exception, for fixed command
 * lines). A program's result is its exit status 0..255; a program that died
 * by a signal, could not be forked or waited for gives -1, so a killed child
 * is never taken for success. A program that cannot be executed exits 255.
 *
 * KLIBCProcForkEx forks with a chosen set of child clean-ups (the
 * KLIBC_FORK_* flags), applied by the child in the order 0x80, 0x08, 0x02 or
 * 0x04, 0x01, 0x04, 0x40, 0x20, 0x10. Forked children that do not exec leave
 * with _exit.
 *
 * Around these: pid files, liveness by pid or pid file, kernel-module test,
 * process lookup by name (through /proc) and the maximum number of service
 * connections (cached for the process).
 */
#ifndef KORR_EXEC_H
#define KORR_EXEC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fork flags: what the child does before it goes on. */
#define KLIBC_FORK_NULL_STDIO 0x01     /* stdin, stdout, stderr to "/dev/null" */
#define KLIBC_FORK_CLOSE_LOCKS 0x02    /* drop the named lock table's streams */
#define KLIBC_FORK_CLOSE_FDS 0x04      /* that, and close every descriptor from 3 */
#define KLIBC_FORK_PATH_ONLY 0x08      /* keep only PATH in the environment */
#define KLIBC_FORK_CHDIR_ROOT 0x10     /* change to "/" */
#define KLIBC_FORK_NEW_SESSION 0x20    /* setsid() */
#define KLIBC_FORK_DETACH 0x40         /* detach through a second fork */
#define KLIBC_FORK_RESET_PRIORITY 0x80 /* scheduling priority back to 0 */

/* Parent: the child's pid (with 0x40: 1 when the intermediate child exited
 * with 0, else -1). Child (grandchild with 0x40): 0. -1 with 0x9700 when fork
 * fails. */
pid_t KLIBCProcForkEx(int flags);

/* Runs `program` with the argument texts that follow (ended by NULL; argv[0]
 * is the program path) in a child forked with `flags`, and waits for it.
 * The exit status 0..255; -1 with 0x2A00 when the fork failed, the program
 * died by a signal or waiting failed; 0 when the child vanished (ECHILD). */
int KLIBCExecl(const char *program, int flags, ...) __attribute__((sentinel));
/* KLIBCExecl with flags 0xBB and up to four arguments (a NULL ends them). */
int KLIBCExec(const char *program, const char *arg1, const char *arg2, const char *arg3,
              const char *arg4);
/* Runs `program` with the caller's vector (argv[0] included), standard
 * streams to "/dev/null". With wait: the exit status or -1 (fork failure,
 * signal, wait failure); without: 0, or -1 when fork fails. */
int KLIBCExecv(const char *program, char *const argv[], int wait);

/* fork() whose child has its standard streams on "/dev/null". */
pid_t KLIBCProcForkCloseIO(void);
/* Caller: 1 once its intermediate child has ended, -1 when the first fork
 * fails. Detached grandchild: 0 (standard streams on "/dev/null", after one
 * second). */
int KLIBCProcForkNoWaitChild(void);

/* 1 when a null signal reaches pid (or is refused with EPERM); 0 for
 * pid <= 0 or no such process. */
int KLIBCProcAlive(int pid);
/* The pid read with "%u\n"; 0 when the file holds no number; -1 for a NULL
 * path, a file that cannot be opened or is no regular file, and in a folder
 * others than root may write (such as "/tmp") for a link or a file that is
 * not root's alone (another owner, writable by group or others, or a second
 * name; logged). */
int KLIBCReadPidFile(const char *path);
/* Sends `signal` to the process of the pid file. 0; -1 with 0x0D00, 0x0900
 * (no pid above 0) or 0x8100 (not sent). */
int KLIBCProcSignalByPidFile(const char *path, int signal);
/* 1 when the process named in the pid file is alive, else 0. */
int KLIBCProcAliveByPidFile(const char *path);
/* 1 when "/sys/module/<module>" is a folder, 0 when missing; -1 with 0x0D00
 * (also for a name holding "/", and for "." and ".."), 0x2700 or 0xA000 (not
 * a folder). */
int KLIBCProcModuleIsLoad(const char *module);
/* 1 when a running process's command line contains `name`, else 0. */
int KLIBCProcIsRunningByName(const char *name);
/* Maximum number of service connections ("maxservices" of the defaults file,
 * or derived from RAM); cached; -1 when unknown. */
int KLIBCProcMaxConnectionGet(void);
/* system(3) for a fixed command line; 0 for NULL. */
int KLIBCProcSystem(const char *command);

#ifdef __cplusplus
}
#endif

#endif /* KORR_EXEC_H */
