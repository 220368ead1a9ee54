// Bringing the local groups of a backup back: skip and rename rules, the
// gid-keyed writes, the users group 100 and the administrators group 101,
// the version-1 section, the conflict list, the group-limit checks and the
// administrator checks.
//
// Stored groups of gid 0 or of a gid the system keeps for itself (other
// than 100 and 101, which have their own rules) are left out, and so are
// version-1 groups whose name lands on such a local group: no backup
// rewrites a system group's members. Names, members and descriptions pass
// ConfBkpAccountTextValid before they are written.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/user_lookup_batch.h"
#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/restore_journal.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/strutil.h"
#include "platform/account.h"

namespace {

constexpr char kSource[] = "group/confbkp_group_import";
constexpr char kAdmins[] = "administrators";
// Gids 100 and 101 are tested first in IsSystemGid, so they are never treated as system gids even
// if they are reserved. Each has its own rule: GroupSetById leaves the members of 100 as they are,
// and 101 goes through AdminGroupDefaultMemberSet.
constexpr gid_t kUsersGid = 100;
constexpr gid_t kAdminsGid = 101;
// This is the initial size passed to every list and hash allocated in this file.
constexpr int kGroupMapSize = 1024;

using KORR::Backup::RestoreJournal;

// This reads the last recorded error, so it is only meaningful right after a lookup that failed. A
// lookup that fails for any other reason counts as an error, not as a missing group.
bool GroupMissing() {
  return KLIBCErrGet() == KLIBC_ERR_GROUP_NOT_FOUND;
}

// A local group that a cut-off restore of this backup made (its gid and
// still the name that run gave it): it is finished, not skipped.
bool GroupMadeByThisBackup(const KORRGROUP &local) {
  return RestoreJournal::Has(RestoreJournal::Kind::kGroup, std::to_string(local.gid),
                             local.szName != nullptr ? local.szName : "");
}

// Destroys the first n records and then frees the array. A null array is tolerated, because the
// loop does not run and free accepts null, so error paths can pass whatever was filled so far.
void DestroyGroups(ConfbkpGroupInfo *rgGroup, int n) {
  for (int i = 0; rgGroup != nullptr && i < n; ++i) {
    KORRConfbkpGroupDestory(&rgGroup[i]);
  }
  free(rgGroup);
}

// Frees slot i and shifts the tail down over it, which keeps the array dense. The caller must not
// advance i after a removal. Example: with n=4 and i=1, slots 2 and 3 move into 1 and 2, and n
// becomes 3.
void RemoveGroup(ConfbkpGroupInfo *rgGroup, int *pn, int i) {
  KORRConfbkpGroupDestory(&rgGroup[i]);
  memmove(&rgGroup[i], &rgGroup[i + 1], (*pn - i - 1) * sizeof(ConfbkpGroupInfo));
  --*pn;
}

bool IsSystemGid(gid_t gid) {
  return gid != kUsersGid && gid != kAdminsGid &&
         (gid == 0 || KORRGroupIsReservedLocalGid(gid) != 0);
}

// Filters in place. i only advances when nothing was removed, so the record shifted into slot i is
// checked as well.
void GroupSkipReserved(ConfbkpGroupInfo *rgGroup, int *pn) {
  for (int i = 0; i < *pn;) {
    if (IsSystemGid(rgGroup[i].gid)) {
      confbkp_message(0, "%s:%d Skip group [%s]: gid [%u] belongs to the system", kSource, __LINE__,
                      rgGroup[i].name, rgGroup[i].gid);
      RemoveGroup(rgGroup, pn, i);
    } else {
      ++i;
    }
  }
}

// Without overwrite, a stored group whose gid already exists locally is dropped, unless the
// restore journal shows that this backup made that local group. A gid with no local group keeps
// its entry. Any other lookup error stops the scan with -1 and leaves the array partly filtered.
int SkipById(ConfbkpGroupInfo *rgGroup, int *pn) {
  KORRGROUP *local = nullptr;
  int ret = 0;
  for (int i = 0; i < *pn;) {
    if (KORRGroupGetLocalByGID(rgGroup[i].gid, &local) == 0) {
      if (GroupMadeByThisBackup(*local)) {
        ++i;
      } else {
        RemoveGroup(rgGroup, pn, i);
      }
    } else if (GroupMissing()) {
      ++i;
    } else {
      ret = -1;
      break;
    }
  }
  KORRGroupFree(local);
  if (ret < 0) {
    confbkp_message(0, "%s:%d KORRConfbkpGroupSkipById() failed.", kSource, __LINE__);
  }
  return ret;
}

// Frees any rename map left by an earlier run and starts an empty one, so each import begins with
// no renames recorded.
bool NewGroupMap(KLIBSZHASH **ppHash) {
  KLIBCSzHashFree(*ppHash);
  *ppHash = KLIBCSzHashAlloc(kGroupMapSize);
  return *ppHash != nullptr;
}

// A null list matches nothing. caseless chooses between strcasecmp and strcmp.
bool InList(const KLIBSZLIST *list, const char *name, bool caseless) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    const char *item = KLIBCSzListGet(list, i);
    if ((caseless ? strcasecmp(item, name) : strcmp(item, name)) == 0) {
      return true;
    }
  }
  return false;
}

