// The configuration backup's spine: the store handle, the SQL helpers over
// the backup's SQLite store, opening a backup of any format version, the
// version-1 settings file, and the small utilities the whole configuration
// backup shares (tar, private folders, working space, tree removal, free
// account names, the port list of a restore, string helpers).
//
// A handle is opened (KORRConfbkpOpen, ConfBkpAllocV3, ConfBkpAllocV1V2),
// used by one export or one restore run, closed with KORRConfbkpClose and
// then freed with free() by whoever opened it. Opening a store begins one
// transaction; closing commits it, so every row written through a handle
// lands at once or not at all. All strings, arrays and lists the handle
// holds are heap blocks (malloc, KLIBCSzListAlloc, KLIBCSzHashAlloc) that
// close releases; routines that fill them (the user and group imports) hand
// them over.
//
// Results: 0 on success and -1 on failure unless a function says otherwise.
// A missing argument is logged "Invaild Argument (condition)=[0]", records
// SDK error 0x0D00 and fails. Messages go through confbkp_message.
//
// SQL values always go in quoted by SQLite's printf ('%q'). Statements that
// carry a password hash or a scrambled password are logged with their
// quoted values masked (ConfBkpSqlLogText).
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_CONFBKP_H
#define KORR_WEBAPI_BACKUP_CONFBKP_CONFBKP_H

#include <sqlite3.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/volumetab.h"

// The store handle.
struct _tag_korr_confbkp {
  sqlite3 *db;                   // the opened store (or version-2 user database); NULL: none
  int openRet;                   // 0, or the SQLite result of the first failing open step
  int overwrite;                 // the restore's overwrite option
  char *szDirPath;               // the opened folder
  KLIBSZLIST *pRstServiceList;   // chosen services, sorted (ServiceListAlloc); NULL: none
  KLIBSZLIST *pUserNameList;     // restored users (user import)
  int *rgUid;                    // their uids
  int *rgUserApp;                // their application-privilege words (version-1 path)
  int nUser;                     // entries of rgUid
  KLIBSZLIST *pGroupNameList;    // restored groups (group import)
  int *rgGid;                    // their gids
  void *pReserved;               // freed when set; nothing fills it
  int nGroup;                    // entries of rgGid
  KLIBSZHASH *pUserRenameHash;   // backup user name -> name given on restore
  KLIBSZHASH *pGroupRenameHash;  // backup group name -> name given on restore
  int v1fdImport;                // "configbackup.bvs", read-only; -1: not open
  int v1fdHandle;                // temporary file of the current section; -1: not open
  char *szV1TmpPath;             // its path
  int v1Version;                 // version of the current version-1 section
  char *szUserTable;             // "confbkp_user_tb" or "user_id_tb"
  char *szGroupTable;            // "confbkp_group_tb" or "group_id_tb"
  char *szOpUserName;            // the user who runs the restore
  int opUid;                     // that user's uid
};

// One query's result: nColumn column names, then nRow rows of nColumn
// values (NULL for an SQL NULL). Zero it before the query; free `table` with
// ConfBkpDBResultFree.
struct ConfBkpDBResultSet {
  char **table;
  int nRow;
  int nColumn;
};

// A batch of SQL commands: a head node without a command, then the commands
// in the order they were pushed.
struct SQLCmdList {
  char *szCmd;
  SQLCmdList *pNext;
};

// One backed-up port of a restore.
struct ConfbkpPort {
  char *szService;  // service id, own copy
  int port;
  ConfbkpPort *pNext;
};

// Export and import routines of one service.
typedef int (*ConfbkpRoutineFunc)(_tag_korr_confbkp *pConfBkp);

// A row of grgConfbkpRoutine; the table ends with an all-zero row.
struct ConfbkpRoutine {
  const char *szService;          // service id
  const char *szLabel;            // UI label key
  ConfbkpRoutineFunc funcExport;  // NULL only in the end row
  ConfbkpRoutineFunc funcImport;  // NULL when the import engine handles the service itself
  uint32_t logEventId;            // administrator-log event of a failed import
};

