// Upgrade progress files, upgrade log and command helpers.
//
// The upgrade front end polls two files under /tmp while the updater runs:
//   - "/tmp/update.progress": one record "%c:%d:      " (stage letter, value,
//     six blanks; at most 20 bytes, no line end) always at offset 0. The file
//     is never truncated; the blanks cover the tail of an earlier, longer
//     record. It is written under an exclusive flock of its own, which the
//     writer gives up after a few short retries (the record is then lost).
//   - "/tmp/update.message": a key="value" file holding "extramsg", the
//     sentence shown to the user after a refusal or a failure.
// Both keep their names and bytes, but neither is opened through a symbolic
// link planted on its name, nor kept when another user created it or it has
// a second name: such a name is removed and the file created anew.
// "/var/log/korrupdate.log" keeps a dated line per event and is emptied when
// it grows past 10000 bytes.
//
// UPDTExecute runs a shell command line and is meant only for the fixed
// command texts the updater composes itself; anything that carries outside
// input runs through an argument vector (UpdtRun, UpdtRunCapture).
#ifndef KORR_UPDATER_PROGRESS_H
#define KORR_UPDATER_PROGRESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/korrupdate.log"
#define UPDT_LOG_SIZE_LIMIT 10000
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

// Results of UPDTStatusFileWrite.
#define UPDT_STATUS_OPEN_FAILED (-1)
#define UPDT_STATUS_LOCK_FAILED (-2)
#define UPDT_STATUS_WRITE_FAILED (-3)

// Writes `record` at offset 0 of the file at `path` (created when missing,
// never truncated) under an exclusive flock. wait 0 gives up at once when the
// lock is held; otherwise it tries 21 times in all. 0 written; -1 the file
// can be neither opened nor created; -2 no lock; -3 the write failed.
int UPDTStatusFileWrite(const char *path, const char *record, int wait);

// Writes the record "%c:%d:      " to the progress file, waiting for its lock.
// The result of UPDTStatusFileWrite; callers may ignore it.
int UPDTProgressSet(char letter, int value);

// Sets "extramsg" in the message file to `text` (as extramsg="text"). 1 when
// written, -1 otherwise.
int UPDTExtraMsgSet(const char *text);

// Appends "<local time>\t<text>" as one line to the upgrade log. A NULL text
// or a failure is ignored.
void UPDTLog(const char *text);

// Empties the upgrade log when it is larger than 10000 bytes.
void UPDTLogSizeCheck(void);

// Runs `command` through "/bin/sh -c" and waits. 0 when it exited with 0;
// -1 for NULL, when the shell cannot be started, for a non-zero exit status
// and for a command killed by a signal (logged).
int UPDTExecute(const char *command);

// Makes `folder` ready to mount on: created when missing (0755), and then a
// real folder owned by this process's user (root), never a symbolic link, so
// that nobody else chooses where a partition gets mounted. false otherwise.
bool UpdtMountPointReady(const char *folder);

// The updater's own temporaries beside a file are named "<file>"
// UPDT_TEMP_INFIX "XXXXXX" (six unique characters), staging copies of a
// file being rebuilt "<file>" UPDT_STAGING_SUFFIX, so that a run after one
// that was cut short finds and removes its leftovers.
#define UPDT_TEMP_INFIX ".updt-"
#define UPDT_STAGING_SUFFIX ".updt-new"

// Removes the leftovers of the updater beside `target`: regular files owned
// by this process's user, named as above, in the target's folder (removed by
// name from the folder's descriptor, never through a link). Missing folders
// are no failure.
void UpdtRemoveLeftovers(const char *target);

// Replaces `target` with a copy of the regular file `source` (a link there
// is followed only with followLink): the bytes go into a temporary beside the
// target ("<target>" UPDT_TEMP_INFIX "XXXXXX"), owned by this process's user (root) with the mode
// `mode`, which is synced and renamed over the target; then the folder is synced. 0, or -1 with
// errno (no temporary is left behind).
int UpdtReplaceWithCopy(const char *source, const char *target, mode_t mode,
                        bool followLink = false);

// Mounts the system partition (KORRDiskSysDevicePathGet) on `path`
// (normally UPDT_ROOT_MOUNT_POINT), the folder made ready first; succeeds at
// once when that device is already mounted there. The exit status of the
// last command run (0 success), -1 when no command could be run.
int UPDTMountRootPartition(const char *path);

// "/bin/umount -f path"; the exit status, -1 when it could not be run.
int UPDTUmountForce(const char *path);

// Runs the program at the absolute path argv[0] with the vector `argv` (no
// shell; standard streams on /dev/null) and waits. The exit status 0..255;
// -1 when it could not be started or was killed by a signal.
int UpdtRun(const std::vector<std::string> &argv);

// As UpdtRun, but the program's standard output is read through a pipe into
// *output (at most `limit` bytes are kept); standard error goes to /dev/null.
int UpdtRunCapture(const std::vector<std::string> &argv, std::string *output, size_t limit = 4096);

#endif  // KORR_UPDATER_PROGRESS_H
