// The share database: one B-tree file of the key/value layer, keyed by the
// upper-cased share name (with its NUL), each value a packed record.
//
// Readers outside a caller's own handle (the public getters and
// enumerations) hold the share lock shared for five seconds and open their
// own handle. Every value read is unpacked against the size the database
// returned; an enumeration ends only at the end of the records, any other
// failure fails it.
#include <fcntl.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "korr/bdb.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/share.h"
#include "korr/volume.h"
#include "share_internal.h"

namespace {

using korr::accounts::DbBuffers;
using korr::accounts::kShareBin;
using korr::accounts::kShareLockTimeout;
using korr::accounts::ShareKey;
using korr::accounts::SharePtr;
using korr::accounts::UnpackShareValue;
using korr::core::Guarded;

// Keys are stored with their terminating NUL, so "PUBLIC" is looked up with a size of 7.
int KeySize(const std::string &key) {
  return static_cast<int>(key.size() + 1);
}

// Holds the share lock shared; Release() reports a failed unlock.
class SharedShareLock {
 public:
  // The lock is taken at construction with kShareLockTimeout. Callers must check held() before
  // using the database.
  SharedShareLock() {
    held_ = KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_SHARED, kShareLockTimeout) == 0;
    if (!held_)
      KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
  }
  // A failed unlock during destruction is not reported; call Release() to see it.
  ~SharedShareLock() { Release(); }
  SharedShareLock(const SharedShareLock &) = delete;
  SharedShareLock &operator=(const SharedShareLock &) = delete;
  bool held() const { return held_; }
  bool Release() {
    if (!held_)
      return true;
    // Cleared before unlocking, so a second Release or the destructor never unlocks twice, even
    // after a failed unlock.
    held_ = false;
    if (KLIBCFileUnlock(KLIBC_LOCK_SMB) == 0)
      return true;
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return false;
  }

 private:
  bool held_ = false;
};

struct ShareDbCloser {
  void operator()(KORRSHAREDB *db) const { KORRShareDBClose(db); }
};
using ShareDbPtr = std::unique_ptr<KORRSHAREDB, ShareDbCloser>;

// Opens through the public opener, so the open mode follows OpenDb: read-write when the process
// can become root.
ShareDbPtr OpenForReading() {
  ShareDbPtr db(KORRShareDBOpen());
  if (!db)
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  return db;
}

