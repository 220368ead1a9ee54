/*
 * Time zone and NTP settings.
 *
 * The zone name is kept under "timezone" of "/etc/korrinfo.conf"; setting a
 * zone copies its file "/usr/share/zoneinfo/Timezone/<zone>" to
 * "/etc/localtime", writes its short POSIX text (from the zone list
 * "/usr/share/zoneinfo/Timezone/tzlist") to "/etc/TZ" and the clock file
 * "/etc/sysconfig/clock", whose "UTC" line says whether the zone has
 * daylight saving. Only zones of the zone list can be set.
 *
 * The NTP daemon's "/etc/ntp.conf" is generated from the NTP settings
 * (services "ntpd-client" and "ntpd-server", keys "ntpdate_server" and
 * "ntpdate_server_backup") and fixed include files. Every file is replaced
 * by copy and rename. These functions serialise on the system-information
 * lock (0x800).
 */
#ifndef KORR_TIMEZONE_H
#define KORR_TIMEZONE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The NTP settings. */
typedef struct {
  int clientEnabled; /* 1: synchronise from szServer */
  char szPeriod[10];
  char szServer[64];
  char szServerBackup[64];
  int serverEnabled; /* 1: serve time to others */
} KORR_NTP_CONF;

/* 1, or -1 (NULL record 0x0D00, lock 0x0400, unlock 0x0500). */
int KORRNtpGet(KORR_NTP_CONF *pConf);
/* 1 when the configuration was written and every service call succeeded,
 * -1 when not. */
int KORRNtpSet(const KORR_NTP_CONF *pConf);
/* 0 written; -4 lock not taken; -1 "/etc/ntp.conf" not written or a value
 * holding a line break. NULL: all off and empty. */
int KORRNtpSetConfig(const KORR_NTP_CONF *pConf);
/* 0 or -1: replaces, appends or (szLine NULL) removes the line of
 * "/etc/ntp.conf" that holds szKey. */
int KORRTimeUpdateConf(const char *szKey, const char *szLine);

/* 0 and the zone name (*pLen its length), or -1: 0x0D00, 0x0100 when the
 * buffer is not larger than the name (retry with *pLen + 1). A NULL buffer
 * with cbZone 0 only reports the length. */
int KORRZoneGet(char *szZone, int cbZone, int *pLen);
/* 0 and *pIsDST 1 when the clock file's "UTC" is "true", else 0; -1 when it
 * has no "UTC" key. */
int KORRZoneIsDayLightSaving(int *pIsDST);
/* 1 or -1. "Kwajalein" is set as "Fiji". */
int KORRZoneSet(const char *szZone);

#ifdef __cplusplus
}
#endif

#endif /* KORR_TIMEZONE_H */
