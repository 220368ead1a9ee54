// Application data: backup and restore of the data of the database, photo
// (with its blog) and surveillance packages through each package's own
// tools. grgAppBkpRoutine names the applications and their routines, in the
// order they are listed and run; the plain functions below walk it.
//
// SDK style: 0 on success, negative on failure with the cause recorded by
// KLIBCErrSetEx; the package routines also raise one administrator log
// event on failure. Messages go through appbkp_message, each beginning with
// "FILE:LINE ". A backup folder holds "@mysql", "@photo", "@blog",
// "@surveillance" and the key="value" file "_Korr_app_surveillance".
#ifndef KORR_WEBAPI_BACKUP_APP_APP_BKP_H
#define KORR_WEBAPI_BACKUP_APP_APP_BKP_H

#include <stdint.h>

#include "korr/szlist.h"

// The argument of every backup and restore routine.
typedef struct _tag_app_apply_param_ {
  char *szAppPath;           // the folder that receives or holds the data (owned copy)
  int32_t blOverwrite;       // photo and blog restore overwrite existing data
  int32_t blBlog;            // the photo routines include the blog
  int32_t blMysqlOverwrite;  // the database restore overwrites
} APP_APPLY_PARAM;

typedef int (*AppBkpApplyFunc)(APP_APPLY_PARAM *pParam);
typedef int (*AppBkpSharesFunc)(KLIBSZLIST **ppList);

// One application: its name, its routines, the number KORRBackupAppApply
// returns when they fail, and the folder whose presence means installed.
typedef struct _tag_app_bkp_routine_ {
  const char *szName;
  AppBkpApplyFunc pfnBackup;
  AppBkpApplyFunc pfnRestore;
  AppBkpSharesFunc pfnShares;  // NULL: the application keeps no shares
  int err;
  const char *szPkgPath;
} AppBkpRoutine;

// Ends with the row whose name is NULL.
extern const AppBkpRoutine grgAppBkpRoutine[];

// SDK error codes the routines record.
#define APPBKP_ERR_BAD_PARAM 0x0D00
#define APPBKP_ERR_MKDIR 0x3C00
#define APPBKP_ERR_BACKUP_TOOL 0x5500
#define APPBKP_ERR_RESTORE_TOOL 0x5600
#define APPBKP_ERR_MYSQL_SCRIPT 0xA600
#define APPBKP_ERR_NOT_ENABLED 0xD200
#define APPBKP_ERR_NO_SPACE 0x2900
#define APPBKP_ERR_CNF_STAT 0x2700
#define APPBKP_ERR_CNF_CREATE 0x0900
#define APPBKP_ERR_MEMORY 0x0200
#define APPBKP_ERR_PASSWORD 0x4000

// Administrator log events (backup log, level 3).
#define APPBKP_EVENT_BACKUP_FAILED 0x12400019
#define APPBKP_EVENT_BACKUP_CANNOT 0x1240001A
#define APPBKP_EVENT_RESTORE_FAILED 0x1240001B
#define APPBKP_EVENT_RESTORE_CANNOT 0x1240001C

// ---- the table's walkers ---------------------------------------------------

// Appends every application name in table order. 0, or -1 when a push
// fails (names pushed before stay).
int KORRBackupAppList(KLIBSZLIST **ppList);
// Runs the shares routine of the named application onto the list. 0 also
// for an unknown name or an application without shares (list untouched);
// -1 when the routine fails.
int KORRBackupAppShareGet(const char *szApp, KLIBSZLIST **ppList);
// 1 when the named application's package folder is a folder, else 0.
int KORRBkpIsAppExist(const char *szApp);
// Runs the backup (mode 0) or restore (mode 1) routine of each selected
// application, in table order. 0, -1, or the failing row's error number.
int KORRBackupAppApply(KLIBSZLIST *pList, int mode, APP_APPLY_PARAM *pParam);
// Restore of the selected applications from a folder. 0 or -1.
int KORRBackupAppImport(KLIBSZLIST *pList, const char *szPath, int blBlog, int blOverwrite,
                        int blMysqlOverwrite);
