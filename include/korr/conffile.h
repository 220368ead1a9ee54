/*
 * Configuration files: key="value" files and sectioned files.
 *
 * These functions are the only reader and writer of the appliance's two text
 * file shapes, so their line grammar is the file format:
 *   - a line whose first character is "#" or ";" is a comment and never
 *     matches a key, a pattern or a section;
 *   - a key line of key K is a line whose text before the first "=" (the
 *     whole line without one), trimmed, equals K byte-wise; its value is the
 *     text after that "=" up to the line end, trimmed. Trimming removes
 *     blanks, tabs, CR and LF at both ends and then one pair of enclosing
 *     double quotes;
 *   - a section header starts with "[" and its last non-white character is
 *     "]"; the header of section N is "[N]" followed only by white space.
 *
 * Readers parse the file on every call. Writers never edit in place (except
 * the plain append of KLIBCFileAddLine and KLIBCFileAddSection): they copy the
 * file into a temporary "<path>.XXXXXX" beside it, flush and sync the copy,
 * give it the file's owner, group and mode, and rename it over the file. A
 * failed write leaves the file byte for byte as it was and no temporary
 * behind, and the folder is synced after the rename. Writers refuse keys,
 * values and section names holding CR or LF (and keys holding "="), which
 * would add lines to the file, and (0x0D00, file untouched) keys that no
 * reader could find again: the empty key, keys with blanks at either end or
 * in enclosing quotes, and keys starting with "#" or ";". A write format is
 * one line: "%s", "=", "%s", and its only line end at its very end.
 *
 * No function takes a lock: callers that share a file serialise writers with
 * the named locks. Failures return -1 (unless stated) after recording the
 * reason with KLIBCErrSetEx; the writers return 1 on success.
 */
#ifndef KORR_CONFFILE_H
#define KORR_CONFFILE_H

#include <stdio.h>

#include "korr/szhash.h"
#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of the line functions. */
#define KLIBC_FILE_LAST_MATCH 0x001   /* the last matching line decides */
#define KLIBC_FILE_MATCH_HEAD 0x002   /* pattern at the start of the line */
#define KLIBC_FILE_MATCH_TAIL 0x004   /* pattern at the end of the line */
#define KLIBC_FILE_ENUM_DIR 0x040     /* directory listing: folders */
#define KLIBC_FILE_ENUM_FILE 0x080    /* directory listing: files and links */
#define KLIBC_FILE_INSERT_AFTER 0x200 /* insert after the match / at the end */
#define KLIBC_FILE_CASELESS 0x400     /* compare upper-cased texts */

/* The default write format: key and value. */
#define KLIBC_FILE_DEFAULT_FORMAT "%s=%s\n"

/* ---- key="value" files: readers ---------------------------------------- */

/* Value length + 1 when found (copied with its NUL when it fits); 0 with
 * 0x2000 when the key has no value; -1 with 0x0D00, 0x0900 or 0x0100. A NULL
 * buffer with size 0 only measures. flags: 0 or KLIBC_FILE_LAST_MATCH. */
int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
/* 1 when the value equals szExpected ignoring ASCII case, 0 when not,
 * defaultValue when the key has no value, 0 on failure. */
int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected,
                           int defaultValue);
/* Length + 1 of the first (last) matching line without its newline. */
int KLIBCFileGetLine(const char *szPath, const char *szPattern, char *szBuf, int cbBuf, int flags);
/* 0; pushes the file's lines (pieces of at most 1023 bytes, newlines kept). */
int KLIBCFileReadLines(const char *szPath, KLIBSZLIST **ppList);
/* The list's count; pushes the names of the folder's entries selected by
 * flags (KLIBC_FILE_ENUM_DIR, KLIBC_FILE_ENUM_FILE) matching szPattern. */
int KLIBCFileEnumDir(const char *szFolder, const char *szPattern, KLIBSZLIST **ppList, int flags);
/* 1 when the path is a regular file (links followed), else 0. */
int KLIBCFileExist(const char *szPath);
/* 1 when the absolute path (at least two characters) is a folder, else 0. */
int KLIBCFileCheckDir(const char *szPath);
/* 1 when the line matches the pattern under flags, else 0. */
int KLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
/* 1 when the line is a key line of szKey, else 0. */
int KLIBCFileLineKeyMatch(const char *szLine, const char *szKey);
/* 1 when the write format is usable (NULL = default), else 0 with 0x4000. */
int KLIBCFileCheckFormat(const char *szFormat);

