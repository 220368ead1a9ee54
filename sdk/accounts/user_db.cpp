// The user database and the secret (smbpasswd) database: how they are
// built from the account files, opened, checked for freshness and rebuilt.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "account_db.h"
#include "account_db_edit.h"
#include "core/file_rewrite.h"
#include "korr/strutil.h"
#include "korr/szlist.h"

namespace korr::accounts {
namespace {

using korr::core::Guarded;

// Each database in the user set stores the sync time of one of these files, and freshness is
// judged against those stored times.
constexpr char kPasswdFile[] = "/etc/passwd";
constexpr char kShadowFile[] = "/etc/shadow";
constexpr char kKorrUserFile[] = "/etc/korruser.conf";
constexpr char kSmbPasswdFile[] = "/usr/korr/etc/private/smbpasswd";
constexpr char kLdapUserFile[] = "/usr/korr/etc/private/ldap_user";

// Database files of the user set. The kName, kMisc, kUid and kShadow positions below index this
// table, so its order must stay as it is. The null entry ends the list for callers that walk it
// through UserDbFiles.
constexpr const char *kUserDbFiles[] = {"/tmp/.db.user.name.5055", "/tmp/.db.user.misc.5055",
                                        "/tmp/.db.user.uid.5055", "/tmp/.db.user.shadow.5055",
                                        nullptr};
// The secret set has a single file, at index 0 of its handles, and smbpasswd is its only source.
constexpr const char *kSecretDbFiles[] = {"/tmp/.db.user.smb.5055", nullptr};

// How the directory file's lines are stored.
const DirectoryLines kDirectoryLines{kLdapUserFile, "/tmp/.db.user.name.5055", "x:-1:-1:::"};

// Positions in the file table.
enum { kName = 0, kMisc = 1, kUid = 2, kShadow = 3 };

// One /etc/passwd line: uid database "%016u" -> name, name database
// name -> line. The uid database comes as user data.
int InsertPasswd(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine, int cbLine,
                 void *pUserData) {
  // The caller passes the uid database as the user data, so both stores for one passwd line happen
  // in this call.
  auto *uid_db = static_cast<KLIBCBDB *>(pUserData);
  std::string_view uid_field;
  unsigned long uid = 0;
  // Only a uid that fits in 32 bits is accepted, because the key is formatted from it as an
  // unsigned. A missing field or a value that ParseDecimal rejects also skips the line.
  if (!NthField(szLine, 2, &uid_field) || !ParseDecimal(uid_field, 16, &uid) || uid > UINT32_MAX) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    syslog(LOG_ERR, "%s:%d %s format error, skip this line [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, kPasswdFile, KORR_ERR_LOG_ARGS);
    // A malformed line returns 0, the same as a stored line, so it does not count as a failure.
    // Only a failed store returns -1.
    return 0;
  }
  char key[32];
  // The uid entry is written before the name entry, so a failure here leaves the name database
  // without this line.
  if (KLIBCBdbSet(uid_db, key, FormatIdKey(static_cast<unsigned>(uid), key), szKey, cbKey) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           kUserDbFiles[kUid], KORR_ERR_LOG_ARGS);
    return -1;
  }
  if (KLIBCBdbSet(pDb, szKey, cbKey, szLine, cbLine) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           kUserDbFiles[kName], KORR_ERR_LOG_ARGS);
    return -1;
  }
  return 0;
}

// Builds the whole set from scratch. Passwd lines, and the directory's user lines when they are
// wanted, go into the name and uid databases. Korruser.conf goes into misc as plain lines. Shadow
// goes through KORRUserInsertShadow, so no password is stored. Then come the uid index and the
// sync times. Any false return happens before sorted.Finish runs.
bool BuildUserDb(KORR_USER_DB *db) {
  SortedBuild sorted(ToHandles(*db));
  if (!BuildFromFile(db->pNameDb, kPasswdFile, 7, InsertPasswd, db->pUidDb))
    return false;
  // Directory lines go into the same name database after the passwd lines, through
  // InsertDirectoryLine with kDirectoryLines.
  if (DirectoryFileWanted(kLdapUserFile) &&
      !BuildFromFile(db->pNameDb, kLdapUserFile, 2, InsertDirectoryLine,
                     const_cast<DirectoryLines *>(&kDirectoryLines)))
    return false;
  if (!BuildFromFile(db->pMiscDb, kKorrUserFile, 3, nullptr, nullptr) ||
      !BuildFromFile(db->pShadowDb, kShadowFile, 9, KORRUserInsertShadow, nullptr))
    return false;
  // The index is stored after every passwd uid is already in the uid database.
  if (!StoreIdIndex(db->pUidDb, kKorrUserFile, "_@UID__INDEX@_", 1024, 20000, "#CURRENT_UID"))
    return false;
  // Sync times are stored before Finish. A failed stamp skips Finish, because && stops at the
  // first false.
  return KORRUserDbSyncTimeSet(db) == 0 && sorted.Finish();
}

