// Update routines of the time zone, the NTP daemon's file and the logs.
//
// Each routine converts one stored setting and can run again: a second run
// leaves the first run's result as it is. They return 0, or -1 when a step
// failed; every file they touch is either its old or its new whole self.
#ifndef UPDATER_UPDATE_TIME_LOG_H
#define UPDATER_UPDATE_TIME_LOG_H

#include <string>

#include <korr/error.h>
#include <syslog.h>

#include <cstddef>
#include <cstdio>

#include "update_log.h"

extern "C" {

int UpdateTimeZone(void);
int UpdateNtpConf(void);
int UpdateLogToText(void);
int UpdateSyslogBuiltIn(void);
int UpdateNtpRestrict(void);
int UpdateSyslogClientFormat(void);
int UpdateNtpServerDefault(void);

// Writes the text line of one packed event-log record body to out: 1 when a
// line was written, 0 when the record has no message or ends early, -1 when
// writing failed.
int LogRecordToText(FILE *out, const unsigned char *body, size_t length);

// Replaces the first line of the file that holds the pattern by szLine, or
// appends szLine when no line holds it and the file does not hold szLine
// already. 0, or -1 (logged).
int FileLineReplaceOrAdd(const char *szFile, const char *szPattern, const char *szLine);
}

namespace korr::updater {

// Moves a regular file: a rename, or across file systems a copy beside the
// destination (owner and mode kept, synced) renamed over it, then the source
// removed. False with errno set; the destination is then as it was.
bool MoveRegularFile(const char *from, const char *to);

// Rewrites the NTP daemon's file around the one preferred server line, in a
// single copy-and-rename. False (SDK error recorded) when it could not.
bool RewriteNtpConf(const char *path, const std::string &preferred);

}  // namespace korr::updater

#endif  // UPDATER_UPDATE_TIME_LOG_H
