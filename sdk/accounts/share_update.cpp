// Share update: validation, the "share_set" plug-ins around the store, the
// store and smb.conf dump under lock_smb, and the follow-ups of a change
// (share right map, share-to-share sync, file index). Also the ACL-share
// tests and the recycle-bin switches.
#include "korr/share_update.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "file_index_internal.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/acl.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/fileindex.h"
#include "korr/filelock.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "share_internal.h"

namespace {

using korr::accounts::SharePtr;

// Every message goes to syslog at LOG_ERR, so failures that are only logged and do not stop an
// update still show as errors.
#define LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#define HERE KLIBC_SOURCE_FILE, __LINE__

constexpr char kPluginModule[] = "share";
constexpr char kPluginEvent[] = "share_set";
// Timeout passed with the exclusive smb lock in StoreAndDump; if KLIBCFileLock fails, nothing is
// stored and the error is KLIBC_ERR_LOCK_FAILED.
constexpr int kSmbLockTimeout = 5;
// Extended attribute read only for paths on cluster volumes; only its exact value "no" rules the
// share out as an ACL share.
constexpr char kClusterAclAttribute[] = "korr.glusterfs.service.gshare.acl.supported";

// Ends the plug-in with KLIBPluginExit when a PluginPtr goes out of scope, so each return in
// KORRShareUpdate after a successful init releases it.
struct PluginDeleter {
  void operator()(KLIBPLUGIN *plugin) const { KLIBPluginExit(plugin); }
};
using PluginPtr = std::unique_ptr<KLIBPLUGIN, PluginDeleter>;

bool Present(const KORRSHARE *share) {
  return share != nullptr && share->szName != nullptr && share->szPath != nullptr;
}

int Fail(int code) {
  KLIBCErrSet(code);
  return -1;
}

// Status word for plug-ins: none of the four bits gives "normal"; ENCRYPTION gives "encrypt" with
// ENC_LOCKED and "decrypt" without; any other mix, such as FORBIDDEN alone, gives "other".
// Example: ENCRYPTION|FORBIDDEN yields "decrypt".
const char *StatusWord(uint32_t status) {
  constexpr uint32_t kAny =
      KORR_SHARE_ENC_LOCKED | KORR_SHARE_ENCRYPTION | KORR_SHARE_AUTODECRYPT | KORR_SHARE_FORBIDDEN;
  if (!(status & kAny)) {
    return "normal";
  }
  if (status & KORR_SHARE_ENCRYPTION) {
    return (status & KORR_SHARE_ENC_LOCKED) ? "encrypt" : "decrypt";
  }
  return "other";
}

int Enabled(const KORRSHARE &share) {
  return (share.status & KORR_SHARE_FORBIDDEN) ? 0 : 1;
}

// Both absent, or both present with the same bytes.
bool SameList(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return std::strcmp(a, b) == 0;
}

// Any difference in the WIN, ACL or SKIP_SMB_PERM bits or in the invalid, read or write lists is a
// permission change; other bits, such as encryption or recycle bin, are not.
bool PermissionChanged(const KORRSHARE &old_share, const KORRSHARE &new_share) {
  constexpr uint32_t kBits = KORR_SHARE_WIN | KORR_SHARE_ACL | KORR_SHARE_SKIP_SMB_PERM;
  if ((old_share.status & kBits) != (new_share.status & kBits)) {
    return true;
  }
  return !SameList(old_share.szInvalidUsers, new_share.szInvalidUsers) ||
         !SameList(old_share.szReadList, new_share.szReadList) ||
         !SameList(old_share.szWriteList, new_share.szWriteList);
}

// Unlike SameList, two null strings are unequal here, so a record with a null field matches no
// record, itself included.
bool SameText(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Lets KORRShareUpdate skip the store and the plug-ins; since SameText rejects nulls, a null
// comment or list always counts as a change.
bool SameRecord(const KORRSHARE &a, const KORRSHARE &b) {
  return SameText(a.szName, b.szName) && SameText(a.szComment, b.szComment) &&
         SameText(a.szPath, b.szPath) && SameText(a.szInvalidUsers, b.szInvalidUsers) &&
         SameText(a.szWriteList, b.szWriteList) && SameText(a.szReadList, b.szReadList) &&
         a.blBrowseable == b.blBrowseable && a.ftpFlags == b.ftpFlags && a.status == b.status &&
         a.keyLength == b.keyLength;
}

bool Bit(const KORRSHARE &share, uint32_t bit) {
  return (share.status & bit) != 0;
}

// Checks run in a fixed order and stop at the first failure, which sets its own KLIBC error code
// and returns -1; 0 means all passed.
int ValidateShare(const KORRSHARE &share) {
  KORR_VOLUME_PATH_INFO volume{};
  if (KORRVolumePathParse(share.szPath, &volume) != 0) {
    return Fail(KLIBC_ERR_NOT_VOLUME_PATH);
  }
  int fs_type = KORRGetFSType(volume.szVolPath, 0);
  if (fs_type == -1) {
    return Fail(KLIBC_ERR_NOT_VOLUME_PATH);
  }
  // An enabled share needs its volume path to be a mount point; a FORBIDDEN share skips this test.
  if (!Bit(share, KORR_SHARE_FORBIDDEN) && KORRFSDirIsMntPoint(volume.szVolPath) != 1) {
    return Fail(KLIBC_ERR_NOT_VOLUME_PATH);
  }
  int location = KORRShareLocTypeGet(share.szPath);
  if (location == 0) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  if (KORRShareNameCheck(share.szName) != 1) {
    return Fail(KLIBC_ERR_BAD_SHARE_NAME);
  }
  // For every location type but 2, the path must equal exactly the bin path, "/", then the share
  // name, so a trailing slash or a deeper folder fails.
  if (location != 2) {
    char bin[PATH_MAX];
    if (KORRShareBinPathGet(share.szPath, bin, sizeof bin) != 0 ||
        std::string(bin) + "/" + share.szName != share.szPath) {
      return Fail(KLIBC_ERR_NOT_VOLUME_PATH);
    }
  }
  if (Bit(share, KORR_SHARE_ACL) && KORRShareIsACLShareByPath(share.szName, share.szPath) != 1) {
    return Fail(KLIBC_ERR_BAD_SHARE_PATH);
  }
  // WIN needs ACL and SKIP_SMB_PERM needs WIN, so the valid stacks are none, ACL, ACL|WIN and
  // ACL|WIN|SKIP_SMB_PERM.
  if ((Bit(share, KORR_SHARE_WIN) && !Bit(share, KORR_SHARE_ACL)) ||
      (Bit(share, KORR_SHARE_SKIP_SMB_PERM) && !Bit(share, KORR_SHARE_WIN))) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  bool encrypted = Bit(share, KORR_SHARE_ENCRYPTION);
  // Encryption is accepted on location type 1, or on type 3 when the file-system type is 1 or 2.
  if (encrypted && !(location == 1 || (location == 3 && (fs_type == 1 || fs_type == 2)))) {
    return Fail(KLIBC_ERR_SHARE_ON_MOUNT_POINT);
  }
  if (!encrypted && (Bit(share, KORR_SHARE_AUTODECRYPT) || Bit(share, KORR_SHARE_ENC_LOCKED))) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  // System shares can never be encrypted and must sit on location type 1, or on type 3 only while
  // support_usb_volume is 1.
  if (KORRShareIsSystemShare(share.szName) == 1) {
    if (encrypted) {
      return Fail(KLIBC_ERR_SHARE_ON_MOUNT_POINT);
    }
    if (!(location == 1 || (location == 3 && KLIBCSupportGet("support_usb_volume") == 1))) {
      return Fail(KLIBC_ERR_NOT_VOLUME_PATH);
    }
  }
  return 0;
}

// ORIGIN_* arguments are set only when an old record is given, with a null old name or path sent
// as empty text; the && chains stop at the first failed set. PERMISSION_CHANGE is 0 when there is
// no old record.
int SetPluginArgs(KLIBPLUGIN *plugin, const KORRSHARE *old_share, const KORRSHARE &new_share,
                  int result) {
  auto text = [&](const char *name, const char *value) {
    return KLIBPluginSetArg(plugin, name, value) == 0;
  };
  auto number = [&](const char *name, int value) {
    return KLIBPluginSetArgInt(plugin, name, value) == 0;
  };
  if (old_share != nullptr &&
      !(text("ORIGIN_SHARE_STATUS", StatusWord(old_share->status)) &&
        text("ORIGIN_SHARE_NAME", old_share->szName ? old_share->szName : "") &&
        text("ORIGIN_SHARE_PATH", old_share->szPath ? old_share->szPath : "") &&
        number("ORIGIN_SHARE_ENABLE", Enabled(*old_share)))) {
    return -1;
  }
  bool changed = old_share != nullptr && PermissionChanged(*old_share, new_share);
  bool set = text("SHARE_STATUS", StatusWord(new_share.status)) &&
             text("SHARE_NAME", new_share.szName) && text("SHARE_PATH", new_share.szPath) &&
             number("SHARE_ENABLE", Enabled(new_share)) &&
             number("PERMISSION_CHANGE", changed ? 1 : 0) && number("RESULT", result);
  return set ? 0 : -1;
}

// Stores the record and rewrites smb.conf under lock_smb: 0 / -1.
int StoreAndDump(KORRSHARE *share) {
  // If the exclusive lock is not obtained, nothing is opened or written.
  if (KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE, kSmbLockTimeout) != 0) {
    return Fail(KLIBC_ERR_LOCK_FAILED);
  }
  int result = -1;
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr) {
    KLIBCErrSet(KLIBC_ERR_OPEN_FAILED);
  } else {
    if (KORRShareDBSet(db, share->szName, share) == 0 && KORRShareDBDump(db) == 0) {
      result = 0;
    }
    KORRShareDBClose(db);
  }
  // An unlock failure turns the result into -1 even when the record was already stored and dumped.
  if (KLIBCFileUnlock(KLIBC_LOCK_SMB) != 0) {
    KLIBCErrSet(KLIBC_ERR_UNLOCK_FAILED);
    result = -1;
  }
  return result;
}

