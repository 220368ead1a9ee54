// Opening and closing a backup: the store handle of formats 3 and 4, the
// settings file and user database of formats 1 and 2 with the walk over the
// version-1 sections, the services chosen for restore and the backup time.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"
#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/szhash.h"

namespace {

constexpr char kSource[] = "util/confbkp_open";
constexpr char kUserDbName[] = "_Korr_UserBkp.db";
constexpr char kSettingsName[] = "configbackup.bvs";
constexpr char kConfigInfo[] = "config_info";
constexpr size_t kCopyPiece = 1024;
// An uploaded store above this size is refused: a unit's largest store (its
// account limit of users and groups, every share with its access lists and
// rules) stays below a few MiB.
constexpr off_t kMaxStoreBytes = 64 << 20;

// Closes and frees a handle that could not be set up.
_tag_korr_confbkp *Discard(_tag_korr_confbkp *handle) {
  KORRConfbkpClose(handle);
  free(handle);
  return nullptr;
}

bool SetText(char **field, const char *text) {
  *field = strdup(text);
  if (*field == nullptr) {
    confbkp_message(0, "%s:%d strdup() failed, err=[%d/%m]", kSource, __LINE__, errno);
  }
  return *field != nullptr;
}

// read(2) of exactly n bytes, retried after EINTR.
bool ReadExactly(int fd, void *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, static_cast<char *>(data) + done, n - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteExactly(int fd, const void *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, static_cast<const char *>(data) + done, n - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// Opens the settings file of an unpacked upload: never through a link, and
// only a regular file, so a FIFO placed there cannot hold the caller.
int OpenSettingsFile(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool HoldsText(const KLIBSZLIST *list, const char *text) {
  for (int i = 0; i < list->count; ++i) {
    if (strcmp(KLIBCSzListGet(list, i), text) == 0) {
      return true;
    }
  }
  return false;
}

// The store of an uploaded backup, read as hostile. It is the restore's
// working copy (unpacked by root into the task's private folder), so the
// restore's own statements (indexes) may change it; what the archive put
// there is still never trusted: only a regular file at the name itself (no
// link at it or at a journal's name, no FIFO), at most kMaxStoreBytes,
// opened without following a link, defensive, with a schema that may call
// no function and holds no view and no trigger (checked once the store is
// open), no other database attached and any one value capped.
// SQLITE_OK, or the SQLite code of the failure (logged).
int UploadedStoreOpen(const char *path, sqlite3 **db) {
  korr::io::UniqueFd fd(korr::io::OpenRegularFileAt(AT_FDCWD, path));
  struct stat status {};
  if (!fd.ok() || fstat(fd.get(), &status) != 0) {
    confbkp_message(0, "%s:%d Open DB failed : %s", kSource, __LINE__, path);
    return SQLITE_CANTOPEN;
  }
  if (status.st_size > kMaxStoreBytes) {
    confbkp_message(0, "%s:%d Store [%s] of %lld bytes is above the limit of %lld", kSource,
                    __LINE__, path, static_cast<long long>(status.st_size),
                    static_cast<long long>(kMaxStoreBytes));
    return SQLITE_TOOBIG;
  }
  for (const char *suffix : {"-journal", "-wal", "-shm"}) {
    struct stat beside {};
    std::string name = std::string(path) + suffix;
    if (lstat(name.c_str(), &beside) == 0 && !S_ISREG(beside.st_mode)) {
      confbkp_message(0, "%s:%d Open DB failed : %s", kSource, __LINE__, name.c_str());
      return SQLITE_CANTOPEN;
    }
  }
  int rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Open DB failed : %s", kSource, __LINE__, path);
    return rc;
  }
  const int settings[][2] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  };
  for (const auto &setting : settings) {
    if (sqlite3_db_config(*db, setting[0], setting[1], nullptr) != SQLITE_OK) {
      confbkp_message(0, "%s:%d Open DB failed : %s", kSource, __LINE__, path);
      return SQLITE_ERROR;
    }
  }
  sqlite3_limit(*db, SQLITE_LIMIT_LENGTH, kConfBkpMaxValueBytes);
  sqlite3_limit(*db, SQLITE_LIMIT_ATTACHED, 0);
  return SQLITE_OK;
}

// SQLITE_OK when the store's schema holds no view and no trigger, whose
// code would run on every read of a table of that name.
int SchemaCheck(sqlite3 *db, const char *path) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger');", -1, &raw,
      nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
  if (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
    rc = sqlite3_column_int(raw, 0) == 0 ? SQLITE_OK : SQLITE_AUTH;
  }
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Store [%s] holds views or triggers, or no schema", kSource, __LINE__,
                    path);
  }
  return rc;
}

