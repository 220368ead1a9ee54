// The user record (KORRUSER), the passwd and shadow line records, reads of
// one user from the database and the user lookups by name and by uid.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "account_db.h"
#include "core/file_rewrite.h"
#include "korr/filelock.h"
#include "korr/strutil.h"
#include "user_lookup_batch.h"

namespace korr::accounts {
namespace {

using korr::core::Guarded;

// The largest name-service buffer: a passwd or shadow entry is one line of
// short fields (a name of at most 491 bytes, a hash, a path or two, a
// comment); 64 KiB holds any legal one many times over, so a lookup that
// still answers ERANGE is refused instead of doubling on towards 256 MiB.
constexpr size_t kFirstNssBuffer = 4096;
// Starting at 4096 bytes and doubling, a lookup gets at most five tries, at 4096, 8192, 16384,
// 32768 and 65536 bytes, in both WithGrowingBuffer and the getspnam_r loop of KORRUserShadowGet.
constexpr size_t kMaxNssBuffer = 64 * 1024;

// The buffer of a looked-up name (the NUL included).
constexpr size_t kLookupNameSize = 492;

// Parses a decimal id; a leading '-' is allowed for the -1 of directory
// entries, which then reads as the largest unsigned id.
bool ParseId(std::string_view text, unsigned *id) {
  // The sign is stripped before ParseDecimal sees the digits, so the magnitude alone is
  // range-checked and the sign is applied afterwards.
  bool negative = !text.empty() && text.front() == '-';
  if (negative)
    text.remove_prefix(1);
  unsigned long value = 0;
  // Positive ids may reach UINT32_MAX. Negative ones may reach at most 2147483648 and wrap through
  // unsigned subtraction: "-1" gives 4294967295, and "-2147483648" gives 2147483648.
  if (!ParseDecimal(text, 10, &value) || value > UINT32_MAX ||
      (negative && value > static_cast<unsigned long>(INT32_MAX) + 1))
    return false;
  *id = static_cast<unsigned>(negative ? 0u - static_cast<unsigned>(value) : value);
  return true;
}

// A shadow number field; empty gives the default.
bool ParseShadowNumber(std::string_view text, long fallback, long *value) {
  // The fallbacks come from the defaults table of KORRUserUnpackShadow, so an empty field, for
  // example an empty expire, reads as that table's -1.
  if (text.empty()) {
    *value = fallback;
    return true;
  }
  // The magnitude is capped at LONG_MAX before negation, so "-5" gives -5 and a magnitude above
  // LONG_MAX is refused instead of overflowing.
  bool negative = text.front() == '-';
  if (negative)
    text.remove_prefix(1);
  unsigned long number = 0;
  if (!ParseDecimal(text, 18, &number) || number > static_cast<unsigned long>(LONG_MAX))
    return false;
  *value = negative ? -static_cast<long>(number) : static_cast<long>(number);
  return true;
}

// Copies text into the block at *cursor and returns where it went.
char *Place(char **cursor, std::string_view text) {
  // The caller must have reserved text.size() + 1 bytes at *cursor. Moving the cursor past the NUL
  // packs the next string right behind: "ab" then "c" leaves "ab\0c\0" and advances the cursor by
  // 3, then by 2.
  char *start = *cursor;
  memcpy(start, text.data(), text.size());
  start[text.size()] = '\0';
  *cursor += text.size() + 1;
  return start;
}

// True only for a non-null text inside [block, block + size). KORRUserAlloc uses it to refuse
// strings taken from the block it is about to reallocate.
bool PointsInto(const void *block, size_t size, const char *text) {
  const char *begin = static_cast<const char *>(block);
  return text != nullptr && block != nullptr && text >= begin && text < begin + size;
}

// Runs a reentrant name-service call with a buffer that doubles while it
// answers ERANGE, up to kMaxNssBuffer. Gives the call's result.
template <typename Call>
int WithGrowingBuffer(std::vector<char> *buffer, Call &&call) {
  // The vector keeps its storage between tries. The call's result is returned as soon as it is
  // anything but ERANGE, and ERANGE itself is returned only from the 64 KiB try.
  for (size_t size = kFirstNssBuffer;; size *= 2) {
    buffer->resize(size);
    int result = call(buffer->data(), size);
    if (result != ERANGE || size >= kMaxNssBuffer)
      return result;
  }
}

// Whole days since the epoch, the unit of sp_lstchg. For example, 1728000 seconds divide down to
// day 20.
long DaysSinceEpoch() {
  return static_cast<long>(time(nullptr) / 86400);
}

// The record of a user the name service knows.
int AllocFromNameService(const struct passwd &entry, KORRUSER **ppUser) {
  // KORRUserShadowGet reallocates both pointers whatever it answers, so they start null here and
  // are freed below on every path.
  struct spwd *record = nullptr;
  char *strings = nullptr;
  struct spwd *shadow = KORRUserShadowGet(entry.pw_name, &record, &strings);
  // The flag is set only while a positive minimum age has not yet passed. With sp_min 7 and the
  // last change 3 days ago, 3 < 7 gives 1; with sp_min 0 the flag stays 0.
  int flag = 0;
  if (shadow != nullptr && shadow->sp_min > 0 &&
      DaysSinceEpoch() - shadow->sp_lstchg < shadow->sp_min)
    flag = 1;
  // Without a shadow entry, which is always the case for a caller who is not root, the password is
  // absent and expire is -1.
  int result =
      KORRUserAlloc(ppUser, entry.pw_name, shadow != nullptr ? shadow->sp_pwdp : nullptr,
                    entry.pw_uid, entry.pw_gid, entry.pw_gecos, entry.pw_dir, entry.pw_shell,
                    shadow != nullptr ? static_cast<int>(shadow->sp_expire) : -1, flag, nullptr);
  // KORRUserAlloc has copied every string into its own block, so the shadow record and its strings
  // can go.
  free(record);
  free(strings);
  return result;
}

// A user of the name service: lookup(entry, buffer, size, &found) is
// getpwnam_r or getpwuid_r, what the key of the log text names.
template <typename Lookup>
int NameServiceUser(Lookup &&lookup, const char *too_large, KORRUSER **ppUser) {
  // The buffer owns the strings that entry points to, so it must outlive the AllocFromNameService
  // call below.
  std::vector<char> buffer;
  struct passwd entry {};
  struct passwd *found = nullptr;
  int result = WithGrowingBuffer(
      &buffer, [&](char *data, size_t size) { return lookup(&entry, data, size, &found); });
  // ERANGE here means even the 64 KiB try was too small.
  if (result == ERANGE) {
    syslog(LOG_ERR, "%s", too_large);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // A null result with code 0 means the name service does not know the user; any other code is a
  // failed lookup.
  if (found == nullptr) {
    KLIBC_ERR(result == 0 ? KLIBC_ERR_USER_NOT_FOUND : KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return AllocFromNameService(entry, ppUser);
}

// The log text is built before the lookup and released after it; if it cannot be built, "" is
// logged instead.
int NameServiceByName(const char *name, KORRUSER **ppUser) {
  char *message = KLIBCStrGet("%s:%d getpwnam_r failed. [%s]. Too many buffer needed.",
                              KLIBC_SOURCE_FILE, __LINE__, name);
  int result = NameServiceUser(
      [&](struct passwd *entry, char *data, size_t size, struct passwd **found) {
        return getpwnam_r(name, entry, data, size, found);
      },
      message != nullptr ? message : "", ppUser);
  KLIBCStrPut(message);
  return result;
}

int NameServiceByUid(uid_t uid, KORRUSER **ppUser) {
  char *message = KLIBCStrGet("%s:%d getpwuid_r failed. [%u]. Too many buffer needed.",
                              KLIBC_SOURCE_FILE, __LINE__, uid);
  int result = NameServiceUser(
      [&](struct passwd *entry, char *data, size_t size, struct passwd **found) {
        return getpwuid_r(uid, entry, data, size, found);
      },
      message != nullptr ? message : "", ppUser);
  KLIBCStrPut(message);
  return result;
}

// Runs body on the user database under lock_pw shared.
template <typename Body>
int WithUserDb(Body &&body) {
  // A lookup batch of this thread holds the lock and the open database.
  if (KORR_USER_DB *db = BatchUserDb(); db != nullptr)
    return body(db);
  // A batch-free lookup takes the lock shared and releases it on every path after the database has
  // been closed.
  if (KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED, 5) != 0) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  int result = -1;
  // A failed open leaves result at -1, but the lock is still released.
  if (KORR_USER_DB *db = KORRUserDbOpen(); db == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  } else {
    result = body(db);
    KORRUserDbClose(db);
  }
  // A failed unlock turns the call into -1 even when body succeeded.
  if (KLIBCFileUnlock(KLIBC_LOCK_PW) != 0) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return -1;
  }
  return result;
}

// The batch's shadow entry as getspnam_r gives one: the record, its
// strings in the reallocated buffer.
struct spwd *ShadowFromBatch(const ShadowEntry &entry, struct spwd *record, char **ppBuffer) {
  // There is room for exactly two strings and their NULs: name "alice" and password "$6$x" need 5
  // + 4 + 2 = 11 bytes.
  const size_t size = entry.name.size() + entry.password.size() + 2;
  // On failure *ppBuffer is left as it was, so the caller still frees the old buffer.
  void *grown = realloc(*ppBuffer, size);
  if (grown == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  *ppBuffer = static_cast<char *>(grown);
  char *cursor = *ppBuffer;
  record->sp_namp = Place(&cursor, entry.name);
  record->sp_pwdp = Place(&cursor, entry.password);
  record->sp_lstchg = entry.lastChange;
  record->sp_min = entry.minimum;
  record->sp_max = entry.maximum;
  record->sp_warn = entry.warn;
  record->sp_inact = entry.inactive;
  record->sp_expire = entry.expire;
  record->sp_flag = entry.flag;
  return record;
}

}  // namespace
}  // namespace korr::accounts

using namespace korr::accounts;

// Builds the record as one block: the KORRUSER header followed by its strings, so a single free
// releases it. A non-null *ppUser is grown in place or replaced; null gets a new block.
extern "C" int KORRUserAlloc(KORRUSER **ppUser, const char *szName, const char *szPasswd, uid_t uid,
                             gid_t gid, const char *szFullName, const char *szHomeDir,
                             const char *szShell, int expire, int passwdFlag, const char *szExtra) {
  // Only the name is required. Every other string may be null and then reads as "".
  if (ppUser == nullptr || szName == nullptr || *szName == '\0') {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != ppUser && '\\0' != *szName");
    return -1;
  }
  const char *strings[] = {szName, szPasswd, szFullName, szHomeDir, szShell, szExtra};
  // The block may move when it grows: its own strings cannot be copied in.
  if (*ppUser != nullptr) {
    // If a string pointed into the old block, reallocation could move the block away before the
    // string is copied.
    for (const char *text : strings) {
      if (PointsInto(*ppUser, static_cast<size_t>((*ppUser)->cbSize), text)) {
        BadArgument(KLIBC_SOURCE_FILE, __LINE__, "string outside the user block");
        return -1;
      }
    }
  }
  // For example, name "bob", full name "Bob B", home "/home/bob", shell "/bin/sh" and the rest
  // null need sizeof(KORRUSER) + 4 + 6 + 10 + 8 bytes.
  size_t needed = sizeof(KORRUSER);
  for (const char *text : strings) {
    if (text != nullptr)
      needed += strlen(text) + 1;
  }
  // The size must fit the int that cbSize and KLIBCCheckAndRealloc use.
  if (needed > INT_MAX) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  void *block = *ppUser;
  int size = block != nullptr ? (*ppUser)->cbSize : 0;
  // size carries the block's current capacity in, and whatever it holds afterwards becomes cbSize.
  // A later call can then check whether the block is large enough to reuse.
  if (KLIBCCheckAndRealloc(&block, &size, static_cast<int>(needed)) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCCheckAndRealloc failed. korrerr=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet());
    return -1;
  }
  auto *user = static_cast<KORRUSER *>(block);
  *ppUser = user;
  char *cursor = reinterpret_cast<char *>(user + 1);
  char *placed[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (strings[i] != nullptr)
      placed[i] = Place(&cursor, strings[i]);
  }
  // Absent strings read as "": the NUL that ends the last present one.
  char *empty = cursor - 1;
  for (char *&text : placed) {
    if (text == nullptr)
      text = empty;
  }
  user->szName = placed[0];
  user->szPasswd = placed[1];
  user->uid = uid;
  user->gid = gid;
  user->szFullName = placed[2];
  user->szHomeDir = placed[3];
  user->szShell = placed[4];
  user->expire = expire;
  user->passwdFlag = passwdFlag;
  user->szExtra = placed[5];
  // The auth type comes from the name alone, not from the caller.
  user->authType = KORRGetAuthType(szName);
  user->reserved = 0;
  user->cbSize = size;
  return 0;
}

extern "C" void KORRUserFree(KORRUSER *pUser) {
  free(pUser);
}

// Unpacks one seven-field line into a single malloc block that the caller frees with free. The
// strings are sized from the whole line and follow the struct.
extern "C" struct passwd *KORRUserUnpackPasswd(const char *szLine) {
  if (szLine == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szLine");
    return nullptr;
  }
  return Guarded<struct passwd *>(
      nullptr, [&]() -> struct passwd * {
        std::vector<std::string_view> fields = SplitFields(szLine);
        if (fields.size() != 7) {
          KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
          return nullptr;
        }
        if (fields[0].empty()) {
          KLIBC_ERR(KLIBC_ERR_BAD_USER_RECORD);
          return nullptr;
        }
        unsigned uid = 0;
        unsigned gid = 0;
        // Ids go through ParseId, so a directory entry's "-1" is accepted.
        if (!ParseId(fields[2], &uid) || !ParseId(fields[3], &gid)) {
          KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
          return nullptr;
        }
        auto *entry =
            static_cast<struct passwd *>(malloc(sizeof(struct passwd) + strlen(szLine) + 1));
        if (entry == nullptr) {
          KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
          return nullptr;
        }
        // The uid and gid fields are stored as numbers, so only five strings are copied.
        char *cursor = reinterpret_cast<char *>(entry + 1);
        entry->pw_name = Place(&cursor, fields[0]);
        entry->pw_passwd = Place(&cursor, fields[1]);
        entry->pw_uid = uid;
        entry->pw_gid = gid;
        entry->pw_gecos = Place(&cursor, fields[4]);
        entry->pw_dir = Place(&cursor, fields[5]);
        entry->pw_shell = Place(&cursor, fields[6]);
        return entry;
      });
}

// Unpacks one nine-field shadow line into a single malloc block the caller frees. The seven
// numeric fields fall back to defaults when empty: "bob:$6$h::0:99999:7:::" gives lstchg 1, warn
// 7, inactive 0 and expire -1.
extern "C" struct spwd *KORRUserUnpackShadow(const char *szLine) {
  if (szLine == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szLine");
    return nullptr;
  }
  return Guarded<struct spwd *>(
      nullptr, [&]() -> struct spwd * {
        std::vector<std::string_view> fields = SplitFields(szLine);
        if (fields.size() != 9) {
          KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
          return nullptr;
        }
        if (fields[0].empty()) {
          KLIBC_ERR(KLIBC_ERR_BAD_USER_RECORD);
          return nullptr;
        }
        long numbers[7] = {};
        const long defaults[7] = {1, 0, 99999, 0, 0, -1, 0};
        for (int i = 0; i < 7; ++i) {
          if (!ParseShadowNumber(fields[2 + i], defaults[i], &numbers[i])) {
            KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
            return nullptr;
          }
        }
        auto *entry = static_cast<struct spwd *>(malloc(sizeof(struct spwd) + strlen(szLine) + 1));
        if (entry == nullptr) {
          KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
          return nullptr;
        }
        char *cursor = reinterpret_cast<char *>(entry + 1);
        entry->sp_namp = Place(&cursor, fields[0]);
        entry->sp_pwdp = Place(&cursor, fields[1]);
        entry->sp_lstchg = numbers[0];
        entry->sp_min = numbers[1];
        entry->sp_max = numbers[2];
        entry->sp_warn = numbers[3];
        entry->sp_inact = numbers[4];
        entry->sp_expire = numbers[5];
        // sp_flag is unsigned, so a negative field converts to a large value.
        entry->sp_flag = static_cast<unsigned long>(numbers[6]);
        return entry;
      });
}

// *ppShadow and *ppBuffer belong to the caller. They are reallocated here and must be freed by the
// caller whatever the answer. The result points into them and is valid only until they are freed
// or reused.
extern "C" struct spwd *KORRUserShadowGet(const char *szName, struct spwd **ppShadow,
                                          char **ppBuffer) {
  if (szName == nullptr || ppShadow == nullptr || ppBuffer == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szName && NULL != ppShadow");
    return nullptr;
  }
  // Password hashes are for root only.
  if (geteuid() != 0)
    return nullptr;
  // The record is reserved before the batch check because both paths fill *ppShadow.
  void *record = realloc(*ppShadow, sizeof(struct spwd));
  if (record == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  *ppShadow = static_cast<struct spwd *>(record);
  // Inside a batch, its enumeration answers and the name service is not asked.
  if (const ShadowEntry *entry = BatchShadowEntry(szName); entry != nullptr)
    return ShadowFromBatch(*entry, *ppShadow, ppBuffer);
  struct spwd *found = nullptr;
  int result = ERANGE;
  // Each ERANGE doubles the buffer. The try that would pass 64 KiB is refused and logged instead.
  for (size_t size = kFirstNssBuffer; result == ERANGE; size *= 2) {
    if (size > kMaxNssBuffer) {
      syslog(LOG_ERR, "%s:%d getspnam_r(%s) failed. Too many buffer needed.", KLIBC_SOURCE_FILE,
             __LINE__, szName);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    void *grown = realloc(*ppBuffer, size);
    if (grown == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    *ppBuffer = static_cast<char *>(grown);
    // errno is cleared so that a -1 answer reads this call's errno and not an earlier one.
    errno = 0;
    result = getspnam_r(szName, *ppShadow, *ppBuffer, size, &found);
    if (result == -1)  // older interfaces answer -1 with errno
      result = errno;
  }
  if (found == nullptr) {
    errno = result;
    syslog(LOG_DEBUG, "%s:%d getspnam_r(%s) failed (%m)", KLIBC_SOURCE_FILE, __LINE__, szName);
    return nullptr;
  }
  return found;
}

// Reads one user from the database by upper-cased name: the name table's passwd line, shadow data
// (from the name service when withShadow asks and it answers, else from the shadow table), and the
// misc table's third field as extra.
extern "C" int KORRUserDbGet(KORR_USER_DB *pDb, const char *szNameUpper, KORRUSER **ppUser,
                             int withShadow) {
  if (pDb == nullptr || szNameUpper == nullptr || ppUser == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb && NULL != szNameUpper");
    return -1;
  }
  return Guarded(-1, [&] {
    // The key includes the terminating NUL, so stored keys must carry it too.
    const std::string_view key(szNameUpper, strlen(szNameUpper) + 1);
    std::string line;
    if (!GetString(pDb->pNameDb, key, &line)) {
      // Only a plain miss becomes "user not found"; other failures are logged with the error the
      // database left.
      if (KLIBCErrGet() == KLIBC_ERR_NOT_FOUND) {
        KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
      } else {
        syslog(LOG_ERR, "%s:%d KLIBCBdbGet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
               szNameUpper, KORR_ERR_LOG_ARGS);
      }
      return -1;
    }
    std::unique_ptr<struct passwd, decltype(&free)> entry(KORRUserUnpackPasswd(line.c_str()), free);
    if (entry == nullptr) {
      syslog(LOG_ERR, "%s:%d KORRUserUnpackPasswd for %s failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, szNameUpper, KORR_ERR_LOG_ARGS);
      return -1;
    }
    // A directory user: what its line says, nothing more.
    if (KORRGetAuthType(entry->pw_name) != AUTH_LOCAL) {
      return KORRUserAlloc(ppUser, entry->pw_name, nullptr, entry->pw_uid, entry->pw_gid,
                           entry->pw_gecos, entry->pw_dir, entry->pw_shell, -1, 0, nullptr);
    }
    // The decode buffer has the encoded length plus a NUL, and the string is cut back to the first
    // NUL afterwards.
    std::string full_name(strlen(entry->pw_gecos) + 1, '\0');
    if (KLIBCStrDecodeColon(entry->pw_gecos, full_name.data(), static_cast<int>(full_name.size())) <
        0) {
      syslog(LOG_ERR, "%s:%d KLIBCStrDecodeColon(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, entry->pw_gecos, KORR_ERR_LOG_ARGS);
      return -1;
    }
    full_name.resize(strlen(full_name.c_str()));

    // The fallbacks match the shadow field defaults: minimum 0, maximum 99999 and expire -1, which
    // give flag 0.
    std::string password;
    bool has_password = false;
    long minimum = 0;
    long maximum = 99999;
    long expire = -1;
    struct spwd *record = nullptr;
    char *strings = nullptr;
    // With withShadow 0, the name service is skipped and the stored entry below is required.
    struct spwd *shadow =
        withShadow != 0 ? KORRUserShadowGet(entry->pw_name, &record, &strings) : nullptr;
    if (shadow != nullptr) {
      password = shadow->sp_pwdp;
      has_password = true;
      minimum = shadow->sp_min;
      maximum = shadow->sp_max;
      expire = shadow->sp_expire;
    }
    // The hash has been copied into password, so the shadow buffers can go.
    free(record);
    free(strings);
    // Without the name service's entry the stored shadow entry must be
    // there: a local account without a shadow line that unpacks (the build
    // skips such a line) is not a complete account.
    if (shadow == nullptr) {
      std::string cleared;
      if (!GetString(pDb->pShadowDb, key, &cleared)) {
        syslog(LOG_ERR, "%s:%d KLIBCBdbGet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
               szNameUpper, KORR_ERR_LOG_ARGS);
        return -1;
      }
      std::unique_ptr<struct spwd, decltype(&free)> stored(KORRUserUnpackShadow(cleared.c_str()),
                                                           free);
      if (stored == nullptr) {
        syslog(LOG_ERR, "%s:%d KORRUserUnpackShadow for %s failed [0x%04X %s:%d]",
               KLIBC_SOURCE_FILE, __LINE__, szNameUpper, KORR_ERR_LOG_ARGS);
        return -1;
      }
      minimum = stored->sp_min;
      maximum = stored->sp_max;
      expire = stored->sp_expire;
    }

    std::string misc;
    std::string extra;
    bool has_extra = false;
    // The misc entry is optional. A missing one means no extra, but any other read error fails the
    // lookup.
    if (GetString(pDb->pMiscDb, key, &misc)) {
      std::vector<std::string_view> fields = SplitFields(misc);
      if (fields.size() != 3) {
        KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
        syslog(LOG_ERR, "%s:%d KLIBCStrSep for %s failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
               __LINE__, szNameUpper, KORR_ERR_LOG_ARGS);
        return -1;
      }
      extra = fields[2];
      has_extra = true;
    } else if (KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
      return -1;
    }
    // Here the flag is 1 when minimum >= maximum. The defaults 0 and 99999 give 0; minimum 5 with
    // maximum 5 gives 1.
    return KORRUserAlloc(ppUser, entry->pw_name, has_password ? password.c_str() : nullptr,
                         entry->pw_uid, entry->pw_gid, full_name.c_str(), entry->pw_dir,
                         entry->pw_shell, static_cast<int>(expire), minimum >= maximum ? 1 : 0,
                         has_extra ? extra.c_str() : nullptr);
  });
}

// A null pDb passes a null table on to CheckNameExists.
extern "C" int KORRUserDbCheckExist(KORR_USER_DB *pDb, const char *szNameUpper, char *szRealName,
                                    int cbRealName) {
  return CheckNameExists(pDb != nullptr ? pDb->pNameDb : nullptr, szNameUpper, szRealName,
                         cbRealName, KLIBC_ERR_USER_NOT_FOUND);
}

// Non-local names and a null ppUser return -1 without setting an error code.
extern "C" int KORRUserGetLocal(const char *szName, KORRUSER **ppUser) {
  if (ppUser == nullptr || KORRGetAuthType(szName) != AUTH_LOCAL)
    return -1;
  return Guarded(-1, [&] {
    std::string upper;
    // The name is upper-cased into a buffer of at most 492 bytes, the key form KORRUserDbGet
    // expects.
    if (!UpperName(szName, kLookupNameSize, &upper)) {
      syslog(LOG_ERR, "%s:%d KLIBCUnicodeUTF8StrUpper failed, str=%s", KLIBC_SOURCE_FILE, __LINE__,
             szName);
      return -1;
    }
    // Always asks for shadow data, so root sees the password hash and other callers get the stored
    // ages.
    return WithUserDb(
        [&](KORR_USER_DB *db) { return KORRUserDbGet(db, upper.c_str(), ppUser, 1); });
  });
}

extern "C" int KORRUserGet(const char *szName, KORRUSER **ppUser) {
  if (szName == nullptr || ppUser == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szName && NULL != ppUser");
    return -1;
  }
  // Local names go to the database; domain and LDAP names go unchanged to the name service.
  // Anything else, such as an empty name, is refused.
  switch (KORRGetAuthType(szName)) {
    case AUTH_LOCAL:
      return KORRUserGetLocal(szName, ppUser);
    case AUTH_DOMAIN:
    case AUTH_LDAP:
      return Guarded(-1, [&] { return NameServiceByName(szName, ppUser); });
    default:
      BadArgument(KLIBC_SOURCE_FILE, __LINE__, "'\\0' != *szName");
      return -1;
  }
}

// Maps the uid to a stored name through the uid table, then reads that name like KORRUserGetLocal.
extern "C" int KORRUserGetLocalByUID(uid_t uid, KORRUSER **ppUser) {
  if (ppUser == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != ppUser");
    return -1;
  }
  return Guarded(-1, [&] {
    return WithUserDb([&](KORR_USER_DB *db) {
      // The FTP account is always looked up by its own name.
      std::string name = "FTP";
      // Uid 21 skips the uid table and always reads the "FTP" entry.
      if (uid != 21) {
        if (!GetString(db->pUidDb, IdKey(uid), &name)) {
          if (KLIBCErrGet() == KLIBC_ERR_NOT_FOUND)
            KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
          return -1;
        }
        // A uid whose stored name is not local counts as not found, which sends KORRUserGetByUID
        // on to the name service.
        if (KORRGetAuthType(name.c_str()) != AUTH_LOCAL) {
          KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
          return -1;
        }
      }
      return KORRUserDbGet(db, name.c_str(), ppUser, 1);
    });
  });
}

extern "C" int KORRUserGetByUID(uid_t uid, KORRUSER **ppUser) {
  if (ppUser == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != ppUser");
    return -1;
  }
  // Any failure of the local path, not only "not found", falls through to the name service.
  if (KORRUserGetLocalByUID(uid, ppUser) == 0)
    return 0;
  return Guarded(-1, [&] { return NameServiceByUid(uid, ppUser); });
}
