/*
 * The name-service switch: which services the passwd, shadow and group
 * lines of "/etc/nsswitch.conf" list.
 *
 * Services are whole blank-separated words of a database's line ("ldap"
 * never matches "ldapx"). Every call reads the file once and replaces it
 * once (copy and rename), so the three lines change together or not at
 * all. A missing file is first copied from "/etc.defaults/nsswitch.conf".
 */
#ifndef KORR_NSS_H
#define KORR_NSS_H

#ifdef __cplusplus
extern "C" {
#endif

/* add 1: the service goes to the end of the database's line unless listed;
 * add 0: it is removed; other values change nothing. 0 or -1 (0x4000 when
 * the file has no line for the database). */
int KORRLdapNssSet(const char *szDatabase, const char *szService, int add);
/* winbind before ldap (enable 1), or neither (enable 0), in all three lines. */
int KORRNssWinbindFirstSet(int enable);
/* ldap before winbind (enable 1), or neither (enable 0), in all three lines. */
int KORRNssLdapFirstSet(int enable);

#ifdef __cplusplus
}
#endif

#endif /* KORR_NSS_H */
