// The configuration export: a working folder on a data volume, the store
// with its schema, the key file "config_info", every export routine of the
// routine table inside one transaction, and the archive of the "ConfigBkp"
// folder. Nothing but the archive stays behind, and the archive, which holds
// password hashes, is made readable by root alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/scratch_folder.h"
#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/datetime.h"
#include "korr/network.h"
#include "korr/szhash.h"
#include "platform/file_get_pair.h"

namespace {

constexpr char kSource[] = "confbkp_export";
constexpr char kNameSource[] = "bvs_name";
// Each key of config_info is written as a line key="value" through this format.
constexpr char kInfoFormat[] = "%s=\"%s\"\n";
constexpr char kFolderName[] = "ConfigBkp";
constexpr char kTempSuffix[] = "/confbkp_XXXXXX";
// KORRBkpFindAvailSpace fills a buffer of this size, and ConfBkpExportRun then appends the 15-byte
// "/confbkp_XXXXXX" to it in place, so the found folder may be at most 54 bytes long (54 + 15 + 1
// = 70).
constexpr int kWorkPathSize = 70;
// The working volume must have more than 20 MiB free for unprivileged users.
constexpr int kWorkSpaceMb = 20;
constexpr int kExportNameSize = 4096;

// The store's tables, created in one script and one transaction.
constexpr char kSchema[] =
    "PRAGMA synchronous=OFF;"
    "BEGIN TRANSACTION;"
    "CREATE TABLE conf_info_tb (key TEXT, value TEXT);"
    "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description TEXT, "
    "mail TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, expire INTEGER, "
    "authType INTEGER);"
    "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
    "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);"
    "CREATE TABLE confbkp_group_bandwidth_table (user_name TEXT, protocol_type INTEGER, "
    "state INTEGER, upload_rate INTEGER, download_rate INTEGER, upload_rate2 INTEGER, "
    "download_rate2 INTEGER, schedule_plan TEXT);"
    "CREATE TABLE confbkp_storage_report_table (profile TEXT, json_config TEXT);"
    "CREATE TABLE confbkp_scheduler_table (id TEXT, json_config TEXT);"
    "CREATE TABLE confbkp_share_tb (share_name TEXT, description TEXT, path TEXT, "
    "notHideShare INTEGER, ShareStatus INTEGER, FTPPrivilege INTEGER, fType INTEGER, "
    "EncKeyLen INTEGER, acl_archive INTEGER, acl TEXT, acl_size INTEGER);"
    "CREATE TABLE confbkp_share_privilege_id_tb (share_name TEXT, user_or_group TEXT, "
    "id INTEGER, name TEXT, privilege TEXT);"
    "CREATE TABLE confbkp_share_nfs_rule_tb (share_path TEXT, host TEXT, privilege INTEGER, "
    "root_squash INTEGER, sync INTEGER, insecure INTEGER, sys INTEGER, krb5 INTEGER, "
    "krb5i INTEGER, krb5p INTEGER);"
    "CREATE TABLE confbkp_app_advanced_privilege_tb (Type INTEGER, ID INTEGER, "
    "App varchar(50), AllowIP TEXT, DenyIP TEXT, unique(Type,ID,App));"
    "CREATE TABLE confbkp_app_privilege_tb (user_name TEXT, app_name TEXT);"
    "CREATE TABLE confbkp_app_privilege_uid_tb (user_name TEXT, uid INTEGER, app_name TEXT);"
    "CREATE TABLE confbkp_user_quota_tb (user_name TEXT, volume INTEGER, quota INTEGER);"
    "CREATE TABLE confbkp_user_bandwidth_table (user_name TEXT, protocol_type INTEGER, "
    "state INTEGER, upload_rate INTEGER, download_rate INTEGER, upload_rate2 INTEGER, "
    "download_rate2 INTEGER, schedule_plan TEXT);"
    "CREATE TABLE confbkp_vhost_tb (folder TEXT, host TEXT, protocal INTEGER, port INTEGER);"
    "CREATE TABLE confbkp_nfs_idmap_tb (key TEXT, value TEXT);"
    "CREATE TABLE confbkp_config_tb (key TEXT, value TEXT);";

// The process's file mode mask for the scope: files the export makes are
// private to root.
class UmaskScope {
 public:
  // umask returns the previous mask, which is kept and put back by the destructor, so the mask
  // holds only while the scope lasts, early returns included.
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }
  UmaskScope(const UmaskScope &) = delete;
  UmaskScope &operator=(const UmaskScope &) = delete;

