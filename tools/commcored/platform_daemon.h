// The platform SDK's daemon helpers that commcored uses.
#ifndef KORR_TOOLS_COMMCORED_PLATFORM_DAEMON_H
#define KORR_TOOLS_COMMCORED_PLATFORM_DAEMON_H

extern "C" {
// 0 when the pid file was made for this process; otherwise nonzero with the
// SDK error 0xD000 while another live process holds it.
int CreatePidFile(const char *path);
// Installs handler for the termination signals (SIGINT, SIGTERM, SIGHUP).
int SetSignalAction(void (*handler)(int));
}

#endif  // KORR_TOOLS_COMMCORED_PLATFORM_DAEMON_H