// The administrators rule: "admin" always; "KorrinthNRV" exactly when the
// local administrators group holds it (no local group: it does not).
int AdminGroupDefaultMemberSet(const KORRGROUP *pLocal, ConfbkpGroupInfo *pInfo) {
  // A group with no members first gets an empty list, so the pushes below have a list to add to.
  if (pInfo->members == nullptr && (pInfo->members = KLIBCSzListAlloc(kGroupMapSize)) == nullptr) {
    return -1;
  }
  // "admin" is matched case-sensitively here, so a stored "Admin" does not stop a separate "admin"
  // from being added.
  if (!InList(pInfo->members, "admin", false) && KLIBCSzListPush(&pInfo->members, "admin") < 0) {
    return -1;
  }
  // The device's members are checked caselessly. The stored list then mirrors the device. Example:
  // the backup lists the name but the local group lacks it, so it is removed. The local group has
  // it but the backup does not, so it is pushed.
  bool localNrv = false;
  for (int i = 0;
       pLocal != nullptr && pLocal->rgszMember != nullptr && pLocal->rgszMember[i] != nullptr;
       ++i) {
    localNrv = localNrv || strcasecmp(pLocal->rgszMember[i], kConfBkpNrvName) == 0;
  }
  int at = KLIBCSzListFind(pInfo->members, kConfBkpNrvName);
  if (localNrv) {
    if (at < 0 && KLIBCSzListPush(&pInfo->members, kConfBkpNrvName) < 0) {
      confbkp_message(0, "%s:%d add_nrv_user_back failed", kSource, __LINE__);
      return -1;
    }
  } else if (at >= 0) {
    KLIBCSzListRemove(pInfo->members, at);
  }
  return 0;
}

