// Reboot replacement.
//
// After an upgrade that rewrote the boot loader a plain reboot is not enough:
// the unit must power off and come back on by itself. UpdaterRebootInstall
// therefore saves "/sbin/reboot" as "/sbin/reboot.bak" and copies the updater
// ("updater" in the current folder) over it. Copies are made in-process: the
// bytes of a regular file (never a link) go into a root-owned 0755 temporary
// beside the target, synced and renamed into place, whoever owned the source.
// In the installed system ("/initrd" present) "/sbin/poweroff" and "/sbin/halt", normally links to
// reboot, become copies of the saved program so they keep working. A saved
// program left by an interrupted run is kept, never overwritten.
// UpdaterRebootRestore undoes the install from whatever state it finds, also
// when "/sbin/reboot" is already gone.
//
// Started as "reboot" the updater runs UpdaterRebootMain: it waits up to five
// seconds for the process named in "/var/run/kcemd.pid" to end, then sends
// SIGKILL only when that process is the daemon (its command name), so a stale
// pid naming another process is never signalled. It then programs the
// power-on one or two minutes ahead through the board controller and runs
// "/sbin/poweroff" only when the power-on was programmed. When the time
// cannot be read or the power-on cannot be set, nothing powers off and the
// result is -1.
#ifndef KORR_UPDATER_REBOOT_H
#define KORR_UPDATER_REBOOT_H

#include <korr/board.h>

#define UPDT_REBOOT_PROGRAM "/sbin/reboot"
#define UPDT_REBOOT_SAVED "/sbin/reboot.bak"
#define UPDT_POWEROFF_PROGRAM "/sbin/poweroff"
#define UPDT_HALT_PROGRAM "/sbin/halt"
#define UPDT_DAEMON_PID_FILE "/var/run/kcemd.pid"
#define UPDT_DAEMON_NAME "kcemd"

// The entry for a program started as "reboot" (argv[0] given). 1 when the
// last component of the name is not exactly "reboot" (the caller goes on as
// the updater); 0 after the power-off; -1 for a NULL name, and when the
// power-on could not be programmed or the power-off failed (nothing powered
// off). The driver ends with this result.
int UpdaterRebootMain(const char *programName);

// Waits for the daemon and programs the next power-on. 0 when programmed,
// else -1.
int UpdaterRebootPowerOff(void);

// Installs the updater as "/sbin/reboot". 0, or -1 when a step failed.
int UpdaterRebootInstall(void);

// Puts the saved reboot program back (links made in-process). 0 or -1.
int UpdaterRebootRestore(void);

// 1 when "/initrd" does not exist (installer environment), else 0.
int UPDTIsInitrdAbsent(void);

// The power-on item for a clock at hour:minute:second with `delay` minutes
// ahead (one more when the second is past 29), wrapped past midnight; every
// weekday.
KORR_AUTO_POWER_ON_ITEM UpdaterRebootPowerOnItem(int hour, int minute, int second, int delay);

#endif  // KORR_UPDATER_REBOOT_H
