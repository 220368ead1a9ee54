// Share calls of the platform's SDK beyond ours (the appliance supplies the
// real ones): creating and renaming shares, default records and ACLs, the
// encryption flags of a record, locking an encrypted share and its key file.
//
// The stand-ins work on the SDK's share database and regenerate smb.conf
// under the share lock, as the SDK's own update does, so every lookup sees
// what they wrote. Key files live in KORR_SHARE_KEY_DIR (mode 0700), one
// file "<share name>.key" (mode 0600) per encrypted share.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name. Cluster shares are not made here.
#ifndef KORR_PLATFORM_SHARE_OPS_H
#define KORR_PLATFORM_SHARE_OPS_H

#include "korr/share.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SHARE_KEY_DIR "/usr/korr/etc/encshare_keys"
/* The largest key file the import takes. */
#define KORR_SHARE_KEY_FILE_MAX 4096

/* Stores a new share and makes its folder (for an encrypted share the
 * folder of its encrypted form, "@name@"), mode 0777, an existing folder
 * kept; a link in its place is refused. -1 with 0x1200 for a name that
 * fails KORRShareNameCheck, 0x1300 when the name is taken, 0x9A00 for a
 * relative path, 0x0D00 for a record KORRShareValidate refuses. */
int KORRShareCreate(KORRSHARE *pShare);
/* Renames the share and its folder (same parent folder, new last
 * component; a change of letter case only keeps the folder). -1 with
 * 0x1400 when the old share does not exist, 0x1300 when the new name is
 * another share's, 0x1200 for a refused new name. */
int KORRShareRename(const char *szOldName, const char *szNewName);
/* The default record of a new share: KORRShareDefaultGet in
 * platform/share_snapshot.h. */
/* Gives the share's folder the default ACL: the administrators group (gid
 * 101) allowed everything, inherited by files and folders. */
int KORRShareDefaultAclSet(KORRSHARE *pShare);
/* Sets (1) or clears (0) the encryption bit 0x2 / the auto-decrypt bit 0x4
 * of the record in memory. */
int KLIBShareIsEncryptionSet(KORRSHARE *pShare, int blEncrypt);
int KLIBShareIsAutoDecryptSet(KORRSHARE *pShare, int blAutoDecrypt);
/* Locks an encrypted share: its stored status gains 0x1 (locked). */
int KORRShareEncShareUnmount(KORRSHARE *pShare);
/* The path of the share's key file; -1 with 0x0600 when it has none. */
int KORRShareEncKeyFileGet(KORRSHARE *pShare, char *szPath, int cbPath);
/* Copies the key file (a regular file of at most KORR_SHARE_KEY_FILE_MAX
 * bytes, opened without following a link) to the share's key file. With
 * blAutoDecrypt the stored share gains the auto-decrypt bit. -1 with 0x0D00
 * for a link, another kind of file or a larger one. */
int KORRShareEncKeyFileImport(const char *szKeyFile, int blAutoDecrypt, KORRSHARE *pShare);
/* Removes the share's key file; 0 also when it has none. */
int KORRShareEncKeyFileUnlink(KORRSHARE *pShare);
/* 1 for a name in the encrypted form "@name@", else 0. */
int IsEncryptionShareName(const char *szName);

/* Share lookups of the platform's SDK (share_lookup.cpp). */
/* Non-zero when szPath is the recycle bin of a share: the folder "#recycle"
 * directly in the folder of a share of that name's parent. */
int KORRShareIsShareRecycle(const char *szPath);
/* 0 with *pExists 1 when a share of the name exists, 0 when none has it;
 * -1 for a missing argument (0x0D00) or a share database that cannot be
 * read. */
int KLIBShareIsExist(const char *szName, int *pExists);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SHARE_OPS_H */
