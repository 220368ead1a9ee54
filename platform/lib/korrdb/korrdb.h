/*
 * The database library: connections to one database file, statements run
 * whole, their results kept in memory and read row by row.
 *
 * The appliance supplies the real library; this stand-in keeps the calls the
 * system uses over SQLite files.
 */
#ifndef KORR_KORRDB_H
#define KORR_KORRDB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korrdb_conn KORRDB;
typedef struct korrdb_result KORRDB_RESULT;
typedef const struct korrdb_row *KORRDB_ROW;

/* Opens the existing database file at path (host, user and password are for
 * database servers and are not used here). NULL when it cannot be opened. */
KORRDB *KORRDBConnect(const char *host, const char *user, const char *password, const char *path);
/* Runs one statement and keeps its whole result; *result (when result is not
 * NULL) gets the result set, to be freed by KORRDBFreeResult. -1 on failure. */
int KORRDBExecute(KORRDB *db, const char *sql, KORRDB_RESULT **result);
/* The text of the connection's last error ("" when none). */
const char *KORRDBErrorGet(KORRDB *db);
int KORRDBNumRows(KORRDB_RESULT *result);
/* The next row into *row; -1 when there is none left or on bad arguments. */
int KORRDBFetchRow(KORRDB_RESULT *result, KORRDB_ROW *row);
/* A column's text; NULL for an SQL NULL or a column out of range. */
const char *KORRDBFetchField(KORRDB_RESULT *result, KORRDB_ROW row, int column);
int KORRDBTransBegin(KORRDB *db);
int KORRDBTransCommit(KORRDB *db);
void KORRDBFreeResult(KORRDB_RESULT *result);
void KORRDBClose(KORRDB *db);

#ifdef __cplusplus
}
#endif

#endif /* KORR_KORRDB_H */