// A handle on a backup folder without store.
_tag_korr_confbkp *HandleAlloc(const char *szDirPath) {
  auto *handle = static_cast<_tag_korr_confbkp *>(calloc(1, sizeof(_tag_korr_confbkp)));
  if (handle == nullptr) {
    confbkp_message(0, "%s:%d calloc() failed, err=[%d/%m]", kSource, __LINE__, errno);
    return nullptr;
  }
  handle->v1fdImport = -1;
  handle->v1fdHandle = -1;
  handle->szDirPath = strdup(szDirPath);
  if (handle->szDirPath == nullptr) {
    confbkp_message(0, "%s:%d calloc() failed, err=[%d/%m]", kSource, __LINE__, errno);
    free(handle);
    return nullptr;
  }
  return handle;
}

// The session settings and the transaction every handle's store starts
// with; openRet records the first failing step.
void StoreBegin(_tag_korr_confbkp *handle) {
  int rc = sqlite3_exec(handle->db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Failed to exec PRAGMA synchronous=OFF!", kSource, __LINE__);
    handle->openRet = rc;
    return;
  }
  rc = sqlite3_exec(handle->db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Failed to exec BEGIN TRANSACTION!", kSource, __LINE__);
    handle->openRet = rc;
  }
}

// KORRConfbkpOpen for the restore: the store read as an upload.
_tag_korr_confbkp *UploadedOpen(const char *szDirPath, const char *szDbPath) {
  _tag_korr_confbkp *handle = HandleAlloc(szDirPath);
  struct stat status {};
  if (handle == nullptr || lstat(szDbPath, &status) != 0) {
    return handle;  // no store: a handle without db
  }
  int rc = UploadedStoreOpen(szDbPath, &handle->db);
  if (rc == SQLITE_OK) {
    StoreBegin(handle);
    if (handle->openRet != 0) {
      return handle;  // as a store of the export tells it
    }
    rc = SchemaCheck(handle->db, szDbPath);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(handle->db);
    handle->db = nullptr;
    handle->openRet = rc;
  }
  return handle;
}

}  // namespace

_tag_korr_confbkp *KORRConfbkpOpen(const char *szDirPath, const char *szDbPath) {
  if (szDirPath == nullptr) {
    confbkp_message(0, "%s:%d Parameter error", kSource, __LINE__);
    return nullptr;
  }
  _tag_korr_confbkp *handle = HandleAlloc(szDirPath);
  struct stat status {};
  if (handle == nullptr || szDbPath == nullptr || stat(szDbPath, &status) != 0) {
    return handle;  // no store: a handle without db
  }
  int rc = sqlite3_open(szDbPath, &handle->db);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Open DB failed : %s", kSource, __LINE__, szDbPath);
    sqlite3_close(handle->db);
    handle->db = nullptr;
    handle->openRet = rc;
    return handle;
  }
  StoreBegin(handle);
  return handle;
}

int KORRConfbkpClose(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  int result = 0;
  if (pConfBkp->db != nullptr) {
    int rc = sqlite3_exec(pConfBkp->db, "END TRANSACTION;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // The rows written through the handle are not in the store.
      confbkp_message(0, "%s:%d Cann't END TRANSACTION, ret = [%d]", kSource, __LINE__, rc);
      result = -1;
    }
    rc = sqlite3_close(pConfBkp->db);
    if (rc != SQLITE_OK) {
      confbkp_message(0, "%s:%d Failed to close sqlite3, ret = [%d]", kSource, __LINE__, rc);
      sqlite3_close_v2(pConfBkp->db);  // released once its statements are
    }
    pConfBkp->db = nullptr;
  }
  free(pConfBkp->szDirPath);
  KLIBCSzListFree(pConfBkp->pRstServiceList);
  KLIBCSzListFree(pConfBkp->pUserNameList);
  free(pConfBkp->rgUid);
  free(pConfBkp->rgUserApp);
  KLIBCSzListFree(pConfBkp->pGroupNameList);
  free(pConfBkp->rgGid);
  free(pConfBkp->pReserved);
  KLIBCSzHashFree(pConfBkp->pUserRenameHash);
  KLIBCSzHashFree(pConfBkp->pGroupRenameHash);
  if (pConfBkp->v1fdImport != -1) {
    close(pConfBkp->v1fdImport);
  }
  if (pConfBkp->v1fdHandle != -1) {
    close(pConfBkp->v1fdHandle);
  }
  if (pConfBkp->szV1TmpPath != nullptr) {
    unlink(pConfBkp->szV1TmpPath);
  }
  free(pConfBkp->szV1TmpPath);
  free(pConfBkp->szUserTable);
  free(pConfBkp->szGroupTable);
  free(pConfBkp->szOpUserName);
  *pConfBkp = _tag_korr_confbkp{};
  pConfBkp->v1fdImport = -1;
  pConfBkp->v1fdHandle = -1;
  return result;
}