// True only when the index database path can be derived and something exists there; lstat lets a
// dangling symlink count as present.
bool IndexDatabaseExists(const KORRSHARE &share) {
  std::string db_path;
  struct stat status;
  return korr::accounts::FIndexDbPathOf(share.szPath, &db_path) &&
         lstat(db_path.c_str(), &status) == 0;
}

// The folder a share's files are kept in: its path, or for an encrypted
// share the folder of its encrypted form.
bool StoragePath(const KORRSHARE &share, std::string *out) {
  if (!Bit(share, KORR_SHARE_ENCRYPTION)) {
    *out = share.szPath;
    return true;
  }
  char path[PATH_MAX];
  if (KLIBShareEncryptionPathGet(share.szPath, path, sizeof path) != 0) {
    LOG("%s:%d get encpath [%s] failed.", HERE, share.szPath);
    return false;
  }
  *out = path;
  return true;
}

bool ProgramExists(const char *path) {
  return access(path, X_OK) == 0;
}

// on==1 switches on and any other value switches off. A bit that already matches returns 0 with no
// write; otherwise the setter changes the record and KORRShareUpdate validates, stores and runs
// the plug-ins.
int RecycleSwitch(const char *szShare, int on, uint32_t bit, int (*set)(KORRSHARE *, int)) {
  KORRSHARE *share = nullptr;
  if (KORRShareGet(szShare, &share) != 0) {
    return -1;
  }
  SharePtr owner(share);
  bool current = Bit(*share, bit);
  if (current == (on == 1)) {
    return 0;
  }
  if (set(share, on == 1 ? 1 : 0) != 0) {
    return -1;
  }
  return KORRShareUpdate(share);
}

}  // namespace

