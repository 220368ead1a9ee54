/*
 * String and Unicode helpers.
 *
 * Byte-wise helpers treat text as bytes: trimming, token cutting, replacing,
 * ASCII lower-casing, printf-style formatting into heap buffers, the buffer
 * growth helpers and shell escaping. Unless stated otherwise they return -1
 * (or NULL) after recording an SDK error code (korr/error.h).
 *
 * Unicode helpers treat text as UTF-8: caseless comparison by the collation of
 * the current locale (letter case never matters, accents still do), upper-
 * casing and counting code points. Text that is not valid UTF-8 fails with
 * 0x8000. The collator is opened once per process and kept; the current
 * collation locale is process wide, empty (the root collation) unless set, and
 * must be one of the fixed table of locales.
 *
 * Splitting a text into a string list is in korr/szlist.h.
 */
#ifndef KORR_STRUTIL_H
#define KORR_STRUTIL_H

#include <unicode/umachine.h> /* UChar */

#ifdef __cplusplus
extern "C" {
#endif

/* Byte-wise helpers. */
int KLIBCStrTrimSpace(char *text, char *out);
char *KLIBCStrTokNext(char **cursor, const char *delimiters);
/* Replaces the first occurrence of find; out (NULL = in place) is left
 * untouched when find does not occur. */
int KLIBCStrReplace(char *text, const char *find, const char *with, char *out, int size);
int KLIBCStrDelete(char *text, const char *find, char *out, int size);
char *KLIBCStrCaseLower(const char *text, int unused, char *out, int size);
int KLIBCStrDecodeColon(const char *text, char *out, int size);
int KLIBCStrCat(char **buffer, int *size, const char *text);
char *KLIBCStrGet(const char *format, ...) __attribute__((format(printf, 1, 2)));
void KLIBCStrPut(char *text);
char *KLIBCStrSet(char *buffer, unsigned *size, int *length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* A backslash before every character; a result that does not fit is cut
 * after a whole escaped pair and -1 is returned. */
int KLIBCProcArgEscape(const char *text, char *out, int size);
int KLIBCCheckAndRealloc(void **buffer, int *size, int needed);
void *KLIBCRealloc(void *block, int size);

/* Unicode helpers. */
struct UCollator;

int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);
int KLIBCUnicodeUTF8StrUpper(const char *text, char *out, int size);
int KLIBCUnicodeUTF8StrCountChar(const char *text);
/* *buffer is a malloc'd block of capacity units (or NULL); it is grown with
 * realloc when the upper-cased text does not fit. The caller frees it. */
int KLIBCUnicodeUTF16StrUpper(const UChar *text, UChar **buffer, int capacity);
struct UCollator *KLIBCUnicodeOpenCollator(void);
int KLIBCUnicodeGetLocale(int recheck, const char **locale);

#ifdef __cplusplus
}
#endif

#endif /* KORR_STRUTIL_H */
