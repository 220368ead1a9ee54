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
// "/etc.defaults/VERSION") when the backup was taken. A run that finds a
// complete backup while the installed build is still the one recorded (the
// unit has not booted into the new system since) keeps it and rolls back to
// it; otherwise it takes a new one. Taking a new backup removes the marker
// before anything else, and the end of a run removes the marker before the
// backup, so a half-made or half-removed backup never looks complete.
#ifndef KORR_UPDATER_BACKUP_MARKER_H
#define KORR_UPDATER_BACKUP_MARKER_H

#include <string>

#define UPDT_BACKUP_MARKER ".backup-complete"
#define UPDT_INSTALLED_VERSION_FILE "/etc.defaults/VERSION"

// The "buildnumber" of a version file or a marker; -1 when it has none.
int UpdtBuildNumberOf(const char *path);

// True when `folder` holds a complete backup taken under the build that is
// installed now.
bool UpdtBackupIsKeepable(const std::string &folder);

// Removes the marker of `folder` (a missing one is no failure) and syncs the
// folder. False when the marker may still be there.
bool UpdtBackupMarkerRemove(const std::string &folder);

// Syncs `folder`, then writes its marker with the installed build and syncs
// the folder again. False (logged) when it could not: the backup then counts
// as incomplete, which costs a later run nothing but a new backup.
bool UpdtBackupMarkerWrite(const std::string &folder);

// Removes the backup in `folder`: the marker first, then everything else
// ("/bin/rm -rf"). The result of the removal, or -1 when the marker stayed.
int UpdtBackupRemove(const std::string &folder);

#endif  // KORR_UPDATER_BACKUP_MARKER_H
