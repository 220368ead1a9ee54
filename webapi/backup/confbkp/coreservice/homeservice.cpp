// The user home service in the configuration backup: whether homes are on,
// the volume of the "homes" share, homes for domain and LDAP users and the
// homes share's recycle bin, as the "Homeservice_" rows of the settings
// table.
#include <cstdlib>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/share.h"
#include "korr/share_update.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "korr/volumetab.h"
#include "platform/home.h"
#include "platform/volume_enum.h"

namespace {

constexpr char kSource[] = "coreservice/homeservice";

// Reads a key from the unit info file and sets *pOn to 1 only for the exact text "yes". If the
// read fails, it returns false and leaves *pOn unchanged.
bool InfoYes(const char *key, int *pOn) {
  char value[8] = "";
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, key, value, sizeof value, 0) < 0) {
    return false;
  }
  *pOn = strcmp(value, "yes") == 0 ? 1 : 0;
  return true;
}

// The volume path is copied with truncation to fit the field. Each listed flag key goes through
// atoi, and keys not in the table are ignored. Because the keys are distinct, at most one entry
// matches.
void HomeFieldSet(ConfbkpHomeServiceInfo *pInfo, const char *key, const char *value) {
  struct Field {
    const char *key;
    int32_t ConfbkpHomeServiceInfo::*field;
  };
  static const Field kFields[] = {
      {"Homeservice_isEnableHomeService", &ConfbkpHomeServiceInfo::isEnableHomeService},
      {"Homeservice_isIncludeDomainUser", &ConfbkpHomeServiceInfo::isIncludeDomainUser},
      {"Homeservice_isIncludeLDAPUser", &ConfbkpHomeServiceInfo::isIncludeLDAPUser},
      {"Homeservice_volumeID", &ConfbkpHomeServiceInfo::volumeID},
      {"Homeservice_isEnableRecycleBin", &ConfbkpHomeServiceInfo::isEnableRecycleBin},
  };
  if (strcmp(key, "Homeservice_volumePath") == 0) {
    snprintf(pInfo->volumePath, sizeof pInfo->volumePath, "%s", value);
    return;
  }
  for (const Field &each : kFields) {
    if (strcmp(key, each.key) == 0) {
      pInfo->*each.field = atoi(value);
    }
  }
}

// The volume that gets the homes: the stored one when it is still mounted
// with a supported file system, else the first such volume.
int HomeTargetPick(const ConfbkpHomeServiceInfo &info, char *szTarget, size_t cbTarget) {
  KORR_VOLUME_PATH_INFO stored{};
  // A path that does not parse is only logged. The stored volume is then not searched for, and the
  // first supported volume is used.
  bool parsed = VolumePathParseEx(info.volumePath, &stored) == 0;
  if (!parsed) {
    confbkp_message(0, "%s:%d path parse error, maybe [%s] does not exist on this BV.", kSource,
                    __LINE__, info.volumePath);
  }
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 0);
  if (volumes == nullptr) {
    confbkp_message(0, "%s:%d Fail to enum volumeID", kSource, __LINE__);
    return -1;
  }
  // Drops volumes whose file system is not supported. This can leave the list empty, which is why
  // it is checked for null again.
  ConfBkpVolumeFSFilter(&volumes);
  if (volumes == nullptr) {
    confbkp_message(0, "%s:%d no supported volume", kSource, __LINE__);
    return -1;
  }
  const char *target = volumes->szMountPoint;
  for (KORR_MOUNT_VOL_INFO *each = volumes; parsed && each != nullptr; each = each->pNext) {
    // The whole mount path: "/volume1" is not a prefix match of "/volume10".
    if (strcmp(each->szMountPoint, stored.szVolPath) == 0) {
      target = each->szMountPoint;
      break;
    }
  }
  // The name is copied out before the list is freed, because target points into the list's memory.
  snprintf(szTarget, cbTarget, "%s", target);
  KORRMountVolInfoFree(volumes);
  return 0;
}

// Returns 0 without changing anything when the home service is already on. Otherwise it enables
// homes on the volume of an existing "homes" share, or, when there is no such share, on the volume
// chosen by HomeTargetPick. HomeTargetPick runs even when the service is already on, and its
// failure fails the whole call.
int EnableHomeService(const ConfbkpHomeServiceInfo &info) {
  KORRSHARE *homes = nullptr;
  bool hasHomes = KORRShareGet("homes", &homes) == 0 && homes != nullptr;
  int liveOn = 0;
  int ret = -1;
  char target[128] = "";
  if (!InfoYes("userHomeEnable", &liveOn)) {
    confbkp_message(0, "%s:%d get SZK_USER_HOME failed", kSource, __LINE__);
  } else if (HomeTargetPick(info, target, sizeof target) != 0) {
  } else if (liveOn == 1) {
    ret = 0;
  } else {
    KORR_VOLUME_PATH_INFO shareVolume{};
    // When a "homes" share exists but its path does not parse, the call fails without enabling
    // anything.
    if (hasHomes && VolumePathParseEx(homes->szPath, &shareVolume) != 0) {
      confbkp_message(0, "%s:%d share path parse error", kSource, __LINE__);
    } else {
      if (hasHomes) {
        // The existing share's volume takes the place of the chosen one, so the service is enabled
        // where the share already lives.
        snprintf(target, sizeof target, "%s", shareVolume.szVolPath);
      }
      if (KORRUserHomeEnable(target, 0) < 0) {
        confbkp_message(0, "%s:%d Failed KORRUserHomeEnable", kSource, __LINE__);
      } else {
        ret = 0;
      }
    }
  }
  KORRShareFree(homes);
  return ret;
}

}  // namespace

