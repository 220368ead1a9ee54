/*
 * The local date and time as one record.
 *
 * KORRDateGet reads the system clock and converts it to local time (the
 * process's time zone, TZ or /etc/localtime). On failure it returns -1 and
 * records 0x8100; the record is then left untouched.
 */
#ifndef KORR_DATETIME_H
#define KORR_DATETIME_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int year;   /* four digits */
  int month;  /* 1..12 */
  int day;    /* day of the month, 1..31 */
  int hour;   /* 0..23 */
  int minute; /* 0..59 */
  int second; /* 0..60 */
} KORR_DATE_TIME;

int KORRDateGet(KORR_DATE_TIME *pDate);

#ifdef __cplusplus
}
#endif

#endif /* KORR_DATETIME_H */
