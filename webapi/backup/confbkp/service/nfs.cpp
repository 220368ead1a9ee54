// The NFS server settings in the configuration backup: the server switch,
// its configuration, the NFSv4 ID mapping with its static map, and the
// Kerberos keytab carried as a small archive beside the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/path_walk.h"
#include "confbkp/service/confbkp_nfs.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace {

// Tag put in front of every log message here and passed to the shared helpers as szSource.
constexpr char kSource[] = "service/nfs";
// Table of the static ID map: one row per name and its mapped name. ConfbkpNFSExportIDMap writes
// it and ConfbkpNFSIdMapQuery reads it back.
constexpr char kMapTable[] = "confbkp_nfs_idmap_tb";
// Name of the keytab archive in the backup directory. KORRBackupNFSKerberosKeyBkp creates it, and
// NFSImportSteps uses whether it exists to decide between restoring and removing the live keytab.
constexpr char kArchive[] = "nfsBackupInfo";
// Name the keytab must have inside the unpacked archive. KeytabRestore only imports a file at this
// name.
constexpr char kKeytabName[] = "krb5.keytab";
// A keytab holds a few keys; anything larger is no keytab of ours.
constexpr off_t kKeytabMaxSize = 1 << 20;

// Stores one numeric setting through a table of pointers to members. It returns 1 when the key
// matched, and 0 otherwise so the caller goes on to try the text keys. atoi gives 0 for text that
// is not a number and reports no error. For example, key "NFS_ReadSize" with value "32768" sets
// ReadSize to 32768.
int NumberFieldSet(ConfbkpNfsInfo *pInfo, const char *key, const char *value) {
  struct Field {
    const char *key;
    int32_t ConfbkpNfsInfo::*field;
  };
  // The table is built once. Adding a numeric setting needs a row here and the matching push in
  // KORRConfbkpNFSExport.
  static const Field kFields[] = {
      {"NFS_isEnableNFS", &ConfbkpNfsInfo::isEnableNFS},
      {"NFS_V4Enable", &ConfbkpNfsInfo::V4Enable},
      {"NFS_DefUnixEnable", &ConfbkpNfsInfo::DefUnixEnable},
      {"NFS_ReadSize", &ConfbkpNfsInfo::ReadSize},
      {"NFS_WriteSize", &ConfbkpNfsInfo::WriteSize},
      {"NFS_StatdPort", &ConfbkpNfsInfo::StatdPort},
      {"NFS_NlmPort", &ConfbkpNfsInfo::NlmPort},
      {"NFS_CustomPortEnable", &ConfbkpNfsInfo::CustomPortEnable},
  };
  // The search is linear and compares keys exactly, with case; the first match wins.
  for (const Field &each : kFields) {
    if (strcmp(key, each.key) == 0) {
      pInfo->*each.field = atoi(value);
      return 1;
    }
  }
  return 0;
}

// The ID-map text field of a key, or NULL.
char **MapTextField(KORR_NFS_IDMAP *pMap, const char *key) {
  // Returns the member's address so the caller can free the old string and store its own copy in
  // place.
  if (strcmp(key, "NFS_Domain") == 0)
    return &pMap->Domain;
  if (strcmp(key, "NFS_NobodyUser") == 0)
    return &pMap->NobodyUser;
  if (strcmp(key, "NFS_NobodyGroup") == 0)
    return &pMap->NobodyGroup;
  if (strcmp(key, "NFS_MapMethod") == 0)
    return &pMap->MapMethod;
  if (strcmp(key, "NFS_GSSMapMethod") == 0)
    return &pMap->GSSMapMethod;
  // Any other key gives nullptr, and the caller ignores that key.
  return nullptr;
}

// Fills only the members that are still null after loading, so stored values win. For example, a
// backup without NFS_NobodyUser gets "guest". It returns false as soon as one strdup fails;
// members filled before that stay allocated, and the destroy call frees them.
bool MapDefaultsFill(KORR_NFS_IDMAP *pMap) {
  const std::pair<char **, const char *> defaults[] = {
      {&pMap->Domain, ""},
      {&pMap->NobodyUser, "guest"},
      {&pMap->NobodyGroup, "users"},
      {&pMap->MapMethod, "nsswitch"},
      {&pMap->GSSMapMethod, "static,korrmap"},
  };
  for (const auto &[field, text] : defaults) {
    // A non-null member is kept, even an empty string read from the backup, because the test is
    // for null and not for empty text.
    if (*field == nullptr && (*field = strdup(text)) == nullptr) {
      return false;
    }
  }
  return true;
}