// Freshness: the name database against /etc/passwd, the misc database
// against /etc/korruser.conf, the shadow database against /etc/shadow and,
// while the directory client runs, the directory's user file.
int CompareUserDb(Handles &handles) {
  // Sources are checked in this order and the first nonzero result is returned, so a stale name
  // database is reported before misc or shadow are read. The uid database is not compared here; it
  // is stamped against /etc/passwd in the same way as the name database.
  const std::pair<int, const char *> sources[] = {
      {kName, kPasswdFile}, {kMisc, kKorrUserFile}, {kShadow, kShadowFile}};
  for (const auto &[index, file] : sources) {
    int stale = SyncTimeCompare(handles[index], file);
    if (stale != 0)
      return stale;
  }
  // The directory file's time is compared with FileSyncTimeCompare against the name database,
  // which holds that file's stamp (see KORRUserDbSyncTimeSet).
  if (DirectoryClientFile(kLdapUserFile))
    return FileSyncTimeCompare(handles[kName], kLdapUserFile);
  return 0;
}

// A function-local static, built once on first use. It holds both the build callback and the
// comparer for the user set.
const DbSetKind &UserDbKind() {
  static const DbSetKind kind{
      kUserDbFiles,
      0644,
      false,
      "%s:%d Failed to build tmp DB files [0x%04X %s:%d]",
      "%s:%d KORRUserDbCheckAndRebuild failed [0x%04X %s:%d]",
      [](Handles &handles) {
        KORR_USER_DB db{};
        FromHandles(handles, &db);
        // The build goes through KORRUserDbBuild, so the completeness check and the Guarded
        // wrapper apply to rebuilds as well.
        return KORRUserDbBuild(&db) == 0;
      },
      CompareUserDb,
  };
  return kind;
}

// Same shape as UserDbKind, with a single file, mode 0600 instead of 0644, and smbpasswd as the
// only source compared.
const DbSetKind &SecretDbKind() {
  static const DbSetKind kind{
      kSecretDbFiles,
      0600,
      true,
      "%s:%d Failed to build tmp secret DB files [0x%04X %s:%d]",
      "%s:%d KORRUserSecretDbCheckAndRebuild failed [0x%04X %s:%d]",
      [](Handles &handles) {
        KORR_USER_SECRET_DB db{};
        FromHandles(handles, &db);
        return KORRUserSecretDbBuild(&db) == 0;
      },
      [](Handles &handles) { return SyncTimeCompare(handles[0], kSmbPasswdFile); },
  };
  return kind;
}

}  // namespace

const char *const *UserDbFiles() {
  return kUserDbFiles;
}

const char *const *SecretDbFiles() {
  return kSecretDbFiles;
}

// Rewrites only the records of the given keys in the chosen databases, taking lines from source. A
// false return means the set was refused or a step failed; steps already done are not undone.
// Keyed refresh is refused for an incomplete set and whenever a directory user file is wanted or
// in use.
bool RefreshUserRecords(KORR_USER_DB *db, const KeySet &keys, bool passwd, bool korruser,
                        bool shadow, const AccountLineSource *source) {
  if (!IsComplete(db) || DirectoryFileWanted(kLdapUserFile) || DirectoryClientFile(kLdapUserFile))
    return false;
  using Edit = AccountDbEdit;
  // Shared by every LinesFrom call below, across all the account files.
  GivenLines given;
  // DeleteIdKeysOf is given the name database, so it runs while the old name records of these keys
  // still exist. The uid keys go first, then the name keys, and then the new lines are stored
  // through InsertPasswd.
  if (passwd && (!DeleteIdKeysOf(db->pNameDb, db->pUidDb, keys) || !DeleteKeys(db->pNameDb, keys) ||
                 !StoreConfLines(db->pNameDb, kPasswdFile, 7, InsertPasswd, db->pUidDb, &keys,
                                 LinesFrom(source, Edit::kPasswd, keys, &given))))
    return false;
  if (korruser && (!DeleteKeys(db->pMiscDb, keys) ||
                   !StoreConfLines(db->pMiscDb, kKorrUserFile, 3, nullptr, nullptr, &keys,
                                   LinesFrom(source, Edit::kKorrUser, keys, &given))))
    return false;
  if (shadow && (!DeleteKeys(db->pShadowDb, keys) ||
                 !StoreConfLines(db->pShadowDb, kShadowFile, 9, KORRUserInsertShadow, nullptr,
                                 &keys, LinesFrom(source, Edit::kShadow, keys, &given))))
    return false;
  // The index line is a comment, and every comment line is given.
  if ((passwd || korruser) &&
      !StoreIdIndex(db->pUidDb, kKorrUserFile, "_@UID__INDEX@_", 1024, 20000, "#CURRENT_UID",
                    LinesFrom(source, Edit::kKorrUser, {}, &given)))
    return false;
  // Sync times are restamped only when every chosen step succeeded.
  return KORRUserDbSyncTimeSet(db) == 0;
}

