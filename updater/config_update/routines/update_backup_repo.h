// Update routines that move the legacy backup task files (local, network,
// Amazon S3) to the repository-and-task layout of the backup module.
//
// Each legacy file converts all or nothing: its repository and task
// sections are staged in memory and appended to "korrbackup.conf" and
// "backup.last" in one copy-and-rename each, and only then is the legacy file
// moved into "/usr/korr/etc/korrbackup/". A file that could not be converted
// stays where it was and is tried again by the next run, numbered after the
// sections already in the new file.
#ifndef KORR_UPDATER_UPDATE_BACKUP_REPO_H
#define KORR_UPDATER_UPDATE_BACKUP_REPO_H

#include <korr/szhash.h>

#define BKP_REPO_CONF "/usr/korr/etc/korrbackup.conf"
#define BKP_LAST_CONF "/usr/korr/etc/backup.last"
#define BKP_LEGACY_DIR "/usr/korr/etc/korrbackup/"

#ifdef __cplusplus
extern "C" {
#endif

int UpdateBkpRepositoryConf(void);
int UpdateNetBkpRepoMerge(void);

// 0 or -1: converts one legacy file; the counters carry the numbering.
int BkpConfConvert(const char *szType, const char *szLegacy, const char *szConf, const char *szLast,
                   int *pRepoCount, int *pTaskCount);
// 1 converted, 0 section skipped, -1 failure.
int NetBkpSectionConvert(const char *szSection, KLIBSZHASH *pSection, KLIBSZHASH **ppRepo,
                         KLIBSZHASH **ppTask, KLIBSZHASH **ppLast);
// The text between two double quotes in *pszBuf, grown when too small.
int BkpQuotedSet(const char *szText, char **pszBuf, int *pcbBuf);
// Copies the text with '"' and '\' escaped by a backslash.
int BkpQuoteEscape(const char *szText, char *szOut, int cbOut);
// Bracketed list texts of a legacy folder or application list.
int BkpFoldersToList(const char *szFolders, char **pszBuf, int *pcbBuf);
int BkpAppsToList(const char *szApps, char **pszBuf, int *pcbBuf);
// Seconds since the epoch of a local "%Y/%m/%d %R" time, into 32 bytes.
int BkpTimeToEpoch(const char *szTime, char *szOut);
// "<host>_<MAC of the first card>", at most 78 characters.
int BkpDefaultDirGet(char *szOut);
// strcmp of the key's two values; -1 when either hash lacks it.
int BkpHashValueCompare(const char *szKey, const KLIBSZHASH *pA, const KLIBSZHASH *pB);
// Points the scheduler task at the new backup tool with the task number.
int BkpSchedCommandMove(long id, int task);

#ifdef __cplusplus
}
#endif

#endif  // KORR_UPDATER_UPDATE_BACKUP_REPO_H