// Unpacks the keytab archive into a fresh private folder and installs the
// keytab when it is a plain, small regular file; problems are only logged.
void KeytabRestore(const std::string &storeDir, const std::string &archive) {
  // mkdtemp replaces the trailing XXXXXX inside folder's own buffer, so folder then holds the real
  // path of the new directory.
  std::string folder = storeDir + "/nfskeytab.XXXXXX";
  // No directory was created, so there is nothing to clean up and the function returns early.
  if (mkdtemp(folder.data()) == nullptr) {
    confbkp_message(0, "%s:%d unTar %s failed.", kSource, __LINE__, archive.c_str());
    return;
  }
  std::string keytab = folder + "/" + kKeytabName;
  struct stat st {};
  // The checks short-circuit, so the keytab is imported only after it unpacked cleanly and passed
  // every test. lstat does not follow links, so a symlink named krb5.keytab fails S_ISREG. Files
  // over 1 << 20 = 1048576 bytes are refused.
  if (ConfBkpUntarDir(archive.c_str(), folder.c_str()) != 0) {
    confbkp_message(0, "%s:%d unTar %s failed.", kSource, __LINE__, archive.c_str());
  } else if (lstat(keytab.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
             st.st_size > kKeytabMaxSize || KORRNFSKeytabImport(keytab.c_str()) < 0) {
    confbkp_message(0, "%s:%d KORRNFSKeytabImport file %s failed.", kSource, __LINE__,
                    keytab.c_str());
  }
  // Cleanup runs whether unpacking and import succeeded or not. The folder is removed relative to
  // storeDir: substr drops "storeDir/" and leaves only the folder's own name. If storeDir cannot
  // be opened, the folder stays.
  int parent = open(storeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    korr::io::RemoveTreeAt(parent, folder.substr(storeDir.size() + 1));
    close(parent);
  }
}

}  // namespace

// Needs IdMap and its StaticMap already allocated, which KORRConfbkpNFSQuery does first. Each row
// of the map table becomes one key/value pair in StaticMap. The result of ConfBkpForEachKeyRow is
// returned as is.
int ConfbkpNFSIdMapQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNfsInfo *pInfo) {
  if (pInfo->IdMap == nullptr || pInfo->IdMap->StaticMap == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    confbkp_message(0, "%s:%d Failed to ConfbkpNFSIdMapQuery!", kSource, __LINE__);
    return -1;
  }
  // A backup without the table has no static map.
  int ret = ConfBkpForEachKeyRow(
      pConfBkp, kMapTable, nullptr, {.szSource = kSource, .missingTableIsEmpty = true},
      [pInfo](const char *key, const char *value) {
        // A failed insert makes the callback return false to ConfBkpForEachKeyRow, and that
        // failure is what ret reports.
        if (KLIBCSzHashSetValue(&pInfo->IdMap->StaticMap, key, value) < 0) {
          confbkp_message(0, "%s:%d KLIBCSzHashSetValue Failed", kSource, __LINE__);
          return false;
        }
        return true;
      });
  if (ret != 0) {
    confbkp_message(0, "%s:%d Failed to ConfbkpNFSIdMapQuery!", kSource, __LINE__);
  }
  return ret;
}