// A row of grgSysRoutine, the version-1 sections; the table ends with an
// all-zero row (command 0).
struct SysbkpRoutine {
  ConfbkpRoutineFunc funcImport;  // NULL: imported by the engine itself
  const char *szDesc;             // description key
  long command;                   // section command bit
  int reserved;                   // 8 in every row, read by nothing
};

__attribute__((visibility("default"))) extern const ConfbkpRoutine grgConfbkpRoutine[];
extern const SysbkpRoutine grgSysRoutine[];

// ---- log ------------------------------------------------------------------

// Levels below 2 go to the system log at error priority; others (progress
// and success lines) are dropped. Every format starts with "%s:%d ".
void confbkp_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The statement as it may be logged: when it names a password, a password
// hash or the user table, the text of every quoted value becomes "***".
std::string ConfBkpSqlLogText(const char *szSql);

// ---- accessors (a NULL handle gives the value after the colon) -------------

int ConfBkpIsOverwrite(const _tag_korr_confbkp *pConfBkp);  // 0
int ConfBkpHasDb(const _tag_korr_confbkp *pConfBkp);        // 0
// 1 when the store has the table, else 0 (also without a store).
int ConfBkpDBHasTable(_tag_korr_confbkp *pConfBkp, const char *szTable);
// 1 when the service was chosen for restore, else 0 (also without a list).
int ConfBkpIsRstService(const _tag_korr_confbkp *pConfBkp, const char *szService);
const char *ConfBkpOpUserGet(const _tag_korr_confbkp *pConfBkp);                            // NULL
const char *ConfBkpDirPathGet(const _tag_korr_confbkp *pConfBkp);                           // NULL
KLIBSZLIST *ConfBkpUserNameListGet(const _tag_korr_confbkp *pConfBkp);                      // NULL
KLIBSZLIST *ConfBkpGroupNameListGet(const _tag_korr_confbkp *pConfBkp);                     // NULL
int ConfBkpUserIdArrayGet(const _tag_korr_confbkp *pConfBkp, int **prgUid, int *pnUser);    // -1
int ConfBkpGroupIdArrayGet(const _tag_korr_confbkp *pConfBkp, int **prgGid, int *pnGroup);  // -1
// The name a backed-up user or group has after the restore (the given name
// when it was not renamed, or without a handle).
const char *ConfBkpRestoreUserRenameGet(const _tag_korr_confbkp *pConfBkp, const char *szName);
const char *ConfBkpRestoreGroupRenameGet(const _tag_korr_confbkp *pConfBkp, const char *szName);
// 0 with the restored user names and their privilege words when both are set.
int ConfBkpUserOldAppPrivListGet(const _tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList,
                                 int **prgApp);              // -1
int ConfBkpV1fdGet(const _tag_korr_confbkp *pConfBkp);       // -1
int ConfBkpV1VersionGet(const _tag_korr_confbkp *pConfBkp);  // 0

// ---- SQL helpers ------------------------------------------------------------

// Formats with SQLite's printf; NULL when out of memory. Free with SQLCmdFree.
char *SQLCmdAlloc(const char *szFormat, ...);
void SQLCmdFree(char *szCmd);
// Runs a query into the zeroed result set.
int ConfBkpDBQuery(_tag_korr_confbkp *pConfBkp, const char *szSql, ConfBkpDBResultSet *pResult);
// The value of a row (from 1) and column name; NULL when there is none.
char *ConfBkpDBGetValue(char **table, int nRow, int nColumn, int row, const char *szName);
void ConfBkpDBResultFree(char **table);
// How ConfBkpForEachKeyRow logs what it cannot read.
struct ConfBkpKeyRowRead {
  const char *szSource;               // the reader's file name, leading every line it logs
  const char *szValueMask = nullptr;  // a bad row's value is shown as this; NULL: as it is
  bool bracketed = false;             // "Got a bad key [KEY], value [VALUE]"
  bool missingTableIsEmpty = false;   // a failed query reads no row and logs nothing
};
// Called with each row's key and value; false when the row could not be taken.
using ConfBkpKeyRowFunc = std::function<bool(const char *szKey, const char *szValue)>;
// Hands the key and value of each row of a key/value table whose key begins
// with the prefix (LIKE, every row for a NULL prefix) to funcRow, in store
// order. A failed query is logged "Failed to query database, SQL
// command=[...]." and fails. A row without key or value is logged "Got a bad
// key KEY & value VALUE" ("(null)" for the missing one) and fails; so does
// a row funcRow refuses. The read ends at the first failing row.
int ConfBkpForEachKeyRow(_tag_korr_confbkp *pConfBkp, const char *szTable, const char *szKeyPrefix,
                         const ConfBkpKeyRowRead &how, const ConfBkpKeyRowFunc &funcRow);
