/*
 * Crontab schedule lines.
 *
 * Some jobs of the appliance are single lines of "/etc/crontab" rather than
 * scheduled tasks: a command run as root on chosen weekdays, at one minute
 * past a start hour or at that minute of every repeat-th hour up to an end
 * hour. A line is identified by its command: the first line that is not a
 * comment ("#" or ";") whose command field (the seventh field on, joined by
 * single blanks) equals the command. Lines of any length are read and kept.
 *
 * Line of a record: "%d\t%s\t*\t*\t%s\troot\t%s" of minute, hour field
 * ("%d-%d/%d" of start, end and repeat hours when repeating between two
 * different hours, else the start hour) and day-of-week field ("*" for 127,
 * else the set weekdays "1,3,5"). Commands holding CR or LF are refused.
 * After a change the cron daemon named in "/var/run/crond.pid" is sent
 * SIGHUP (not by the NoHup forms).
 */
#ifndef KORR_SCHEDULE_H
#define KORR_SCHEDULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_CRONTAB_PATH "/etc/crontab"
#define KORR_CROND_PID_PATH "/var/run/crond.pid"

typedef struct {
  int32_t weekdayMask; /* bit i: weekday i (0 = Sunday); 127 every day */
  int32_t startHour;   /* 0..23 */
  int32_t repeatHours; /* 0..23; 0 = once a day */
  int32_t endHour;     /* 0..23, not below startHour */
  int32_t minute;      /* 0..59 */
  int32_t runsPerDay;  /* filled by KORRScheduleGet */
  char command[1024];
} KORRSCHEDULE, *PKORRSCHEDULE;

/* 1 read, 0 no line for the command (0x2000), -1 failed. A line is read
 * only as a record that runs at the same times; a line no record can hold
 * (several minutes, hours not evenly spaced, days of the month or months)
 * fails with 0x4000. */
int KORRScheduleGet(const char *szCommand, PKORRSCHEDULE pSchedule);
/* bAppend: add a line at the end; else replace the command's line (or add
 * one). 0 / -1. */
int KORRScheduleSet(PKORRSCHEDULE pSchedule, int bAppend);
int KORRScheduleSetNoHup(PKORRSCHEDULE pSchedule, int bAppend);
/* Removes the command's line; none is success. 0 / -1. */
int KORRScheduleRemove(const char *szCommand);
int KORRScheduleRemoveNoHup(const char *szCommand);
/* Replaces the command's line by szLine, adds it, or (szLine NULL) removes
 * the command's line; then sets the mode 0644 and, with bHup 1, signals the
 * cron daemon. 0 / -1. */
int KORRCrontabUpdate(const char *szCommand, const char *szLine, int bHup);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SCHEDULE_H */