extern "C" int KORRShareSetPluginInit(KLIBPLUGIN **ppPlugin) {
  if (ppPlugin == nullptr) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  if (KLIBPluginSdkInit(kPluginModule, kPluginEvent, ppPlugin) != 0) {
    LOG("%s:%d Fail to do plugin init[0x%04X %s:%d]", HERE, KLIBCErrGet(), KLIBCErrorGetFile(),
        KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}

// A null plug-in returns -1 with no error code, while an uninitialised plug-in returns 0 without
// running, so callers see success. The new record needs a non-empty name and path; the old one may
// be null.
extern "C" int KORRShareSetPluginRun(int action, KLIBPLUGIN *pPlugin, KORRSHARE *pOld,
                                     KORRSHARE *pNew, int result) {
  if (pPlugin == nullptr) {
    return -1;
  }
  if (!Present(pNew) || pNew->szName[0] == '\0' || pNew->szPath[0] == '\0') {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  if (!KLIBPluginIsInit(pPlugin)) {
    return 0;
  }
  return korr::io::AtBoundary(-1, [&] {
    if (SetPluginArgs(pPlugin, pOld, *pNew, result) != 0) {
      return -1;
    }
    return KLIBPluginAction(pPlugin, action);
  });
}

extern "C" int KORRShareValidate(KORRSHARE *pShare) {
  if (!Present(pShare)) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  return korr::io::AtBoundary(-1, [&] { return ValidateShare(*pShare); });
}

// The stored record is fetched by name; the new one must validate, keep the path and keep the
// encryption state. An unchanged record returns 0 without plug-ins; otherwise PRE plug-in, store,
// follow-up and POST plug-in run in that order.
extern "C" int KORRShareUpdate(KORRSHARE *pShare) {
  if (!Present(pShare)) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  return korr::io::AtBoundary(-1, [&] {
    KORRSHARE *stored = nullptr;
    if (KORRShareGet(pShare->szName, &stored) != 0) {
      return -1;
    }
    SharePtr old_share(stored);
    // ORed in before validation and the sameness test, so a default bit the stored record lacks
    // makes the records differ and forces a store.
    pShare->status |= static_cast<uint32_t>(KORRShareDefaultMediaIndexGet(pShare->szName));
    if (KORRShareValidate(pShare) != 0) {
      return -1;
    }
    if (stored->szPath == nullptr || std::strcmp(stored->szPath, pShare->szPath) != 0) {
      return Fail(KLIBC_ERR_BAD_PARAMETERS);
    }
    int old_index = 0;
    int new_index = 0;
    int old_encrypted = 0;
    int new_encrypted = 0;
    if (KORRShareFileIndexStatusGet(stored, &old_index) != 0 ||
        KORRShareFileIndexStatusGet(pShare, &new_index) != 0 ||
        KORRShareIsEncryptionGet(stored, &old_encrypted) != 0 ||
        KORRShareIsEncryptionGet(pShare, &new_encrypted) != 0) {
      LOG("%s:%d Can't get share status.", HERE);
      return -1;
    }
    // Free space is checked only when the file index goes from off to on; a negative result keeps
    // its own error, and 0 fails with KLIBC_ERR_WRITE_FAILED.
    if (!old_index && new_index) {
      int enough = KORRIndexFIndexIsSpaceEnough(pShare->szPath);
      if (enough < 0) {
        return -1;
      }
      if (enough == 0) {
        return Fail(KLIBC_ERR_WRITE_FAILED);
      }
    }
    if (old_encrypted != new_encrypted) {
      return Fail(KLIBC_ERR_BAD_PARAMETERS);
    }
    if (SameRecord(*stored, *pShare)) {
      return 0;
    }
    // An index being switched off is removed by the follow-up, once the
    // new record is stored: a failed store keeps the index.
    KLIBPLUGIN *raw_plugin = nullptr;
    if (KORRShareSetPluginInit(&raw_plugin) != 0) {
      return -1;
    }
    PluginPtr plugin(raw_plugin);
    // A failing PRE run is only logged; the store still goes ahead.
    if (KORRShareSetPluginRun(KLIBPLUGIN_ACTION_PRE, plugin.get(), stored, pShare, 0) < 0) {
      LOG("%s:%d Fail to execute share plugin (PRE)", HERE);
    }
    int result = StoreAndDump(pShare);
    // Saved right after the store so errors set by the follow-up or the POST plug-in cannot
    // replace the store's own code.
    int saved_code = KLIBCErrGet();
    if (result == 0) {
      KORRShareUpdateFollowUp(stored, pShare);
    }
    // POST also runs after a failed store, with the store result as RESULT.
    if (KLIBPluginIsInit(plugin.get()) &&
        KORRShareSetPluginRun(KLIBPLUGIN_ACTION_POST, plugin.get(), stored, pShare, result) < 0) {
      LOG("%s:%d Fail to execute share plugin (POST)", HERE);
    }
    if (KLIBCErrGet() != saved_code) {
      KLIBCErrSet(saved_code);
    }
    return result;
  });
}

// Returns nothing: each failure below is only logged, and only missing records set an error code.
extern "C" void KORRShareUpdateFollowUp(KORRSHARE *pOld, KORRSHARE *pNew) {
  if (!Present(pOld) || !Present(pNew)) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return;
  }
  korr::io::AtBoundary(0, [&] {
    int old_index = 0;
    int new_index = 0;
    // A failed read is logged and the run goes on; flags the call did not fill stay 0, which reads
    // as index off.
    if (KORRShareFileIndexStatusGet(pOld, &old_index) != 0 ||
        KORRShareFileIndexStatusGet(pNew, &new_index) != 0) {
      LOG("%s:%d Can't get share status.", HERE);
    }
    if (KORRShareMapSet(pOld->szName, pNew, nullptr) != 0) {
      LOG("%s:%d Failed to set share right map: old name: %s, new name: %s, errno=0x%04X", HERE,
          pOld->szName, pNew->szName, KLIBCErrGet());
    }
    if (KORRK2KWatchedShareUpdate(pOld, pNew) != 0) {
      LOG("%s:%d Failed to update K2K watched share. remove share:[%s], add share:[%s]", HERE,
          pOld->szName, pNew->szName);
    }
    // Off to on enables under the new name, on to off disables under the old name, and on to on
    // enables again only when the index database is missing.
    if (!old_index && new_index) {
      KORRShareFIndexSet(KORR_FINDEX_ENABLE, pNew->szName);
    } else if (old_index && !new_index) {
      KORRShareFIndexSet(KORR_FINDEX_DISABLE, pOld->szName);
    } else if (old_index && new_index && !IndexDatabaseExists(*pNew)) {
      KORRShareFIndexSet(KORR_FINDEX_ENABLE, pNew->szName);
    }
    return 0;
  });
}

extern "C" int KORRK2KWatchedShareUpdate(KORRSHARE *pOld, KORRSHARE *pNew) {
  if (!Present(pOld) || !Present(pNew)) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  // Returns 0 and does nothing when support_k2k is not 1, the old name is empty, or any of the
  // three programs is not executable.
  if (KLIBCSupportGet("support_k2k") != 1 || pOld->szName[0] == '\0' ||
      !ProgramExists(KORR_K2K_RM_WATCHED) || !ProgramExists(KORR_K2K_ADD_WATCHED) ||
      !ProgramExists(KORR_K2K_SYNC_REALTIME)) {
    return 0;
  }
  return korr::io::AtBoundary(-1, [&] {
    std::string old_path;
    std::string new_path;
    // Storage paths are compared, so for an encrypted share its encrypted folder is used.
    if (!StoragePath(*pOld, &old_path) || !StoragePath(*pNew, &new_path)) {
      return -1;
    }
    const char *old_enc = Bit(*pOld, KORR_SHARE_ENCRYPTION) ? "1" : "0";
    const char *new_enc = Bit(*pNew, KORR_SHARE_ENCRYPTION) ? "1" : "0";
    // On a path change the old watch is removed and a new one added; if the add fails, the removal
    // stands and -1 is returned.
    if (old_path != new_path) {
      int ret = KLIBCExec(KORR_K2K_RM_WATCHED, pOld->szName, old_path.c_str(), old_enc, "0");
      if (ret < 0) {
        LOG("%s:%d Failed to remove K2K fake shares. shareName:[%s]  ret:[%d]", HERE, pOld->szName,
            ret);
        return -1;
      }
      ret = KLIBCExec(KORR_K2K_ADD_WATCHED, pOld->szName, pNew->szName, new_path.c_str(), new_enc);
      if (ret < 0) {
        LOG("%s:%d Failed to create K2K fake shares. shareName:[%s]  ret:[%d]", HERE, pNew->szName,
            ret);
        return -1;
      }
      return 0;
    }
    // With the same path, only an AUTODECRYPT change calls the realtime sync, under the new name.
    if (Bit(*pOld, KORR_SHARE_AUTODECRYPT) != Bit(*pNew, KORR_SHARE_AUTODECRYPT)) {
      int ret = KLIBCExec(KORR_K2K_SYNC_REALTIME, pNew->szName, nullptr, nullptr, nullptr);
      if (ret < 0) {
        LOG("%s:%d Sync AutoMount-changed share error. shareName:[%s]  ret:[%d]", HERE,
            pNew->szName, ret);
        return -1;
      }
    }
    return 0;
  });
}

extern "C" int KORRRecycleHomeShareStatusSet(int on) {
  return KLIBCINFOSetKeyValue("enable_homeshare_recyclebin", on == 1 ? "yes" : "no");
}

extern "C" int KORRRecycleStatusSet(const char *szShare, int on) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szShare, KLIBC_ERR_BAD_PARAMETERS, -1);
  if (strcasecmp(szShare, "home") == 0) {
    return KORRRecycleHomeShareStatusSet(on);
  }
  return korr::io::AtBoundary(-1, [&] {
    return RecycleSwitch(szShare, on, KORR_SHARE_RECYCLE, &KORRShareRecycleStatusSet);
  });
}

