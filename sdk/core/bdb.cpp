// Key/value databases over the Berkeley DB 1.85 interface: B-tree files
// whose values are kept through the SDK's scrambler, with meta records for
// the sync times of the files a database was built from.
#include "korr/bdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "internal/scrambler.h"
#include "internal/sorted_puts.h"
#include "korr/error.h"
#include "korr/strutil.h"

namespace {

// New files are private until their builder sets the final mode.
constexpr mode_t kCreateMode = 0600;
// The conf sync record's key size leaves out the NUL. The file sync keys, by contrast, are stored
// with theirs.
constexpr char kConfSyncKey[] = KLIBC_BDB_CONF_SYNC_TIME_KEY;
constexpr int kConfSyncKeySize = sizeof kConfSyncKey - 1;
// KLIBCBdbSet scrambles values up to this many bytes in a stack buffer; larger values get a heap
// copy.
constexpr int kSmallValue = 1024;

// Indexes kNames in RecordCallFailure, so the two lists must stay in the same order.
enum class Call { kGet, kPut, kDel, kSeq, kClose };

// Logs a failed database call and records the code its errno maps to.
void RecordCallFailure(Call call, int error, const char *file, int line) {
  static const char *const kNames[] = {"db->get", "db->put", "db->del", "db->seq", "db->close"};
  // errno is restored so that %m in the log names the failed call's error.
  errno = error;
  syslog(LOG_ERR, "%s:%d errno=%d/%m, %s failed.", file, line, error,
         kNames[static_cast<int>(call)]);
  // A specific errno wins over the per-call default. ENOSPC counts as no space only for put, del
  // and close, and EROFS only for close. Example: a put failing with ENOSPC records
  // KLIBC_ERR_NO_SPACE, while a get failing with ENOSPC records KLIBC_ERR_DB_READ.
  int code = 0;
  if (error == EIO) {
    code = KLIBC_ERR_IO;
  } else if (error == EINTR) {
    code = KLIBC_ERR_INTERRUPTED;
  } else if (error == ENOSPC && call != Call::kGet && call != Call::kSeq) {
    code = KLIBC_ERR_NO_SPACE;
  } else if (error == EROFS && call == Call::kClose) {
    code = KLIBC_ERR_READ_ONLY_FS;
  } else {
    switch (call) {
      case Call::kGet:
      case Call::kSeq:
        code = KLIBC_ERR_DB_READ;
        break;
      case Call::kPut:
        code = KLIBC_ERR_DB_WRITE;
        break;
      case Call::kDel:
        code = KLIBC_ERR_DB_DELETE;
        break;
      case Call::kClose:
        code = KLIBC_ERR_CLOSE_FAILED;
        break;
    }
  }
  KLIBCErrSetEx(code, file, line);
}

#define RECORD_CALL_FAILURE(call) RecordCallFailure((call), errno, KLIBC_SOURCE_FILE, __LINE__)

// A key whose first byte is '#' is a meta record. KLIBCBdbSet keeps only one record of it, and
// cursor walks can skip it. An empty key is never meta.
bool IsMetaKey(const void *key, size_t size) {
  return size > 0 && static_cast<const char *>(key)[0] == '#';
}

// Any unlisted mode, KLIBC_BDB_CURSOR_NEXT included, steps forward.
int StepFlag(int mode) {
  switch (mode) {
    case KLIBC_BDB_CURSOR_AT_KEY:
      return R_CURSOR;
    case KLIBC_BDB_CURSOR_FIRST:
      return R_FIRST;
    case KLIBC_BDB_CURSOR_LAST:
      return R_LAST;
    case KLIBC_BDB_CURSOR_PREV:
      return R_PREV;
    default:
      return R_NEXT;
  }
}

// The file did not open as a B-tree. When it opens read-only the fault was
// in the caller's flags, not in the file; otherwise it is moved aside, so
// that the next open builds it again and its bytes can still be looked at.
void SetAsideBadFile(const char *path) {
  // A successful read-only open shows that the file is a valid B-tree, so the error came from how
  // it was opened and the file stays in place.
  DB *probe = dbopen(path, O_RDONLY, 0, DB_BTREE, nullptr);
  if (probe != nullptr) {
    probe->close(probe);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return;
  }
  std::string aside = std::string(path) + ".bad";
  if (rename(path, aside.c_str()) == 0) {
    syslog(LOG_ERR, "%s:%d [%s] format error, moved aside to [%s].", KLIBC_SOURCE_FILE, __LINE__,
           path, aside.c_str());
  } else if (errno != ENOENT) {
    syslog(LOG_ERR, "%s:%d [%s] format error, cannot move it aside: errno=%d/%m", KLIBC_SOURCE_FILE,
           __LINE__, path, errno);
  }
  KLIBC_ERR(KLIBC_ERR_BAD_DATABASE);
}

// error is the errno saved right after dbopen. EINVAL is taken to mean a file that is not a
// B-tree.
void RecordOpenFailure(const char *path, int error) {
  switch (error) {
    case EACCES:
      KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
      return;
    case EINVAL:
      SetAsideBadFile(path);
      return;
    case ENOSPC:
      KLIBC_ERR(KLIBC_ERR_NO_SPACE);
      return;
    case ENOENT:
      KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
      return;
    default:
      errno = error;
      syslog(LOG_NOTICE, "%s:%d errno=%d/%m, dbopen failed.", KLIBC_SOURCE_FILE, __LINE__, error);
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  }
}

// Copies size bytes (unscrambled on request) into a growable buffer, one
// NUL byte after them.
int CopyOut(const void *data, size_t size, char **buffer, int *length, bool unscramble) {
  // A block from an earlier copy holds at least one byte past its data.
  int capacity = *buffer != nullptr && *length <= 0 ? 1 : *length;
  // Example: a 5-byte value needs a 6-byte block. Bytes 0 to 4 get the data and byte 5 the NUL,
  // and *length becomes 5, which the next call takes as the block's capacity.
  void *block = *buffer;
  // The limit keeps size + 1 within an int.
  if (size > static_cast<size_t>(INT32_MAX - 1) ||
      KLIBCCheckAndRealloc(&block, &capacity, static_cast<int>(size) + 1) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCCheckAndRealloc failed. korrerr=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet());
    return -1;
  }
  *buffer = static_cast<char *>(block);
  if (unscramble) {
    // Transform writes straight into the caller's block, so unscrambling needs no extra copy.
    korr::scrambler::Transform(data, size, *buffer);
  } else if (size > 0) {
    std::memcpy(*buffer, data, size);
  }
  (*buffer)[size] = '\0';
  *length = static_cast<int>(size);
  return 0;
}