// 0, the negated SQLite result when the command fails (its error text goes
// to *ppszErr when given, released with sqlite3_free), -1 for a bad argument.
int SQLCmdExec(_tag_korr_confbkp *pConfBkp, const char *szSql, char **ppszErr);
SQLCmdList *SQLCmdListAlloc(void);
SQLCmdList *SQLCmdListPush(SQLCmdList *pHead, const char *szFormat, ...);
// Runs the commands after the head in order; the first failure ends the run.
int SQLCmdListExec(_tag_korr_confbkp *pConfBkp, SQLCmdList *pHead);
void SQLCmdListFree(SQLCmdList *pHead);
// Rows of the table whose key begins with the prefix, or -1.
int KORRConfbkpServIsBkpCheck(_tag_korr_confbkp *pConfBkp, const char *szTable,
                              const char *szKeyPrefix);

// ---- folders, files and programs -------------------------------------------

// Unpacks the gzip tar archive FILE into FOLDER, as "tar -xzf FILE -C
// FOLDER" would, within the caps of ConfBkpTarListedSize: an archive past
// them, or holding a member that would leave the folder (a ".." name, a
// link out, a device), is refused before anything is written. Members are
// made by descriptor, never through a link, and keep neither their owners
// nor their permission bits beyond the umask, so an uploaded archive sets
// no owner and no set-id bit on the disk. 0, or -1.
int ConfBkpUntarDir(const char *sourceTarFilePath, const char *targetParentDirPath);
// Packs the folder szSrcPath (its last component) into the gzip tar szDestTar.
int ConfBkpTarDir(const char *szSrcPath, const char *szDestTar);
// One folder with mode 0700; an existing folder is fine.
int ConfBkpCreateDir700(const char *szDir);
// Runs argv[0] with argv and appends each trimmed line of its standard
// output to *ppList, in order; the output is read while the program runs.
int ConfBkpExecOut(const char *const *ppszArgv, KLIBSZLIST **ppList);
// Removes a file or a whole tree without following any link; 0 also when
// the path does not exist.
int ConfBkpRemoveAll(const char *path);

// ---- names, ports and strings ------------------------------------------------

// The first "<old>_<n>" (n from 1, cut to cbBuf bytes) that neither list
// holds, compared without regard to case; a malloc'd text or NULL.
char *KORRConfbkpNewNameGet(const char *szOldName, int cbBuf, int maxLen, const KLIBSZLIST *pListA,
                            const KLIBSZLIST *pListB);
// Appends {service, port} at the tail of the list.
int ConfbkpPortSet(ConfbkpPort **ppPortHead, int port, const char *szService);
// Translates a separated list of names in place (*pszStr is a malloc'd
// text, replaced by a new one; "" after a failure).
typedef int (*ConfbkpStrTransFunc)(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn,
                                   KLIBSZLIST **ppOut);
int ConfbkpStrSepTrans(ConfbkpStrTransFunc funcTrans, _tag_korr_confbkp *pConfBkp,
                       const char *szSep, char **pszStr);
// Replaces *pszStr (freed) by a malloc'd copy of szText; the copy or NULL.
char *ConfbkpStrDup(char **pszStr, const char *szText);

