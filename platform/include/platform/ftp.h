// The FTP and SFTP calls of the platform's SDK (the appliance supplies the
// real ones): the server's settings, the SFTP switch and port, the idle
// timeout and mode switches, and the chroot rules and confined users.
//
// The stand-ins keep the settings as key="value" lines of "/usr/korr/etc/ftp.conf"
// and the chroot rules one per line in "/usr/korr/etc/ftp_chroot.rules".
// The ports are also written where the firewall and the port checks read
// them: "ftpport", "ftplowport", "ftphighport" and "sftpPort" of
// "/etc/korrinfo.conf". A missing file reads as the first state: port 21,
// default passive range (0 and 0), SFTP off on port 22, timeout 300,
// everything else off.
//
// A chroot rule is "u:<uid>:<path>" (a user, kind flag 1) or
// "g:<gid>:<path>" (a group, kind flag 0), the path absolute.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_FTP_H
#define KORR_PLATFORM_FTP_H

#include <stdint.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_FTP_CONF_FILE "/usr/korr/etc/ftp.conf"
#define KORR_FTP_CHROOT_RULES "/usr/korr/etc/ftp_chroot.rules"

/* Mode bits of the FTP server. */
#define KORR_FTP_MODE_PLAIN 0x1
#define KORR_FTP_MODE_FTPES 0x2

typedef struct {
  char szPort[8];       /* control port, decimal text */
  char szAnonRoot[492]; /* root folder of anonymous users */
  int32_t reportExtIP;  /* report the external address in passive mode */
  int32_t flowControl;
  int32_t uploadLimit;
  int32_t downloadLimit;
  int32_t anonymous;
  int32_t anonChroot;
  int32_t lowPort; /* passive range; 0 and 0: the default range */
  int32_t highPort;
  int32_t mode; /* KORR_FTP_MODE_... */
  int32_t utf8;
  int32_t maxConnPerIP;
  int32_t xferLog;
  int32_t fxp;
  int32_t userChroot; /* needs the home service of local users */
} KORR_FTP_CONF;

typedef struct {
  int32_t enabled;
  int32_t reserved[4];
  int32_t port;
  char *szListen; /* allocated by KORRSFTPConfigGet: the listening address */
} KORR_SFTP_CONF;

/* Fills the record. 0, or -1 (0x0D00 NULL, 0x0A00 unreadable file). */
int KORRFTPConfGet(KORR_FTP_CONF *pConf);
/* Writes the record. 0, or -1 with 0x2A00 when user chroot is asked while
 * the home service of local users is off, 0x0D00 for a port outside 1 to
 * 65535, a passive range not both 0 nor within 1 to 65535 low to high, or
 * an anonymous root that would not stay one quoted value, or the writer's
 * code. */
int KORRFTPConfSet(KORR_FTP_CONF conf);

/* Fills the record (what = 1); release with KORRSFTPConfigFree. 0 or -1. */
int KORRSFTPConfigGet(int what, KORR_SFTP_CONF *pConf);
/* 0, or -1 (0x0D00 for a port outside 1 to 65535). */
int KORRSFTPConfigSet(int enabled, int port);
void KORRSFTPConfigFree(KORR_SFTP_CONF *pConf);

/* The idle timeout in seconds (300 when never set). */
int KORRFTPTimeOutGet(void);
/* 0 or -1 (0x0D00 below 1). */
int KORRFTPTimeOutSet(int seconds);
/* 1 on, 0 off; -1 on failure. */
int KORRFTPFIPSEnabledGet(void);
int KORRFTPASCIIEnabledGet(void);
int KORRFTPUmaskEnabledGet(void);
int KORRFTPUseUTF8Get(void);
/* 0 or -1 (0x0D00 for a value other than 0 or 1). */
int KORRFTPFIPSEnabledSet(int enabled);
int KORRFTPASCIIEnabledSet(int enabled);
int KORRFTPUmaskEnabledSet(int enabled);
int KORRFTPUseUTF8Set(int enabled);

/* Pushes every rule onto *ppList in file order. 0 or -1. */
int KORRFTPChrootRuleEnum(KLIBSZLIST **ppList);
/* Splits one rule: *pIsUser 1 for a user rule, *pId its uid or gid, the
 * path into szPath. 0, or -1 (0x0D00) for a malformed rule or a path that
 * does not fit. */
int KORRFTPChrootRuleParse(const char *szRule, int *pIsUser, unsigned long *pId, char *szPath,
                           int cbPath);
/* Replaces all rules by the list's (empty items are skipped). 0, or -1 with
 * 0x0D00 for a malformed rule (nothing written) or the writer's code. */
int KORRFTPChrootRuleSave(const KLIBSZLIST *pList);
/* Sets the comma-separated names of the confined users ("chroot_users").
 * 0, or -1 (0x0D00) for NULL or a text that would not stay one quoted
 * value. */
int KORRUISetFTPChrootList(const char *szNames);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_FTP_H */