// ---- sorted puts (internal/sorted_puts.h) --------------------------------

// A DB that holds plain puts in memory and hands everything else to the
// database it stands in front of, after writing the held puts in key order.
// `db` comes first, so the DB pointer the handle holds is this object.
struct SortedPutsDb {
  // A held put: its key bytes and then its value bytes, side by side in one block.
  struct Record {
    const char *key;  // the value follows it
    size_t key_size;
    size_t value_size;
  };
  // The records' bytes go into blocks of this size, which never move.
  static constexpr size_t kBlockSize = 64 << 10;

  DB db;
  DB *inner;
  // Blocks are only appended until Flush, so each Record's pointer stays valid while it is held.
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = 0;  // of the last block
  size_t capacity = 0;
  std::vector<Record> records;

  // This cast works because db is the first member, so the DB pointer handed to the callbacks is
  // also the wrapper's address.
  static SortedPutsDb *Of(const DB *db) {
    return reinterpret_cast<SortedPutsDb *>(const_cast<DB *>(db));
  }

  // Room for size bytes (a record larger than a block gets its own).
  char *Take(size_t size) {
    // Example: with 64 KiB blocks and 65000 bytes used, a 1000-byte record starts a new 64 KiB
    // block, and the old block's tail stays unused. A 100 KiB record gets a block of exactly its
    // size.
    if (size > capacity - used) {
      const size_t block = std::max(size, kBlockSize);
      blocks.push_back(std::make_unique_for_overwrite<char[]>(block));
      capacity = block;
      used = 0;
    }
    char *at = blocks.back().get() + used;
    used += size;
    return at;
  }

