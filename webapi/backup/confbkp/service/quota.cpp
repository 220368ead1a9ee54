// User quotas in the configuration backup: the quota of every local user on
// every internal volume as rows of "confbkp_user_quota_tb", set again for
// the users a restore brings back (under their new names), and the
// user-quota section of a version-1 settings file.
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/volume.h"
#include "platform/account.h"
#include "platform/quota.h"
#include "platform/volume_enum.h"

namespace {

// Tag put in front of this file's log messages.
constexpr char kSource[] = "service/quota";
// Each row holds a user name, a volume number and a quota limit.
constexpr char kQuotaTable[] = "confbkp_user_quota_tb";
constexpr int kQuotaListSize = 1024;

using Volumes = std::unique_ptr<KORR_MOUNT_VOL_INFO, ConfBkpVolumesFree>;

// The returned list is freed by ConfBkpVolumesFree when the Volumes goes out of scope. Callers
// check for a null result.
Volumes MountedVolumes() {
  return Volumes(KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 0));
}

// Only internal volumes have their quotas exported or restored.
bool Internal(const KORR_MOUNT_VOL_INFO &volume) {
  return volume.locationType == KORR_VOLUME_LOC_INTERNAL;
}

// The volume number of a mount path "/volumeX<n>" or "/volume<n>".
bool VolumeNumber(const char *mountPoint, unsigned *number) {
  // "/volumeX" is tested first because it also starts with "/volume". For example, "/volumeX3"
  // gives 3 and "/volume12" gives 12.
  if (strncmp(mountPoint, "/volumeX", 8) == 0) {
    *number = static_cast<unsigned>(strtol(mountPoint + 8, nullptr, 10));
    return true;
  }
  if (strncmp(mountPoint, "/volume", 7) == 0) {
    *number = static_cast<unsigned>(strtol(mountPoint + 7, nullptr, 10));
    return true;
  }
  return false;
}

// The rows of one user; -1 when a row could not be written.
int ExportUser(_tag_korr_confbkp *pConfBkp, const char *szUser, KORR_MOUNT_VOL_INFO *pVolumes) {
  // A null name is an error; no rows are written for it.
  if (szUser == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Walks the list through pNext and skips volumes that are unmounted, have a negative fsType, or
  // are not internal.
  for (KORR_MOUNT_VOL_INFO *volume = pVolumes; volume != nullptr; volume = volume->pNext) {
    if (volume->mounted == 0 || volume->fsType < 0 || !Internal(*volume)) {
      continue;
    }
    KORR_QUOTA quota{};
    if (KORRQuotaGet(szUser, volume->szDevice, &quota) < 0) {
      // A quota of 0 would be one the user never had, set by a restore:
      // the volume's row is left out, so a restore keeps the live quota.
      confbkp_message(0, "%s:%d fail to get user quota,user=[%s],korrerr=[0x%04X]", kSource,
                      __LINE__, szUser, KLIBCErrGet());
      continue;
    }
    unsigned number = 0;
    // An unrecognised mount path ends this user's export with -1. Rows already written for earlier
    // volumes stay in the table.
    if (!VolumeNumber(volume->szMountPoint, &number)) {
      confbkp_message(0, "%s:%d Unknown volume path %s", kSource, __LINE__, volume->szMountPoint);
      return -1;
    }
    // The limit is converted through long, which truncates toward zero: 1024.7 becomes 1024.
    auto limit = static_cast<unsigned>(static_cast<long>(quota.limit));
    char *szCmd =
        SQLCmdAlloc("insert into %s values('%q','%u','%u')", kQuotaTable, szUser, number, limit);
    char *szErr = nullptr;
    // On failure both the error text and the command are released before returning.
    if (szCmd == nullptr || SQLCmdExec(pConfBkp, szCmd, &szErr) != 0) {
      confbkp_message(0, "%s:%d Cann't insert data: %s %s", kSource, __LINE__,
                      szCmd != nullptr ? szCmd : "", szErr != nullptr ? szErr : "");
      sqlite3_free(szErr);
      SQLCmdFree(szCmd);
      return -1;
    }
    SQLCmdFree(szCmd);
  }
  return 0;
}

// Account names are compared without regard to case, so "ADMIN" of a
// backup is the administrator too, who never gets a quota from a restore.
bool IsAdmin(const char *szName) {
  return strcasecmp(szName, "admin") == 0;
}

// The first mounted internal volume of that number with quotas on.
KORR_MOUNT_VOL_INFO *QuotaVolumeFind(KORR_MOUNT_VOL_INFO *pVolumes, int number) {
  // The first volume that matches wins. It must have the number, be internal, and report its quota
  // flag as 1.
  for (KORR_MOUNT_VOL_INFO *volume = pVolumes; volume != nullptr; volume = volume->pNext) {
    if (volume->volNum == number && Internal(*volume) && KORRVolumeQuotaFlagGet(volume) == 1) {
      return volume;
    }
  }
  return nullptr;
}

}  // namespace

