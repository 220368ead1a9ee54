// Checksum lists ("checksum.korr").
//
// A boot medium carries a list of its files: per line the CRC and size that
// the checksum tool ("/usr/bin/cksum -o 3") prints, the file name relative to
// the folder, a fingerprint position (P + size) and the fingerprint (the sum
// of the four bytes at P); a totals line "# Korrcksum SIZES POSITIONS PRINTS"
// may close it. KORRCksumCheckDir checks every listed file against the list
// and answers 0 or a code of the SDK's code space (0x0900 open, 0x0A00 read,
// 0x2600 seek, 0x2700 lstat, 0x3100 no folder, 0x3200 negative position,
// 0x3800 mismatch or malformed list, 0x8100 the tool could not be run). It
// records nothing in the SDK error state.
//
// The tool runs with a fixed argument vector and its answer is read through
// a pipe and kept in memory; KORRCksumLineParse compares against the answer
// for the file checked last.
#ifndef KORR_UPDATER_CHECKSUM_H
#define KORR_UPDATER_CHECKSUM_H

#include <stdio.h>

#define KORR_CKSUM_LIST_NAME "checksum.korr"
#define KORR_CKSUM_TOOL "/usr/bin/cksum"

// 0x3100 for a NULL or empty folder, else KORRCksumCheckDirEx(folder, 0).
int KORRCksumCheckDir(const char *folder);

// Checks the list in `folder`; with totals_required the totals line must be
// present. 0 or a result code.
int KORRCksumCheckDirEx(const char *folder, int totals_required);

// Fingerprint of the file at `path`: *position is field 4 of its entry on
// entry (negative: pick a random position) and the position P on return.
// 0 or a result code.
int KORRCksumFileInfoGet(const char *path, int *position, int *fingerprint, int *size);

// 0 when the checksum tool's last answer carries exactly these CRC and size
// texts; 0x0900 when there is no answer, 0x3800 when it differs.
int KORRCksumLineParse(const char *crc, const char *size);

// KORRCksumCheckDirEx over a list already open as `list` (not closed here).
int KORRCksumCheckStream(const char *folder, FILE *list, int totals_required);

#endif  // KORR_UPDATER_CHECKSUM_H