// Backup of the selected applications into a folder it makes (mode 0777).
// 0 or -1; a failed tool on a volume with less than 1 MiB free leaves
// 0x2900 in the error state.
int KORRBackupAppExport(KLIBSZLIST *pList, const char *szPath, int blBlog);
// The routines' log: level 0 and 1 go to the system log at error priority.
void appbkp_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Helpers of the routines. AppBkpDataDirMake makes FOLDER/NAME (mode 0777,
// also when it existed) without following a link at NAME: 0, or -1 with
// errno set. AppBkpEvent raises one administrator event for the application.
int AppBkpDataDirMake(const char *szFolder, const char *szName);
void AppBkpEvent(unsigned long eventId, const char *szApp, const char *szReason);

// One run of a package's backup or restore tool into or from FOLDER/DATA/:
// the argument check, the installed test (szInstalledApp, NULL: none), the
// surveillance version check and share list (blSurveillance), the data
// folder, then the tool with "-b" or "-r", the data folder and "-o" when
// blOverwrite. Failures are logged under szSource, recorded and raised as
// events under szDisplayName.
typedef struct _tag_app_bkp_tool_run_ {
  const char *szSource;
  const char *szDisplayName;
  const char *szInstalledApp;
  const char *szDataDir;  // e.g. "@photo"
  const char *szTool;
  int blBackup;
  int blOverwrite;
  int blSurveillance;
} APP_BKP_TOOL_RUN;
int AppBkpToolRun(const APP_BKP_TOOL_RUN *pRun, const char *szFolder);

// One run of the database package's control script with ACTION, the data
// folder and LAST, the "client" section of "/etc/my.cnf" in place for it:
// one run at a time; the section is removed afterwards when this run added
// it. 0 with *pStatus the script's status; -1 when the section could not
// be prepared (the script did not run).
int AppBkpMySQLScriptRun(const char *szAction, const char *szData, const char *szLast,
                         int *pStatus);

// ---- database package ------------------------------------------------------

// The backup (blBackup) or restore of the database into or from
// FOLDER/@mysql: the argument check, the installed and enabled tests, for a
// backup the volume check, the data folder, then the control script's
// "backupdb" or "restoredb" with LAST. Failures are logged under szSource,
// recorded and raised as events. 0 or -1.
int AppBkpMySQLRun(const char *szSource, int blBackup, const char *szFolder, const char *szLast);
int AppBkpMySQLBkp(APP_APPLY_PARAM *pParam);
int AppBkpMySQLRst(APP_APPLY_PARAM *pParam);
int KORRBackupMySQLBkp(const char *szPath);
// flags 2: overwrite.
int KORRBackupMySQLRcvr(const char *szPath, int flags);
// Adds the "client" section to "/etc/my.cnf" (the stored password when
// szPassword is NULL); a section that is there already is left alone.
int KORRBackupMySQLGenCnf(const char *szPassword);
// "/etc/mysql.pass": the stored password, scrambled and Base64-encoded.
#define APPBKP_MYSQL_PASS_FILE "/etc/mysql.pass"
int KORRBackupMySQLPassGet(char *szBuf, int cbBuf);
// Tests the password with the database client and stores it scrambled.
int MySQLPassSet(const char *szPassword);
int KORRBackupMySQLVolumeCheck(void);

// ---- photo, blog and surveillance packages ---------------------------------

int AppBkpPhotoSharesGet(KLIBSZLIST **ppList);
int AppBkpPhotoBkp(APP_APPLY_PARAM *pParam);
int AppBkpPhotoRst(APP_APPLY_PARAM *pParam);
// flags 4: overwrite.
int KORRBackupLumivaneBkp(const char *szPath);
int KORRBackupLumivaneRcvr(const char *szPath, int flags);
int KORRBackupBlogBkp(const char *szPath);
int KORRBackupBlogRcvr(const char *szPath, int flags);
int AppBkpSurveillanceSharesGet(KLIBSZLIST **ppList);
int AppBkpSurveillanceBkp(APP_APPLY_PARAM *pParam);
int AppBkpSurveillanceRst(APP_APPLY_PARAM *pParam);
int KORRBackupSurveillanceBkp(const char *szPath);
int KORRBackupSurveillanceRcvr(const char *szPath);
// 1 when the installed versions are valid, else 0.
int KORRBackupSurveillanceVersionCheck(void);
// 1 when the first line the command prints is a valid version, else 0.
int SurveillanceVersionRead(const char *szCommand);

#endif  // KORR_WEBAPI_BACKUP_APP_APP_BKP_H
