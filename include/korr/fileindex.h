/*
 * The file index of shares.
 *
 * A share with KORR_SHARE_FILEINDEX is indexed by the file-index daemon. Its
 * index database "KORR@.fileindexdb" and change queue
 * "KORR@file_index_queue" live in the share's attribute folder
 * (/volume1/@xaDir/docs/ for /volume1/docs). Changes are appended to the
 * queue as one text line each ("a:", "d:", "A:", "N:", "U:", "D:", "R:")
 * with paths relative to the share folder, each append under an exclusive
 * flock and with synchronous writes; the daemon is told of a created or
 * removed index over the socket "/tmp/fileindexd.sck" with a 500-byte
 * message and answers an int32 (negative: failure). The daemon must run as
 * root: a listener of any other user is not spoken to.
 */
#ifndef KORR_FILEINDEX_H
#define KORR_FILEINDEX_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_FINDEX_DB_NAME "KORR@.fileindexdb"
#define KORR_FINDEX_QUEUE_NAME "KORR@file_index_queue"
#define KORR_FINDEX_SOCKET "/tmp/fileindexd.sck"
#define KORR_FINDEX_SQLITE "/usr/korr/bin/sqlite3"
#define KORR_FINDEX_SCHEMA "/usr/korr/etc.defaults/fileindex.sql"

/* KORRShareFIndexSet operations. */
#define KORR_FINDEX_ENABLE 1
#define KORR_FINDEX_DISABLE 2

/* KORRIndexFIndexAdd operations. */
#define KORR_FINDEX_OP_ADD 1
#define KORR_FINDEX_OP_DELETE 2
#define KORR_FINDEX_OP_RENAME 4
#define KORR_FINDEX_OP_UPDATE 5
#define KORR_FINDEX_OP_REINDEX 8

/* Daemon commands. */
#define KORR_FINDEX_CMD_CREATED 0
#define KORR_FINDEX_CMD_REMOVED 1

#define KORR_FINDEX_MESSAGE_SIZE 500
#define KORR_FINDEX_NAME_SIZE 493

int KORRShareFIndexSet(int op, const char *szShare);
void KORRIndexFIndexAdd(const char *szPath, const char *szNewPath, int op);
int KORRIndexFIndexNotify(const char *szShare, int command);
int KORRIndexFIndexIsSpaceEnough(const char *szSharePath);
int KORRShareFIndexDBPathGet(const char *szName, char *szOutDBPath, int cbOutLen);
int KORRShareFIndexQueuePathGet(const char *szName, char *szOutQuenePath, int cbOutLen);
int KORRIndexFIndexIsSupported(void);
int KORRIndexMediaSupported(void);
int KORRShareIsFIndexEnabledForPath(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* KORR_FILEINDEX_H */
