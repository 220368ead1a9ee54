/*
 * The administrator's event log and the system-log records.
 *
 * KORRLogSet1 looks an event's text up in the installed events file
 * ("/usr/korr/korrsdk/texts/enu/events": section "%lX" of the id with its low
 * 20 bits cleared, key "%lX" of the id), fills the placeholders @1 to @4 with
 * the argument texts, adds the acting user and sends one record to the
 * system-log daemon's stream socket "/var/run/syslog". Each record is
 * exactly 1024 bytes (the text, then NUL bytes), in the BSD form or, when
 * "server_format" of "/etc/korrsyslog/client.conf" is "ietf", in the
 * RFC 5424 form with one structured-data element.
 *
 * Control bytes in caller texts become blanks before they reach a record;
 * '"', '\' and ']' are escaped inside the structured data. A daemon that
 * has gone away fails the send; it never raises SIGPIPE in the caller.
 *
 * The event text cache, the user-name buffer and the time buffer are
 * process-wide and unlocked: single-threaded callers only.
 */
#ifndef KORR_EVENTLOG_H
#define KORR_EVENTLOG_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log types (the record's application name). */
#define KORR_LOG_TYPE_SYSTEM 1
#define KORR_LOG_TYPE_CONNECTION 3
#define KORR_LOG_TYPE_CURRENT_CONNECTION 4
#define KORR_LOG_TYPE_BACKUP 5
#define KORR_LOG_TYPE_USBCOPY 6
#define KORR_LOG_TYPE_NETWORK_BACKUP 7
#define KORR_LOG_TYPE_NRV 8

/* Levels: informational, warning, error. */
#define KORR_LOG_LEVEL_INFO 1
#define KORR_LOG_LEVEL_WARN 2
#define KORR_LOG_LEVEL_ERROR 3

/* Every record on the socket has this many bytes. */
#define KORR_SYSLOG_RECORD_SIZE 1024

/* One record before formatting. */
typedef struct _tag_korr_syslog_record_ {
  int ietf;                     /* 1: RFC 5424 form; 0: BSD form */
  int priority;                 /* facility * 8 + severity */
  const char *szTime;           /* "%Y-%m-%dT%H:%M:%S" */
  const char *szHost;           /* RFC 5424 only */
  const char *szTypeName;       /* the application name */
  const char *szStructuredData; /* RFC 5424 only; NULL or "" is "-" */
  const char *szMessage;
} KORR_SYSLOG_RECORD;

/* 0; -1 when the event has no text or the record could not be sent. */
int KORRLogSet1(int type, int level, unsigned long eventId, const char *szArg1, const char *szArg2,
                const char *szArg3, const char *szArg4);
/* A new heap text (free it) with the placeholders filled; NULL when the
 * event has no text. */
char *KORRLogEventTextGet(unsigned long eventId, const char *szLanguage, const char *szArg1,
                          const char *szArg2, const char *szArg3, const char *szArg4);
/* The acting user's name (USERNAME, else the effective uid's user) in a
 * static buffer; "" when there is none. */
char *KORRLogUserNameGet(void);
int KORRLogSyslogSend(int type, int level, const char *szText, const char *szUser);
/* Formats the record into 1024 bytes and sends them all. 0 or -1. */
int KORRLogSyslogSocketWrite(int socket, const KORR_SYSLOG_RECORD *pRecord);
/* "%Y/%m/%d %H:%M:%S" of the local time in a static buffer. */
char *KORRLogConvertTime1(time_t time);
/* A new heap copy with '\' before every '"', '\' and ']'; NULL for NULL. */
char *KORRLogSdParamEscape(const char *szText);

#ifdef __cplusplus
}
#endif

#endif /* KORR_EVENTLOG_H */
