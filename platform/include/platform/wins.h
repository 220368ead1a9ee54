// The Windows file service calls of the platform's SDK (the appliance
// supplies the real ones): the WINS server and single keys of the Samba
// configuration "/usr/korr/etc/smb.conf".
//
// The stand-ins read and write smb.conf through the SDK's section reader and
// writer, so Samba's own parser reads what they leave: the WINS server is
// "wins server" of [global] (a missing key is no server).
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_WINS_H
#define KORR_PLATFORM_WINS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The WINS server ("" when none) into the buffer; 0, or -1 when smb.conf or
 * its [global] section cannot be read or the value does not fit. */
int KORRWinsGet(char *szBuf, int cbBuf);
/* Sets the WINS server ("" removes it from use); 0, or -1 (0x0D00) for a
 * text with a byte below 0x20 or 0x7F, -1 when smb.conf cannot be written. */
int KORRWinsSet(const char *szServer);
/* Sets one key of an existing section of smb.conf; 0, or -1 as
 * KORRWinsSet. */
int KORRWinsSetSectionKey(const char *szSection, const char *szKey, const char *szValue);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_WINS_H */
