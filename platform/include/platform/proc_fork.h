/*
 * The platform SDK's fork for handlers that go on working after the web-API
 * host has answered. The appliance's shared SDK library supplies the real
 * one.
 *
 * KLIBCProcFork is KLIBCProcForkEx (korr/exec.h) with the child's standard
 * streams on "/dev/null" and the named lock table's streams dropped: the
 * child keeps no descriptor of the host's reply, so the caller of the host
 * sees the reply and the end of its output as soon as the parent answers.
 * A child that returns into the host ends there without a reply of its own.
 * Calls are logged and fail on demand (platform/call_log.h).
 */
#ifndef KORR_PLATFORM_PROC_FORK_H
#define KORR_PLATFORM_PROC_FORK_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parent: the child's pid. Child: 0. -1 with 0x9700 when the fork fails. */
pid_t KLIBCProcFork(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_PROC_FORK_H */
