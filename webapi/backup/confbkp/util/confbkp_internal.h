// Helpers private to the configuration backup's sources: the
// invalid-argument check and the SDK error suffix of log lines.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "confbkp/confbkp.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/volumetab.h"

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

// What an uploaded archive may unpack to: the members' sizes together, and
// the number of members and of the entries they make (each member with
// every folder its name implies, each path once). A unit's backup is a
// store of a few MiB, its key file and the keys of encrypted shares.
inline constexpr uint64_t kConfBkpMaxUnpackedBytes = 256ull << 20;
inline constexpr uint64_t kConfBkpMaxMembers = 10000;

// The sizes of the members of a gzip tar archive added up from its own
// headers, and their number, counted with the entries they make until a
// cap above is passed or a name is longer than a path (PATH_MAX) or one of
// its components longer than a file name (NAME_MAX). 0 when the whole
// archive was read, 1 when a cap was passed (the reading is stopped), 2
// when a member is one that is never unpacked (a ".." in a name, a link
// whose text leaves the folder, a device, a FIFO or a socket), -1 when it
// is no gzip tar archive or could not be read to its end (what was read is
// still counted). ConfBkpUntarDir unpacks only an archive counted whole,
// and counts again with the same caps as it unpacks.
int ConfBkpTarListedSize(const char *szTar, uint64_t *pBytes, uint64_t *pMembers);

// A folder only root may enter, for files root writes below a temporary
// folder that others may write into: made with mode 0700 when missing (with
// `must_be_new`, it must not exist yet), and refused unless it is a real
// folder, not a link, owned by this process's user with mode 0700, as seen
// on the opened folder. 0, or -1 with the reason logged.
int ConfBkpPrivateDirMake(const char *szDir, bool must_be_new);

// The same folder, taken whatever stands at its name: when that is not a
// private folder of this process's user (another user's folder, a link,
// a file, a folder open to others), a new private folder is swapped in for
// it in one step and what stood there is removed by descriptor, never
// followed. So nobody who may write into the parent folder can keep root
// from having it. 0, or -1 with the reason logged.
int ConfBkpPrivateDirTake(const char *szDir);

// Names the sources share: the store file, its settings table (key, value)
// and its share tables; the unit's key file and its defaults; the account
// that the network recycle service runs as.
inline constexpr char kConfBkpStoreName[] = "_Korr_ConfBkp.db";
inline constexpr char kConfBkpConfigTable[] = "confbkp_config_tb";
inline constexpr char kConfBkpShareTable[] = "confbkp_share_tb";
inline constexpr char kConfBkpShareNfsTable[] = "confbkp_share_nfs_rule_tb";
inline constexpr char kConfBkpSharePrivilegeIdTable[] = "confbkp_share_privilege_id_tb";
inline constexpr char kConfBkpUnitInfoFile[] = "/etc/korrinfo.conf";
inline constexpr char kConfBkpDefaultInfoFile[] = "/etc.defaults/korrinfo.conf";
inline constexpr char kConfBkpNrvName[] = "KorrinthNRV";

// Owners of the SDK's lists, maps and volume lists (std::unique_ptr deleters).
struct ConfBkpListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
struct ConfBkpHashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
struct ConfBkpVolumesFree {
  void operator()(KORR_MOUNT_VOL_INFO *list) const { KORRMountVolInfoFree(list); }
};

// Owner of an opened store: closed and freed.
struct ConfBkpHandleClose {
  void operator()(_tag_korr_confbkp *handle) const {
    KORRConfbkpClose(handle);
    free(handle);
  }
};

// True when the list is there and not empty.
inline bool ConfBkpListHasItems(const KLIBSZLIST *list) {
  return list != nullptr && list->count > 0;
}

// True when something (a link too) is at the path.
inline bool ConfBkpPathExists(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// A stored text that may be missing: "" for none.
inline const char *ConfBkpText(const char *sz) {
  return sz != nullptr ? sz : "";
}

// A whole decimal number of a stored text; false for an empty text or any
// other character (*pValue is then undefined).
inline bool ConfBkpWholeNumber(const char *szValue, unsigned long *pValue) {
  if (szValue == nullptr || *szValue == '\0') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  *pValue = strtoul(szValue, &end, 10);
  return errno == 0 && *end == '\0';
}

// An event of the backup log (type backup) with up to three arguments.
inline void ConfBkpEvent(int level, unsigned long id, const char *a1, const char *a2 = "",
                         const char *a3 = "") {
  KORRLogSet1(KORR_LOG_TYPE_BACKUP, level, id, a1, a2, a3, "");
}

// Arguments for a "korrerr=[0x%04X %s:%d]" suffix.
#define CONFBKP_KORRERR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