// A null szOldName creates the group. Otherwise the group of that name is rewritten, and renamed
// if pInfo->name differs.
int KorrGroupSetByConf(const char *szOldName, const ConfbkpGroupInfo *pInfo) {
  int n = pInfo->members != nullptr ? pInfo->members->count : 0;
  // members holds pointers borrowed from pInfo->members, plus one extra slot that stays null to
  // end the array. pInfo->members must therefore stay alive until KORRGroupSet returns.
  std::vector<char *> members(static_cast<size_t>(n) + 1, nullptr);
  // The whole record is checked before its first write: a description that
  // cannot be stored must not leave the group line behind.
  const char *desc = pInfo->description != nullptr ? pInfo->description : "";
  bool valid =
      ConfBkpAccountTextValid(pInfo->name, 1, 0) != 0 && ConfBkpAccountTextValid(desc, 0, 1) != 0;
  for (int i = 0; i < n; ++i) {
    members[i] = KLIBCSzListGet(pInfo->members, i);
    valid = valid && ConfBkpAccountTextValid(members[i], 1, 0) != 0;
  }
  if (!valid) {
    confbkp_message(0, "%s:%d Refused group [%s]: a name would break a line of /etc/group", kSource,
                    __LINE__, pInfo->name);
    return -1;
  }
  KORRGROUP group{pInfo->name, pInfo->gid, members.data()};
  if (KORRGroupSet(szOldName, &group) < 0) {
    confbkp_message(0, "%s:%d KORRGroupSet() failed. szOldGroupName=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, szOldName != nullptr ? szOldName : "", CONFBKP_KORRERR);
    return -1;
  }
  // The rename event is logged only when the old and new names differ beyond case, compared as
  // UTF-8.
  if (szOldName != nullptr && KLIBCUnicodeUTF8StrCaseCmp(szOldName, pInfo->name) != 0) {
    ConfBkpEvent(1, 0x11800602, szOldName, pInfo->name);
  }
  return 0;
}

int DescSet(const ConfbkpGroupInfo &info) {
  const char *desc = info.description != nullptr ? info.description : "";
  // A description the group has already is left as the unit wrote it.
  char *live = nullptr;
  // strcmp runs only when the read succeeded. If the read fails, same is false and a write is
  // attempted.
  const bool same = KORRGroupDescGet(info.name, &live, nullptr) == 0 && strcmp(live, desc) == 0;
  free(live);
  if (same) {
    return 0;
  }
  if (!ConfBkpAccountTextValid(desc, 0, 1) || KORRGroupDescSet(info.name, desc) != 0) {
    // A description that fails validation is logged as "?" instead of its text.
    confbkp_message(
        0, "%s:%d KORRGroupDescSet() failed, name=[%s], desc=[%s], korrerr=[0x%04X %s:%d]", kSource,
        __LINE__, info.name, ConfBkpAccountTextValid(desc, 0, 1) ? desc : "?", CONFBKP_KORRERR);
    return -1;
  }
  return 0;
}

// For each stored group whose name exists locally under a different gid, this picks a fresh name
// that clashes with no local or stored name. If the local gid is reserved, the stored group is
// renamed: its stored name is the key, stored in ppRestore. Otherwise the local group is renamed:
// its local name is the key, stored in ppDevice.
int RenamedGroupGet(const ConfbkpGroupInfo *rgGroup, int n, KLIBSZHASH **ppDevice,
                    KLIBSZHASH **ppRestore) {
  // At least one map must be given. A null map simply receives no renames of its kind.
  if ((ppDevice == nullptr || *ppDevice == nullptr) &&
      (ppRestore == nullptr || *ppRestore == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *locals = KLIBCSzListAlloc(kGroupMapSize);
  KLIBSZLIST *stored = KLIBCSzListAlloc(kGroupMapSize);
  KORRGROUP *local = nullptr;
  int ret = 0;
  if (locals == nullptr || stored == nullptr || KORRGroupEnum(&locals, 1) < 0) {
    ret = -1;
  }
  for (int i = 0; ret == 0 && i < n; ++i) {
    ret = KLIBCSzListPush(&stored, rgGroup[i].name) < 0 ? -1 : 0;
  }
  // Both name lists are sorted caselessly before KORRConfbkpNewNameGet uses them.
  if (ret == 0) {
    KLIBCSzListSortItems(locals, KLIBSZLIST_SORT_CASELESS);
    KLIBCSzListSortItems(stored, KLIBSZLIST_SORT_CASELESS);
  }
  for (int i = 0; ret == 0 && i < n; ++i) {
    // A stored name with no local group needs no rename. Any other lookup error ends the loop with
    // -1.
    if (KORRGroupGetLocal(rgGroup[i].name, &local) < 0) {
      ret = GroupMissing() ? 0 : -1;
      continue;
    }
    // The same name with the same gid is not a conflict, because the later write updates that
    // group in place.
    if (local->gid == rgGroup[i].gid) {
      continue;
    }
    bool reserved = KORRGroupIsReservedLocalGid(local->gid) != 0;
    char *newName = KORRConfbkpNewNameGet(local->szName, 256, 32, locals, stored);
    if (newName == nullptr) {
      // The event is logged only when a device group would have been renamed. The failure line is
      // logged in both cases.
      if (!reserved) {
        ConfBkpEvent(3, 0x12100055, local->szName);
      }
      confbkp_message(0, "%s:%d Fail to get a new name for group [%s] (conflict with [%s])",
                      kSource, __LINE__, rgGroup[i].name, local->szName);
      ret = -1;
      break;
    }
    KLIBSZHASH **target = reserved ? ppRestore : ppDevice;
    const char *key = reserved ? rgGroup[i].name : local->szName;
    if (target != nullptr && *target != nullptr && KLIBCSzHashSetValue(target, key, newName) < 0) {
      ret = -1;
    }
    free(newName);
  }
  KORRGroupFree(local);
  KLIBCSzListFree(locals);
  KLIBCSzListFree(stored);
  return ret;
}

// Renames the array entries themselves, so the later writes and member lookups use the new names.
// Nothing happens when the map is null or empty.
void RenameRestoredGroups(ConfbkpGroupInfo *rgGroup, int n, const KLIBSZHASH *pRestore) {
  if (pRestore == nullptr || KLIBCSzHashPairNum(pRestore) <= 0) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    const char *newName = KLIBCSzHashGetValue(pRestore, rgGroup[i].name);
    if (newName != nullptr) {
      ConfBkpEvent(1, 0x12100057, "Group", rgGroup[i].name, newName);
      ConfbkpStrDup(&rgGroup[i].name, newName);
    }
  }
}

// A group that a cut-off run of this backup made keeps the name that run
// gave it.
int GroupKeepNamesGiven(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo *rgGroup, int n) {
  // Skips any group whose gid has no local group or fails lookup, any group not journaled, and any
  // group already named alike. Each remaining group records stored name to local name in
  // pGroupRenameHash before its entry takes the local name. If recording fails, the entry keeps
  // its stored name.
  KORRGROUP *local = nullptr;
  int ret = 0;
  for (int i = 0; ret == 0 && i < n; ++i) {
    if (KORRGroupGetLocalByGID(rgGroup[i].gid, &local) != 0 || !GroupMadeByThisBackup(*local) ||
        strcmp(local->szName, rgGroup[i].name) == 0) {
      continue;
    }
    if (KLIBCSzHashSetValue(&pConfBkp->pGroupRenameHash, rgGroup[i].name, local->szName) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzHashSetValue() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    } else {
      ConfbkpStrDup(&rgGroup[i].name, local->szName);
    }
  }
  KORRGroupFree(local);
  return ret;
}

// Device-side renames are collected in a map local to this function. Restore-side renames go into
// pGroupRenameHash and are applied to the array. Then each device group named in the local map is
// rewritten under its new name.
int GroupRenameConflicts(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo *rgGroup, int n) {
  KLIBSZHASH *device = KLIBCSzHashAlloc(kGroupMapSize);
  KLIBSZLIST *keys = KLIBCSzListAlloc(kGroupMapSize);
  KORRGROUP *local = nullptr;
  // ret starts at -1, so a failure in any setup step is returned as failure.
  int ret = -1;
  if (device != nullptr && keys != nullptr &&
      RenamedGroupGet(rgGroup, n, &device, &pConfBkp->pGroupRenameHash) == 0 &&
      KLIBCSzHashEnumKey(device, &keys) >= 0) {
    RenameRestoredGroups(rgGroup, n, pConfBkp->pGroupRenameHash);
    ret = 0;
    for (int i = 0; ret == 0 && i < keys->count; ++i) {
      const char *key = KLIBCSzListGet(keys, i);
      const char *newName = KLIBCSzHashGetValue(device, key);
      if (KORRGroupGetLocal(key, &local) < 0) {
        ret = -1;
        break;
      }
      // The old name is copied before szName is repointed, because KORRGroupSet finds the group by
      // that old name.
      std::string old = local->szName;
      local->szName = const_cast<char *>(newName);
      if (KORRGroupSet(old.c_str(), local) < 0) {
        confbkp_message(0, "%s:%d KORRGroupSet() failed. szOldName=[%s], korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, old.c_str(), CONFBKP_KORRERR);
        ret = -1;
      } else {
        ConfBkpEvent(1, 0x11800602, old.c_str(), newName);
      }
      KORRGroupFree(local);
      local = nullptr;
    }
  }
  KORRGroupFree(local);
  KLIBCSzListFree(keys);
  KLIBCSzHashFree(device);
  if (ret < 0) {
    confbkp_message(0, "%s:%d KORRConfbkpGroupRenameConflicts() failed", kSource, __LINE__);
  }
  return ret;
}

// The stored groups of a store (name and gid only).
int ConfGroupAlloc(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo **prgGroup, int *pn) {
  *prgGroup = nullptr;
  *pn = 0;
  // Only name and gid are read, so description and members stay null in every record.
  char *command = SQLCmdAlloc("select name,gid from %s", pConfBkp->szGroupTable);
  ConfBkpDBResultSet result{};
  int ret = -1;
  // Allocates at least one record, so an empty result still yields a non-null array.
  if (command != nullptr && ConfBkpDBQuery(pConfBkp, command, &result) == 0 &&
      (*prgGroup = static_cast<ConfbkpGroupInfo *>(
           calloc(result.nRow > 0 ? result.nRow : 1, sizeof(ConfbkpGroupInfo)))) != nullptr) {
    ret = 0;
    // Result rows are numbered from 1.
    for (int i = 1; ret == 0 && i <= result.nRow; ++i) {
      const char *name = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "name");
      const char *gid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "gid");
      char *end = nullptr;
      if (name == nullptr) {
        confbkp_message(0, "%s:%d Fail to get name, i=[%d]", kSource, __LINE__, i);
        ret = -1;
      } else if (gid == nullptr) {
        confbkp_message(0, "%s:%d got null gid of [%s]", kSource, __LINE__, name);
        ret = -1;
      } else {
        unsigned long value = strtoul(gid, &end, 10);
        // The text must be non-empty and parse to its end in base 10. Example: "101" gives 101,
        // while "" and "12a" both fail. Records already filled stay counted in *pn, so the caller
        // can destroy them.
        if (*gid == '\0' || *end != '\0') {
          confbkp_message(0, "%s:%d Fail to strtoul() with szValue=[%s]", kSource, __LINE__, gid);
          ret = -1;
        } else {
          (*prgGroup)[*pn].name = strdup(name);
          (*prgGroup)[*pn].gid = static_cast<uint32_t>(value);
          ++*pn;
        }
      }
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

// The version-1 group section of the handle.
int ConfGroupAllocV1(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo **prgGroup, int *pn) {
  *prgGroup = nullptr;
  *pn = 0;
  // Reads from the start of the version-1 stream: a count, then for each group its type, name,
  // gid, description, member count and members.
  int fd = ConfBkpV1fdGet(pConfBkp);
  CONFBKP_ARG_CHECK(fd >= 0, "0 <= fd", -1);
  long count = 0;
  if (lseek(fd, 0, SEEK_SET) != 0 || KORRSysbkpIReadCount(fd, &count) < 0) {
    confbkp_message(0, "%s:%d Fail to read group number", kSource, __LINE__);
    return -1;
  }
  *prgGroup =
      static_cast<ConfbkpGroupInfo *>(calloc(count > 0 ? count : 1, sizeof(ConfbkpGroupInfo)));
  if (*prgGroup == nullptr) {
    return -1;
  }
  for (long i = 0; i < count; ++i) {
    ConfbkpGroupInfo &group = (*prgGroup)[*pn];
    // *pn is counted before the reads, so a half-read record is destroyed on failure along with
    // the rest.
    ++*pn;
    long type = 0;
    long gid = 0;
    long members = 0;
    const char *failed = nullptr;
    // type is read to keep the stream in step and is not used afterwards.
    if (KORRSysbkpIReadLong(fd, &type) < 0) {
      failed = "%s:%d Fail to read group type";
    } else if (KORRSysbkpIReadString(fd, &group.name) < 0) {
      failed = "%s:%d Fail to read group name";
    } else if (KORRSysbkpIReadLong(fd, &gid) < 0) {
      failed = "%s:%d Fail to read group gid";
    } else if (KORRSysbkpIReadString(fd, &group.description) < 0) {
      failed = "%s:%d Fail to read group description";
    } else if (KORRSysbkpIReadCount(fd, &members) < 0 ||
               (group.members = KLIBCSzListAlloc(kGroupMapSize)) == nullptr) {
      failed = "%s:%d Fail to read group member number";
    }
    group.gid = static_cast<uint32_t>(gid);
    for (long m = 0; failed == nullptr && m < members; ++m) {
      char *member = nullptr;
      if (KORRSysbkpIReadString(fd, &member) < 0 || KLIBCSzListPush(&group.members, member) < 0) {
        failed = "%s:%d Fail to read group member";
      }
      free(member);
    }
    if (failed != nullptr) {
      confbkp_message(0, failed, kSource, __LINE__);
      confbkp_message(0, "%s:%d SysGroupGet() failed! i=[%ld]", kSource, __LINE__, i);
      // On any failure, every record is freed and the outputs are reset, so the caller gets either
      // all records or none.
      DestroyGroups(*prgGroup, *pn);
      *prgGroup = nullptr;
      *pn = 0;
      return -1;
    }
  }
  return 0;
}

// Returns maxgroups from the default info file. A value from 1 to 0x7FFFFFFF is returned as is. A
// value parsing to zero that starts with '0' gives 0. A missing key or other text gives -1.
// Example: "64" gives 64, "0" gives 0, and "abc" or "-5" gives -1.
int GroupMaxGet() {
  char value[40] = "";
  if (KLIBCFileGetKeyValue(kConfBkpDefaultInfoFile, "maxgroups", value, sizeof value, 0) <= 0) {
    return -1;
  }
  char *end = nullptr;
  long max = strtol(value, &end, 10);
  if (max > 0 && max <= 0x7FFFFFFF) {
    return static_cast<int>(max);
  }
  return max == 0 && value[0] == '0' ? 0 : -1;
}

// Returns 0 when the groups fit, 1 when they would exceed the limit, and -1 on error. First the
// backup's own count must not exceed max. Then the groups with no local match (matched by name or
// by gid, as byName says) must fit into max minus the current count. Example: max 10, current 8
// and three missing groups give 10-8 < 3, so 1.
int GroupLimitCheck(const ConfbkpGroupInfo *rgGroup, int n, bool byName) {
  // An empty backup adds nothing and is not checked against maxgroups at all.
  if (n == 0) {
    return 0;
  }
  int max = GroupMaxGet();
  if (max < 0) {
    confbkp_message(0, "%s:%d Fail to get maxgroups", kSource, __LINE__);
    return -1;
  }
  if (max < n) {
    confbkp_message(0, "%s:%d Groups to be restored [%d] exceeds max group limit[%d]", kSource,
                    __LINE__, n, max);
    return 1;
  }
  int current = KORRGroupTotalNum(1);
  if (current < 0) {
    return -1;
  }
  KORRGROUP *local = nullptr;
  int added = 0;
  int ret = 0;
  for (int i = 0; ret == 0 && i < n; ++i) {
    int found = byName ? KORRGroupGetLocal(rgGroup[i].name, &local)
                       : KORRGroupGetLocalByGID(rgGroup[i].gid, &local);
    if (found < 0) {
      added += GroupMissing() ? 1 : 0;
      ret = GroupMissing() ? 0 : -1;
    }
  }
  KORRGroupFree(local);
  if (ret == 0 && added > 0 && max - current < added) {
    confbkp_message(0,
                    "%s:%d Groups to be increased [%d] exceeds (max group limit[%d] - current[%d])",
                    kSource, __LINE__, added, max, current);
    ret = 1;
  }
  return ret;
}

// Writes one group of a store (or version-2) backup.
int GroupSetById(ConfbkpGroupInfo *pInfo, int *pCapacity, _tag_korr_confbkp *pConfBkp) {
  KORRGROUP *local = nullptr;
  std::string old;
  bool found = false;
  int ret = 0;
  // A group found by gid is rewritten under its current local name. A missing one uses one unit of
  // capacity and is journaled before it is created, which is what GroupMadeByThisBackup looks up
  // on a later run.
  if (KORRGroupGetLocalByGID(pInfo->gid, &local) == 0) {
    old = local->szName;
    found = true;
  } else if (!GroupMissing()) {
    ret = -1;
  } else if (--*pCapacity < 0) {
    confbkp_message(0, "%s:%d while group[%s] importing, count exceed [%d]", kSource, __LINE__,
                    pInfo->name, *pCapacity);
    ConfBkpEvent(3, 0x12100053, pInfo->name);
    ret = -1;
  } else if (!RestoreJournal::Add(RestoreJournal::Kind::kGroup,
                                  {{std::to_string(pInfo->gid), pInfo->name}})) {
    ret = -1;
  }
  // The group of gid 100 keeps the members and name the device already has. Only its description
  // is restored.
  if (ret == 0 && pInfo->gid != kUsersGid) {
    KLIBSZLIST *members = KLIBCSzListAlloc(kGroupMapSize);
    for (int i = 0; members != nullptr && pInfo->members != nullptr && i < pInfo->members->count;
         ++i) {
      char *mapped = nullptr;
      // A member that does not map is left out of the new list instead of failing the group.
      if (KORRConfbkpUserMapOne(pConfBkp, KLIBCSzListGet(pInfo->members, i), &mapped) == 0) {
        if (KLIBCSzListPush(&members, mapped) < 0) {
          KLIBCSzListFree(members);
          members = nullptr;
        }
        free(mapped);
      }
    }
    if (members == nullptr) {
      confbkp_message(0, "%s:%d GroupMemberNewNameGet() failed", kSource, __LINE__);
      ret = -1;
    } else {
      KLIBCSzListFree(pInfo->members);
      pInfo->members = members;
      // For gid 101, the admin rule is checked against the local group found by gid, which is null
      // for a newly created one.
      if (pInfo->gid == kAdminsGid && AdminGroupDefaultMemberSet(local, pInfo) < 0) {
        ret = -1;
      } else if (KorrGroupSetByConf(found ? old.c_str() : nullptr, pInfo) < 0) {
        confbkp_message(0, "%s:%d KorrGroupSetByConf() failed, name=[%s]", kSource, __LINE__,
                        pInfo->name);
        ret = -1;
      }
    }
  }
  if (ret == 0) {
    ret = DescSet(*pInfo);
  }
  KORRGroupFree(local);
  return ret;
}

}  // namespace

// Returns the room left for new groups: maxgroups minus the current count, never below 0. Example:
// max 50 and current 48 give 2. A missing key or empty value gives 0, which refuses any new group.
// Any other read error gives -1.
int IMCIGroupGetLimit(void) {
  int current = KORRGroupTotalNum(1);
  if (current < 0) {
    return -1;
  }
  char value[32] = "";
  int got = KLIBCFileGetKeyValue(kConfBkpDefaultInfoFile, "maxgroups", value, sizeof value, 0);
  if (got < 0) {
    return KLIBCErrGet() == KLIBC_ERR_NOT_FOUND ? 0 : -1;
  }
  if (got == 0 || value[0] == '\0') {
    return 0;
  }
  long max = strtol(value, nullptr, 10);
  return max > current ? static_cast<int>(max - current) : 0;
}

int ConfBkpGroupImportById(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo *rgGroup, int *pnGroup) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pnGroup != nullptr && (rgGroup != nullptr || *pnGroup == 0), "NULL != pnGroup",
                    -1);
  if (!NewGroupMap(&pConfBkp->pGroupRenameHash)) {
    return -1;
  }
  // Reserved gids are dropped first. Without overwrite, gids that already exist locally are
  // dropped too. Both steps shrink *pnGroup in place.
  GroupSkipReserved(rgGroup, pnGroup);
  if (!ConfBkpIsOverwrite(pConfBkp) && SkipById(rgGroup, pnGroup) < 0) {
    return -1;
  }
  int n = *pnGroup;
  if (n == 0) {
    return 0;
  }
  // The surviving names, sorted caselessly, and their gids in array order replace the ones stored
  // on the handle.
  KLIBSZLIST *names = KLIBCSzListAlloc(kGroupMapSize);
  int *gids = static_cast<int *>(malloc(sizeof(int) * n));
  for (int i = 0; names != nullptr && gids != nullptr && i < n; ++i) {
    gids[i] = static_cast<int>(rgGroup[i].gid);
    if (KLIBCSzListPush(&names, rgGroup[i].name) < 0) {
      KLIBCSzListFree(names);
      names = nullptr;
    }
  }
  if (names == nullptr || gids == nullptr) {
    confbkp_message(0, "%s:%d ConfBkpStructGroupListSet() failed", kSource, __LINE__);
    KLIBCSzListFree(names);
    free(gids);
    return -1;
  }
  KLIBCSzListSortItems(names, KLIBSZLIST_SORT_CASELESS);
  KLIBCSzListFree(pConfBkp->pGroupNameList);
  free(pConfBkp->rgGid);
  pConfBkp->pGroupNameList = names;
  pConfBkp->rgGid = gids;
  pConfBkp->nGroup = n;
  // Names kept from a cut-off run are applied before the conflict renames, so the conflict check
  // sees the names this backup already gave.
  if (GroupKeepNamesGiven(pConfBkp, rgGroup, n) < 0 ||
      GroupRenameConflicts(pConfBkp, rgGroup, n) < 0) {
    return -1;
  }
  int capacity = IMCIGroupGetLimit();
  if (capacity < 0) {
    confbkp_message(0, "%s:%d Fail to get group limit!", kSource, __LINE__);
    return -1;
  }
  // The members' lookups share one lock, one open user database and one
  // read of the shadow data: per member they would scan the shadow file
  // each time. Group writes leave the users as they are.
  korr::accounts::UserLookupBatch batch;
  for (int i = 0; i < n; ++i) {
    // The first failing group stops the import. Groups written before it stay written.
    if (GroupSetById(&rgGroup[i], &capacity, pConfBkp) < 0) {
      confbkp_message(0, "%s:%d KORRConfbkpGroupSet() failed! szGroupName=[%s]", kSource, __LINE__,
                      rgGroup[i].name);
      return -1;
    }
  }
  return 0;
}

// Loads every stored group by name through KORRConfbkpGroupQuery into a fresh array. It then
// passes the array to ConfBkpGroupImportById, which may shrink n before the array is destroyed.
int KORRConfbkpGroupImport(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  KLIBSZLIST *names = KLIBCSzListAlloc(kGroupMapSize);
  if (names == nullptr || KORRConfbkpGroupEnum(pConfBkp, &names) < 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpGroupEnum!", kSource, __LINE__);
    KLIBCSzListFree(names);
    return -1;
  }
  int n = 0;
  auto *groups = static_cast<ConfbkpGroupInfo *>(
      calloc(names->count > 0 ? names->count : 1, sizeof(ConfbkpGroupInfo)));
  int ret = groups != nullptr ? 0 : -1;
  for (int i = 0; ret == 0 && i < names->count; ++i) {
    // n counts a slot before its query, so a partly filled record is destroyed too.
    ++n;
    if (KORRConfbkpGroupQuery(pConfBkp, KLIBCSzListGet(names, i), &groups[i]) < 0) {
      confbkp_message(0, "%s:%d ConfGroupAllocV3() failed", kSource, __LINE__);
      ret = -1;
    }
  }
  if (ret == 0 && ConfBkpGroupImportById(pConfBkp, groups, &n) < 0) {
    confbkp_message(0, "%s:%d ConfBkpGroupImportById() failed", kSource, __LINE__);
    ret = -1;
  }
  DestroyGroups(groups, n);
  KLIBCSzListFree(names);
  return ret;
}

namespace {

// Version-1 groups are matched by name. A local group of that name with a system gid is skipped,
// and so is an existing group when the restore is not overwriting. Only restore-side renames are
// computed, because ppDevice is passed as null.
int ImportGroupV1(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo *rgGroup, int *pn) {
  if (!NewGroupMap(&pConfBkp->pGroupRenameHash)) {
    return -1;
  }
  int capacity = IMCIGroupGetLimit();
  if (capacity < 0) {
    confbkp_message(0, "%s:%d Fail to get group limit!", kSource, __LINE__);
    return -1;
  }
  KORRGROUP *local = nullptr;
  int ret = 0;
  for (int i = 0; ret == 0 && i < *pn;) {
    if (KORRGroupGetLocal(rgGroup[i].name, &local) == 0) {
      bool system = IsSystemGid(local->gid);
      if (system) {
        confbkp_message(0, "%s:%d Skip group [%s]: the group belongs to the system", kSource,
                        __LINE__, rgGroup[i].name);
      }
      if (system || !ConfBkpIsOverwrite(pConfBkp)) {
        RemoveGroup(rgGroup, pn, i);
        continue;
      }
    } else if (!GroupMissing()) {
      confbkp_message(0, "%s:%d skip_group_by_name() failed.", kSource, __LINE__);
      ret = -1;
    }
    ++i;
  }
  if (ret == 0 && *pn > 0) {
    ret = RenamedGroupGet(rgGroup, *pn, nullptr, &pConfBkp->pGroupRenameHash);
    RenameRestoredGroups(rgGroup, *pn, pConfBkp->pGroupRenameHash);
  }
  for (int i = 0; ret == 0 && i < *pn; ++i) {
    ConfbkpGroupInfo &group = rgGroup[i];
    bool found = KORRGroupGetLocal(group.name, &local) == 0;
    std::string old;
    if (found) {
      old = local->szName;
      // An existing group keeps its local gid whatever the backup stored.
      group.gid = local->gid;
    } else if (!GroupMissing()) {
      ret = -1;
      break;
    } else if (capacity == 0) {
      confbkp_message(0, "%s:%d while group[%s] importing, count exceed [%d]", kSource, __LINE__,
                      group.name, capacity);
      ConfBkpEvent(3, 0x12100053, group.name);
      ret = -1;
      break;
    } else {
      --capacity;
      // A new group gets the value -1 converted to an unsigned gid, and KorrGroupSetByConf passes
      // that on to KORRGroupSet.
      group.gid = static_cast<uint32_t>(-1);
    }
    // The group named "users" (a case-sensitive match) keeps its members, and only its description
    // is written.
    if (strcmp(group.name, "users") != 0) {
      KLIBSZLIST *members = KLIBCSzListAlloc(kGroupMapSize);
      for (int m = 0; members != nullptr && group.members != nullptr && m < group.members->count;
           ++m) {
        // Each member name is replaced by whatever ConfBkpRestoreUserRenameGet returns for it.
        if (KLIBCSzListPush(&members, ConfBkpRestoreUserRenameGet(
                                          pConfBkp, KLIBCSzListGet(group.members, m))) < 0) {
          KLIBCSzListFree(members);
          members = nullptr;
        }
      }
      if (members == nullptr) {
        confbkp_message(0, "%s:%d renamed_user_list_set() failed", kSource, __LINE__);
        ret = -1;
        break;
      }
      KLIBCSzListFree(group.members);
      group.members = members;
      if (KorrGroupSetByConf(found ? old.c_str() : nullptr, &group) < 0) {
        ret = -1;
        break;
      }
    }
    // DescSet's result becomes ret, so a failed description ends the loop through the loop
    // condition.
    ret = DescSet(group);
  }
  KORRGroupFree(local);
  if (ret < 0) {
    confbkp_message(0, "%s:%d ImportGroupV1() failed", kSource, __LINE__);
  }
  return ret;
}

}  // namespace

// Reads the version-1 section. It then takes the gid-keyed path when the handle has a database and
// the name-keyed path otherwise. Any failure also writes one system log entry.
int KORRSysbkpGroupImport(_tag_korr_confbkp *pConfBkp) {
  ConfbkpGroupInfo *groups = nullptr;
  int n = 0;
  int ret = 0;
  if (pConfBkp == nullptr || ConfGroupAllocV1(pConfBkp, &groups, &n) < 0) {
    ret = -1;
  } else if (ConfBkpHasDb(pConfBkp)) {
    if (ConfBkpGroupImportById(pConfBkp, groups, &n) < 0) {
      confbkp_message(0, "%s:%d ConfBkpGroupImportById() failed", kSource, __LINE__);
      ret = -1;
    }
  } else {
    ret = ImportGroupV1(pConfBkp, groups, &n);
  }
  DestroyGroups(groups, n);
  if (ret < 0) {
    KORRLogSet1(KORR_LOG_TYPE_SYSTEM, 3, 0x12100014, "", "", "", "");
  }
  return ret;
}

// Fills the caller's map with local name to stored name for each group that would be renamed,
// without writing any group. The entries are the device renames from RenamedGroupGet plus gid
// matches whose names differ beyond case. restored is a scratch map that only adjusts the array.
int KORRConfbkpGroupConflictList(_tag_korr_confbkp *pConfBkp, KLIBSZHASH **ppHash) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(ppHash != nullptr && *ppHash != nullptr, "NULL != ppHash", -1);
  ConfbkpGroupInfo *groups = nullptr;
  int n = 0;
  if (ConfGroupAlloc(pConfBkp, &groups, &n) < 0) {
    confbkp_message(0, "%s:%d ConfGroupAlloc() failed", kSource, __LINE__);
    DestroyGroups(groups, n);
    return -1;
  }
  KLIBSZHASH *restored = KLIBCSzHashAlloc(kGroupMapSize);
  KORRGROUP *local = nullptr;
  int ret = -1;
  GroupSkipReserved(groups, &n);
  if (restored != nullptr && (ConfBkpIsOverwrite(pConfBkp) || SkipById(groups, &n) == 0) &&
      RenamedGroupGet(groups, n, ppHash, &restored) == 0) {
    RenameRestoredGroups(groups, n, restored);
    ret = 0;
    for (int i = 0; ret == 0 && i < n; ++i) {
      if (KORRGroupGetLocalByGID(groups[i].gid, &local) == 0 &&
          KLIBCUnicodeUTF8StrCaseCmp(local->szName, groups[i].name) != 0 &&
          KLIBCSzHashSetValue(ppHash, local->szName, groups[i].name) < 0) {
        ret = -1;
      }
    }
  }
  KORRGroupFree(local);
  KLIBCSzHashFree(restored);
  DestroyGroups(groups, n);
  return ret;
}