// The account imports look stored users and groups up by name, once per
// account: without an index each lookup reads the whole table. The index is
// made on the working copy of the store; a failure only costs time. The
// indexes are partial (names that are not NULL): a point read "name = ..."
// uses them, a walk over every row does not, so walks keep the row order.
static void AccountIndexesMake(_tag_korr_confbkp *handle) {
  static const struct {
    const char *table;
    const char *statement;
  } kIndexes[] = {
      {"confbkp_user_tb",
       "create index if not exists user_name_index on confbkp_user_tb(name) where name is not "
       "null;"},
      {"confbkp_group_tb",
       "create index if not exists group_name_index on confbkp_group_tb(name) where name is not "
       "null;"},
      {"confbkp_group_member_list_tb",
       "create index if not exists group_member_index on "
       "confbkp_group_member_list_tb(group_name) where group_name is not null;"},
      {"user_id_tb",
       "create index if not exists user_id_name_index on user_id_tb(name) where name is not null;"},
      {"group_id_tb",
       "create index if not exists group_id_name_index on group_id_tb(name) where name is not "
       "null;"},
  };
  if (handle->db == nullptr) {
    return;
  }
  for (const auto &index : kIndexes) {
    if (ConfBkpDBHasTable(handle, index.table) != 1) {
      continue;
    }
    int err = SQLCmdExec(handle, index.statement, nullptr);
    if (err != 0) {
      confbkp_message(0, "%s:%d create account index fail, err = %d", kSource, __LINE__, err);
    }
  }
}

_tag_korr_confbkp *ConfBkpAllocV3(const char *szDirPath, const KLIBSZLIST *pServiceList,
                                  int overwrite) {
  if (szDirPath == nullptr) {
    confbkp_message(0, "%s:%d Parameter error", kSource, __LINE__);
    return nullptr;
  }
  std::string store = std::string(szDirPath) + "/" + kConfBkpStoreName;
  _tag_korr_confbkp *handle = UploadedOpen(szDirPath, store.c_str());
  if (handle == nullptr) {
    return nullptr;
  }
  handle->overwrite = overwrite;
  if (!SetText(&handle->szUserTable, "confbkp_user_tb") ||
      !SetText(&handle->szGroupTable, "confbkp_group_tb")) {
    return Discard(handle);
  }
  if (pServiceList != nullptr) {
    handle->pRstServiceList = ServiceListAlloc(pServiceList);
    if (handle->pRstServiceList == nullptr) {
      confbkp_message(0, "%s:%d ServiceListAlloc() failed", kSource, __LINE__);
      return Discard(handle);
    }
  }
  AccountIndexesMake(handle);
  return handle;
}