// Allocates IdMap on the first call; the caller must release it with KORRConfbkpNFSDestory on
// success and on failure, as KORRConfbkpNFSList does. Defaults are set before the rows are read,
// so stored rows override them. Numbers without a default or a row keep the caller's values, which
// are 0 for a value-initialized info. Order of loading: config rows, then the static map, then
// text defaults.
int KORRConfbkpNFSQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNfsInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  if (pInfo->IdMap == nullptr) {
    // calloc leaves every text pointer null, which MapDefaultsFill and the free in the callback
    // rely on.
    pInfo->IdMap = static_cast<KORR_NFS_IDMAP *>(calloc(1, sizeof(KORR_NFS_IDMAP)));
    if (pInfo->IdMap == nullptr) {
      confbkp_message(0, "%s:%d Failed to allocate memory", kSource, __LINE__);
      return -1;
    }
    // On failure IdMap stays allocated with a null StaticMap, and KORRConfbkpNFSDestory frees it.
    if ((pInfo->IdMap->StaticMap = KLIBCSzHashAlloc(1024)) == nullptr) {
      return -1;
    }
  }
  // These defaults apply when the backup has no row for the setting.
  pInfo->ReadSize = 8192;
  pInfo->WriteSize = 8192;
  pInfo->V4Enable = 0;
  pInfo->DefUnixEnable = 1;
  int ret = ConfBkpForEachKeyRow(pConfBkp, kConfBkpConfigTable, "NFS_", {.szSource = kSource},
                                 [pInfo](const char *key, const char *value) {
                                   // Numeric keys are handled first, then the principal, then the
                                   // ID-map texts. Any other key is accepted and ignored.
                                   if (NumberFieldSet(pInfo, key, value) != 0) {
                                     return true;
                                   }
                                   if (strcmp(key, "NFS_Principal") == 0) {
                                     // snprintf cuts a longer value to 513 characters and always
                                     // ends it with a terminator.
                                     snprintf(pInfo->Principal, 514, "%s", value);
                                   } else if (char **field = MapTextField(pInfo->IdMap, key);
                                              field != nullptr) {
                                     // Frees an earlier value from a duplicate key before
                                     // replacing it. A failed strdup makes the row fail.
                                     free(*field);
                                     return (*field = strdup(value)) != nullptr;
                                   }
                                   return true;
                                 });
  // The map's text defaults come last, so they fill only the gaps left by both the config rows and
  // the static map.
  if (ret != 0 || ConfbkpNFSIdMapQuery(pConfBkp, pInfo) != 0 || !MapDefaultsFill(pInfo->IdMap)) {
    return -1;
  }
  return 0;
}

// Only IdMap is owned memory; the other fields are plain values. Setting it to null means a later
// query allocates a fresh map.
int KORRConfbkpNFSDestory(ConfbkpNfsInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  KORRNFSIDMapFree(pInfo->IdMap);
  pInfo->IdMap = nullptr;
  return 0;
}

// Reads the live ID map and writes two kinds of rows into one command list: its five texts go to
// the config table, and its static entries go to the map table. The list then runs as a whole. The
// live map, the name list and the command list are freed on every path.
int ConfbkpNFSExportIDMap(_tag_korr_confbkp *pConfBkp) {
  KORR_NFS_IDMAP *map = KORRNFSIDMapGet();
  if (map == nullptr) {
    confbkp_message(0, "%s:%d KORRNFSIDMapGet failed", kSource, __LINE__);
    confbkp_message(0, "%s:%d ConfbkpNFSExportIDMap failed", kSource, __LINE__);
    return -1;
  }
  int ret = -1;
  SQLCmdList *pList = nullptr;
  KLIBSZLIST *names = nullptr;
  // A negative pair count counts as failure before any command is built.
  if (KLIBCSzHashPairNum(map->StaticMap) < 0) {
    confbkp_message(0, "%s:%d KLIBCSzHashPairNum failed when get number of nfs idmap entry",
                    kSource, __LINE__);
  } else if ((pList = SQLCmdListAlloc()) == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
  } else {
    // Names are text from the device's files: quoted like every value.
    const char *kInsert = "insert into %q values('%q','%q')";
    // The && chain stops at the first failed push, leaving pushed false.
    bool pushed =
        SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "NFS_Domain", map->Domain) != nullptr &&
        SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "NFS_NobodyUser", map->NobodyUser) !=
            nullptr &&
        SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "NFS_NobodyGroup", map->NobodyGroup) !=
            nullptr &&
        SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "NFS_MapMethod", map->MapMethod) !=
            nullptr &&
        SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "NFS_GSSMapMethod",
                       map->GSSMapMethod) != nullptr;
    // The list is allocated even after a failed push, because the cleanup below frees it either
    // way.
    names = KLIBCSzListAlloc(1024);
    // Keys are only enumerated while every push so far has succeeded.
    pushed = pushed && names != nullptr && KLIBCSzHashEnumKey(map->StaticMap, &names) >= 0;
    for (int i = 0; pushed && i < names->count; ++i) {
      const char *name = KLIBCSzListGet(names, i);
      const char *mapped = KLIBCSzHashGetValue(map->StaticMap, name);
      // Entries with an empty name, or a missing or empty mapped name, are left out. For example,
      // "alice" mapped to "" is not stored.
      if (name[0] != '\0' && mapped != nullptr && mapped[0] != '\0') {
        pushed = SQLCmdListPush(pList, kInsert, kMapTable, name, mapped) != nullptr;
      }
    }
    // If any push failed, nothing is executed, so the backup gets no partial map.
    if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
      confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    } else {
      ret = 0;
    }
  }
  // names and pList can still be null here, on the paths that failed early.
  KLIBCSzListFree(names);
  SQLCmdListFree(pList);
  KORRNFSIDMapFree(map);
  if (ret != 0) {
    confbkp_message(0, "%s:%d ConfbkpNFSExportIDMap failed", kSource, __LINE__);
  }
  return ret;
}