  // Writes the held records in key order; -1 with the failed put's errno.
  int Flush() {
    if (records.empty())
      return 0;
    // Compares with memcmp over the shorter length, then puts the shorter key first, so "ab" sorts
    // before "abc".
    const auto less = [](const Record &a, const Record &b) {
      const int order = std::memcmp(a.key, b.key, std::min(a.key_size, b.key_size));
      return order != 0 ? order < 0 : a.key_size < b.key_size;
    };
    // Files already in key order cost one pass here.
    if (!std::is_sorted(records.begin(), records.end(), less))
      std::stable_sort(records.begin(), records.end(), less);
    int result = 0;
    for (const Record &record : records) {
      DBT key{const_cast<char *>(record.key), record.key_size};
      DBT value{const_cast<char *>(record.key + record.key_size), record.value_size};
      if (inner->put(inner, &key, &value, 0) != 0) {
        result = -1;
        break;
      }
    }
    // The errno of a failed put is saved around the clearing, which frees memory.
    const int error = errno;
    // The held records are dropped whether or not every put succeeded.
    records.clear();
    blocks.clear();
    used = capacity = 0;
    errno = error;
    return result;
  }

  static int Put(const DB *db, DBT *key, const DBT *value, u_int flags) {
    SortedPutsDb *self = Of(db);
    // A put with flags is not held. The held records are written first, so it lands after them.
    if (flags != 0)
      return self->Flush() != 0 ? -1 : self->inner->put(self->inner, key, value, flags);
    try {
      char *at = self->Take(key->size + value->size);
      if (key->size > 0)
        std::memcpy(at, key->data, key->size);
      if (value->size > 0)
        std::memcpy(at + key->size, value->data, value->size);
      self->records.push_back({at, key->size, value->size});
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
    return 0;
  }
  static int Close(DB *db) {
    SortedPutsDb *self = Of(db);
    // The inner database is closed even when the flush failed; in that case the flush's errno and
    // -1 win over close's result. The wrapper is deleted either way, so the handle's DB pointer
    // must not be used again.
    int flushed = self->Flush();
    int error = errno;
    int closed = self->inner->close(self->inner);
    if (flushed != 0)
      errno = error;
    delete self;
    return flushed != 0 ? -1 : closed;
  }
  static int Del(const DB *db, const DBT *key, u_int flags) {
    SortedPutsDb *self = Of(db);
    // Every reading, deleting or syncing call flushes first, so it sees the held puts.
    return self->Flush() != 0 ? -1 : self->inner->del(self->inner, key, flags);
  }
  static int Get(const DB *db, const DBT *key, DBT *value, u_int flags) {
    SortedPutsDb *self = Of(db);
    return self->Flush() != 0 ? -1 : self->inner->get(self->inner, key, value, flags);
  }
  static int Seq(const DB *db, DBT *key, DBT *value, u_int flags) {
    SortedPutsDb *self = Of(db);
    return self->Flush() != 0 ? -1 : self->inner->seq(self->inner, key, value, flags);
  }
  static int Sync(const DB *db, u_int flags) {
    SortedPutsDb *self = Of(db);
    return self->Flush() != 0 ? -1 : self->inner->sync(self->inner, flags);
  }
  static int Fd(const DB *db) {
    SortedPutsDb *self = Of(db);
    // Only the descriptor call passes through without a flush.
    return self->inner->fd(self->inner);
  }
};

bool HoldsSortedPuts(const KLIBCBDB *handle) {
  // The wrapper is recognised by its close callback.
  return handle->pDb != nullptr && handle->pDb->close == SortedPutsDb::Close;
}

// Berkeley DB builds a new database under a temporary name beside it
// ("__db." and the file's name) and renames it into place; a temporary it
// finds it takes for another process's build and waits for, for good when
// that process died. Opens that may create hold this lock on the folder,
// so a temporary found while it is held is a dead build's and goes.
class CreationLock {
 public:
  explicit CreationLock(const char *path) {
    const std::string text = path;
    const size_t slash = text.rfind('/');
    // folder keeps its trailing slash, so the log line can join it directly with the temporary's
    // name.
    const std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    fd_ = korr::io::MakeFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.ok())
      return;  // dbopen reports the missing folder
    // flock is retried while a signal interrupts it. Any other error leaves the lock unheld, and
    // the open goes ahead anyway.
    while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string leftover = "__db." + name;
    // A temporary is removed only while this lock is held.
    if (unlinkat(fd_.get(), leftover.c_str(), 0) == 0)
      syslog(LOG_NOTICE, "%s:%d removed [%s%s] of a build that did not end", KLIBC_SOURCE_FILE,
             __LINE__, folder.c_str(), leftover.c_str());
  }
  ~CreationLock() {
    if (fd_.ok())
      flock(fd_.get(), LOCK_UN);
  }
  CreationLock(const CreationLock &) = delete;
  CreationLock &operator=(const CreationLock &) = delete;