int ConfbkpGroupLimitCheckV1(_tag_korr_confbkp *pConfBkp) {
  ConfbkpGroupInfo *groups = nullptr;
  int n = 0;
  // Version-1 groups are counted missing by name.
  int ret = ConfGroupAllocV1(pConfBkp, &groups, &n) < 0 ? -1 : GroupLimitCheck(groups, n, true);
  DestroyGroups(groups, n);
  return ret;
}

int ConfbkpGroupLimitCheckV2V3V4(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  ConfbkpGroupInfo *groups = nullptr;
  int n = 0;
  // Stored groups of versions 2 to 4 are counted missing by gid.
  int ret = ConfGroupAlloc(pConfBkp, &groups, &n) < 0 ? -1 : GroupLimitCheck(groups, n, false);
  DestroyGroups(groups, n);
  return ret;
}

// Returns 1 when szUser is absent from the administrators members after the admin rule is applied,
// 0 when present, and -1 on error. The user is matched caselessly. pAdmins->members is changed in
// place, and the local administrators group must exist.
int ConfbkpGroupNotAdmin(ConfbkpGroupInfo *pAdmins, const char *szUser) {
  CONFBKP_ARG_CHECK(pAdmins != nullptr && szUser != nullptr, "NULL != pAdmins && NULL != szUser",
                    -1);
  KORRGROUP *local = nullptr;
  if (KORRGroupGetLocal(kAdmins, &local) < 0) {
    confbkp_message(0, "%s:%d KORRGroupGetLocal(administrators) failed", kSource, __LINE__);
    return -1;
  }
  int ret = AdminGroupDefaultMemberSet(local, pAdmins) < 0      ? -1
            : KLIBCSzListCaseFind(pAdmins->members, szUser) < 0 ? 1
                                                                : 0;
  KORRGroupFree(local);
  return ret;
}