extern "C" int KORRRecycleAdminOnlyStatusSet(const char *szShare, int on) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szShare, KLIBC_ERR_BAD_PARAMETERS, -1);
  if (strcasecmp(szShare, "home") == 0) {
    return 0;
  }
  return korr::io::AtBoundary(-1, [&] {
    return RecycleSwitch(szShare, on, KORR_SHARE_RECYCLE_ADMIN_ONLY,
                         &KORRShareRecycleAdminOnlyStatusSet);
  });
}

// Returns 1 or 0, with null arguments giving 0; each test can only rule the share out, and finally
// only location types 1, 3 and 4 pass.
extern "C" int KORRShareIsACLShareByPath(const char *szName, const char *szPath) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szName, KLIBC_ERR_BAD_PARAMETERS, 0);
  KLIBC_CHECK_ARGUMENT(NULL != szPath, KLIBC_ERR_BAD_PARAMETERS, 0);
  int location = KORRShareLocTypeGet(szPath);
  KORR_VOLUME_PATH_INFO volume{};
  if (KORRVolumePathParse(szPath, &volume) != 0) {
    return 0;
  }
  if (KORRACLIsSupport(volume.szVolPath, -1, KORR_ACL_TYPE_INHERIT) != 1) {
    return 0;
  }
  if (strcasecmp(szName, "photo") == 0 || strcasecmp(szName, "surveillance") == 0) {
    return 0;
  }
  if (volume.iLocationType == KORR_VOLUME_LOC_CLUSTER) {
    char value[16] = {};
    // At most 15 bytes are read into a zeroed buffer; a missing attribute or any value but exactly
    // "no" leaves the share eligible.
    ssize_t length = getxattr(szPath, kClusterAclAttribute, value, sizeof value - 1);
    if (length >= 0 && std::string_view(value, static_cast<size_t>(length)) == "no") {
      return 0;
    }
  }
  return location == 1 || location == 3 || location == 4 ? 1 : 0;
}