 private:
  mode_t saved_;
};

bool SetInfoKey(const std::string &path, const char *key, const char *value) {
  // Only a positive result from KLIBCFileSetKeyValue counts as written; any other result is logged
  // with the library's error and reported as false.
  if (KLIBCFileSetKeyValue(path.c_str(), key, value, kInfoFormat) > 0) {
    return true;
  }
  confbkp_message(0, "%s:%d KLIBCFileSetKeyValue(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                  CONFBKP_KORRERR);
  return false;
}

// The three version keys of "/etc.defaults/VERSION".
bool SetVersionKeys(const std::string &info) {
  KLIBSZHASH *version = KLIBCSzHashAlloc(512);
  if (version == nullptr) {
    confbkp_message(0, "%s:%d Out of memory", kSource, __LINE__);
    return false;
  }
  // The result of reading the VERSION file is not checked; the && chain below stops at the first
  // key that cannot be written, and the hash is freed on both paths.
  KLIBCFileGetPair("/etc.defaults/VERSION", &version);
  bool ok = SetInfoKey(info, "kxm_majorversion", KLIBCSzHashGetValue(version, "majorversion")) &&
            SetInfoKey(info, "kxm_minorversion", KLIBCSzHashGetValue(version, "minorversion")) &&
            SetInfoKey(info, "kxm_buildnumber", KLIBCSzHashGetValue(version, "buildnumber"));
  KLIBCSzHashFree(version);
  return ok;
}

int DbCreate(const char *szDbPath) {
  if (szDbPath == nullptr) {
    confbkp_message(0, "%s:%d Parameter error", kSource, __LINE__);
    return -1;
  }
  // The store's parent folder comes from the last slash, so ".../ConfigBkp/store.db" gives
  // ".../ConfigBkp" and a bare file name gives ".".
  std::string path = szDbPath;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (ConfBkpCreateDir700(folder.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpCreateDir700() failed", kSource, __LINE__);
    return -1;
  }
  sqlite3 *db = nullptr;
  if (sqlite3_open(szDbPath, &db) != SQLITE_OK) {
    confbkp_message(0, "%s:%d Open database fail. dbpath = [%s]", kSource, __LINE__, szDbPath);
    // sqlite3_open can hand back a handle even when it fails, so it is closed here too; closing a
    // NULL handle does nothing.
    sqlite3_close(db);
    return -1;
  }
  int result = 0;
  // kSchema opens its own transaction, so the tables exist only after the END TRANSACTION below
  // commits them; if the script fails partway, closing the connection with the transaction still
  // open rolls it back.
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Cann't exec BEGIN TRANSACTION, sqlRet = [%d]", kSource, __LINE__, rc);
    result = -1;
  } else if ((rc = sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr)) != SQLITE_OK) {
    confbkp_message(0, "%s:%d Cann't END TRANSACTION, sqlRet = [%d]", kSource, __LINE__, rc);
    result = -1;
  }
  // A failed close is logged but does not change the result.
  rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    confbkp_message(0, "%s:%d Failed to close sqlite3, sqlRet = [%d]", kSource, __LINE__, rc);
  }
  return result;
}

