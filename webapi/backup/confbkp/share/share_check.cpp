// What a restore will do with each requested share (the verdicts), and the
// helpers the check and the import share: restorable volumes, cluster
// volumes and cluster shares, the share limit, temporary names and new
// share paths.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/restore_journal.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/share.h"
#include "korr/strutil.h"
#include "korr/volume.h"
#include "platform/share_ops.h"
#include "platform/volume_enum.h"

namespace {

// Tag at the head of the log lines from the check helpers in this file.
constexpr char kSource[] = "share/confbkp_share_import";
// Tag used instead by the share-limit, temporary-name and move-aside helpers.
constexpr char kLimitSource[] = "share/sysbkp_share_import";
// Run with "--list" to list cluster volumes; ClusterVolumeExist tests that this file exists before
// running it.
constexpr char kGlusterVolumeProgram[] =
    "/var/packages/Shardwick/target/sbin/korr_computing_gvolume";
// Run with "-g name -s" to ask whether other services use a cluster share; any output line other
// than "false" counts as such a use.
constexpr char kGlusterShareProgram[] = "/var/packages/Shardwick/target/sbin/korrservicegshare";
// Its "-n" output lists share names; a cluster share named there skips the service probe in
// ClusterShareCheck.
constexpr char kSurveillanceProgram[] = "/var/packages/Wardglass/target/bin/korrsurv_backup";
// Byte cut applied by ConfBkpShareNameStrip to every requested name.
constexpr int kNameMax = 491;

// The program's output lines; false when it cannot be run (after a line).
bool ProgramLines(const char *const *argv, KLIBSZLIST **ppList) {
  *ppList = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  // The list is allocated here because ConfBkpExecOut only fills a list it is given; on failure
  // *ppList stays null.
  if (*ppList == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return false;
  }
  // True only when the run returns 0; the caller frees the list in either case.
  return ConfBkpExecOut(argv, ppList) == 0;
}

// Characters of a UTF-8 text (continuation bytes not counted).
int Utf8Length(const char *text) {
  // Counts each byte that is not of the form 10xxxxxx: "é" (0xC3 0xA9) counts 1, so "aé" gives 2.
  int count = 0;
  for (const char *at = text; *at != '\0'; ++at) {
    count += (static_cast<unsigned char>(*at) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

}  // namespace

// The requested name without the "@" of the encrypted form, cut to the
// share-name room; *pEncrypted tells which form it had.
std::string ConfBkpShareNameStrip(const char *szRequested, int *pEncrypted) {
  // For "@docs@" the flag is set and substr(1, 6 - 2) yields "docs"; a plain name is kept as is;
  // either result is then cut to kNameMax bytes.
  std::string name = szRequested;
  *pEncrypted = IsEncryptionShareName(szRequested);
  if (*pEncrypted) {
    name = name.substr(1, name.size() - 2);
  }
  return name.substr(0, kNameMax);
}

KORR_MOUNT_VOL_INFO *RestoreVolumeListGet(void) {
  // Mounted volumes where shares may live, narrowed to supported file systems and then to writable
  // ones; a failed filter is logged and the list is kept as it stands. A null result means no
  // volume can take a restored share, which the check reports as "err_not_valid_fs"; the caller
  // frees the list with KORRMountVolInfoFree.
  KORR_MOUNT_VOL_INFO *list = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 0);
  if (list != nullptr && ConfBkpVolumeFSFilter(&list) != 0) {
    confbkp_message(0, "%s:%d ConfBkpVolumeFSFilter failed", kSource, __LINE__);
  }
  if (list != nullptr && ConfBkpVolumeWritableFilter(&list) != 0) {
    confbkp_message(0, "%s:%d ConfBkpVolumeWritableFilter failed", kSource, __LINE__);
  }
  if (list == nullptr) {
    confbkp_message(0, "%s:%d Fail to get volume info", kSource, __LINE__);
  }
  return list;
}

bool ConfBkpIsClusterPath(const char *szPath) {
  // A path counts as cluster only when it parses and its location type is the cluster one; a null
  // or unparsable path gives false.
  KORR_VOLUME_PATH_INFO info{};
  return szPath != nullptr && VolumePathParseEx(szPath, &info) == 0 &&
         info.iLocationType == KORR_VOLUME_LOC_CLUSTER;
}

bool ConfBkpIsRestorableVolume(const char *szPath) {
  // Restorable means the volume's file system lies between EXT3 and ZFS in the type enum, and the
  // volume is mounted and writable; a null path or failed lookup gives false.
  KORR_MOUNT_VOL_INFO info{};
  return szPath != nullptr && KORRMountVolInfoGet(szPath, &info) == 0 &&
         info.fsType >= KORR_FS_TYPE_EXT3 && info.fsType <= KORR_FS_TYPE_ZFS && info.mounted != 0 &&
         info.writable != 0;
}

int ClusterVolumeListGet(KLIBSZLIST **ppList) {
  // The caller supplies an allocated list, which receives one line per cluster volume.
  CONFBKP_ARG_CHECK(ppList != nullptr && *ppList != nullptr, "NULL != ppList", -1);
  const char *argv[] = {kGlusterVolumeProgram, "--list", nullptr};
  return ConfBkpExecOut(argv, ppList);
}

bool ClusterVolumeExist(void) {
  // Without the volume program there are no cluster volumes, so it is not run; otherwise at least
  // one listed volume is needed.
  struct stat status {};
  if (stat(kGlusterVolumeProgram, &status) != 0) {
    return false;
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  bool exist = list != nullptr && ClusterVolumeListGet(&list) == 0 && list->count > 0;
  KLIBCSzListFree(list);
  return exist;
}

const char *ClusterShareCheck(const char *szName, KORRSHARE *pLiveShare) {
  // Verdict for a requested name that already exists as a live share. A live share off a cluster
  // volume gives "cluster_err_not_cluster", and any byte difference between the requested name and
  // the live share's own name gives "cluster_err_name_case_diff".
  if (!ConfBkpIsClusterPath(pLiveShare->szPath)) {
    return "cluster_err_not_cluster";
  }
  if (strcmp(szName, pLiveShare->szName) != 0) {
    return "cluster_err_name_case_diff";
  }
  // The Windows-ACL bit turns every otherwise allowed overwrite into "cluster_err_acl".
  bool win = (pLiveShare->status & KORR_SHARE_WIN) != 0;
  KLIBSZLIST *lines = nullptr;
  const char *surveillance[] = {kSurveillanceProgram, "-n", nullptr};
  // A run failure reads as not listed, so the service probe below still runs.
  bool found = ProgramLines(surveillance, &lines) && KLIBCSzListFind(lines, szName) >= 0;
  KLIBCSzListFree(lines);
  if (found) {
    return win ? "cluster_err_acl" : "cluster_overwrite";
  }
  lines = nullptr;
  const char *service[] = {kGlusterShareProgram, "-g", szName, "-s", nullptr};
  bool other = false;
  // If the probe cannot run, no other service is assumed.
  if (ProgramLines(service, &lines)) {
    for (int i = 0; i < lines->count; ++i) {
      other = other || strcmp(KLIBCSzListGet(lines, i), "false") != 0;
    }
  }
  KLIBCSzListFree(lines);
  if (other) {
    return "cluster_err_other_service";
  }
  return win ? "cluster_err_acl" : "cluster_overwrite";
}

int ShareCreateWithLimit(KORRSHARE *pShare, int *pRemaining) {
  // Creates a share while counting against the limit: with *pRemaining at 0 nothing is created and
  // the refusal goes to the event log. With 1 left, a successful create brings it to 0 and the
  // next call is refused.
  if (*pRemaining < 1) {
    confbkp_message(0, "%s:%d encounter share max problem, no adding anymore, mark log", kSource,
                    __LINE__);
    KORRLogSet1(KORR_LOG_TYPE_BACKUP, 3, 0x12100051, pShare->szName, "", "", "");
    return -1;
  }
  char upper[KORR_SHARE_KEY_SIZE];
  // The uppercased name and the path go into the restore journal before the share exists; if
  // uppercasing fails or the journal refuses, no share is created.
  if (KLIBCUnicodeUTF8StrUpper(pShare->szName, upper, sizeof upper) < 0 ||
      !KORR::Backup::RestoreJournal::Add(KORR::Backup::RestoreJournal::Kind::kShare,
                                         {{upper, pShare->szPath}})) {
    confbkp_message(0, "%s:%d the restore journal refused share [%s]", kSource, __LINE__,
                    pShare->szName);
    return -1;
  }
  if (KORRShareCreate(pShare) != 0) {
    confbkp_message(0, "%s:%d KORRShareCreate() failed, share=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, pShare->szName, CONFBKP_KORRERR);
    return -1;
  }
  // Only a successful create uses up a slot.
  --*pRemaining;
  return 0;
}

int IMCIShareGetLimit(void) {
  // Remaining room under the share limit: maxshares from the default info file minus the current
  // share count. With maxshares 256 and 250 shares it returns 6; a missing or empty key makes the
  // limit equal to the count, so 0. The result is negative when more shares exist than the limit
  // allows.
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  if (list == nullptr) {
    confbkp_message(3, "%s:%d KLIBCSzListAlloc(512) failed", kLimitSource, __LINE__);
    return -1;
  }
  // Only the count is needed; the names are freed at once.
  int count = KORRShareEnum(&list, 0x301);
  KLIBCSzListFree(list);
  if (count < 0) {
    confbkp_message(0, "%s:%d [%X] Failed to KORRShareEnum", kLimitSource, __LINE__, KLIBCErrGet());
    KLIBCErrSetEx(0x9900, kLimitSource, __LINE__);
    return -1;
  }
  char value[32] = "";
  int read = KLIBCFileGetKeyValue(kConfBkpDefaultInfoFile, "maxshares", value, sizeof value, 0);
  if (read < 0) {
    confbkp_message(0, "%s:%d fail to get maxshares", kLimitSource, __LINE__);
    return -1;
  }
  // strtol reads the leading digits; a value with no leading digits gives a limit of 0.
  long limit = read == 0 || value[0] == '\0' ? count : strtol(value, nullptr, 10);
  return static_cast<int>(limit - count);
}

char *TempShareNameGet(const char *szName) {
  // Heap name for moving a live share aside: the first of name_1 to name_99 that no share has. For
  // "docs" with "docs_1" taken it returns "docs_2". Null for an empty name, when all 99 are taken,
  // or when a lookup fails for a reason other than not found.
  if (szName == nullptr || *szName == '\0') {
    return nullptr;
  }
  for (int n = 1; n <= 99; ++n) {
    std::string name = std::string(szName) + "_" + std::to_string(n);
    const char *candidate = name.c_str();
    KORRSHARE *share = nullptr;
    if (KORRShareGet(candidate, &share) == 0) {
      KORRShareFree(share);
      continue;
    }
    // Only "not found" proves the candidate free; any other error stops the search instead of
    // risking a clash.
    if (KLIBCErrGet() != KLIBC_ERR_SHARE_NOT_FOUND) {
      confbkp_message(0, "%s:%d KORRShareGet() failed!! szShare=[%s], korrerr=[0x%04X]",
                      kLimitSource, __LINE__, candidate, KLIBCErrGet());
      return nullptr;
    }
    return strdup(name.substr(0, 523).c_str());
  }
  return nullptr;
}

int movShareToTempEx(const char *szShareName, char *szOut, int cbOut) {
  // Renames a live share to a free temporary name and logs the move; when a buffer is given, the
  // new name is copied to szOut, cut to cbOut bytes.
  CONFBKP_ARG_CHECK(szShareName != nullptr, "NULL != szShareName", -1);
  char *temp = TempShareNameGet(szShareName);
  if (temp == nullptr) {
    confbkp_message(0, "%s:%d fail to rename share [%s=>%s] : [0x%04X %s:%d]", kLimitSource,
                    __LINE__, szShareName, "", CONFBKP_KORRERR);
    return -1;
  }
  if (KORRShareRename(szShareName, temp) != 0) {
    // When the rename fails and the temporary name has more characters than a share name may have,
    // a separate event records that.
    if (Utf8Length(temp) > KORR_SHARE_NAME_MAX_CHARS) {
      KORRLogSet1(KORR_LOG_TYPE_BACKUP, 3, 0x12100056, szShareName, "", "", "");
    }
    confbkp_message(0, "%s:%d fail to rename share [%s=>%s] : [0x%04X %s:%d]", kLimitSource,
                    __LINE__, szShareName, temp, CONFBKP_KORRERR);
    KLIBCStrPut(temp);
    return -1;
  }
  KORRLogSet1(KORR_LOG_TYPE_BACKUP, 1, 0x11800d02, szShareName, temp, "", "");
  if (szOut != nullptr && cbOut > 0) {
    snprintf(szOut, static_cast<size_t>(cbOut), "%s", temp);
  }
  KLIBCStrPut(temp);
  return 0;
}

int movShareToTemp(const char *szShareName) {
  // The same move, without handing back the new name.
  return movShareToTempEx(szShareName, nullptr, -1);
}

int NewSharePathGet(const char *szOldPath, const char *szOldName, KORR_MOUNT_VOL_INFO *pVolInfoList,
                    char *szNewPath) {
  CONFBKP_ARG_CHECK(szOldPath != nullptr, "((void *)0) != szOldPath", -1);
  CONFBKP_ARG_CHECK(szOldName != nullptr, "((void *)0) != szOldName", -1);
  CONFBKP_ARG_CHECK(pVolInfoList != nullptr, "((void *)0) != pVolInfoList", -1);
  CONFBKP_ARG_CHECK(szNewPath != nullptr, "NULL != szNewPath", -1);
  KORR_VOLUME_PATH_INFO parsed{};
  if (VolumePathParseEx(szOldPath, &parsed) != 0) {
    confbkp_message(3, "%s:%d failed to get share [%s] original path. syntax error. [%s].", kSource,
                    __LINE__, szOldName, szOldPath);
    // An unparsable old path empties the volume, so the search falls to the later choices.
    parsed.szVolPath[0] = '\0';
  }
  std::string volume;
  KORR_MOUNT_VOL_INFO *found = nullptr;
  static const int32_t kOne = 1;
  if (parsed.szVolPath[0] != '\0' &&
      KORRMountVolInfoSearch(pVolInfoList, {0, nullptr, parsed.szVolPath}, &found) == 1) {
    volume = parsed.szVolPath;
  } else if (KORRMountVolInfoSearch(pVolInfoList, {0, &kOne, nullptr}, &found) == 1) {
    volume = found->szMountPoint;
  } else {
    volume = pVolInfoList->szMountPoint;
  }
  char folder[4095];
  if (KORRShareBinPathGet(volume.c_str(), folder, sizeof folder) != 0) {
    confbkp_message(0, "%s:%d failed to get sharebin path of [%s].", kSource, __LINE__,
                    volume.c_str());
    return -1;
  }
  // The new path, cut to 4094 characters as the caller's buffer holds.
  std::string path = std::string(folder) + "/" + szOldName;
  path.resize(std::min<size_t>(path.size(), 4094));
  memcpy(szNewPath, path.c_str(), path.size() + 1);
  return 0;
}

int KORRConfbkpShareCheck(_tag_korr_confbkp *pConfBkp, const KLIBSZLIST *pRstShareList,
                          KLIBSZLIST **ppConflictList) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pRstShareList != nullptr, "((void *)0) != pRstShareList", -1);
  CONFBKP_ARG_CHECK(ppConflictList != nullptr && *ppConflictList != nullptr,
                    "NULL != ppConflictList", -1);
  if (pRstShareList->count == 0) {
    return 0;
  }
  KLIBSZLIST *stored = KLIBCSzListAlloc(1024);
  if (stored == nullptr || KORRConfbkpShareEnum(pConfBkp, &stored) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpShareEnum!", kSource, __LINE__);
    KLIBCSzListFree(stored);
    return -1;
  }
  // Stored names are sorted caselessly before conf_share_get looks names up in them.
  KLIBCSzListSortItems(stored, KLIBSZLIST_SORT_CASELESS);
  bool clusterVolume = ClusterVolumeExist();
  KORR_MOUNT_VOL_INFO *volumes = RestoreVolumeListGet();
  bool encSupport =
      KLIBCFileCheckKeyValue(kConfBkpDefaultInfoFile, "support_share_encryption", "yes", 0) == 1;
  bool aclSupport =
      KLIBCFileCheckKeyValue(kConfBkpDefaultInfoFile, "support_korracl", "yes", 0) == 1;
  int ret = 0;
  for (int i = 0; ret == 0 && i < pRstShareList->count; ++i) {
    int encrypted = 0;
    std::string name = ConfBkpShareNameStrip(KLIBCSzListGet(pRstShareList, i), &encrypted);
    ConfbkpShareInfo info{};
    // The requested name is checked first, so an invalid name never reaches conf_share_get.
    bool found = KORRShareNameCheck(name.c_str()) == 1 &&
                 conf_share_get(stored, pConfBkp, name.c_str(), encrypted, &info) == 1;
    bool cluster = found && ConfBkpIsClusterPath(info.path);
    bool acl = found && (info.ShareStatus & KORR_SHARE_ACL) != 0;
    const char *verdict = nullptr;
    KORRSHARE *live = nullptr;
    // The stored name is checked as well as the requested one.
    if (KORRShareNameCheck(name.c_str()) != 1 || (found && KORRShareNameCheck(info.name) != 1)) {
      verdict = "err_not_valid_fs";  // a name no share may have
    } else if (encrypted && !encSupport) {
      verdict = "err_not_support_enc";
    } else if (acl && !aclSupport) {
      verdict = "err_not_support_acl";
    } else if (cluster && !clusterVolume) {
      verdict = "cluster_err_no_volume";
    } else if (!cluster && volumes == nullptr) {
      verdict = "err_not_valid_fs";
    } else if (KORRShareGet(name.c_str(), &live) != 0) {
      if (KLIBCErrGet() == KLIBC_ERR_SHARE_NOT_FOUND) {
        verdict = cluster ? "cluster_no" : "no";
      } else {
        confbkp_message(0, "%s:%d KORRShareGet() failed,[0x%04X %s:%d]", kSource, __LINE__,
                        CONFBKP_KORRERR);
        ret = -1;
      }
    } else if (cluster) {
      verdict = ClusterShareCheck(name.c_str(), live);
    } else if (!ConfBkpIsRestorableVolume(live->szPath)) {
      verdict = "err_not_valid_fs";
    } else if (!found || (live->status & KORR_SHARE_ENCRYPTION) != 0 ||
               (info.ShareStatus & KORR_SHARE_ENCRYPTION) != 0 ||
               (live->status & KORR_SHARE_WIN) !=
                   (static_cast<uint32_t>(info.ShareStatus) & KORR_SHARE_WIN)) {
      verdict = "rename";
    } else {
      verdict = "overwrite";
    }
    KORRShareFree(live);
    KORRConfbkpShareDestory(&info);
    // A round that failed sets no verdict, so nothing is pushed for it.
    if (verdict != nullptr && KLIBCSzListPush(ppConflictList, verdict) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    }
  }
  KORRMountVolInfoFree(volumes);
  KLIBCSzListFree(stored);
  return ret;
}