/* ---- key="value" files: writers ---------------------------------------- */

/* 1; the first key line gets the new value, later ones are dropped, a
 * missing key is appended, a missing file is created. */
int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);
/* Number of key lines removed; 0 with 0x2000 when none. */
int KLIBCFileRemoveKey(const char *szPath, const char *szKey);
/* Number of lines replaced, removed and appended. Written keys are removed
 * from pValues, dropped ones from pRemovals (may be NULL). */
int KLIBCFileSetKeys(const char *szPath, KLIBSZHASH *pValues, KLIBSZHASH *pRemovals,
                     const char *szFormat);
/* 1; 0 with 0x2000 when a pattern is given and no line matches. */
int KLIBCFileAddLine(const char *szPath, const char *szPattern, const char *szLine, int flags);
/* 1; replaces (szLine NULL: deletes) the first (last) matching line. */
int KLIBCFileSetLine(const char *szPath, const char *szPattern, const char *szLine, int flags);
/* Number of lines equal to szOld replaced (szLine NULL: deleted); limit > 0
 * counts down, < 0 is unlimited, 0 only counts. */
int KLIBCFileReplaceLine(const char *szPath, const char *szOld, const char *szLine, int limit);
/* 1 when lines holding the pattern were commented (uncomment = 0) or
 * uncommented; 0 with 0x2000 when no line changed. */
int KLIBCFileLineComment(const char *szPath, const char *szPattern, int uncomment);
/* 0 when the path is a regular file or was created empty, else -1. */
int KLIBCFileTouch(const char *szPath);
/* An open stream on a new unique file; szTemplate ends in "XXXXXX" and is
 * rewritten in place. NULL with 0x0D00 or 0x0900. */
FILE *KLIBCFileTempfileOpen(char *szTemplate);
/* The system library's remove, rename and unlink. */
int KLIBCSysRemove(const char *szPath);
int KLIBCSysRename(const char *szOld, const char *szNew);
int KLIBCSysUnlink(const char *szPath);

/* ---- sectioned files ------------------------------------------------------ */

/* Mode of KLIBCFileModifySection. */
#define KLIBC_SECTION_REMOVE 0
#define KLIBC_SECTION_REPLACE 1

/* Pairs in *ppHash after the first section of that name was added to it. */
int KLIBCFileGetSection(const char *szPath, const char *szSection, KLIBSZHASH **ppHash);
/* 0, the value copied (truncated to cbValue - 1 bytes); -1 with 0x2200 or
 * 0x2000 when the section or key is missing. */
int KLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                             char *szValue, int cbValue);
/* The list's count; pushes every section name in file order. */
int KLIBCFileEnumSection(const char *szPath, KLIBSZLIST **ppList);
/* 1 when the line (of length bytes) is a section header, else 0. */
int KLIBCFileLineIsSection(const char *szLine, int length);
/* 1 when the line is the header of szSection, 0 when not, -1 on bad input. */
int KLIBCFileMatchSection(const char *szLine, int length, const char *szSection);
/* 1 when the section was appended; 0 when it exists already. */
int KLIBCFileAddSection(const char *szPath, const char *szSection, KLIBSZHASH *pPairs,
                        const char *szFormat);
/* 1; every section of that name is replaced by pPairs under szNewName
 * (NULL = keep); 0 with 0x2000 when it is missing. */
int KLIBCFileSetSection(const char *szPath, const char *szSection, const char *szNewName,
                        KLIBSZHASH *pPairs, const char *szFormat);
/* 0; sets one key of an existing, non-empty section. szFormat is required. */
int KLIBCFileSetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                             const char *szValue, const char *szFormat);
/* 1; 0 with 0x2000 when the section is missing. Its comments are kept. */
int KLIBCFileRemoveSection(const char *szPath, const char *szSection);
/* mode KLIBC_SECTION_REPLACE as KLIBCFileSetSection, KLIBC_SECTION_REMOVE as
 * KLIBCFileRemoveSection. */
int KLIBCFileModifySection(const char *szPath, const char *szSection, const char *szNewName,
                           KLIBSZHASH *pPairs, int mode, const char *szFormat);
/* 0; writes "[section]\n" (when given) and one formatted line per pair in
 * the hash's table order. */
int KLIBCSzHash2File(FILE *file, const char *szSection, KLIBSZHASH *pHash, const char *szFormat);

#ifdef __cplusplus
}
#endif

#endif /* KORR_CONFFILE_H */