 private:
  korr::io::UniqueFd fd_;
};

}  // namespace

namespace korr::bdb {

bool BeginSortedPuts(KLIBCBDB *handle) {
  // A handle that is already wrapped is refused, so wrappers never stack.
  if (handle == nullptr || handle->pDb == nullptr || HoldsSortedPuts(handle)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  auto *wrapper = new (std::nothrow) SortedPutsDb{};
  if (wrapper == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  wrapper->inner = handle->pDb;
  // The DB fields are in the order type, close, del, get, put, seq, sync, internal, fd. internal
  // is left null because no wrapper callback reads it.
  wrapper->db = DB{handle->pDb->type, SortedPutsDb::Close, SortedPutsDb::Del,  SortedPutsDb::Get,
                   SortedPutsDb::Put, SortedPutsDb::Seq,   SortedPutsDb::Sync, nullptr,
                   SortedPutsDb::Fd};
  // From here the handle's calls reach the wrapper, and the original DB is kept in inner.
  handle->pDb = &wrapper->db;
  return true;
}

bool EndSortedPuts(KLIBCBDB *handle) {
  // A handle that holds no wrapper counts as success.
  if (handle == nullptr || !HoldsSortedPuts(handle))
    return true;
  SortedPutsDb *wrapper = SortedPutsDb::Of(handle->pDb);
  const bool flushed = wrapper->Flush() == 0;
  if (!flushed)
    RECORD_CALL_FAILURE(Call::kPut);
  // The handle gets its original DB back even when the flush failed, and the held records are
  // dropped either way.
  handle->pDb = wrapper->inner;
  delete wrapper;
  return flushed;
}

}  // namespace korr::bdb

extern "C" {

KLIBCBDB *KLIBCBdbOpen(const char *path, int flags, int duplicates) {
  if (path == nullptr || path[0] == '\0') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // calloc zeroes the handle before its fields are set.
  auto *handle = static_cast<KLIBCBDB *>(std::calloc(1, sizeof(KLIBCBDB)));
  if (handle == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  BTREEINFO info;
  std::memset(&info, 0, sizeof info);
  // Duplicate keys are allowed only when duplicates is 1. Otherwise dbopen gets no B-tree info and
  // uses its defaults.
  info.flags = R_DUP;
  int error = 0;
  {
    // Only opens that can create take the folder lock.
    std::optional<CreationLock> lock;
    if ((flags & O_CREAT) != 0)
      lock.emplace(path);
    handle->pDb = dbopen(path, flags, kCreateMode, DB_BTREE, duplicates == 1 ? &info : nullptr);
    // errno is saved inside the block, because the lock's destructor unlocks the folder and could
    // change it.
    error = errno;
  }
  if (handle->pDb == nullptr) {
    std::free(handle);
    // The failure is recorded through AtBoundary after the handle has been freed.
    korr::io::AtBoundary(0, [&] {
      RecordOpenFailure(path, error);
      return 0;
    });
    return nullptr;
  }
  // Cursor walks step forward unless a type is set.
  handle->iCursorType = KLIBC_BDB_CURSOR_NEXT;
  return handle;
}

int KLIBCBdbClose(KLIBCBDB *handle) {
  if (handle == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DB *db = handle->pDb;
  // The handle is freed before the close, so it is gone whatever close returns.
  std::free(handle);
  if (db != nullptr && db->close(db) != 0) {
    RECORD_CALL_FAILURE(Call::kClose);
    return -1;
  }
  return 0;
}

int KLIBCBdbGet(KLIBCBDB *handle, const void *key, int keySize, char **buffer, int *size) {
  if (handle == nullptr || handle->pDb == nullptr || key == nullptr || keySize <= 0 ||
      buffer == nullptr || size == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DB *db = handle->pDb;
  DBT k{const_cast<void *>(key), static_cast<size_t>(keySize)};
  DBT value{};
  int ret = db->get(db, &k, &value, 0);
  // The get call returns 1 for a missing key, which is reported as not found with no log line.
  if (ret == 1) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  if (ret != 0) {
    RECORD_CALL_FAILURE(Call::kGet);
    return -1;
  }
  // The value comes out unscrambled into the caller's growable buffer, with a NUL after it.
  return KLIBCBdbDbtCopyOut(&value, buffer, size, 1);
}

int KLIBCBdbSet(KLIBCBDB *handle, const void *key, int keySize, const void *value, int valueSize) {
  if (handle == nullptr || handle->pDb == nullptr || key == nullptr || keySize <= 0 ||
      value == nullptr || valueSize <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Small values are scrambled on the stack; larger ones in a heap copy.
  char small[kSmallValue];
  char *scrambled = small;
  // Example: a 2000-byte value exceeds kSmallValue, so it is scrambled in a malloc'd copy that is
  // freed below.
  if (valueSize > kSmallValue) {
    scrambled = static_cast<char *>(std::malloc(static_cast<size_t>(valueSize)));
    if (scrambled == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  korr::scrambler::Transform(value, static_cast<size_t>(valueSize), scrambled);
  DB *db = handle->pDb;
  DBT k{const_cast<void *>(key), static_cast<size_t>(keySize)};
  DBT v{scrambled, static_cast<size_t>(valueSize)};
  int result = 0;
  // A meta key's old record is deleted before the put, so it keeps a single record even with
  // duplicates allowed. del returns 1 for an absent key; that is not below 0, so it passes.
  if (IsMetaKey(key, k.size) && db->del(db, &k, 0) < 0) {
    RECORD_CALL_FAILURE(Call::kDel);
    result = -1;
  } else if (db->put(db, &k, &v, 0) != 0) {
    RECORD_CALL_FAILURE(Call::kPut);
    result = -1;
  }
  if (scrambled != small) {
    std::free(scrambled);
  }
  return result;
}

int KLIBCBdbDelete(KLIBCBDB *handle, const void *key, int keySize) {
  if (handle == nullptr || handle->pDb == nullptr || key == nullptr || keySize <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DB *db = handle->pDb;
  DBT k{const_cast<void *>(key), static_cast<size_t>(keySize)};
  int ret = db->del(db, &k, 0);
  // A return of 1 from del means the key was absent.
  if (ret == 1) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  if (ret != 0) {
    RECORD_CALL_FAILURE(Call::kDel);
    return -1;
  }
  return 0;
}

int KLIBCBdbCursorSetType(KLIBCBDB *handle, int mode) {
  // Modes outside the AT_KEY to PREV range are refused. The type stays in the handle until it is
  // changed, and KLIBCBdbCursorGet may change it too.
  if (handle == nullptr || mode < KLIBC_BDB_CURSOR_AT_KEY || mode > KLIBC_BDB_CURSOR_PREV) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  handle->iCursorType = mode;
  return 0;
}

int KLIBCBdbCursorGet(KLIBCBDB *handle, int skipMeta, char **keyBuffer, int *keySize,
                      char **valueBuffer, int *valueSize) {
  if (handle == nullptr || handle->pDb == nullptr || keyBuffer == nullptr || keySize == nullptr ||
      valueBuffer == nullptr || valueSize == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DB *db = handle->pDb;
  DBT k{};
  DBT value{};
  for (;;) {
    // AT_KEY positions at the key held in *keyBuffer, so that buffer must already hold one.
    if (handle->iCursorType == KLIBC_BDB_CURSOR_AT_KEY) {
      if (*keyBuffer == nullptr || *keySize <= 0) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
      }
      k = DBT{*keyBuffer, static_cast<size_t>(*keySize)};
    }
    int ret = db->seq(db, &k, &value, StepFlag(handle->iCursorType));
    if (ret == 1) {
      KLIBC_ERR(KLIBC_ERR_DB_END);
      return -1;
    }
    if (ret != 0) {
      RECORD_CALL_FAILURE(Call::kSeq);
      return -1;
    }
    // Any skipMeta other than 1 returns meta records as well.
    if (skipMeta != 1 || !IsMetaKey(k.data, k.size)) {
      break;
    }
    // Step over the meta record; stepping at the same key again would find
    // it again.
    if (handle->iCursorType == KLIBC_BDB_CURSOR_LAST) {
      // Example: LAST landing on a meta record becomes PREV, and the loop steps back once more.
      // FIRST and AT_KEY become NEXT. The changed type stays in the handle for later calls.
      handle->iCursorType = KLIBC_BDB_CURSOR_PREV;
    } else if (handle->iCursorType == KLIBC_BDB_CURSOR_FIRST ||
               handle->iCursorType == KLIBC_BDB_CURSOR_AT_KEY) {
      handle->iCursorType = KLIBC_BDB_CURSOR_NEXT;
    }
  }
  // The key is copied as stored, and the value is unscrambled.
  if (KLIBCBdbDbtCopyOut(&k, keyBuffer, keySize, 0) != 0) {
    return -1;
  }
  return KLIBCBdbDbtCopyOut(&value, valueBuffer, valueSize, 1);
}

int KLIBCBdbConfSyncTimeSet(KLIBCBDB *handle, int time) {
  // The time is stored as a 32-bit integer.
  int32_t stored = time;
  return KLIBCBdbSet(handle, kConfSyncKey, kConfSyncKeySize, &stored, sizeof stored);
}

int KLIBCBdbConfSyncTimeGet(KLIBCBDB *handle, int **timeBuffer) {
  if (timeBuffer == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char *value = nullptr;
  int size = 0;
  if (KLIBCBdbGet(handle, kConfSyncKey, kConfSyncKeySize, &value, &size) != 0) {
    return -1;
  }
  // The block keeps at least a whole time, zero-filled past a short value.
  size_t room = std::max<size_t>(static_cast<size_t>(size), sizeof(int32_t));
  // Example: a 2-byte stored value gives a 4-byte block holding those 2 bytes and then two zero
  // bytes. *timeBuffer must be null or a malloc'd block, because it is passed to realloc.
  void *grown = std::realloc(*timeBuffer, room);
  if (grown == nullptr) {
    std::free(value);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  std::memset(grown, 0, room);
  std::memcpy(grown, value, static_cast<size_t>(size));
  std::free(value);
  *timeBuffer = static_cast<int *>(grown);
  return 0;
}

int KLIBCBdbFileSyncTimeSet(KLIBCBDB *pDb, const char *szFileName) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != pDb, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(NULL != szFileName, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBCBDB *handle = pDb;
  const char *path = szFileName;
  char key[KLIBC_BDB_META_KEY_MAX];
  // The key is formatted from the path. A key that would not fit together with its NUL is refused,
  // and the stored key size counts the NUL.
  int length = std::snprintf(key, sizeof key, KLIBC_BDB_FILE_SYNC_TIME_KEY, path);
  if (length < 0 || length + 1 > static_cast<int>(sizeof key)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  struct stat status;
  if (stat(path, &status) != 0) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  // Only the low 32 bits of the modification time are kept.
  int32_t modified = static_cast<int32_t>(status.st_mtime);
  return KLIBCBdbSet(handle, key, length + 1, &modified, sizeof modified);
}

// Returns 1 when the stored conf time differs from time and 0 when it matches. Returns -1 when
// there is no stored time or it cannot be read.
int KLIBCBdbIsNeedToRebuild(KLIBCBDB *handle, int time) {
  if (handle == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int *stored = nullptr;
  if (KLIBCBdbConfSyncTimeGet(handle, &stored) != 0) {
    return -1;
  }
  int differs = *stored != time ? 1 : 0;
  std::free(stored);
  return differs;
}

int KLIBCBdbDbtSet(DBT *record, const void *data, int size) {
  if (record == nullptr || size < 0 || (data == nullptr && size > 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The record points at the caller's bytes; nothing is copied.
  record->data = const_cast<void *>(data);
  record->size = static_cast<size_t>(size);
  return 0;
}

int KLIBCBdbDbtCopyOut(const DBT *record, char **buffer, int *size, int unscramble) {
  if (record == nullptr || buffer == nullptr || size == nullptr ||
      (record->data == nullptr && record->size > 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return CopyOut(record->data, record->size, buffer, size, unscramble == 1);
}

// *pcbData gives the room in ppData on the way in and the number of bytes written on the way out.
// No NUL is added.
int KLIBCBdbDbtEncode(const DBT *record, char *ppData, int *pcbData) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != ppData, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(NULL != pcbData, KLIBC_ERR_BAD_PARAMETERS, -1);
  char *out = ppData;
  int *size = pcbData;
  if (record == nullptr || (record->data == nullptr && record->size > 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*size < 0 || static_cast<size_t>(*size) < record->size) {
    syslog(LOG_ERR, "%s:%d iLen is not enough!!", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  korr::scrambler::Transform(record->data, record->size, out);
  *size = static_cast<int>(record->size);
  return 0;
}

void KLIBCBdbFree(void *buffer) {
  std::free(buffer);
}

}  // extern "C"