int DbTimeVerSet(const char *szDirPath) {
  char unique[256] = {};
  // The "unique" value is read before config_info is touched, so a machine without it fails before
  // anything is written.
  if (KLIBCFileGetKeyValue("/etc/korrinfo.conf", "unique", unique, sizeof unique, 0) <= 0) {
    confbkp_message(0, "%s:%d KLIBCFileGetKeyValue(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  std::string info = std::string(szDirPath) + "/config_info";
  if (KLIBCFileTouch(info.c_str()) != 0) {
    confbkp_message(0, "%s:%d KLIBCFileTouch(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  std::string now = std::to_string(static_cast<long>(time(nullptr)));
  // Keys are written in a fixed order: backup_time as decimal seconds since the epoch,
  // conf_version "4", the three version keys, then unique; the first key that fails ends the step.
  if (!SetInfoKey(info, "backup_time", now.c_str()) || !SetInfoKey(info, "conf_version", "4")) {
    return -1;
  }
  if (!SetVersionKeys(info)) {
    confbkp_message(0, "%s:%d KXMVersionGet() failed", kSource, __LINE__);
    return -1;
  }
  return SetInfoKey(info, "unique", unique) ? 0 : -1;
}

// Steps 5 to 8 of the export on the "ConfigBkp" folder: the store opened in
// one transaction, the key file, the routines in table order, the commit.
int ConfbkpExportEx(const std::string &folder, const std::string &store,
                    const ConfbkpRoutine *routines) {
  // DbCreate has already made the store file, so the open also begins the transaction that
  // KORRConfbkpClose commits.
  _tag_korr_confbkp *handle = KORRConfbkpOpen(folder.c_str(), store.c_str());
  if (handle == nullptr) {
    confbkp_message(0, "%s:%d KORRConfbkpOpen() Failed, ret = [%d]", kSource, __LINE__, -1);
    return -1;
  }
  int result = 0;
  if (handle->openRet != 0 || handle->db == nullptr) {
    confbkp_message(0, "%s:%d KORRConfbkpOpen() Failed, ret = [%d]", kSource, __LINE__,
                    handle->openRet);
    result = -1;
  } else if (DbTimeVerSet(ConfBkpDirPathGet(handle)) != 0) {
    confbkp_message(0, "%s:%d DbTimeVerSet() failed", kSource, __LINE__);
    result = -1;
  } else {
    // Routines run in table order up to the end row, whose funcExport is NULL; the first routine
    // that fails stops the loop, so later services are not exported and the run fails.
    for (const ConfbkpRoutine *row = routines; row->funcExport != nullptr; ++row) {
      if (row->funcExport(handle) != 0) {
        confbkp_message(0, "%s:%d Fail to export [%s]", kSource, __LINE__, row->szService);
        result = -1;
        break;
      }
    }
  }
  // A store whose transaction did not commit holds none of the rows.
  if (KORRConfbkpClose(handle) != 0) {
    result = -1;
  }
  // KORRConfbkpClose releases only what the handle holds, so the handle block itself is freed
  // here.
  free(handle);
  return result;
}

// Packs the folder into the destination; a partial archive is removed.
int PackInto(const std::string &folder, const char *destination) {
  // A failed pack may leave a partial file behind, so the destination is unlinked.
  if (ConfBkpTarDir(folder.c_str(), destination) != 0) {
    unlink(destination);
    return -1;
  }
  // An archive that was there before keeps its old mode through tar.
  int fd = open(destination, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    fchmod(fd, 0600);
    close(fd);
  }
  return 0;
}

int PackToDestination(const std::string &folder, const char *destination) {
  std::string dest = destination;
  size_t slash = dest.rfind('/');
  // The parent folder of the destination: "out/a.bvs" gives "out", "/a.bvs" gives "/", and "a.bvs"
  // gives "."; an existing parent is accepted as it is, while a new one is made with mode 0700.
  std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
  if (ConfBkpCreateDir700(parent.c_str()) != 0) {
    confbkp_message(0, "%s:%d PrepareDir Failed!", kSource, __LINE__);
    return -1;
  }
  if (PackInto(folder, destination) != 0) {
    confbkp_message(0, "%s:%d ConfBkpTarDir() tar confbkp file failed!", kSource, __LINE__);
    return -1;
  }
  fprintf(stderr, "Export confbkp file to : %s \n", destination);
  return 0;
}

int PackToDefaultName(const std::string &folder) {
  char name[kExportNameSize] = {};
  if (KORRConfbkpExportFileNameGet(name, sizeof name) != 0) {
    return -1;
  }
  std::string destination = std::string("./") + name;
  struct stat status {};
  // lstat also finds a dangling link or any other entry with this name; that entry itself is
  // unlinked, not what it points to, and the unlink result is not checked.
  if (lstat(destination.c_str(), &status) == 0) {
    fprintf(stderr, "remove old file %s\n", destination.c_str());
    unlink(destination.c_str());
  }
  if (PackInto(folder, destination.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpTarDir() tar confbkp file from [%s] to [%s] failed!", kSource,
                    __LINE__, folder.c_str(), destination.c_str());
    return -1;
  }
  fprintf(stderr, "Export confbkp file to : %s \n", destination.c_str());
  return 0;
}

}  // namespace

int ConfBkpExportRun(const char *szDestPath, const ConfbkpRoutine *pRoutines) {
  // Under the mask 077 every file and folder the export makes loses all group and other permission
  // bits.
  UmaskScope private_files(077);
  char work[kWorkPathSize] = {};
  if (KORRBkpFindAvailSpace(work, sizeof work, kWorkSpaceMb) != 0) {
    confbkp_message(0, "%s:%d KORRBkpFindAvailSpace() Failed!", kSource, __LINE__);
    return -1;
  }
  // If there is no room for the suffix, the run fails before the later strcat could write past the
  // buffer.
  if (strlen(work) + strlen(kTempSuffix) + 1 > sizeof work) {
    confbkp_message(0, "%s:%d Failed to create a temp directory.", kSource, __LINE__);
    return -1;
  }
  // Scratch folders of backups and restores that were killed go first.
  KORR::Backup::ImportTaskMgr::ScratchFoldersSweep(work);
  // The length check above leaves room for the suffix and its zero byte.
  strcat(work, kTempSuffix);
  if (!korr::io::ScratchFolderMake(work)) {
    confbkp_message(0, "%s:%d Failed to create a temp directory.", kSource, __LINE__);
    return -1;
  }
  std::string folder = std::string(work) + "/" + kFolderName;
  // The result stays -1 unless the export and the packing both succeed.
  int result = -1;
  if (ConfBkpCreateDir700(folder.c_str()) != 0) {
    confbkp_message(0, "%s:%d PrepareDir Failed!", kSource, __LINE__);
  } else {
    std::string store = folder + "/" + kConfBkpStoreName;
    bool exported = false;
    if (DbCreate(store.c_str()) != 0) {
      confbkp_message(0, "%s:%d DbCreate() failed", kSource, __LINE__);
    } else {
      exported = ConfbkpExportEx(folder, store, pRoutines) == 0;
    }
    if (!exported) {
      confbkp_message(0, "%s:%d ConfbkpExportEx() Failed!", kSource, __LINE__);
    } else if (szDestPath != nullptr) {
      result = PackToDestination(folder, szDestPath);
    } else {
      result = PackToDefaultName(folder);
    }
  }
  // The working folder is removed on every path once it has been made, whatever the outcome, so
  // only the archive remains.
  ConfBkpRemoveAll(work);
  if (result == 0) {
    // confbkp_message drops messages at level 3, so this success line is not logged.
    confbkp_message(3, "%s:%d KORRConfbkpExport Success!!", kSource, __LINE__);
  }
  return result;
}

int KORR::Backup::KORRConfBkpExport(const char *szDestPath) {
  return ConfBkpExportRun(szDestPath, grgConfbkpRoutine);
}

int KORRConfbkpExportFileNameGet(char *szBuf, int cbBuf) {
  // A NULL buffer or a size of zero or less fails before anything is written.
  if (szBuf == nullptr || cbBuf <= 0) {
    confbkp_message(0, "%s:%d Paramerer failed!", kNameSource, __LINE__);
    return -1;
  }
  // The buffer is cleared first, so on any later failure the caller gets an empty string.
  memset(szBuf, 0, static_cast<size_t>(cbBuf));
  char host[64] = {};
  if (KORRLnxGetHostname(host) < 0) {
    confbkp_message(0, "%s:%d KORRLnxGetHostname failed.", kNameSource, __LINE__);
    return -1;
  }
  KORR_DATE_TIME now{};
  if (KORRDateGet(&now) != 0) {
    confbkp_message(0, "%s:%d KORRDateGet failed.", kNameSource, __LINE__);
    return -1;
  }
  char date[32] = {};
  // Month and day are zero-padded to two digits, so month 3, day 7 gives "0307" after the year.
  snprintf(date, sizeof date, "%d%02d%02d", now.year, now.month, now.day);
  // snprintf cuts the name to cbBuf - 1 bytes; a long host name can therefore lose the date or the
  // ".bvs" ending, and the function still returns 0.
  snprintf(szBuf, static_cast<size_t>(cbBuf), "%s_%s%s", host, date, ".bvs");
  return 0;
}