// Writes rows for every enumerated user on every eligible volume. A user whose rows fail is logged
// but does not fail the export. The unique_ptrs release the user list and the volume list on every
// return.
int KORRConfbkpQuotaExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  std::unique_ptr<KLIBSZLIST, ConfBkpListFree> users(KLIBCSzListAlloc(kQuotaListSize));
  if (users == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  // Without quota support the export succeeds with no rows. This check comes after the allocation,
  // which the unique_ptr frees.
  if (KORRSupportQUOTA() == 0) {
    confbkp_message(0, "%s:%d no support quota", kSource, __LINE__);
    return 0;
  }
  // KORRUserEnum takes the list by address. The pointer is handed over and then taken back, so the
  // unique_ptr owns whatever list the call leaves.
  KLIBSZLIST *pUsers = users.release();
  int count = KORRUserEnum(&pUsers, 1);
  users.reset(pUsers);
  if (count < 0) {
    confbkp_message(0, "%s:%d Fail to enumerate users![0x%04X %s:%d]", kSource, __LINE__,
                    KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  // With no users there is nothing to write, and volumes are not enumerated.
  if (count == 0) {
    return 0;
  }
  Volumes volumes = MountedVolumes();
  // Only a negative count fails here; an empty volume list makes each user write no rows.
  if (KORRMountVolInfoCount(volumes.get(), 0) < 0) {
    confbkp_message(0, "%s:%d Failed to Enum volume! errno=0x%04X", kSource, __LINE__,
                    KLIBCErrGet());
    return -1;
  }
  for (int i = 0; i < users->count; ++i) {
    if (ExportUser(pConfBkp, KLIBCSzListGet(users.get(), i), volumes.get()) != 0) {
      confbkp_message(0, "%s:%d fail to write user data quota! korrerr=0x%04X", kSource, __LINE__,
                      KLIBCErrGet());
    }
  }
  return 0;
}

// Appends one node per stored row to the end of pInfo->volumes; entries already in the list stay
// in front. If index creation fails, this is only logged, and the query still runs. On failure,
// nodes already linked remain in pInfo, so the caller must call KORRConfbkpQuotaDestroy either
// way.
int KORRConfbkpQuotaQuery(_tag_korr_confbkp *pConfBkp, const char *szUserName,
                          ConfbkpQuotaInfo *pInfo) {
  if (pConfBkp == nullptr || szUserName == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  int indexed = SQLCmdExec(
      pConfBkp, "create index if not exists user_quota_index on confbkp_user_quota_tb(user_name);",
      nullptr);
  if (indexed != 0) {
    confbkp_message(0, "%s:%d create user quota Privilege fail, err = %d", kSource, __LINE__, -1);
  }
  char *szCmd = SQLCmdAlloc("SELECT * FROM '%q' where user_name = '%q';", kQuotaTable, szUserName);
  ConfBkpDBResultSet result{};
  if (szCmd == nullptr || ConfBkpDBQuery(pConfBkp, szCmd, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    szCmd != nullptr ? szCmd : "");
    SQLCmdFree(szCmd);
    ConfBkpDBResultFree(result.table);
    return -1;
  }
  SQLCmdFree(szCmd);
  int ret = 0;
  pInfo->user_name = strdup(szUserName);
  // tail points at the last next field, so each new node is linked in without walking the list
  // again.
  ConfbkpQuotaVol **tail = &pInfo->volumes;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  // Rows are read with indexes 1 to nRow.
  for (int row = 1; row <= result.nRow; ++row) {
    const char *volume =
        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "volume");
    const char *quota = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "quota");
    if (volume == nullptr || quota == nullptr) {
      confbkp_message(0, volume == nullptr ? "%s:%d Got a bad volume!" : "%s:%d Got a bad quota!",
                      kSource, __LINE__);
      ret = -1;
      break;
    }
    auto *node = static_cast<ConfbkpQuotaVol *>(calloc(1, sizeof(ConfbkpQuotaVol)));
    if (node == nullptr) {
      confbkp_message(0, "%s:%d Fail to malloc", kSource, __LINE__);
      ret = -1;
      break;
    }
    // strtol gives 0 for text that is not a number.
    node->volume = static_cast<int32_t>(strtol(volume, nullptr, 10));
    node->quota = static_cast<int32_t>(strtol(quota, nullptr, 10));
    *tail = node;
    tail = &node->next;
  }
  ConfBkpDBResultFree(result.table);
  // A failed strdup of the user name is reported only after all rows were read.
  if (ret == 0 && pInfo->user_name == nullptr) {
    confbkp_message(0, "%s:%d Fail to malloc", kSource, __LINE__);
    ret = -1;
  }
  return ret;
}

// Safe to call on null. It clears both fields, so the same info can be queried again.
int KORRConfbkpQuotaDestroy(ConfbkpQuotaInfo *pInfo) {
  if (pInfo == nullptr) {
    return 0;
  }
  free(pInfo->user_name);
  pInfo->user_name = nullptr;
  while (pInfo->volumes != nullptr) {
    ConfbkpQuotaVol *next = pInfo->volumes->next;
    free(pInfo->volumes);
    pInfo->volumes = next;
  }
  return 0;
}

// Restores the stored quotas of each user in the list, under the name that user gets after the
// restore. The admin is skipped. Volumes that cannot be found are skipped, and a failed set is
// only logged. A failed query aborts with -1, and users earlier in the list keep their restored
// quotas.
int KORRConfbkpQuotaImportV3(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pUserList) {
  if (pConfBkp == nullptr || pUserList == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  if (KORRSupportQUOTA() == 0) {
    confbkp_message(0, "%s:%d Not support Quota", kSource, __LINE__);
    return 0;
  }
  Volumes volumes = MountedVolumes();
  // With no mounted volumes there is nowhere to set a quota, and this counts as success.
  if (volumes == nullptr) {
    confbkp_message(0, "%s:%d No volume exist, skip restore user quota", kSource, __LINE__);
    return 0;
  }
  for (int i = 0; i < pUserList->count; ++i) {
    const char *szName = KLIBCSzListGet(pUserList, i);
    if (IsAdmin(szName)) {
      continue;
    }
    ConfbkpQuotaInfo info{};
    if (KORRConfbkpQuotaQuery(pConfBkp, szName, &info) != 0) {
      confbkp_message(0, "%s:%d Fail to KORRConfbkpQuotaQuery", kSource, __LINE__);
      KORRConfbkpQuotaDestroy(&info);
      return -1;
    }
    const char *szNew = ConfBkpRestoreUserRenameGet(pConfBkp, szName);
    for (const ConfbkpQuotaVol *entry = info.volumes; entry != nullptr; entry = entry->next) {
      KORR_MOUNT_VOL_INFO *volume = QuotaVolumeFind(volumes.get(), entry->volume);
      if (volume == nullptr) {
        confbkp_message(0, "%s:%d volume doesn't exist, skip restore volume %d quota", kSource,
                        __LINE__, entry->volume);
        continue;
      }
      // The stored number becomes the limit; the other two fields are 0.
      KORR_QUOTA quota{static_cast<float>(entry->quota), 0, 0};
      if (KORRQuotaSet(szNew, volume->szDevice, &quota, 1) < 0) {
        confbkp_message(0, "%s:%d KORRQuotaSet() failed,user=[%s],volume=[%d]", kSource, __LINE__,
                        szNew, entry->volume);
      }
    }
    KORRConfbkpQuotaDestroy(&info);
  }
  return 0;
}

int KORRConfbkpQuotaImport(_tag_korr_confbkp *pConfBkp) {
  KLIBSZLIST *pUsers = ConfBkpUserNameListGet(pConfBkp);
  // A restore that brings back no users has no quotas to set.
  if (pUsers == nullptr) {
    return 0;
  }
  if (KORRConfbkpQuotaImportV3(pConfBkp, pUsers) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpQuotaImportV3() failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Sets one user's quota on one volume, read from a version-1 file. A quota at or above the volume
// size, converted by KORRUnitTrans, is clamped to that size minus 1. For example, with a size of
// 500 a quota of 800 becomes 499. The admin, a null name, or a missing volume return 0 without
// setting anything.
int QuotaUserVolumeSet(_tag_korr_confbkp *pConfBkp, KORR_MOUNT_VOL_INFO *pVolumes,
                       const char *szUserName, long quota, int volume) {
  if (szUserName == nullptr || IsAdmin(szUserName)) {
    return 0;
  }
  KORR_MOUNT_VOL_INFO *found = QuotaVolumeFind(pVolumes, volume);
  if (found == nullptr) {
    confbkp_message(0, "%s:%d skip restore user[%s] volume[%d] quota", kSource, __LINE__,
                    szUserName, volume);
    return 0;
  }
  float limit = KORRUnitTrans(1, static_cast<float>(found->ullTotalBytes));
  if (static_cast<double>(quota) >= static_cast<double>(limit)) {
    confbkp_message(0,
                    "%s:%d user[%s] quota[%ld] equals or exceeds volume[%d]'s total size[%.0f], "
                    "set quota as[%.0f]",
                    kSource, __LINE__, szUserName, quota, volume, static_cast<double>(limit),
                    static_cast<double>(limit) - 1);
    quota = static_cast<long>(limit - 1);
  }
  // The check runs after clamping, so only a negative value read from the file is rejected.
  if (quota < 0) {
    confbkp_message(0, "%s:%d invalid quota[%ld] of user[%s] volume[%d]", kSource, __LINE__, quota,
                    szUserName, volume);
    return -1;
  }
  KORR_QUOTA record{static_cast<float>(quota), 0, 0};
  if (KORRQuotaSet(ConfBkpRestoreUserRenameGet(pConfBkp, szUserName), found->szDevice, &record, 1) <
      0) {
    confbkp_message(0, "%s:%d KORRQuotaSet() failed,user=[%s],path=[%s],quota=[%ld],[0x%04X %s:%d]",
                    kSource, __LINE__, szUserName, found->szDevice, quota, KLIBCErrGet(),
                    KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}

namespace {

// Reads one entry {device, number, quota}; false after logging a failure.
bool ReadEntry(int fd, char **pszDevice, long *pNumber, long *pQuota) {
  // The three fields are read in this fixed order. If a later read fails, *pszDevice may already
  // hold a string, and the caller frees it.
  if (KORRSysbkpIReadString(fd, pszDevice) != 0) {
    confbkp_message(0, "%s:%d fail to get quota device", kSource, __LINE__);
    return false;
  }
  if (KORRSysbkpIReadLong(fd, pNumber) != 0) {
    confbkp_message(0, "%s:%d fail to get quota device number", kSource, __LINE__);
    return false;
  }
  if (KORRSysbkpIReadLong(fd, pQuota) != 0) {
    confbkp_message(0, "%s:%d fail to get quota size", kSource, __LINE__);
    return false;
  }
  return true;
}

bool Restored(const KLIBSZLIST *pUsers, const char *szName) {
  // The name is searched for without regard to case.
  return KLIBCSzListCaseFind(pUsers, szName) >= 0;
}

// The section after its counts; -1 when a read failed, else the number of
// quotas that could not be set.
int SysbkpQuotaUsers(_tag_korr_confbkp *pConfBkp, int fd, long users, bool raidForm, long perUser,
                     bool supported, KORR_MOUNT_VOL_INFO *pVolumes) {
  // Returns -1 as soon as a read fails, because the rest of the section can no longer be located.
  // Entries that are skipped are still read in full, which keeps the stream in step.
  const KLIBSZLIST *pRestored = ConfBkpUserNameListGet(pConfBkp);
  int failed = 0;
  for (long u = 0; u < users; ++u) {
    char *szRaw = nullptr;
    if (KORRSysbkpIReadString(fd, &szRaw) != 0) {
      confbkp_message(0, "%s:%d fail to read user name", kSource, __LINE__);
      return -1;
    }
    // Owns the name for the rest of this user's loop, including the early returns.
    std::unique_ptr<char, decltype(&free)> name(szRaw, &free);
    // The RAID form has perUser entries for each user; the older form has exactly one.
    long entries = raidForm ? perUser : 1;
    for (long e = 0; e < entries; ++e) {
      char *szDevRaw = nullptr;
      long number = 0;
      long quota = 0;
      bool read = ReadEntry(fd, &szDevRaw, &number, &quota);
      std::unique_ptr<char, decltype(&free)> device(szDevRaw, &free);
      if (!read) {
        return -1;
      }
      // RAID-form entries on "/dev/md" devices are read but not restored.
      if (raidForm && strncmp(device.get(), "/dev/md", 7) == 0) {
        continue;
      }
      // Entries are still read when quotas are unsupported or the user is not restored, so the
      // next user starts at the right place.
      if (!supported || !Restored(pRestored, name.get())) {
        continue;
      }
      // In the older form the stored number is 2 above the volume number: 3 gives volume 1.
      int volume = static_cast<int>(raidForm ? number : number - 2);
      // A failed set is counted, and the loop goes on with the next entry.
      if (QuotaUserVolumeSet(pConfBkp, pVolumes, name.get(), quota, volume) < 0) {
        ++failed;
      }
    }
  }
  return failed;
}

}  // namespace

// Reads the user-quota section of a version-1 file: the user count, the RAID flag, and the
// per-user entry count when the RAID form applies. Then it reads each user's entries. Any read or
// set failure returns -1 and logs one event entry.
int KORRSysbkpUserQuotaImport(_tag_korr_confbkp *pConfBkp) {
  int fd = ConfBkpV1fdGet(pConfBkp);
  if (fd < 0) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
    confbkp_message(0, "%s:%d parameter error!", kSource, __LINE__);
    return -1;
  }
  // When no users are restored, the section is not read at all.
  if (ConfBkpUserNameListGet(pConfBkp) == nullptr) {
    return 0;
  }
  int ret = 0;
  long users = 0;
  long raid = 0;
  long perUser = 0;
  Volumes volumes;
  if (KORRSysbkpIReadLong(fd, &users) != 0) {
    confbkp_message(0, "%s:%d fail to read number of user", kSource, __LINE__);
    ret = -1;
  } else if (KORRSysbkpIReadLong(fd, &raid) != 0) {
    confbkp_message(0, "%s:%d fail to read blSupportRaid", kSource, __LINE__);
    ret = -1;
  }
  // The RAID form applies when the file sets the flag or its version is above 4. The value is only
  // used when the reads so far succeeded.
  bool raidForm = raid != 0 || ConfBkpV1VersionGet(pConfBkp) > 4;
  if (ret == 0 && raidForm && KORRSysbkpIReadLong(fd, &perUser) != 0) {
    confbkp_message(0, "%s:%d fail to read iVolNum", kSource, __LINE__);
    ret = -1;
  }
  if (ret == 0) {
    bool supported = KORRSupportQUOTA() != 0;
    volumes = MountedVolumes();
    // Missing volumes fail the section even when quotas are unsupported.
    if (volumes == nullptr) {
      confbkp_message(0, "%s:%d No volume exists", kSource, __LINE__);
      ret = -1;
    } else if (users >= 1) {
      int failed =
          SysbkpQuotaUsers(pConfBkp, fd, users, raidForm, perUser, supported, volumes.get());
      ret = failed != 0 ? -1 : 0;
    }
  }
  if (ret != 0) {
    KORRLogSet1(1, 3, 0x12100116, "", "", "", "");
  }
  return ret;
}
