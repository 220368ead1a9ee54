// LDAP client calls of the platform's SDK (the appliance supplies the real
// ones) over "/usr/korr/etc/nslcd.conf" and its profile files.
//
// nslcd.conf and a profile file hold "<key> <value>" lines (the key is the
// first word, the value the rest of the line). Their search filters and
// attribute maps are the lines "filter <map> <filter>" and "map <map>
// <attribute> <value>", read into hashes keyed "<map>" and "<map>
// <attribute>". The keys the client keeps there: "uri" ("ldap://<server>",
// or "ldaps://<server>" for the encryption "ssl"), "base", "binddn", "ssl"
// (the encryption: "no", "ssl" or "tls"), "profile", "uidmap_min",
// "uidmap_max", "gidmap_min" and "gidmap_max". Writers refuse a key or value
// holding a byte below 0x20 or 0x7F (it would end or split its line).
//
// Further state:
// - the bind password alone in "/usr/korr/etc/ldap.secret" (mode 0600);
// - "/usr/korr/etc/ldap_client.conf", key="value" lines: "bound" ("yes"
//   while the appliance is bound) and "smb_support" ("off", "ldapsam" or
//   "pam");
// - the server type a bind check finds, as decimal text in
//   "/run/platform/ldap/server_type" (set by a test; missing reads as 0).
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h). The password is never
// logged.
#ifndef KORR_PLATFORM_LDAP_H
#define KORR_PLATFORM_LDAP_H

#include "korr/szhash.h"

#define KORR_LDAP_NSLCD_CONF "/usr/korr/etc/nslcd.conf"
#define KORR_LDAP_SECRET_FILE "/usr/korr/etc/ldap.secret"
#define KORR_LDAP_CLIENT_STATE "/usr/korr/etc/ldap_client.conf"
#define KORR_LDAP_SERVER_TYPE_FILE "/run/platform/ldap/server_type"

// The server type that makes SMB support use the directory's own Samba
// attributes.
#define KORR_LDAP_SERVER_TYPE_SAMBA 1

#ifdef __cplusplus
extern "C" {
#endif

// The bind request checked before a bind (zeroed before use).
typedef struct {
  int reserved1;
  char szServerAddr[1024];
  char szBaseDN[1024];
  char szBindDN[1024];
  char szPasswd[1024];
  int reserved2;
  int serverType;  // set by KORRLDAPBrowserCheckServerType
  int reserved3;
  int sslType;  // KORRLDAPSSLToType
} KORR_LDAP_BIND_INFO;

/* Sets the filters and maps of the profile file into the two hashes (made
 * by the caller). 0, or -1 (0x0900 when the file cannot be read, 0x0D00 for
 * a NULL argument). */
int KORRLDAPNslcdProfileGet(const char *szProfile, KLIBSZHASH **ppFilter, KLIBSZHASH **ppMap);

/* 1 when bound, 0 when not, -1 when the state cannot be read. */
int KORRLDAPIsBinded(int unused);
/* 1 when SMB support for LDAP users is on (either mode), 0 when off, -1
 * when the state cannot be read. */
int KORRLDAPIsSMBSupportEnable(void);
/* The value of the key of an nslcd.conf-shaped file: 0 (an absent key
 * gives ""), -1 when the file cannot be read or the value does not fit. */
int KORRLDAPInfoGetFromConf(const char *szFile, const char *szKey, char *szBuf, int cbBuf);
/* The bind password: 0, -1 when there is none or it does not fit. */
int KORRLDAPSecretGet(char *szBuf, int cbBuf);
/* "no" 0, "ssl" 1, "tls" 2; -1 (0x0D00) for any other text. */
int KORRLDAPSSLToType(const char *szEncrypt);
/* 0 when the request names a server and a base DN, has a known SSL type
 * and a password when it has a bind DN; -1 (0x0D00) otherwise. */
int KORRLDAPClientCheckBindInfo(KORR_LDAP_BIND_INFO *pInfo);
/* Stores the server's type in the request: 0, -1 when the server cannot be
 * asked. */
int KORRLDAPBrowserCheckServerType(KORR_LDAP_BIND_INFO *pInfo);
/* Sets one key of nslcd.conf (replacing its line or appending one). 0 or
 * -1. */
int KORRLDAPNslcdConfSetOne(const char *szKey, const char *szValue, int flags);
/* Replaces every filter and map line of the file with the hashes' entries
 * (either may be NULL: none). 0 or -1, the file untouched on failure. */
int KORRLDAPNslcdProfileSet(const char *szFile, KLIBSZHASH *pFilter, KLIBSZHASH *pMap);
/* Binds the appliance: nslcd.conf's "uri", "base", "binddn" and "ssl", the
 * password file and the bound state. 0 or -1 (nothing changed). */
int KORRLDAPBind(const char *szEncrypt, const char *szServerAddr, const char *szBaseDN,
                 const char *szBindDN, const char *szPasswd);
/* Unbinds it: the bound state off, the password file removed, SMB support
 * off. 0 or -1. */
int KORRLDAPUnBind(void);
/* The SMB support mode for LDAP users. 0 or -1. */
int KORRLDAPSetSMBSupportDisable(void);
int KORRLDAPSetSMBSupportLdapsam(void);
int KORRLDAPSetSMBSupportPAM(void);

#ifdef __cplusplus
}
#endif

#endif  // KORR_PLATFORM_LDAP_H
