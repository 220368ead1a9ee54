/*
 * The communication-engine library (libkorriscsiep): one engine object whose
 * pipe server and socket server each run until stopped.
 *
 * The appliance supplies the real library. This stand-in's pipe server reads
 * and drops what is written to a FIFO; its socket server answers each
 * connection with the bytes of the first message it reads (clients are
 * served side by side; one that sends nothing for 10 s is closed). Both
 * paths have mode 0600 whatever the umask. Each server's path
 * appears only once the server is ready (made under a temporary name, then
 * renamed), and is removed when the server ends.
 */
#ifndef KORR_ISCSIEP_H
#define KORR_ISCSIEP_H

#ifdef __cplusplus
extern "C" {
#endif

#define ENGCOMM_PIPE_PATH "/var/run/korriscsiep.fifo"
#define ENGCOMM_SOCK_PATH "/var/run/korriscsiep.sock"

typedef struct eng_comm ENGCOMM;

/* NULL when the engine cannot be made. */
ENGCOMM *CreateEngComm(void);
/* Each runs its server and returns once the matching Stop was called (at
 * once when it was called before); -1 when the server cannot be set up. */
int StartEngCommPipeServer(ENGCOMM *engine);
int StartEngCommSockServer(ENGCOMM *engine);
/* Safe from any thread, also before the server started. */
int StopEngCommPipeServer(ENGCOMM *engine);
int StopEngCommSockServer(ENGCOMM *engine);

#ifdef __cplusplus
}
#endif

#endif /* KORR_ISCSIEP_H */