_tag_korr_confbkp *ConfBkpAllocV1V2(const char *szDirPath, int overwrite) {
  if (szDirPath == nullptr) {
    confbkp_message(0, "%s:%d Parameter error", kSource, __LINE__);
    return nullptr;
  }
  std::string folder = szDirPath;
  std::string user_db = folder + "/" + kUserDbName;
  _tag_korr_confbkp *handle = UploadedOpen(szDirPath, user_db.c_str());
  if (handle == nullptr) {
    return nullptr;
  }
  handle->overwrite = overwrite;
  if (handle->db != nullptr && (!SetText(&handle->szUserTable, "user_id_tb") ||
                                !SetText(&handle->szGroupTable, "group_id_tb"))) {
    return Discard(handle);
  }
  AccountIndexesMake(handle);
  std::string settings = folder + "/" + kSettingsName;
  handle->v1fdImport = OpenSettingsFile(settings.c_str());
  if (handle->v1fdImport < 0) {
    confbkp_message(0, "%s:%d fail to open import file [%s], errno = %d ", kSource, __LINE__,
                    settings.c_str(), errno);
    return Discard(handle);
  }
  std::string pattern = folder + "/XXXXXX";
  if (!SetText(&handle->szV1TmpPath, pattern.c_str())) {
    return Discard(handle);
  }
  handle->v1fdHandle = mkostemp(handle->szV1TmpPath, O_CLOEXEC);
  if (handle->v1fdHandle < 0) {
    confbkp_message(0, "%s:%d mkstemp() failed, errno=[%d/%m]", kSource, __LINE__, errno);
    free(handle->szV1TmpPath);  // nothing was made at the pattern's name
    handle->szV1TmpPath = nullptr;
    handle->v1fdHandle = -1;
    return Discard(handle);
  }
  char magic[5] = {};
  if (!ReadExactly(handle->v1fdImport, magic, 4)) {
    confbkp_message(0, "%s:%d fail to read magic %d", kSource, __LINE__, errno);
    return Discard(handle);
  }
  if (memcmp(magic, "KORR", 4) != 0) {
    for (char &c : magic) {
      if (c != '\0' && !isprint(static_cast<unsigned char>(c))) {
        c = '?';
      }
    }
    confbkp_message(0, "%s:%d wrong magic [%s]", kSource, __LINE__, magic);
    return Discard(handle);
  }
  int32_t word = 0;
  if (KORRSysbkpRawIntRead(handle->v1fdImport, &word, 4) != 4) {
    confbkp_message(0, "%s:%d fail to read category %d", kSource, __LINE__, errno);
    return Discard(handle);
  }
  if (word != 1) {
    confbkp_message(0, "%s:%d wrong category [%ld]", kSource, __LINE__, static_cast<long>(word));
    return Discard(handle);
  }
  if (KORRSysbkpRawIntRead(handle->v1fdImport, &word, 4) != 4) {
    confbkp_message(0, "%s:%d fail to read option %d", kSource, __LINE__, errno);
    return Discard(handle);
  }
  return handle;
}