// Raises the effective uid to 0 to open the file read-write, creating it if needed; otherwise it
// opens read-only. The wrapper is calloc'd and released by KORRShareDBClose with free.
KORRSHAREDB *OpenDb() {
  uid_t previous = geteuid();
  bool root = previous == 0 || seteuid(0) == 0;
  int flags = root ? O_RDWR | O_CREAT : O_RDONLY;
  KLIBCBDB *handle = KLIBCBdbOpen(KORR_SHARE_DB_PATH, flags, 0);
  // The uid is restored only when it was changed here. A failed restore is logged, but the handle
  // is still returned.
  if (previous != 0 && root && seteuid(previous) != 0)
    syslog(LOG_ERR, "%s:%d seteuid(%d) failed", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<int>(previous));
  if (handle == nullptr) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbOpen [%s] failed.[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KORR_SHARE_DB_PATH, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return nullptr;
  }
  auto *db = static_cast<KORRSHAREDB *>(calloc(1, sizeof(KORRSHAREDB)));
  if (db == nullptr) {
    KLIBCBdbClose(handle);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  db->pDb = handle;
  return db;
}

// Any failed read counts as absent, not just a missing key.
bool HasRecord(KORRSHAREDB *db, const std::string &key) {
  DbBuffers buffers;
  return KLIBCBdbGet(db->pDb, key.c_str(), KeySize(key), &buffers.value, &buffers.value_size) == 0;
}

int GetShare(KORRSHAREDB *db, const char *name, KORRSHARE **share) {
  if (db == nullptr || name == nullptr || share == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string key;
  if (!ShareKey(name, &key))
    return -1;
  DbBuffers buffers;
  // Only not-found is translated to share-not-found; other database errors keep their own code.
  if (KLIBCBdbGet(db->pDb, key.c_str(), KeySize(key), &buffers.value, &buffers.value_size) != 0) {
    if (KLIBCErrGet() == KLIBC_ERR_NOT_FOUND)
      KLIBC_ERR(KLIBC_ERR_SHARE_NOT_FOUND);
    return -1;
  }
  return UnpackShareValue(buffers.value, static_cast<size_t>(buffers.value_size), share);
}

// The record is packed from a fresh allocation of the share, which also supplies the packed length
// cbPacked that is stored.
int StoreShare(KORRSHAREDB *db, const std::string &key, const KORRSHARE &share) {
  SharePtr copy(KORRShareAlloc(&share));
  if (!copy)
    return -1;
  std::unique_ptr<char, decltype(&free)> packed(KORRShareDBPack(copy.get()), free);
  if (!packed)
    return -1;
  return KLIBCBdbSet(db->pDb, key.c_str(), KeySize(key), packed.get(),
                     static_cast<int>(copy->cbPacked));
}

// With no old name the share is new. An old name whose key equals the new key is an update: "docs"
// to "Docs" both give the same key when ShareKey upper-cases them. Any other old name is a rename.
int SetShare(KORRSHAREDB *db, const char *old_name, KORRSHARE *share) {
  if (db == nullptr || share == nullptr || share->szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string key;
  if (!ShareKey(share->szName, &key))
    return -1;
  std::string old_key = key;
  if (old_name != nullptr && !ShareKey(old_name, &old_key))
    return -1;
  bool rename = old_name != nullptr && old_key != key;
  bool update = old_name != nullptr && !rename;
  // A new share, or a rename, never takes the key of another share.
  if (!update && HasRecord(db, key)) {
    KLIBC_ERR(KLIBC_ERR_SHARE_EXISTS);
    return -1;
  }
  if (StoreShare(db, key, *share) != 0)
    return -1;
  if (!rename)
    return 0;
  // The renamed record is stored: drop the old key. Should that fail, take
  // the new record back out, so the share is found under one name only.
  if (KLIBCBdbDelete(db->pDb, old_key.c_str(), KeySize(old_key)) == 0 ||
      KLIBCErrGet() == KLIBC_ERR_NOT_FOUND)
    return 0;
  // Saved because the rollback delete may replace the error code.
  int code = KLIBCErrGet();
  KLIBCBdbDelete(db->pDb, key.c_str(), KeySize(key));
  KLIBC_ERR(code);
  return -1;
}

int DeleteShare(KORRSHAREDB *db, const char *name) {
  if (db == nullptr || name == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string key;
  if (!ShareKey(name, &key)) {
    syslog(LOG_ERR, "%s:%d KLIBCUnicodeUTF8StrUpper [%s] failed.", KLIBC_SOURCE_FILE, __LINE__,
           name);
    return -1;
  }
  return KLIBCBdbDelete(db->pDb, key.c_str(), KeySize(key));
}

// Returns 1 when the raw key exists and 0 otherwise. The caller supplies the key length, including
// any NUL. When out is given, it receives the value up to its first NUL, cut to fit: with out_size
// 4 and value "abcdef", out gets "abc".
int CheckExists(KORRSHAREDB *db, const char *key, int key_length, char *out, int out_size) {
  if (db == nullptr || key == nullptr || key_length <= 0 || (out_size > 0 && out == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  DbBuffers buffers;
  if (KLIBCBdbGet(db->pDb, key, key_length, &buffers.value, &buffers.value_size) != 0) {
    KLIBC_ERR(KLIBC_ERR_SHARE_NOT_FOUND);
    return 0;
  }
  // With no buffer, only existence is reported.
  if (out == nullptr || out_size <= 0)
    return 1;
  std::string_view value(buffers.value, static_cast<size_t>(buffers.value_size));
  size_t end = value.find('\0');
  // A value with no NUL leaves out empty but still reports the key as found.
  if (end == std::string_view::npos) {
    out[0] = '\0';
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return 1;
  }
  size_t length = std::min(end, static_cast<size_t>(out_size - 1));
  memcpy(out, value.data(), length);
  out[length] = '\0';
  return 1;
}

// The next record of the handle's cursor (meta keys skipped).
int CursorNext(KORRSHAREDB *db, KORRSHARE **share) {
  if (db == nullptr || share == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DbBuffers buffers;
  // Reads the record at the cursor; WalkShares moves the cursor between reads.
  if (KLIBCBdbCursorGet(db->pDb, 1, &buffers.key, &buffers.key_size, &buffers.value,
                        &buffers.value_size) != 0)
    return -1;
  return UnpackShareValue(buffers.value, static_cast<size_t>(buffers.value_size), share);
}

// Walks every share record from the first, calling visit(record) until it
// returns false. 0 at the end of the records, -1 on any other failure.
template <typename Visit>
int WalkShares(KORRSHAREDB *db, Visit &&visit) {
  // The cursor is set to the first record, then moved to the next after each read and before the
  // visit, so the visitor may keep or release the record.
  if (KLIBCBdbCursorSetType(db->pDb, KLIBC_BDB_CURSOR_FIRST) != 0)
    return -1;
  KORRSHARE *raw = nullptr;
  for (;;) {
    int step = CursorNext(db, &raw);
    // Whatever CursorNext allocated is owned here, even when it failed.
    SharePtr record(raw);
    raw = nullptr;
    if (step != 0)
      return KLIBCErrGet() == KLIBC_ERR_DB_END ? 0 : -1;
    if (KLIBCBdbCursorSetType(db->pDb, KLIBC_BDB_CURSOR_NEXT) != 0)
      return -1;
    if (!visit(record))
      return 0;
  }
}

// A USB share matches only when its path is the volume path itself, not a folder inside it.
bool IsUsbPartitionShare(const KORRSHARE &share) {
  KORR_VOLUME_PATH_INFO info{};
  return KORRVolumePathParse(share.szPath, &info) == 0 &&
         info.iLocationType == KORR_VOLUME_LOC_USB && strcmp(share.szPath, info.szVolPath) == 0;
}

bool IsSataShare(const KORRSHARE &share) {
  return strncmp(share.szPath, "/volumeSATA", 11) == 0;
}

bool IsClusterShare(const KORRSHARE &share) {
  KORR_VOLUME_PATH_INFO info{};
  return KORRVolumePathParse(share.szPath, &info) == 0 &&
         info.iLocationType == KORR_VOLUME_LOC_CLUSTER;
}

// Returns 0 when any type bit in the mask matches, and -1 for no match as well as for bad
// arguments. The mask must lie in 1..KORR_SHARE_TYPE_ALL.
int TypeMatched(const KORRSHARE *share, int mask) {
  if (share == nullptr || share->szPath == nullptr || mask < 1 || mask > KORR_SHARE_TYPE_ALL) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool usb = IsUsbPartitionShare(*share);
  bool cluster = IsClusterShare(*share);
  bool sata = IsSataShare(*share);
  // Local means none of the other three locations and no encryption bit.
  bool local = !usb && !cluster && !sata && (share->status & KORR_SHARE_ENCRYPTION) == 0;
  // The two masked bits are compared as a number: 3 matches ENC_LOCKED and 2 matches ENC_MOUNTED.
  uint32_t encryption = share->status & (KORR_SHARE_ENCRYPTION | KORR_SHARE_ENC_LOCKED);
  if (((mask & KORR_SHARE_TYPE_USB) && usb) || ((mask & KORR_SHARE_TYPE_CLUSTER) && cluster) ||
      ((mask & KORR_SHARE_TYPE_SATA) && sata) || ((mask & KORR_SHARE_TYPE_LOCAL) && local) ||
      ((mask & KORR_SHARE_TYPE_ENC_LOCKED) && encryption == 3) ||
      ((mask & KORR_SHARE_TYPE_ENC_MOUNTED) && encryption == 2))
    return 0;
  return -1;
}

// Runs body(db) under the shared lock with a handle of its own.
template <typename Body>
int WithReadHandle(Body &&body) {
  // The lock is taken before the handle, and the handle is closed before the lock is released. A
  // failed unlock turns even a successful body result into -1.
  SharedShareLock lock;
  if (!lock.held())
    return -1;
  ShareDbPtr db = OpenForReading();
  if (!db)
    return -1;
  int result = body(db.get());
  db.reset();
  if (!lock.Release())
    return -1;
  return result;
}

// *list must already be an allocated list; the names of taken records are pushed onto it. Returns
// the number taken, or -1.
int EnumShares(KLIBSZLIST **list, KORRSHARE_ENUM_FILTER *filter) {
  if (list == nullptr || *list == nullptr || filter == nullptr || filter->callback == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int count = 0;
  bool failed = false;
  int walked = WithReadHandle([&](KORRSHAREDB *db) {
    return WalkShares(db, [&](const SharePtr &record) {
      // TAKE pushes the name; STOP ends early, still as success; FAIL fails the call; any other
      // value skips the record.
      switch (filter->callback(record.get(), filter->pData)) {
        case KORR_SHARE_FILTER_TAKE:
          if (KLIBCSzListPush(list, record->szName) < 0) {
            failed = true;
            return false;
          }
          ++count;
          return true;
        case KORR_SHARE_FILTER_STOP:
          return false;
        case KORR_SHARE_FILTER_FAIL:
          failed = true;
          return false;
        default:
          return true;
      }
    });
  });
  // For example, three names taken before the end gives 3. On -1, names already pushed stay in the
  // list.
  return walked != 0 || failed ? -1 : count;
}

// True when the record's path holds path: the same side of "@sharebin",
// and path is the record's path or lies below it.
bool HoldsPath(const KORRSHARE &share, std::string_view path) {
  // With "/volume1/docs" as the record path, "/volume1/docs" and "/volume1/docs/a" match but
  // "/volume1/docs2" does not. Either both paths contain kShareBin or neither may.
  std::string_view own(share.szPath);
  bool own_bin = own.find(kShareBin) != std::string_view::npos;
  bool path_bin = path.find(kShareBin) != std::string_view::npos;
  if (own_bin != path_bin || own.empty() || !path.starts_with(own))
    return false;
  return path.size() == own.size() || path[own.size()] == '/';
}

// Returns the first record in cursor order that holds the path, not the deepest one.
int GetByPath(KORRSHAREDB *db, const char *path, int type, KORRSHARE **share) {
  if (db == nullptr || path == nullptr || share == nullptr || type != KORR_SHARE_ATTR_PATH) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool found = false;
  int walked = WalkShares(db, [&](SharePtr &record) {
    if (!HoldsPath(*record, path))
      return true;
    // Whatever *share held is passed to KORRShareFree before the match replaces it, so the caller
    // passes null or a record it owns.
    KORRShareFree(*share);
    *share = record.release();
    found = true;
    return false;
  });
  if (walked != 0)
    return -1;
  if (!found) {
    KLIBC_ERR(KLIBC_ERR_SHARE_NOT_FOUND);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

KORRSHAREDB *KORRShareDBOpen(void) {
  return Guarded(static_cast<KORRSHAREDB *>(nullptr), [] { return OpenDb(); });
}

// Closes the database handle and frees the wrapper; the pointer is invalid afterwards.
int KORRShareDBClose(KORRSHAREDB *pDb) {
  if (pDb == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (pDb->pDb != nullptr)
    KLIBCBdbClose(pDb->pDb);
  pDb->pDb = nullptr;
  free(pDb);
  return 0;
}

int KORRShareDBGet(KORRSHAREDB *pDb, const char *szName, KORRSHARE **ppShare) {
  return Guarded(-1, [&] { return GetShare(pDb, szName, ppShare); });
}

int KORRShareDBSet(KORRSHAREDB *pDb, const char *szOldName, KORRSHARE *pShare) {
  return Guarded(-1, [&] { return SetShare(pDb, szOldName, pShare); });
}

int KORRShareDBDelete(KORRSHAREDB *pDb, const char *szName) {
  return Guarded(-1, [&] { return DeleteShare(pDb, szName); });
}

// Failures report 0, the same as a missing key.
int KORRShareDBCheckExists(KORRSHAREDB *pDb, const char *szKey, int keyLen, char *szOut,
                           int cbOut) {
  return Guarded(0, [&] { return CheckExists(pDb, szKey, keyLen, szOut, cbOut); });
}

int KORRShareDBCursorGet(KORRSHAREDB *pDb, KORRSHARE **ppShare) {
  return Guarded(-1, [&] { return CursorNext(pDb, ppShare); });
}

int KORRShareDBEnumTypeMatched(const KORRSHARE *pShare, int typeMask) {
  return Guarded(-1, [&] { return TypeMatched(pShare, typeMask); });
}

int KORRShareDBGetByAttrStr(KORRSHAREDB *pDb, const char *szShareAttr, int attrType,
                            KORRSHARE **ppShare) {
  return Guarded(-1, [&] { return GetByPath(pDb, szShareAttr, attrType, ppShare); });
}

int KORRShareGetByAttrStr(const char *szShareAttr, int attrType, KORRSHARE **ppShare) {
  // Arguments are checked before the lock is taken.
  if (szShareAttr == nullptr || ppShare == nullptr || attrType != KORR_SHARE_ATTR_PATH) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Guarded(-1, [&] {
    return WithReadHandle(
        [&](KORRSHAREDB *db) { return GetByPath(db, szShareAttr, attrType, ppShare); });
  });
}

int KORRShareGet(const char *szName, KORRSHARE **ppShare) {
  if (szName == nullptr || ppShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Guarded(-1, [&] {
    return WithReadHandle([&](KORRSHAREDB *db) { return GetShare(db, szName, ppShare); });
  });
}

int KLIBShareEnum(KLIBSZLIST **ppList, KORRSHARE_ENUM_FILTER *pFilter) {
  return Guarded(-1, [&] { return EnumShares(ppList, pFilter); });
}

int KORRShareEnum(KLIBSZLIST **ppList, int typeMask) {
  // Maps a type match to TAKE and anything else to SKIP. The mask is read through a pointer to the
  // local typeMask, which stays alive while the enumeration runs.
  KORRSHARE_ENUM_FILTER filter = {[](KORRSHARE *share, void *mask) {
                                    return KORRShareDBEnumTypeMatched(
                                               share, *static_cast<int *>(mask)) == 0
                                               ? KORR_SHARE_FILTER_TAKE
                                               : KORR_SHARE_FILTER_SKIP;
                                  },
                                  &typeMask};
  return KLIBShareEnum(ppList, &filter);
}

int KORRSharePathGet(const char *szName, char *szPath, int cbPath) {
  if (szName == nullptr || szPath == nullptr || cbPath <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRSHARE *share = nullptr;
  if (KORRShareGet(szName, &share) != 0)
    return -1;
  // Frees the record on every return below.
  SharePtr owner(share);
  if (share->szPath[0] == '\0') {
    syslog(LOG_ERR, "%s:%d Cannot get the path of %s.", KLIBC_SOURCE_FILE, __LINE__, szName);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  // A path longer than cbPath - 1 bytes is cut short, and 0 is still returned.
  snprintf(szPath, static_cast<size_t>(cbPath), "%s", share->szPath);
  return 0;
}

}  // extern "C"
