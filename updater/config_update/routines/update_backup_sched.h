// Update routines for the per-task settings of the legacy backup tools: the
// share list becomes a folder list, crontab lines become scheduler tasks,
// scheduler tasks get the tools' current command lines, and folder-based
// backup archives get a ".MetaUpdate" marker in every archived folder.
//
// Task names go into the scheduler commands inside double quotes with '"',
// '$', '`' and '\' escaped, so the shell that runs the command as root takes
// the name literally. The folder markers follow paths read from an archive
// database on a share: the database is opened read-only, paths that climb
// out (".." or absolute) are refused, and the walk opens each folder with
// O_NOFOLLOW, so a planted link is never followed.
#ifndef KORR_UPDATER_UPDATE_BACKUP_SCHED_H
#define KORR_UPDATER_UPDATE_BACKUP_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

int UpdateBkpFoldersConf(void);
int UpdateBackupSchedToTask(void);
int UpdateBackupSchedules(void);
int UpdateFolderBkpMetadata(void);

// 0 (also when the file does not exist) or -1.
int BkpSharesToFolders(const char *szFile);
// 0 or -1: moves the crontab line of the command into a scheduler task.
int BackupSchedToTask(const char *szCommand, const char *szFile, const char *szTask, int kind);
// 0 or -1: the format takes the tool and the (escaped) task name.
int UpdateBackupSchedSetting(const char *szFile, const char *szTool, const char *szFormat);
int FolderBkpMetaUpdate(void);
int FolderBkpMetaMark(const char *szSharePath, const char *szEntry, const char *szSource);

#ifdef __cplusplus
}
#endif

#endif  // KORR_UPDATER_UPDATE_BACKUP_SCHED_H