// The smbpasswd counterpart: delete the keys, store their new lines, then restamp. The && chain
// stops at the first failure.
bool RefreshSecretRecords(KORR_USER_SECRET_DB *db, const KeySet &keys,
                          const AccountLineSource *source) {
  GivenLines given;
  return IsComplete(db) && DeleteKeys(db->pSmbDb, keys) &&
         StoreConfLines(db->pSmbDb, kSmbPasswdFile, 7, nullptr, nullptr, &keys,
                        LinesFrom(source, AccountDbEdit::kSmbPasswd, keys, &given)) &&
         KORRUserSecretDbSyncTimeSet(db) == 0;
}

}  // namespace korr::accounts

using namespace korr::accounts;

extern "C" int KORRUserDbOpenFromFiles(KORR_USER_DB **ppDb, int flags, const char *szSuffix) {
  return RecordOpenFromFiles(kUserDbFiles, ppDb, flags, szSuffix);
}

extern "C" KORR_USER_DB *KORRUserDbOpen(void) {
  return RecordOpen<KORR_USER_DB>(UserDbKind());
}

extern "C" int KORRUserDbClose(KORR_USER_DB *pDb) {
  return RecordClose(pDb);
}

extern "C" int KORRUserDbCheckAndRebuild(KORR_USER_DB **ppDb) {
  return RecordCheckAndRebuild(UserDbKind(), ppDb);
}

extern "C" int KORRUserDbRebuild(void) {
  return Guarded(-1, [] { return Rebuild(UserDbKind()); });
}

extern "C" int KORRUserDbBuild(KORR_USER_DB *pDb) {
  // An incomplete set is rejected before Guarded runs the build.
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  return Guarded(-1, [&] { return BuildUserDb(pDb) ? 0 : -1; });
}

extern "C" int KORRUserDbSyncTimeSet(KORR_USER_DB *pDb) {
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  // The uid database carries the passwd time because its keys come from passwd lines. Each stamp
  // stops the chain on failure, so a failure can leave earlier databases restamped and later ones
  // not.
  if (!StoreConfSyncTime(pDb->pNameDb, kPasswdFile) ||
      !StoreConfSyncTime(pDb->pMiscDb, kKorrUserFile) ||
      !StoreConfSyncTime(pDb->pUidDb, kPasswdFile) ||
      !StoreConfSyncTime(pDb->pShadowDb, kShadowFile))
    return -1;
  // The directory file's time goes into the name database under its own file key, and only while
  // the directory client file is in use.
  if (DirectoryClientFile(kLdapUserFile) && !StoreFileSyncTime(pDb->pNameDb, kLdapUserFile))
    return -1;
  return 0;
}

extern "C" KORR_USER_SECRET_DB *KORRUserSecretDbOpen(void) {
  return RecordOpen<KORR_USER_SECRET_DB>(SecretDbKind());
}

extern "C" int KORRUserSecretDbClose(KORR_USER_SECRET_DB *pDb) {
  return RecordClose(pDb);
}

extern "C" int KORRUserSecretDbCheckAndRebuild(KORR_USER_SECRET_DB **ppDb) {
  return RecordCheckAndRebuild(SecretDbKind(), ppDb);
}

extern "C" int KORRUserSecretDbRebuild(void) {
  return Guarded(-1, [] { return Rebuild(SecretDbKind()); });
}

// Sorted building wraps the whole load. A failed load returns -1 without calling Finish.
extern "C" int KORRUserSecretDbBuild(KORR_USER_SECRET_DB *pDb) {
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  return Guarded(-1, [&] {
    SortedBuild sorted(ToHandles(*pDb));
    if (!BuildFromFile(pDb->pSmbDb, kSmbPasswdFile, 7, nullptr, nullptr))
      return -1;
    return KORRUserSecretDbSyncTimeSet(pDb) == 0 && sorted.Finish() ? 0 : -1;
  });
}

