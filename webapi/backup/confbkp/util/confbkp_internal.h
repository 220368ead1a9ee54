// Helpers private to the configuration backup's sources: the
// invalid-argument check and the SDK error suffix of log lines.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "confbkp/confbkp.h"
#include "korr/error.h"

// Fails with `failure` when cond is false: logs the condition as written
// (text), records 0x0D00 at this place.
#define CONFBKP_ARG_CHECK(cond, text, failure)                                              \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      confbkp_message(0, "%s:%d Invaild Argument (%s)=[%d]\n", kSource, __LINE__, text, 0); \
      KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);                           \
      return failure;                                                                       \
    }                                                                                       \
  } while (0)

// Caps on what an uploaded backup may make the restore hold: any one value
// of its store, the rows and the bytes of one query's result, and the size
// of its key file "config_info" (which bounds its lines).
inline constexpr int kConfBkpMaxValueBytes = 1 << 20;
inline constexpr int kConfBkpMaxQueryRows = 1 << 18;
inline constexpr size_t kConfBkpMaxQueryBytes = 64 << 20;
inline constexpr off_t kConfBkpMaxInfoBytes = 64 << 10;

// KLIBCFileGetKeyValue on a key file of an uploaded backup: only a regular
// file at the name itself (no link, no FIFO) of at most kConfBkpMaxInfoBytes.
// The same results; a file refused is -1 with 0x0900 recorded.
int ConfBkpInfoValueGet(const char *szPath, const char *szKey, char *szBuf, int cbBuf);

// What an uploaded archive may unpack to: the members' sizes together and
// their number. A unit's backup is a store of a few MiB, its key file and
// the keys of encrypted shares.
inline constexpr uint64_t kConfBkpMaxUnpackedBytes = 256ull << 20;
inline constexpr uint64_t kConfBkpMaxMembers = 10000;

// The sizes of the members of a gzip tar archive added up from its listing
// (tar -tvz), and their number, both counted until a cap above is passed.
// 0 when the whole archive was listed, 1 when a cap was passed (the listing
// is stopped), -1 when tar could not list it all (what it listed is still
// counted).
int ConfBkpTarListedSize(const char *szTar, uint64_t *pBytes, uint64_t *pMembers);

// A folder only root may enter, for files root writes below a temporary
// folder that others may write into: made with mode 0700 when missing (with
// `must_be_new`, it must not exist yet), and refused unless it is a real
// folder, not a link, owned by this process's user with mode 0700, as seen
// on the opened folder. 0, or -1 with the reason logged.
int ConfBkpPrivateDirMake(const char *szDir, bool must_be_new);

// Arguments for a "korrerr=[0x%04X %s:%d]" suffix.
#define CONFBKP_KORRERR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