int KORRBackupNFSKerberosKeyBkp(_tag_korr_confbkp *pConfBkp) {
  // No keytab, or no Kerberos support, is not an error. No archive is made, so a restore of this
  // backup removes the device's keytab.
  if (access(KORR_NFS_KEYTAB, F_OK) != 0 || KORRNFSSupportKerberos() == 0) {
    return 0;
  }
  const char *dir = ConfBkpDirPathGet(pConfBkp);
  // The empty fallback only avoids building a string from null; the next line still fails when dir
  // is null.
  std::string archive = std::string(dir != nullptr ? dir : "") + "/" + kArchive;
  if (dir == nullptr || ConfBkpTarDir(KORR_NFS_KEYTAB, archive.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpTarDir() %s failed.", kSource, __LINE__, KORR_NFS_KEYTAB);
    confbkp_message(0, "%s:%d KORRBackupNFSKerberosKeyBkp Failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Writes the server switch and the configuration as rows of the config table, then the ID map,
// then the keytab archive. Flags are stored as 0 or 1, and the principal is quoted with %q.
// Because of ||, the keytab step is skipped when the ID-map export fails.
int KORRConfbkpNFSExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpNfsInfo info{};
  KORR_NFS_CONF conf{};
  // Any result of KLIBServiceIsEnabled other than 1 is stored as disabled.
  info.isEnableNFS = KLIBServiceIsEnabled("nfsd") == 1 ? 1 : 0;
  if (KORRNFSConfGet(&conf) < 0) {
    confbkp_message(0, "%s:%d KORRNFSConfGet failed", kSource, __LINE__);
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  const char *kNumber = "insert into %q values('%q','%d')";
  int ret = 0;
  if (SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_isEnableNFS", info.isEnableNFS) ==
          nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_ReadSize", conf.readSize) ==
          nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_WriteSize", conf.writeSize) ==
          nullptr ||
      SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable,
                     "NFS_Principal", conf.szPrincipal) == nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_V4Enable",
                     conf.v4Enable != 0 ? 1 : 0) == nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_DefUnixEnable",
                     conf.unixPriEnable != 0 ? 1 : 0) == nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_CustomPortEnable",
                     conf.customPortEnable != 0 ? 1 : 0) == nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_StatdPort", conf.statdPort) ==
          nullptr ||
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "NFS_NlmPort", conf.nlmPort) == nullptr ||
      SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  // The map and keytab steps run only after the main rows were written.
  if (ret == 0 &&
      (ConfbkpNFSExportIDMap(pConfBkp) != 0 || KORRBackupNFSKerberosKeyBkp(pConfBkp) != 0)) {
    ret = -1;
  }
  KORRConfbkpNFSDestory(&info);
  return ret;
}