int ConfBkpGetNextFd(_tag_korr_confbkp *pConfBkp, long *pCommand) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pCommand != nullptr, "((void *)0) != pCommand", -1);
  CONFBKP_ARG_CHECK(pConfBkp->v1fdImport >= 0, "0 <= pConfBkp->v1fdImport", -1);
  CONFBKP_ARG_CHECK(pConfBkp->v1fdHandle >= 0, "0 <= pConfBkp->v1fdHandle", -1);
  int32_t header[3];
  if (KORRSysbkpRawIntRead(pConfBkp->v1fdImport, header, sizeof header) !=
      static_cast<ssize_t>(sizeof header)) {
    return -1;
  }
  *pCommand = header[0];
  pConfBkp->v1Version = header[1];
  uint64_t left = static_cast<uint32_t>(header[2]);
  confbkp_message(3, "%s:%d Got command [%0lX], version= [%ld], length [%ld]\n", kSource, __LINE__,
                  static_cast<unsigned long>(*pCommand), static_cast<long>(header[1]),
                  static_cast<long>(header[2]));
  if (lseek(pConfBkp->v1fdHandle, 0, SEEK_SET) != 0) {
    confbkp_message(0, "%s:%d seek pConfbkp->v1fdHandle to begining error.", kSource, __LINE__);
    return -1;
  }
  // Only this section stays in the file: the readers find its end at the
  // file's end.
  if (ftruncate(pConfBkp->v1fdHandle, 0) != 0) {
    confbkp_message(0, "%s:%d truncate pConfbkp->v1fdHandle failed, err=[%d/%m]", kSource, __LINE__,
                    errno);
    return -1;
  }
  char piece[kCopyPiece];
  while (left > kCopyPiece) {
    if (!ReadExactly(pConfBkp->v1fdImport, piece, kCopyPiece)) {
      confbkp_message(0, "%s:%d read fdin failed 1", kSource, __LINE__);
      return -1;
    }
    if (!WriteExactly(pConfBkp->v1fdHandle, piece, kCopyPiece)) {
      confbkp_message(0, "%s:%d write pConfbkp->v1fdHandle failed 1", kSource, __LINE__);
      return -1;
    }
    left -= kCopyPiece;
  }
  if (left > 0) {
    if (!ReadExactly(pConfBkp->v1fdImport, piece, left)) {
      confbkp_message(0, "%s:%d read fdin failed 2", kSource, __LINE__);
      return -1;
    }
    if (!WriteExactly(pConfBkp->v1fdHandle, piece, left)) {
      confbkp_message(0, "%s:%d write pConfbkp->v1fdHandle failed 2", kSource, __LINE__);
      return -1;
    }
  }
  if (lseek(pConfBkp->v1fdHandle, 0, SEEK_SET) != 0) {
    confbkp_message(0, "%s:%d seek pConfbkp->v1fdHandle to begining error.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRSysbkpIGetIdx(long command) {
  for (int i = 0; grgSysRoutine[i].command != 0; ++i) {
    if (grgSysRoutine[i].command == command) {
      return i;
    }
  }
  syslog(LOG_ERR, "%s: unknown id [%ld]", "KORRSysbkpIGetIdx", command);
  return -1;
}

KLIBSZLIST *ServiceListAlloc(const KLIBSZLIST *pList) {
  CONFBKP_ARG_CHECK(pList != nullptr, "((void *)0) != pList", nullptr);
  KLIBSZLIST *services = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (services == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return nullptr;
  }
  auto push = [&](const char *id) {
    if (KLIBCSzListPush(&services, id) >= 0) {
      return true;
    }
    confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return false;
  };
  bool pure = false;
  for (int i = 0; i < pList->count; ++i) {
    const char *id = KLIBCSzListGet(pList, i);
    if (strcmp(id, "pure") == 0) {
      pure = true;
    } else if (!push(id)) {
      KLIBCSzListFree(services);
      return nullptr;
    }
  }
  if (!pure && (HoldsText(pList, "user") || HoldsText(pList, "group") ||
                HoldsText(pList, "workgroup_domain_ldap"))) {
    if (!push("volume_quota") || !push("app_privilege") || !push("app_bandwidth")) {
      confbkp_message(0, "%s:%d AddUserGroupRelated() failed", kSource, __LINE__);
      KLIBCSzListFree(services);
      return nullptr;
    }
  }
  KLIBCSzListSortItems(services, KLIBSZLIST_SORT_BYTES);
  return services;
}

int KORRConfbkpBkpTimeGet(_tag_korr_confbkp *pConfBkp, unsigned long *pTime) {
  if (pConfBkp == nullptr || pTime == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    if (pTime != nullptr) {
      *pTime = 0;
    }
    return -1;
  }
  *pTime = 0;
  char read_value[32] = {};
  std::string value;
  std::string info =
      std::string(pConfBkp->szDirPath != nullptr ? pConfBkp->szDirPath : "") + "/" + kConfigInfo;
  struct stat status {};
  if (pConfBkp->szDirPath != nullptr && lstat(info.c_str(), &status) == 0) {
    if (ConfBkpInfoValueGet(info.c_str(), "backup_time", read_value, sizeof read_value) <= 0) {
      confbkp_message(0,
                      "%s:%d KLIBCFileGetKeyValue() failed!! szPath=[%s], "
                      "korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, info.c_str(), CONFBKP_KORRERR);
      return -1;
    }
    value = read_value;
  } else if (pConfBkp->db != nullptr) {
    char *sql = SQLCmdAlloc("SELECT * FROM '%q' where key ='%q';", "conf_info_tb", "backup_time");
    ConfBkpDBResultSet result{};
    if (sql == nullptr || ConfBkpDBQuery(pConfBkp, sql, &result) != 0) {
      SQLCmdFree(sql);
      return 0;
    }
    SQLCmdFree(sql);
    int rows = result.nRow;
    const char *stored = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, "value");
    if (rows != 1) {
      confbkp_message(0, "%s:%d Qeury time failed with row=[%d]", kSource, __LINE__, rows);
      ConfBkpDBResultFree(result.table);
      return -1;
    }
    if (stored == nullptr) {
      confbkp_message(0, "%s:%d Qeury time failed", kSource, __LINE__);
      ConfBkpDBResultFree(result.table);
      return -1;
    }
    value = stored;
    ConfBkpDBResultFree(result.table);
  } else {
    return 0;
  }
  char *end = nullptr;
  errno = 0;
  *pTime = strtoul(value.c_str(), &end, 10);
  if (*end != '\0') {
    confbkp_message(0, "%s:%d Fail to strtoul() with value=[%s], err=[%d/%m]", kSource, __LINE__,
                    value.c_str(), errno);
    return -1;
  }
  return 0;
}

int KORRConfEmptyExport(_tag_korr_confbkp * /*pConfBkp*/) {
  return 0;
}
