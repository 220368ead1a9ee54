/*
 * System information keys and capability tests.
 *
 * The appliance keeps its settings in "/etc/korrinfo.conf" (key="value"
 * lines) and its model's fixed capabilities in "/etc.defaults/korrinfo.conf".
 * KLIBCINFOSetKeyValue and KLIBCINFORemoveKey edit single keys of the
 * settings file under the exclusive system-information lock (0x800, five
 * seconds), so concurrent writers never lose each other's keys.
 *
 * Capability tests answer 1 when the defaults file holds "yes" for the key
 * (rules per test below) and 0 otherwise. KLIBCIsPlugmere, KLIBCSupportRaid,
 * KLIBCSupportUart2 and KLIBCSupportUbifsVolume ask once per process and keep
 * the first answer, a failure included.
 */
#ifndef KORR_SYSINFO_H
#define KORR_SYSINFO_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_INFO_FILE "/etc/korrinfo.conf"
#define KORR_INFO_DEFAULTS_FILE "/etc.defaults/korrinfo.conf"

/* Writes key="value" into the settings file under its lock. 0; -1 with
 * 0x0D00 (NULL argument), the lock's code (0x0400), the writer's code, or
 * 0x0500 when the lock cannot be released. */
int KLIBCINFOSetKeyValue(const char *key, const char *value);
/* Removes the key's lines under the lock: the number removed (0 when absent);
 * -1 with 0x0D00, 0x0400 or the writer's code; a failed release records
 * 0x0500. */
int KLIBCINFORemoveKey(const char *key);

/* 1 when the key's value is "yes" (any case, at most four characters read). */
int KLIBCSupportGet(const char *key);
int KLIBCIsPlugmere(void);         /* "plugmere", as KLIBCSupportGet, cached */
int KLIBCSupportDualHead(void);    /* "support_dual_head", any case */
int KLIBCSupportRaid(void);        /* "supportraid" starts with "yes", cached */
int KLIBCSupportUart2(void);       /* "supportuart2" is exactly "yes", cached */
int KLIBCSupportUbifsVolume(void); /* "support_ubifs_volume" starts with "yes", cached */

/* Sets a serial line to 9600 baud, 8N1, raw, no flow control. 0; -1 for a
 * negative descriptor. */
int KLIBCSerialPortSetup(int descriptor);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SYSINFO_H */
