// The platform SDK's log store (the appliance supplies the real one): where
// each log keeps its file, the export of a log into a text file, and the
// unique temporary names the exports go to.
//
// Here a log's file holds its entries already in the export's line form, one
// entry a line: level ("1" information, "2" warning, "3" error), tab, the
// log's name, tab, the time "%Y/%m/%d %H:%M:%S", tab, the host, tab, the
// user, tab, the event text (which may hold tabs). Tests write those files;
// the export copies their lines. Each function appends its arguments to
// "/run/platform/calls/<function>" and fails while
// "/run/platform/fail/<function>" exists.
#ifndef KORR_PLATFORM_LOG_STORE_H
#define KORR_PLATFORM_LOG_STORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The folder of the logs' files. */
#define KORR_LOG_STORE_DIR "/var/log/korrlog"

/* Writes the path of the file of log `type` (KORR_LOG_TYPE_..., korr/eventlog.h)
 * into szBuf: KORR_LOG_STORE_DIR "/" and the log's name ("system",
 * "connection", "current_connection", "backup", "usbcopy", "netbackup",
 * "nrv"). 0, or -1 with 0x0D00 (unknown type, NULL, too small a buffer) or
 * 0x2A00 (failure marker). Whether the file exists is not checked. */
int KORRLogFilePathGet(int type, char *szBuf, int cbBuf);

/* Exports log `type` into the file szPath in language szLang (the texts are
 * stored in English, so every language gives them unchanged): the file is
 * emptied and gets the log's lines, each ending in a newline; a log without
 * a file exports nothing. The export follows no link and writes only into a
 * regular file with one name that the caller owns (as KLIBCFileITmpName
 * makes it), created 0600 when missing. The number of lines, or -1 with
 * 0x0D00 (bad argument, unknown type), 0x0900 (the target is a link, not a
 * regular file, has several names or another owner; the log is no regular
 * file), 0x0B00 (a write failed) or 0x2A00 (failure marker). */
int KORRLogGet1(int type, const char *szPath, const char *szLang);

/* A new, empty file named szPrefix followed by six random characters, made
 * with mode 0600 and exclusive creation (mkstemp), so nothing planted at a
 * guessed name is used; its name goes into szBuf. 0, or -1 with 0x0D00
 * (NULL, too small a buffer), 0x0900 (the file cannot be made) or 0x2A00
 * (failure marker). The caller removes the file. */
int KLIBCFileITmpName(const char *szPrefix, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_LOG_STORE_H */