// ---- opening and closing ------------------------------------------------------

// A new zeroed handle on the folder; with an existing database file the
// store is opened and a transaction begun (openRet says how that went).
// NULL for a NULL folder or out of memory.
_tag_korr_confbkp *KORRConfbkpOpen(const char *szDirPath, const char *szDbPath);
// Commits ("END TRANSACTION;"), closes the store and releases everything the
// handle holds but the handle itself. 0; -1 for a NULL handle and when the
// commit failed (the rows written through the handle are then lost; the
// handle is released all the same).
int KORRConfbkpClose(_tag_korr_confbkp *pConfBkp);
// Formats 3 and 4: the store "_Korr_ConfBkp.db" of the folder.
_tag_korr_confbkp *ConfBkpAllocV3(const char *szDirPath, const KLIBSZLIST *pServiceList,
                                  int overwrite);
// Formats 1 and 2: "configbackup.bvs" (and "_Korr_UserBkp.db") of the folder,
// positioned at the first section.
_tag_korr_confbkp *ConfBkpAllocV1V2(const char *szDirPath, int overwrite);
// The next version-1 section into the handle's temporary file (positioned
// at its start, exactly the section's bytes); -1 at the end or on damage.
int ConfBkpGetNextFd(_tag_korr_confbkp *pConfBkp, long *pCommand);
// Row index of the command in grgSysRoutine, or -1.
int KORRSysbkpIGetIdx(long command);
// Reads exactly n bytes (a multiple of four) as n/4 big-endian integers: n,
// 0 at the end of the file, or -1.
ssize_t KORRSysbkpRawIntRead(int fd, int32_t *pBuf, size_t n);
// A long item {2, 4, value}.
int KORRSysbkpIReadLong(int fd, long *pValue);
// A record count: a long item of at least 0 whose records (each at least one
// item, 8 bytes) fit in what is left of the section.
int KORRSysbkpIReadCount(int fd, long *pCount);
// A string item {1, n, n bytes}: a malloc'd text of the n bytes with a zero
// byte added; n must fit in what is left of the section.
int KORRSysbkpIReadString(int fd, char **pszValue);
// The chosen services without "pure", with the user-related services added
// unless "pure" was chosen, sorted; NULL on failure.
KLIBSZLIST *ServiceListAlloc(const KLIBSZLIST *pList);
int KORRConfbkpBkpTimeGet(_tag_korr_confbkp *pConfBkp, unsigned long *pTime);

// ---- working space and volumes -------------------------------------------------

// 0 when the file system of the path has more than `megabytes` MiB free for
// unprivileged users.
int KORRBkpHasEnoughSpace(const char *szPath, int megabytes);
// A writable temporary folder on a data volume with more than `megabytes`
// MiB free, else "/tmp" when it has that much.
int KORRBkpFindAvailSpace(char *szPath, int cbPath, int megabytes);
int ConfBkpVolumeWritableFilter(KORR_MOUNT_VOL_INFO **ppList);
int ConfBkpVolumeFSFilter(KORR_MOUNT_VOL_INFO **ppList);

// The export routine of the workgroup row: stores nothing.
int KORRConfEmptyExport(_tag_korr_confbkp *pConfBkp);

// ---- export (confbkp_export.cpp) -----------------------------------------------

namespace KORR::Backup {
// Writes the archive to szDestPath, or "./<host>_<date>.bvs" when NULL.
__attribute__((visibility("default"))) int KORRConfBkpExport(const char *szDestPath);
}  // namespace KORR::Backup

// The export over a given routine table (KORRConfBkpExport passes
// grgConfbkpRoutine).
int ConfBkpExportRun(const char *szDestPath, const ConfbkpRoutine *pRoutines);
// "<host>_<yyyymmdd>.bvs", cut to the buffer.
__attribute__((visibility("default"))) int KORRConfbkpExportFileNameGet(char *szBuf, int cbBuf);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_CONFBKP_H