namespace {

// The stored ID-map texts go into a line-based file: each passes the
// validator, the static names and mapped names too.
bool IdMapTextsValid(const KORR_NFS_IDMAP &map) {
  // Every ID-map text must pass ConfBkpServiceTextValid with these arguments before anything is
  // written.
  for (const char *text :
       {map.Domain, map.NobodyUser, map.NobodyGroup, map.MapMethod, map.GSSMapMethod}) {
    if (!ConfBkpServiceTextValid(text, 512, 0)) {
      return false;
    }
  }
  // If the name list cannot be allocated or filled, the map counts as invalid.
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  bool valid = names != nullptr && KLIBCSzHashEnumKey(map.StaticMap, &names) >= 0;
  for (int i = 0; valid && i < names->count; ++i) {
    const char *name = KLIBCSzListGet(names, i);
    // Both the name and its mapped value must pass; the loop stops at the first one that fails.
    valid = ConfBkpServiceTextValid(name, 512, 0) &&
            ConfBkpServiceTextValid(KLIBCSzHashGetValue(map.StaticMap, name), 512, 0);
  }
  KLIBCSzListFree(names);
  return valid;
}

// Applies the restored settings in a fixed order: service switch, configuration, ID map, keytab.
// The first failure returns -1 and skips the later steps. Steps already applied stay in effect;
// for example, the switch is already set when KORRNFSConfSet fails. Keytab problems never fail the
// import.
int NFSImportSteps(_tag_korr_confbkp *pConfBkp, const ConfbkpNfsInfo &info) {
  KORR_NFS_CONF conf{};
  conf.readSize = info.ReadSize;
  conf.writeSize = info.WriteSize;
  conf.v4Enable = info.V4Enable != 0 ? 1 : 0;
  conf.unixPriEnable = info.DefUnixEnable != 0 ? 1 : 0;
  conf.customPortEnable = info.CustomPortEnable != 0 ? 1 : 0;
  conf.statdPort = info.StatdPort;
  conf.nlmPort = info.NlmPort;
  // A nonzero isEnableNFS becomes 1, and zero becomes 2.
  if (KLIBServicecfgRunKeySet("nfsd", info.isEnableNFS != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed set NFS", kSource, __LINE__);
    return -1;
  }
  if (KORRNFSConfSet(&conf) < 0) {
    confbkp_message(0, "%s:%d KORRNFSConfSet failed", kSource, __LINE__);
    return -1;
  }
  // Validation comes first, so /etc/idmapd.conf is not rewritten when any text is invalid.
  if (!IdMapTextsValid(*info.IdMap) || KORRNFSIDMapSet("/etc/idmapd.conf", info.IdMap) < 0) {
    confbkp_message(0, "%s:%d KORRNFSIDMapSet failed", kSource, __LINE__);
    return -1;
  }
  // Without Kerberos support, or without a backup directory, the live keytab is left untouched.
  if (KORRNFSSupportKerberos() == 0) {
    return 0;
  }
  const char *dir = ConfBkpDirPathGet(pConfBkp);
  if (dir == nullptr) {
    return 0;
  }
  std::string archive = std::string(dir) + "/" + kArchive;
  struct stat st {};
  // The backup carries no archive, so the live keytab is removed to match it. A failed removal is
  // only logged.
  if (lstat(archive.c_str(), &st) != 0) {
    if (KORRNFSKeytabRemove() < 0) {
      confbkp_message(0, "%s:%d KORRNFSKeytabRemove failed", kSource, __LINE__);
    }
    return 0;
  }
  // KeytabRestore logs its own problems, so the import reports success whatever the keytab
  // outcome.
  KeytabRestore(dir, archive);
  return 0;
}

}  // namespace

// Passes the query, destroy and apply steps to ConfBkpServiceImport. The lambda captures pConfBkp
// by reference, so it must not be kept after this call returns.
int KORRConfbkpNFSImport(_tag_korr_confbkp *pConfBkp) {
  return ConfBkpServiceImport(
      pConfBkp, kSource, KORRConfbkpNFSQuery, "KORRConfbkpNFSQuery", KORRConfbkpNFSDestory, nullptr,
      [&](const ConfbkpNfsInfo &info) { return NFSImportSteps(pConfBkp, info); });
}