// Overwrites only the fields that have rows under "Homeservice"; the record is not reset. Callers
// pass a zeroed record, so fields without a row read as 0.
int KORRConfbkpHomeServiceQuery(_tag_korr_confbkp *pConfBkp, ConfbkpHomeServiceInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  return ConfBkpForEachKeyRow(pConfBkp, kConfBkpConfigTable, "Homeservice", {.szSource = kSource},
                              [pInfo](const char *key, const char *value) {
                                HomeFieldSet(pInfo, key, value);
                                return true;
                              });
}

// Collects the live home settings and writes them as six "Homeservice_" rows. These are queued on
// one command list and executed together.
int KORRConfbkpHomeServiceExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpHomeServiceInfo info{};
  KORRSHARE *homes = nullptr;
  // With no "homes" share, volumeID stays 0 and volumePath stays empty.
  if (KORRShareGet("homes", &homes) == 0 && homes != nullptr) {
    KORR_VOLUME_PARSE_INFO volume{};
    if (VolumePathParse(homes->szPath, &volume) != 0) {
      confbkp_message(0, "%s:%d Fail to parse homes path info", kSource, __LINE__);
      KORRShareFree(homes);
      return -1;
    }
    info.volumeID = volume.volNum;
    // The path is stored only when the parsed volume number is 1 or more.
    if (info.volumeID >= 1) {
      snprintf(info.volumePath, sizeof info.volumePath, "%s", homes->szPath);
    }
  }
  KORRShareFree(homes);
  // Each of the three flags must read successfully. Any failure stops the export before anything
  // is written.
  if (!InfoYes("userHomeEnable", &info.isEnableHomeService)) {
    confbkp_message(0, "%s:%d Fail to get Home service enable", kSource, __LINE__);
    return -1;
  }
  if (!InfoYes("enableluserhome", &info.isIncludeLDAPUser)) {
    confbkp_message(0, "%s:%d Fail to get LDAPUserHome service enable", kSource, __LINE__);
    return -1;
  }
  if (!InfoYes("enableduserhome", &info.isIncludeDomainUser)) {
    confbkp_message(0, "%s:%d Fail to get DomainUserHome service enable", kSource, __LINE__);
    return -1;
  }
  info.isEnableRecycleBin = KORRRecycleHomeShareStatusGet();

  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  const char *kInsert = "insert into %q values('%q','%d')";
  int ret = 0;
  // The chain short-circuits: the first push that fails skips the remaining pushes and the
  // execution, so no row is written.
  if (SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "Homeservice_isEnableHomeService",
                     info.isEnableHomeService) == nullptr ||
      SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "Homeservice_volumeID", info.volumeID) ==
          nullptr ||
      SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "Homeservice_isIncludeLDAPUser",
                     info.isIncludeLDAPUser) == nullptr ||
      SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "Homeservice_isIncludeDomainUser",
                     info.isIncludeDomainUser) == nullptr ||
      SQLCmdListPush(pList, kInsert, kConfBkpConfigTable, "Homeservice_isEnableRecycleBin",
                     info.isEnableRecycleBin) == nullptr ||
      // The path is text a user chose: quoted like every other value.
      SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable,
                     "Homeservice_volumePath", info.volumePath) == nullptr ||
      SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

int KORRConfbkpHomeServiceImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  ConfbkpHomeServiceInfo info{};
  if (KORRConfbkpHomeServiceQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d fail to query homeservice conf form db", kSource, __LINE__);
    return -1;
  }
  // A backup with homes off disables them here and stops, so the domain, LDAP and recycle-bin
  // settings are not applied.
  if (info.isEnableHomeService == 0) {
    if (KORRHomeDisable() < 0) {
      confbkp_message(0, "%s:%d fail to KORRHomeDisable", kSource, __LINE__);
      return -1;
    }
    return 0;
  }
  if (EnableHomeService(info) != 0) {
    confbkp_message(0, "%s:%d fail to EnableHomeService homeservice conf form db", kSource,
                    __LINE__);
    return -1;
  }
  // The domain and LDAP home flags are applied only where the platform supports them, and the
  // results of these two calls are not checked.
  if (KLIBCSupportGet("supportdomain")) {
    KORRUpdateDomainUserHome(info.isIncludeDomainUser);
  }
  if (KLIBCSupportGet("supportldap")) {
    KORRUpdateLdapUserHome(info.isIncludeLDAPUser);
  }
  // The recycle bin setting is applied last, only after the home service has been enabled.
  if (KORRRecycleHomeShareStatusSet(info.isEnableRecycleBin) < 0) {
    confbkp_message(0, "%s:%d fail to KORRRecycleHomeShareStatusSet", kSource, __LINE__);
    return -1;
  }
  return 0;
}
