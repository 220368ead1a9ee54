// Backups that a later run may keep.
//
// Before it writes anything the upgrade backs up the boot images
// ("<volume>/korrb@ckup") and the raw flash partitions ("<upgrade
// folder>/b@ckup"); a failed upgrade is rolled back from them. A run cut
// short (a crash, a power cut) leaves the unit half-written, and a new run
// must not back that state up and later "roll back" to it. So a backup folder
// counts as complete only when its marker says so: the file
// ".backup-complete" in the folder, written last, after every file of the
// backup and the folder itself were synced, and synced itself. The marker is
// one line in the key="value" form of the version files:
//
//   buildnumber="4000"
//
// the build number of the installed system ("buildnumber" of
// "/etc.defaults/VERSION") when the backup was taken, and the identifier of
// the run that took it:
//
//   buildnumber="4000"
//   run="0f3a...(32 hex digits)"
//   reboot="replaced"        (only when "/sbin/reboot" was an earlier run's
//                             replacement when this run began)
//
// Both backups of one unit (the boot images, then the flash partitions on
// eMMC units) belong to one run: a run that finds a complete backup while
// the installed build is still the one recorded (the unit has not booted
// into the new system since) keeps it, takes over its run identifier and
// rolls back to it; the second backup is kept only when it names the same
// run. Otherwise the run takes new backups under a new identifier. Taking a
// new backup removes the marker before anything else; the end of a run
// removes the boot images' marker first and the flash backup after it, so a
// half-made, half-removed or older backup never looks complete beside the
// other.
#ifndef KORR_UPDATER_BACKUP_MARKER_H
#define KORR_UPDATER_BACKUP_MARKER_H

#include <string>

#define UPDT_BACKUP_MARKER ".backup-complete"
#define UPDT_INSTALLED_VERSION_FILE "/etc.defaults/VERSION"

// The "buildnumber" of a version file or a marker; -1 when it has none.
int UpdtBuildNumberOf(const char *path);

// Starts the backups of a new run: a fresh run identifier. rebootReplaced
// tells whether "/sbin/reboot" is already an earlier run's replacement.
void UpdtBackupRunBegin(bool rebootReplaced);

// True when `folder` holds a complete backup taken under the build that is
// installed now; with sameRun, only when it was taken by the current run
// (as taken over from a kept backup).
bool UpdtBackupIsKeepable(const std::string &folder, bool sameRun = false);

// Makes the run of the complete backup in `folder` the current one (its
// identifier and its reboot state). False when its marker cannot be read.
bool UpdtBackupRunAdopt(const std::string &folder);

// Whether "/sbin/reboot" was an earlier run's replacement when the current
// run (or the run whose backups it kept) began.
bool UpdtBackupRunRebootReplaced();

// Removes the marker of `folder` (a missing one is no failure) and syncs the
// folder. False when the marker may still be there.
bool UpdtBackupMarkerRemove(const std::string &folder);

// Syncs `folder`, then writes its marker with the installed build and the
// current run and syncs the folder again. False (logged) when it could not: the backup then counts
// as incomplete, which costs a later run nothing but a new backup.
bool UpdtBackupMarkerWrite(const std::string &folder);

// Removes the backup in `folder`: the marker first, then everything else
// ("/bin/rm -rf"). The result of the removal, or -1 when the marker stayed.
int UpdtBackupRemove(const std::string &folder);

#endif  // KORR_UPDATER_BACKUP_MARKER_H