int KORRConfbkpGroupNotAdminV3(_tag_korr_confbkp *pConfBkp, const char *szUser) {
  // Without overwrite, the local administrators membership is not replaced, so 0 is returned.
  if (!ConfBkpIsOverwrite(pConfBkp)) {
    return 0;
  }
  ConfbkpGroupInfo admins{};
  int ret = 0;
  // A failed query is logged and still returns 0.
  if (KORRConfbkpGroupQuery(pConfBkp, kAdmins, &admins) < 0) {
    confbkp_message(0, "%s:%d KORRConfbkpGroupQuery(administrators) failed", kSource, __LINE__);
  } else {
    ret = ConfbkpGroupNotAdmin(&admins, szUser);
  }
  KORRConfbkpGroupDestory(&admins);
  return ret;
}

int KORRConfbkpGroupNotAdminV2(_tag_korr_confbkp *pConfBkp, const char *szUser) {
  if (!ConfBkpIsOverwrite(pConfBkp)) {
    return 0;
  }
  ConfbkpGroupInfo *groups = nullptr;
  int n = 0;
  if (ConfGroupAllocV1(pConfBkp, &groups, &n) < 0) {
    confbkp_message(0, "%s:%d ConfGroupAllocV1() failed", kSource, __LINE__);
    return -1;
  }
  int ret = 0;
  // The group name is compared case-sensitively. A section with no administrators group leaves ret
  // at 0.
  for (int i = 0; i < n; ++i) {
    if (strcmp(groups[i].name, kAdmins) == 0) {
      ret = ConfbkpGroupNotAdmin(&groups[i], szUser);
      break;
    }
  }
  DestroyGroups(groups, n);
  return ret;
}