extern "C" int KORRShareIsACLShare(const char *szShare) {
  if (szShare == nullptr) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  KORRSHARE *share = nullptr;
  if (KORRShareGet(szShare, &share) != 0) {
    return -1;
  }
  SharePtr owner(share);
  return KORRShareIsACLShareByPath(share->szName, share->szPath);
}

// Every failure returns 0: Fail gives -1, and adding 1 makes it 0 while the error code stays set.
extern "C" int KORRShareIsACLShareByCwd(const char *szPath) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szPath, KLIBC_ERR_BAD_PARAMETERS, 0);
  return korr::io::AtBoundary(0, [&] {
    std::string path = szPath;
    if (path.empty() || path[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        return Fail(KLIBC_ERR_BAD_PARAMETERS) + 1;
      }
      path = std::string(cwd) + "/" + path;
    }
    // "/volume<...>/<share>[/...]"
    std::string_view rest = path;
    if (!rest.starts_with("/volume")) {
      return Fail(KLIBC_ERR_BAD_PARAMETERS) + 1;
    }
    // The share is the second component: "/volume1/docs/a.txt" gives volume_end 8 and share
    // "docs"; "/volume1/" fails because nothing follows the slash, and "/volume1//x" fails on an
    // empty name.
    size_t volume_end = rest.find('/', 1);
    if (volume_end == std::string_view::npos || volume_end + 1 >= rest.size()) {
      return Fail(KLIBC_ERR_BAD_PARAMETERS) + 1;
    }
    std::string_view share = rest.substr(volume_end + 1);
    share = share.substr(0, share.find('/'));
    if (share.empty()) {
      return Fail(KLIBC_ERR_BAD_PARAMETERS) + 1;
    }
    return KORRShareIsACLShareByPath(std::string(share).c_str(), path.c_str());
  });
}