extern "C" int KORRUserSecretDbSyncTimeSet(KORR_USER_SECRET_DB *pDb) {
  if (!IsComplete(pDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  return StoreConfSyncTime(pDb->pSmbDb, kSmbPasswdFile) ? 0 : -1;
}

// Unpacks one shadow line and stores the stripped form under szKey. The size argument of the line
// is unused, because the unpacker reads szLine as a string. A line that does not unpack is logged
// and skipped with 0. Example: name u, last change 19000, minimum 0 and expiry -1 give
// "u::19000:0:99999:7:::", which is 21 bytes and is stored with its NUL as 22.
extern "C" int KORRUserInsertShadow(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine,
                                    int, void *) {
  if (pDb == nullptr || szKey == nullptr || szLine == nullptr || cbKey <= 0) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb && NULL != szKey && NULL != szLine");
    return -1;
  }
  struct spwd *shadow = KORRUserUnpackShadow(szLine);
  if (shadow == nullptr) {
    syslog(LOG_ERR, "%s:%d KORRUserUnpackShadow for %s failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, szKey, KORR_ERR_LOG_ARGS);
    return 0;
  }
  // The stored entry never holds the password; its maximum age is always
  // 99999 days and its warning period 7. A negative last change is stored as
  // the signed number it is, which the unpacker reads back.
  char *cleared = shadow->sp_expire >= 0
                      ? KLIBCStrGet("%s::%ld:%ld:%d:7::%ld:", shadow->sp_namp, shadow->sp_lstchg,
                                    shadow->sp_min, 99999, shadow->sp_expire)
                      : KLIBCStrGet("%s::%ld:%ld:%d:7:::", shadow->sp_namp, shadow->sp_lstchg,
                                    shadow->sp_min, 99999);
  // The unpacked struct is released with free once its fields have been formatted, before the
  // store.
  free(shadow);
  if (cleared == nullptr)
    return -1;
  // The stored size counts the terminating NUL.
  int result = KLIBCBdbSet(pDb, szKey, cbKey, cleared, static_cast<int>(strlen(cleared)) + 1);
  KLIBCStrPut(cleared);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           kUserDbFiles[kShadow], KORR_ERR_LOG_ARGS);
    return -1;
  }
  return 0;
}

// Rewrites every shadow entry into the stripped form that KORRUserInsertShadow stores. All keys
// are gathered first and rewritten afterwards, so no put happens between cursor steps.
extern "C" int KORRUserDbClearPassword(KLIBCBDB *pShadowDb) {
  if (pShadowDb == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pShadowDb");
    return -1;
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(1024);
  if (keys == nullptr)
    return -1;
  char *key = nullptr;
  int key_size = 0;
  char *value = nullptr;
  int value_size = 0;
  int result = 0;
  KLIBCBdbCursorSetType(pShadowDb, KLIBC_BDB_CURSOR_FIRST);
  // skipMeta 1 steps over meta records. The first call uses FIRST, and the type is switched to
  // NEXT straight away for the calls that follow.
  while (KLIBCBdbCursorGet(pShadowDb, 1, &key, &key_size, &value, &value_size) == 0) {
    KLIBCBdbCursorSetType(pShadowDb, KLIBC_BDB_CURSOR_NEXT);
    // The name is cut at the first NUL within key_size, so a key stored with its terminator gives
    // the same string as one stored without it.
    std::string name(key, strnlen(key, static_cast<size_t>(key_size)));
    if (KLIBCSzListPush(&keys, name.c_str()) < 0) {
      result = -1;
      break;
    }
  }
  // A complete walk ends with KLIBC_ERR_DB_END; any other code means the listing stopped early.
  if (result == 0 && KLIBCErrGet() != KLIBC_ERR_DB_END) {
    KLIBC_ERR(KLIBC_ERR_LISTING_FAILED);
    result = -1;
  }
  for (int i = 0; result == 0 && i < keys->count; ++i) {
    const char *name = KLIBCSzListGet(keys, i);
    const int name_size = static_cast<int>(strlen(name)) + 1;
    // The value buffer is reused by each get and passed straight to KORRUserInsertShadow, which
    // overwrites the same key.
    if (KLIBCBdbGet(pShadowDb, name, name_size, &value, &value_size) != 0 ||
        KORRUserInsertShadow(pShadowDb, name, name_size, value, value_size, nullptr) != 0) {
      syslog(LOG_ERR, "%s:%d KORRUserInsertShadow for %s failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, name, KORR_ERR_LOG_ARGS);
      result = -1;
    }
  }
  // The key and value buffers were grown by the cursor and get calls, and are freed once, here.
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
  KLIBCSzListFree(keys);
  return result;
}
