// Bringing the local users of a backup back: the skip and rename rules, the
// uid-keyed writes in batches, the password hashes, the version-1 section,
// the conflict list and the account-limit checks.
//
// Stored users of uid 0 or of a uid the system keeps for itself, and (in a
// version-1 backup, which keeps no uids) stored names that land on such a
// local account, are left out: no backup rewrites root's account or a
// system account's password. Every text written into a line of the account
// files passes ConfBkpAccountTextValid first.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user_lookup_batch.h"
#include "confbkp/confbkp.h"
#include "confbkp/restore_journal.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/strutil.h"
#include "platform/clock.h"

namespace {

// Prefix of every log line this file writes.
constexpr char kSource[] = "user/confbkp_user_import";
// Uid of the central-management account, per the comment above SkipCreateNrvUser. It is skipped
// when missing locally, keeps its local fields and password, and is exempt from the rename rule on
// its reserved name.
constexpr uid_t kNrvUid = 50000;
// An existing account with this uid keeps its local name, shell and mail in SetById.
constexpr uid_t kAdminUid = 1024;
// Records per KORRUserSet call. For example, 45 users are written as 20, 20 and 5 with two pauses
// between.
constexpr int kBatch = 20;
// Starting size of the name hashes and lists.
constexpr int kUserMapSize = 1024;

using KORR::Backup::RestoreJournal;

// A local account that a cut-off restore of this backup made (its uid and
// still the name that run gave it): it is finished, not skipped.
bool UserMadeByThisBackup(const KORRUSER &local) {
  // The journal is keyed by the uid as decimal text and the current name. A null name is looked up
  // as "".
  return RestoreJournal::Has(RestoreJournal::Kind::kUser, std::to_string(local.uid),
                             local.szName != nullptr ? local.szName : "");
}

// Copies a text, turning null into "", so the copied record strings are null only when strdup
// fails.
char *Dup(const char *text) {
  return strdup(text != nullptr ? text : "");
}

// Tells "no such account" apart from other lookup failures by the last error code. Callers use it
// right after a failed lookup.
bool UserMissing() {
  return KLIBCErrGet() == KLIBC_ERR_USER_NOT_FOUND;
}

// Replaces a record string with a copy.
void Replace(char **field, const char *text) {
  char *copy = Dup(text);
  free(*field);
  *field = copy;
}

// Zeroes the container and allocates room for n entries, at least one. nAll stays 0; callers fill
// slot nAll and then increase it. On failure everything is freed and the container is left zeroed.
bool InfoAlloc(ConfBkpUserInfoPwd *pInfo, int n) {
  memset(pInfo, 0, sizeof *pInfo);
  size_t count = n > 0 ? static_cast<size_t>(n) : 1;
  pInfo->rgpUser = static_cast<KORRUSER *>(calloc(count, sizeof(KORRUSER)));
  pInfo->rgszPasswd = static_cast<char **>(calloc(count, sizeof(char *)));
  pInfo->rgszLM = static_cast<char **>(calloc(count, sizeof(char *)));
  pInfo->rgszNT = static_cast<char **>(calloc(count, sizeof(char *)));
  pInfo->rgApp = static_cast<int *>(calloc(count, sizeof(int)));
  if (pInfo->rgpUser == nullptr || pInfo->rgszPasswd == nullptr || pInfo->rgszLM == nullptr ||
      pInfo->rgszNT == nullptr || pInfo->rgApp == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
    ConfBkpUserInfoPwdDestroy(pInfo);
    return false;
  }
  return true;
}

// The name must pass the stricter name rule. Full name, shell and mail are checked only when set,
// and none may hold a ':'.
bool RecordValid(const KORRUSER &user) {
  return ConfBkpAccountTextValid(user.szName, 1, 0) &&
         (user.szFullName == nullptr || ConfBkpAccountTextValid(user.szFullName, 0, 0)) &&
         (user.szShell == nullptr || ConfBkpAccountTextValid(user.szShell, 0, 0)) &&
         (user.szExtra == nullptr || ConfBkpAccountTextValid(user.szExtra, 0, 0));
}

// Leaves out stored users of uid 0 or a reserved uid.
void UserSkipReserved(ConfBkpUserInfoPwd *pInfo) {
  // The index advances only when nothing was removed, because a removal shifts the later entries
  // down into slot i.
  for (int i = 0; i < pInfo->nAll;) {
    uid_t uid = pInfo->rgpUser[i].uid;
    if (uid == 0 || KORRUserIsReservedLocalUid(uid) != 0) {
      confbkp_message(0, "%s:%d Skip user [%s]: uid [%u] belongs to the system", kSource, __LINE__,
                      pInfo->rgpUser[i].szName, static_cast<unsigned>(uid));
      ConfBkpUserInfoPwdRemove(pInfo, i);
    } else {
      ++i;
    }
  }
}

// Keeps the central-management account only when it exists locally.
int SkipCreateNrvUser(ConfBkpUserInfoPwd *pInfo) {
  // Only entries with the central-management uid are examined; all others are kept.
  for (int i = 0; i < pInfo->nAll;) {
    if (pInfo->rgpUser[i].uid != kNrvUid) {
      ++i;
      continue;
    }
    KORRUSER *local = nullptr;
    // Only the result code matters here, so the record is freed at once.
    int found = KORRUserGetLocalByUID(kNrvUid, &local);
    KORRUserFree(local);
    // Kept when the local account exists, dropped when the lookup reports it missing, and any
    // other lookup error ends the scan with -1.
    if (found == 0) {
      ++i;
    } else if (UserMissing()) {
      ConfBkpUserInfoPwdRemove(pInfo, i);
    } else {
      confbkp_message(0, "%s:%d KORRUserGetLocalByUID() with uid=[%u],korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, static_cast<unsigned>(kNrvUid), CONFBKP_KORRERR);
      return -1;
    }
  }
  return 0;
}

// Reserved uids are always dropped. Users whose uid a local account has are dropped only without
// the overwrite flag. The central-management rule comes last.
int UserSkipApply(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  UserSkipReserved(pInfo);
  if (!ConfBkpIsOverwrite(pConfBkp) && KORRConfbkpUserSkipById(pInfo) < 0) {
    return -1;
  }
  return SkipCreateNrvUser(pInfo);
}

// Drops the handle's current map and starts an empty one. After a failed allocation *ppHash is
// null.
bool NewUserMap(KLIBSZHASH **ppHash) {
  KLIBCSzHashFree(*ppHash);
  *ppHash = KLIBCSzHashAlloc(kUserMapSize);
  if (*ppHash == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzHashAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return false;
  }
  return true;
}

// A restore-side copy of a local record.
void CopyRecord(const KORRUSER &from, KORRUSER *to) {
  // Zeroes the target first, so fields not copied here, the password among them, stay null or
  // zero.
  memset(to, 0, sizeof *to);
  to->szName = Dup(from.szName);
  to->szFullName = Dup(from.szFullName);
  to->szShell = Dup(from.szShell);
  to->szExtra = Dup(from.szExtra);
  to->uid = from.uid;
  to->gid = from.gid;
  to->expire = from.expire;
  to->passwdFlag = from.passwdFlag;
  to->authType = from.authType;
}

// RenamedUserGet fills a device map (local name to new name) for local accounts whose name a
// stored user with another uid needs, plus the handle's restore map. The stored records are
// renamed first; then each blocking local account is rewritten under its new name through
// ConfbkpUserSet, and a rename event is logged for each.
int UserRenameConflicts(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  KLIBSZHASH *device = KLIBCSzHashAlloc(kUserMapSize);
  KLIBSZLIST *keys = KLIBCSzListAlloc(kUserMapSize);
  KORRUSER *records = nullptr;
  KORRUSER *local = nullptr;
  KLIBCMRESULT *result = KLIBCMResultAlloc();
  int ret = -1;
  int n = 0;
  if (device == nullptr || keys == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
  } else if (RenamedUserGet(pInfo->rgpUser, pInfo->nAll, &device, &pConfBkp->pUserRenameHash) < 0) {
    confbkp_message(0, "%s:%d RenamedUserGet() failed", kSource, __LINE__);
  } else if (RenameRestoredUsers(pInfo->rgpUser, pInfo->nAll, pConfBkp->pUserRenameHash) < 0) {
    confbkp_message(0, "%s:%d RenameRestoredUsers() failed", kSource, __LINE__);
  } else if (KLIBCSzHashEnumKey(device, &keys) < 0) {
    confbkp_message(0, "%s:%d KLIBCSzHashEnumKey() failed", kSource, __LINE__);
  } else if ((records = static_cast<KORRUSER *>(
                  calloc(keys->count > 0 ? keys->count : 1, sizeof(KORRUSER)))) == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
  } else {
    ret = 0;
    // n counts the records filled, so the cleanup below frees only those, also after a failed
    // lookup breaks the loop.
    for (; n < keys->count; ++n) {
      const char *key = KLIBCSzListGet(keys, n);
      if (KORRUserGetLocal(key, &local) < 0) {
        confbkp_message(0, "%s:%d KORRUserGetLocal() failed with name=[%s] korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, key, CONFBKP_KORRERR);
        ret = -1;
        break;
      }
      CopyRecord(*local, &records[n]);
      // Each local account keeps its own fields and gets the new name from the device map.
      Replace(&records[n].szName, KLIBCSzHashGetValue(device, key));
    }
    if (ret == 0 && n > 0) {
      // The current local names from the key list are passed as the old names beside the renamed
      // records, index for index.
      if (ConfbkpUserSet(keys->items, records, n, &result) < 0) {
        confbkp_message(0, "%s:%d ConfbkpUserSet() failed", kSource, __LINE__);
        ret = -1;
      } else {
        for (int i = 0; i < n; ++i) {
          // Logs one event per moved account, with its old name and then its new name.
          ConfBkpEvent(1, 0x11800E02, KLIBCSzListGet(keys, i), records[i].szName);
        }
      }
    }
  }
  for (int i = 0; records != nullptr && i < n; ++i) {
    KORRConfbkpKORRUserDestory(&records[i]);
  }
  free(records);
  KORRUserFree(local);
  KLIBCMResultFree(result);
  KLIBCSzListFree(keys);
  KLIBCSzHashFree(device);
  if (ret < 0) {
    confbkp_message(0, "%s:%d KORRConfbkpUserRenameConflicts() fail", kSource, __LINE__);
  }
  return ret;
}

// A user that a cut-off run of this backup made keeps the name that run
// gave it (the restore renames a user that gives way to a system account).
int UserKeepNamesGiven(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  // For each stored user whose uid has a local account that the journal marks as made by this
  // backup under a different name, maps the stored name to that local name and renames the record.
  // The write in SetById then keeps the name the earlier run gave.
  KORRUSER *local = nullptr;
  int ret = 0;
  // The lookups share one lock, one open user database and one read of the
  // shadow data: per user they would scan the shadow file each time.
  korr::accounts::UserLookupBatch batch;
  for (int i = 0; ret == 0 && i < pInfo->nAll; ++i) {
    KORRUSER &user = pInfo->rgpUser[i];
    // Skipped when the uid has no local account, when the account was not made by this backup, or
    // when the names already match exactly.
    if (KORRUserGetLocalByUID(user.uid, &local) != 0 || !UserMadeByThisBackup(*local) ||
        strcmp(local->szName, user.szName) == 0) {
      continue;
    }
    if (KLIBCSzHashSetValue(&pConfBkp->pUserRenameHash, user.szName, local->szName) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzHashSetValue() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    } else {
      Replace(&user.szName, local->szName);
    }
  }
  KORRUserFree(local);
  return ret;
}

// Frees the first n names and the array; a null array is allowed.
void FreeNames(char **names, int n) {
  for (int i = 0; names != nullptr && i < n; ++i) {
    free(names[i]);
  }
  free(names);
}

// Prepares each record for the uid-keyed write and then writes all of them. Existing accounts get
// their old name recorded and some local fields carried over; new accounts count against the
// remaining capacity and are journaled. No account is written until every record has passed, so a
// capacity failure writes nothing.
int SetById(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  // How many more accounts the system accepts.
  int remaining = KLIBUserNumRemained();
  if (remaining < 0) {
    confbkp_message(0, "%s:%d KLIBUserNumRemained() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return -1;
  }
  // Old names, parallel to the records. A slot left null marks a new account for ConfbkpUserSet.
  char **old = static_cast<char **>(calloc(pInfo->nAll, sizeof(char *)));
  if (old == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
    return -1;
  }
  KORRUSER *local = nullptr;
  KLIBCMRESULT *result = KLIBCMResultAlloc();
  // Uid text and name of each account this run will create, journaled before the write so that a
  // cut-off run can recognise them.
  std::vector<RestoreJournal::Object> made;
  int ret = 0;
  // The lookups share one lock, one open user database and one read of the
  // shadow data; the batch ends before the users are written.
  auto batch = std::make_unique<korr::accounts::UserLookupBatch>();
  for (int i = 0; ret == 0 && i < pInfo->nAll; ++i) {
    KORRUSER &user = pInfo->rgpUser[i];
    if (KORRUserGetLocalByUID(user.uid, &local) < 0) {
      if (!UserMissing()) {
        confbkp_message(0, "%s:%d KORRUserGetLocalByUID() with uid=[%u],korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, static_cast<unsigned>(user.uid), CONFBKP_KORRERR);
        ret = -1;
      } else if (remaining == 0) {
        ConfBkpEvent(3, 0x12100052, user.szName);
        confbkp_message(0, "%s:%d Unable to restore user[%s] due to user capacity limit", kSource,
                        __LINE__, user.szName);
        ret = -1;
      } else {
        --remaining;
        made.push_back({std::to_string(user.uid), user.szName});
      }
    } else {
      old[i] = Dup(local->szName);
      // The backup keeps no login shell: an account of the unit keeps its own.
      if (user.szShell == nullptr || *user.szShell == '\0') {
        Replace(&user.szShell, local->szShell);
      }
      if (user.uid == kAdminUid) {
        Replace(&user.szShell, local->szShell);
        Replace(&user.szName, local->szName);
        Replace(&user.szExtra, local->szExtra);
      }
      // The operating user keeps the local password hash, expiry and password flag, so the restore
      // cannot change the login that runs it.
      if (pConfBkp->szOpUserName != nullptr && user.uid == static_cast<uid_t>(pConfBkp->opUid)) {
        Replace(&pInfo->rgszPasswd[i], local->szPasswd);
        user.expire = local->expire;
        user.passwdFlag = local->passwdFlag;
      }
      // The central-management account keeps almost everything local; only its uid and mail-free
      // fields from the backup remain irrelevant, since name, full name, shell, mail, gid,
      // password, expiry and flag all come from the local record.
      if (user.uid == kNrvUid) {
        user.gid = local->gid;
        Replace(&user.szShell, local->szShell);
        Replace(&user.szFullName, local->szFullName);
        Replace(&user.szName, local->szName);
        Replace(&user.szExtra, local->szExtra);
        Replace(&pInfo->rgszPasswd[i], local->szPasswd);
        user.expire = local->expire;
        user.passwdFlag = local->passwdFlag;
      }
    }
    // A gid of 0 becomes 100, for new and existing accounts alike.
    if (user.gid == 0) {
      user.gid = 100;
    }
  }
  batch.reset();
  // The journal entry is written before any account, and failing to write it stops the import.
  if (ret == 0 && !RestoreJournal::Add(RestoreJournal::Kind::kUser, made)) {
    ret = -1;
  }
  if (ret == 0) {
    if (ConfbkpUserSet(old, pInfo->rgpUser, pInfo->nAll, &result) < 0) {
      confbkp_message(0, "%s:%d ConfbkpUserSet() failed", kSource, __LINE__);
      ret = -1;
    } else {
      for (int i = 0; i < pInfo->nAll; ++i) {
        // Logs a rename only when the name really changed, compared caselessly, so a change of
        // case alone logs nothing.
        if (old[i] != nullptr &&
            KLIBCUnicodeUTF8StrCaseCmp(old[i], pInfo->rgpUser[i].szName) != 0) {
          ConfBkpEvent(1, 0x11800E02, old[i], pInfo->rgpUser[i].szName);
        }
      }
    }
  }
  KORRUserFree(local);
  KLIBCMResultFree(result);
  FreeNames(old, pInfo->nAll);
  if (ret < 0) {
    confbkp_message(0, "%s:%d KORRConfbkpUserSetById() failed!", kSource, __LINE__);
  }
  return ret;
}

// Each user needs all three hashes set and valid as texts (no control byte and no ':'). One bad
// hash refuses the import of every password. Empty hashes pass.
bool HashesValid(const ConfBkpUserInfoPwd &info) {
  for (int i = 0; i < info.nAll; ++i) {
    for (const char *hash : {info.rgszPasswd[i], info.rgszLM[i], info.rgszNT[i]}) {
      if (hash == nullptr || !ConfBkpAccountTextValid(hash, 0, 0)) {
        confbkp_message(0, "%s:%d Refused the password of user [%s]", kSource, __LINE__,
                        info.rgpUser[i].szName);
        return false;
      }
    }
  }
  return true;
}

// Validation runs first, so KLIBUserImportPasswd never sees a refused text. Both failures log the
// same line.
int ImportPasswords(ConfBkpUserInfoPwd *pInfo) {
  if (!HashesValid(*pInfo) || KLIBUserImportPasswd(pInfo->rgpUser, pInfo->rgszPasswd, pInfo->rgszLM,
                                                   pInfo->rgszNT, pInfo->nAll) < 0) {
    confbkp_message(0, "%s:%d KLIBUserImportPasswd() failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Sets the handle's restored names (sorted caselessly when asked).
bool SetNameList(_tag_korr_confbkp *pConfBkp, const ConfBkpUserInfoPwd &info, bool sorted) {
  // On a failed push the list is freed. The handle's previous list is replaced only on success.
  KLIBSZLIST *names = KLIBCSzListAlloc(kUserMapSize);
  for (int i = 0; names != nullptr && i < info.nAll; ++i) {
    if (KLIBCSzListPush(&names, info.rgpUser[i].szName) < 0) {
      KLIBCSzListFree(names);
      names = nullptr;
    }
  }
  if (names == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
    return false;
  }
  if (sorted) {
    KLIBCSzListSortItems(names, KLIBSZLIST_SORT_CASELESS);
  }
  KLIBCSzListFree(pConfBkp->pUserNameList);
  pConfBkp->pUserNameList = names;
  return true;
}

// The name-keyed import of a backup without uids. System accounts, and without the overwrite flag
// every existing name, are dropped first. The remaining records are renamed where needed, all
// written with uid -1 and gid 100, and then their passwords are imported, except for the operating
// user.
int ImportUserV1(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  int remaining = KLIBUserNumRemained();
  // The capacity is read before the map reset; either failure ends the import before anything is
  // written.
  if (remaining < 0 || !NewUserMap(&pConfBkp->pUserRenameHash)) {
    return -1;
  }
  KORRUSER *local = nullptr;
  // Names of the system's own accounts are left out; without the overwrite
  // flag every name that exists locally is.
  for (int i = 0; i < pInfo->nAll;) {
    const char *name = pInfo->rgpUser[i].szName;
    if (KORRUserGet(name, &local) == 0) {
      bool reserved = local->uid == 0 || KORRUserIsReservedLocalUid(local->uid) != 0;
      if (reserved) {
        confbkp_message(0, "%s:%d Skip user [%s]: the account belongs to the system", kSource,
                        __LINE__, name);
      }
      // An existing name is dropped when its account is a system account, or when the overwrite
      // flag is off.
      if (reserved || !ConfBkpIsOverwrite(pConfBkp)) {
        ConfBkpUserInfoPwdRemove(pInfo, i);
        continue;
      }
    } else if (!UserMissing()) {
      confbkp_message(0, "%s:%d skip_user_by_name() failed.", kSource, __LINE__);
      KORRUserFree(local);
      return -1;
    }
    ++i;
  }
  // Nothing left to restore: success, and the handle's name list and application words stay as
  // they were.
  if (pInfo->nAll == 0) {
    KORRUserFree(local);
    return 0;
  }
  int *apps = static_cast<int *>(malloc(sizeof(int) * pInfo->nAll));
  // The list is kept unsorted so that it stays index-aligned with the application words copied
  // next, both in the container's order at this point.
  if (apps == nullptr || !SetNameList(pConfBkp, *pInfo, false)) {
    free(apps);
    KORRUserFree(local);
    return -1;
  }
  memcpy(apps, pInfo->rgApp, sizeof(int) * pInfo->nAll);
  free(pConfBkp->rgUserApp);
  pConfBkp->rgUserApp = apps;
  int ret = 0;
  char **old = static_cast<char **>(calloc(pInfo->nAll, sizeof(char *)));
  KLIBCMRESULT *result = KLIBCMResultAlloc();
  // A null device map means only the restore map is filled: stored names that must move aside.
  // Local accounts are not renamed here.
  if (old == nullptr ||
      RenamedUserGet(pInfo->rgpUser, pInfo->nAll, nullptr, &pConfBkp->pUserRenameHash) < 0 ||
      RenameRestoredUsers(pInfo->rgpUser, pInfo->nAll, pConfBkp->pUserRenameHash) < 0) {
    ret = -1;
  }
  const char *op = pConfBkp->szOpUserName;
  for (int i = 0; ret == 0 && i < pInfo->nAll; ++i) {
    KORRUSER &user = pInfo->rgpUser[i];
    if (KORRUserGet(user.szName, &local) < 0) {
      if (!UserMissing()) {
        ret = -1;
      } else if (remaining == 0) {
        ConfBkpEvent(3, 0x12100052, user.szName);
        confbkp_message(0, "%s:%d Unable to restore user[%s] due to user capacity limit", kSource,
                        __LINE__, user.szName);
        ret = -1;
      } else {
        --remaining;
      }
      // New accounts count against the capacity like in SetById, and every record is written with
      // uid -1 and gid 100.
      user.uid = static_cast<uid_t>(-1);
      user.gid = 100;
      continue;
    }
    old[i] = Dup(local->szName);
    user.uid = static_cast<uid_t>(-1);
    user.gid = 100;
    // The backup keeps no login shell: an account of the unit keeps its own.
    if (user.szShell == nullptr || *user.szShell == '\0') {
      Replace(&user.szShell, local->szShell);
    }
    // The local "admin" account keeps its own shell and mail.
    if (strcmp(local->szName, "admin") == 0) {
      Replace(&user.szShell, local->szShell);
      Replace(&user.szExtra, local->szExtra);
    }
    // The operating user is matched by name, caselessly, and keeps its local password, expiry and
    // password flag.
    if (op != nullptr && KLIBCUnicodeUTF8StrCaseCmp(user.szName, op) == 0) {
      Replace(&pInfo->rgszPasswd[i], local->szPasswd);
      user.expire = local->expire;
      user.passwdFlag = local->passwdFlag;
    }
  }
  if (ret == 0 && ConfbkpUserSet(old, pInfo->rgpUser, pInfo->nAll, &result) < 0) {
    confbkp_message(0, "%s:%d ConfbkpUserSet()", kSource, __LINE__);
    ret = -1;
  }
  if (ret == 0) {
    // Drops the first caseless match of the operating user, so its local password is not
    // overwritten by the import below.
    for (int i = 0; op != nullptr && i < pInfo->nAll; ++i) {
      if (KLIBCUnicodeUTF8StrCaseCmp(pInfo->rgpUser[i].szName, op) == 0) {
        ConfBkpUserInfoPwdRemove(pInfo, i);
        break;
      }
    }
    ret = ImportPasswords(pInfo);
  }
  FreeNames(old, pInfo->nAll);
  KLIBCMResultFree(result);
  KORRUserFree(local);
  return ret;
}

// Counts the users without a local account (by uid, or by name when byName).
int CountNew(const ConfBkpUserInfoPwd &info, bool byName, int *pCount) {
  // Any lookup failure other than "missing" ends the count with -1; *pCount then holds only the
  // users counted so far.
  KORRUSER *local = nullptr;
  *pCount = 0;
  int ret = 0;
  // The lookups share one lock, one open user database and one read of the
  // shadow data: per user they would scan the shadow file each time.
  korr::accounts::UserLookupBatch batch;
  for (int i = 0; ret == 0 && i < info.nAll; ++i) {
    int found = byName ? KORRUserGetLocal(info.rgpUser[i].szName, &local)
                       : KORRUserGetLocalByUID(info.rgpUser[i].uid, &local);
    if (found < 0) {
      if (UserMissing()) {
        ++*pCount;
      } else {
        ret = -1;
      }
    }
  }
  KORRUserFree(local);
  return ret;
}

// Returns 1 when the stored users could not all exist. For example, with max 100, current 95 and
// 10 stored users of which 6 are new, 100 - 95 = 5 < 6, so the result is 1. An empty container
// always fits.
int UserLimitCheck(const ConfBkpUserInfoPwd &info, bool byName) {
  if (info.nAll == 0) {
    return 0;
  }
  int max = user_max_get();
  if (max < 0) {
    return -1;
  }
  // More stored users than the limit allows is refused before any lookup, even if every one of
  // them already exists.
  if (max < info.nAll) {
    confbkp_message(0, "%s:%d Users to be restored [%d] exceeds max user limit[%d]", kSource,
                    __LINE__, info.nAll, max);
    return 1;
  }
  int current = KORRUserTotalNum(1);
  int added = 0;
  if (current < 0 || CountNew(info, byName, &added) < 0) {
    return -1;
  }
  // Only users that would be created count against the free places.
  if (added > 0 && max - current < added) {
    confbkp_message(0,
                    "%s:%d Users to be increased [%d] exceeds (max user limit[%d] - current[%d])",
                    kSource, __LINE__, added, max, current);
    return 1;
  }
  return 0;
}

}  // namespace

// For example, "a:b" is refused unless colonAllowed is set. As a name, "-x", "a,b" and "" are
// refused, while "" is accepted as a non-name text.
int ConfBkpAccountTextValid(const char *szText, int isName, int colonAllowed) {
  if (szText == nullptr) {
    return 0;
  }
  if (isName != 0 && (*szText == '\0' || *szText == '-' || strchr(szText, ',') != nullptr)) {
    return 0;
  }
  for (const char *at = szText; *at != '\0'; ++at) {
    // Read as unsigned, so bytes of 0x80 and above, such as UTF-8 sequences, pass instead of
    // reading as negative.
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F || (*at == ':' && colonAllowed == 0)) {
      return 0;
    }
  }
  return 1;
}

void KORRConfbkpKORRUserDestory(KORRUSER *pUser) {
  if (pUser == nullptr) {
    return;
  }
  free(pUser->szName);
  free(pUser->szFullName);
  free(pUser->szShell);
  free(pUser->szExtra);
  // Nulling the fields makes a second call on the same record harmless.
  pUser->szName = pUser->szFullName = pUser->szShell = pUser->szExtra = nullptr;
}

void ConfBkpUserInfoPwdDestroy(ConfBkpUserInfoPwd *pInfo) {
  if (pInfo == nullptr) {
    return;
  }
  // Walks only the first nAll entries; a container that InfoAlloc zeroed after a failure has nAll
  // 0, so only the null arrays are freed.
  for (int i = 0; pInfo->rgpUser != nullptr && i < pInfo->nAll; ++i) {
    KORRConfbkpKORRUserDestory(&pInfo->rgpUser[i]);
    free(pInfo->rgszPasswd[i]);
    free(pInfo->rgszLM[i]);
    free(pInfo->rgszNT[i]);
  }
  free(pInfo->rgpUser);
  free(pInfo->rgszPasswd);
  free(pInfo->rgszLM);
  free(pInfo->rgszNT);
  free(pInfo->rgApp);
  // Zeroed, so the container can be refilled or destroyed again.
  memset(pInfo, 0, sizeof *pInfo);
}

// For example, with nAll 5 and i 1, entry 1 is freed and the three later entries move down. The
// last slot keeps copies of moved pointers, but nAll shrinks past it, so nothing is freed twice.
int ConfBkpUserInfoPwdRemove(ConfBkpUserInfoPwd *pInfo, int i) {
  if (pInfo == nullptr || pInfo->nAll <= 0 || i < 0 || i >= pInfo->nAll) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRConfbkpKORRUserDestory(&pInfo->rgpUser[i]);
  free(pInfo->rgszPasswd[i]);
  free(pInfo->rgszLM[i]);
  free(pInfo->rgszNT[i]);
  int later = pInfo->nAll - i - 1;
  memmove(&pInfo->rgpUser[i], &pInfo->rgpUser[i + 1], later * sizeof(KORRUSER));
  memmove(&pInfo->rgszPasswd[i], &pInfo->rgszPasswd[i + 1], later * sizeof(char *));
  memmove(&pInfo->rgszLM[i], &pInfo->rgszLM[i + 1], later * sizeof(char *));
  memmove(&pInfo->rgszNT[i], &pInfo->rgszNT[i + 1], later * sizeof(char *));
  memmove(&pInfo->rgApp[i], &pInfo->rgApp[i + 1], later * sizeof(int));
  --pInfo->nAll;
  return 0;
}

// Drops stored users whose uid has a local account, unless the journal shows that account was made
// by a cut-off run of this backup, which is then finished instead.
int KORRConfbkpUserSkipById(ConfBkpUserInfoPwd *pInfo) {
  CONFBKP_ARG_CHECK(pInfo != nullptr, "((void *)0) != pInfo", -1);
  KORRUSER *local = nullptr;
  int ret = 0;
  for (int i = 0; i < pInfo->nAll;) {
    uid_t uid = pInfo->rgpUser[i].uid;
    if (KORRUserGetLocalByUID(uid, &local) == 0) {
      if (UserMadeByThisBackup(*local)) {
        ++i;
      } else {
        ConfBkpUserInfoPwdRemove(pInfo, i);
      }
    } else if (UserMissing()) {
      ++i;
    } else {
      confbkp_message(0, "%s:%d KORRUserGetLocalByUID() with uid=[%u],korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, static_cast<unsigned>(uid), CONFBKP_KORRERR);
      ret = -1;
      break;
    }
  }
  KORRUserFree(local);
  return ret;
}

// Decides who gives way for each stored name. A stored user with the reserved central-management
// name but another uid is renamed. A local account with the same name but another uid is renamed
// if it is an ordinary account; if it is a system account, the stored user is renamed instead.
// Each new name is computed from both name lists.
int RenamedUserGet(const KORRUSER *rgUser, int count, KLIBSZHASH **ppDeviceHash,
                   KLIBSZHASH **ppRestoreHash) {
  if (ppDeviceHash == nullptr && ppRestoreHash == nullptr) {
    confbkp_message(0, "%s:%d Invaild Argument (%s)=[%d]", kSource, __LINE__,
                    "NULL != ppDeviceHash || NULL != ppRestoreHash", 0);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *locals = KLIBCSzListAlloc(kUserMapSize);
  KLIBSZLIST *restored = KLIBCSzListAlloc(kUserMapSize);
  KORRUSER *local = nullptr;
  int ret = 0;
  // The lookups share one lock, one open user database and one read of the
  // shadow data: per user they would scan the shadow file each time.
  korr::accounts::UserLookupBatch batch;
  // The local names, plus the stored names pushed next, are sorted caselessly and passed to
  // KORRConfbkpNewNameGet for each new name.
  if (locals == nullptr || restored == nullptr || KORRUserEnum(&locals, 1) < 0) {
    confbkp_message(0, "%s:%d Fail to enumerate users!", kSource, __LINE__);
    ret = -1;
  }
  for (int i = 0; ret == 0 && i < count; ++i) {
    if (KLIBCSzListPush(&restored, rgUser[i].szName) < 0) {
      ret = -1;
    }
  }
  if (ret == 0) {
    KLIBCSzListSortItems(locals, KLIBSZLIST_SORT_CASELESS);
    KLIBCSzListSortItems(restored, KLIBSZLIST_SORT_CASELESS);
  }
  for (int i = 0; ret == 0 && i < count; ++i) {
    const KORRUSER &user = rgUser[i];
    KLIBSZHASH **target = nullptr;
    const char *key = user.szName;
    char *newName = nullptr;
    // The reserved name on the central-management uid is the account itself; on any other uid the
    // stored user must move aside.
    if (KLIBCUnicodeUTF8StrCaseCmp(user.szName, kConfBkpNrvName) == 0) {
      if (user.uid == kNrvUid) {
        continue;
      }
      newName = KORRConfbkpNewNameGet(user.szName, 492, 64, locals, restored);
      if (newName == nullptr) {
        confbkp_message(0, "%s:%d Fail to get a new name for user [%s]", kSource, __LINE__,
                        user.szName);
        ret = -1;
        break;
      }
      target = ppRestoreHash;
    } else {
      // A stored name with no local account has no conflict.
      if (KORRUserGetLocal(user.szName, &local) < 0) {
        if (UserMissing()) {
          continue;
        }
        confbkp_message(0, "%s:%d KORRUserGetLocal() failed with name=[%s] korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, user.szName, CONFBKP_KORRERR);
        ret = -1;
        break;
      }
      // Same uid means the same account, so there is no conflict. A stored uid-0 "admin" or
      // "guest" is also let through.
      if (local->uid == user.uid || (user.uid == 0 && (strcmp(user.szName, "admin") == 0 ||
                                                       strcmp(user.szName, "guest") == 0))) {
        continue;
      }
      bool reserved = KORRUserIsReservedLocalUid(local->uid) != 0;
      newName = KORRConfbkpNewNameGet(local->szName, 492, 64, locals, restored);
      if (newName == nullptr) {
        if (!reserved) {
          // The event is logged only when an ordinary local account could not be given a new name.
          ConfBkpEvent(3, 0x12100054, local->szName);
        }
        confbkp_message(0, "%s:%d Fail to get a new name for user [%s] (conflict with [%s])",
                        kSource, __LINE__, user.szName, local->szName);
        ret = -1;
        break;
      }
      // A system account keeps its name: the stored user's entry goes into the restore map.
      // Otherwise the local account's entry goes into the device map.
      target = reserved ? ppRestoreHash : ppDeviceHash;
      key = reserved ? user.szName : local->szName;
    }
    // A map the caller passed as null has a null target, and the entry is dropped.
    if (target != nullptr && KLIBCSzHashSetValue(target, key, newName) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzHashSetValue() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    }
    free(newName);
  }
  KORRUserFree(local);
  KLIBCSzListFree(locals);
  KLIBCSzListFree(restored);
  return ret;
}

int RenameRestoredUsers(KORRUSER *rgUser, int count, const KLIBSZHASH *pRestoreHash) {
  // A null or empty map changes nothing. Otherwise each record named as a key gets the mapped name
  // and logs an event.
  if (pRestoreHash == nullptr || KLIBCSzHashPairNum(pRestoreHash) <= 0) {
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const char *newName = KLIBCSzHashGetValue(pRestoreHash, rgUser[i].szName);
    if (newName == nullptr) {
      continue;
    }
    ConfBkpEvent(1, 0x12100057, "User", rgUser[i].szName, newName);
    Replace(&rgUser[i].szName, newName);
  }
  return 0;
}

// Writes the records in batches of kBatch. A refused record fails its whole batch and sets -1, but
// later batches are still written. For 45 users, k runs 0, 20 and 40, and the pause follows the
// first two batches only.
int ConfbkpUserSet(const char *const *rgszOldName, KORRUSER *rgUser, int count,
                   KLIBCMRESULT **ppResult) {
  int ret = 0;
  for (int k = 0; k < count; k += kBatch) {
    int size = count - k < kBatch ? count - k : kBatch;
    bool valid = true;
    for (int i = k; i < k + size; ++i) {
      // A null old name marks a new account, so only old names that are set are checked.
      if (!RecordValid(rgUser[i]) ||
          (rgszOldName[i] != nullptr && !ConfBkpAccountTextValid(rgszOldName[i], 1, 0))) {
        confbkp_message(0, "%s:%d Refused user record, i=[%d]", kSource, __LINE__, i);
        valid = false;
      }
    }
    // Any result but 0 is a failed write.
    if (!valid || KORRUserSet(rgszOldName + k, rgUser + k, size, ppResult) != 0) {
      confbkp_message(0, "%s:%d KORRUserSet() failed, i=[%d], korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, k, CONFBKP_KORRERR);
      ret = -1;
    }
    if (k + kBatch < count) {
      korr::platform::SleepFor(std::chrono::milliseconds(1500));
    }
  }
  return ret;
}

// For example, "512" gives 512 and "0" gives 0. "-5", "abc" or an empty value give -1. Characters
// after the leading digits are not checked, so "12abc" gives 12.
int user_max_get(void) {
  char value[40] = "";
  if (KLIBCFileGetKeyValue(kConfBkpDefaultInfoFile, "maxaccounts", value, sizeof value, 0) <= 0) {
    confbkp_message(0, "%s:%d Fail to get maxaccounts", kSource, __LINE__);
    return -1;
  }
  char *end = nullptr;
  errno = 0;
  long max = strtol(value, &end, 10);
  if (errno == 0 && end != value && max > 0 && max <= 0x7FFFFFFF) {
    return static_cast<int>(max);
  }
  // strtol also returns 0 for text with no digits; the first character tells a real "0" from that
  // case.
  if (errno == 0 && max == 0 && value[0] == '0') {
    return 0;
  }
  confbkp_message(0, "%s:%d Bad maxaccounts [%s]", kSource, __LINE__, value);
  return -1;
}

// Loads only the name and uid of each stored row. The hashes are set to "" and the application
// word to -1, which is enough for the skip, rename and limit checks.
int UserNameUidLoad(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && pConfBkp->szUserTable != nullptr,
                    "NULL != pConfBkp && NULL != pConfBkp->szUserTable", -1);
  CONFBKP_ARG_CHECK(pInfo != nullptr, "((void *)0) != pInfo", -1);
  char *command = SQLCmdAlloc("select name,uid from %s", pConfBkp->szUserTable);
  ConfBkpDBResultSet result{};
  int ret = -1;
  if (command == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
  } else if (ConfBkpDBQuery(pConfBkp, command, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    ConfBkpSqlLogText(command).c_str());
  } else if (InfoAlloc(pInfo, result.nRow)) {
    ret = 0;
    // Rows are numbered 1 to nRow for ConfBkpDBGetValue.
    for (int i = 1; ret == 0 && i <= result.nRow; ++i) {
      const char *name = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "name");
      const char *uid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "uid");
      char *end = nullptr;
      if (name == nullptr) {
        confbkp_message(0, "%s:%d Fail to get name, i=[%d]", kSource, __LINE__, i);
        ret = -1;
      } else if (uid == nullptr) {
        confbkp_message(0, "%s:%d got null id of [%s]", kSource, __LINE__, name);
        ret = -1;
      } else {
        unsigned long value = strtoul(uid, &end, 10);
        // The uid must be all decimal digits: "" and "1026x" are refused.
        if (*uid == '\0' || *end != '\0') {
          confbkp_message(0, "%s:%d Fail to strtoul() with szValue=[%s]", kSource, __LINE__, uid);
          ret = -1;
        } else {
          // Each row fills slot nAll and only then increases it, so a failure frees exactly the
          // filled entries.
          KORRUSER &user = pInfo->rgpUser[pInfo->nAll];
          user.szName = Dup(name);
          user.uid = static_cast<uid_t>(value);
          user.authType = AUTH_LOCAL;
          pInfo->rgszPasswd[pInfo->nAll] = Dup("");
          pInfo->rgszLM[pInfo->nAll] = Dup("");
          pInfo->rgszNT[pInfo->nAll] = Dup("");
          pInfo->rgApp[pInfo->nAll] = -1;
          ++pInfo->nAll;
        }
      }
    }
    if (ret < 0) {
      ConfBkpUserInfoPwdDestroy(pInfo);
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

// Reads the version-1 user section: a count, then per user the name, password, full name, LM and
// NT hashes, expiry, an application word from version 7 on, the mail, and a password-change flag
// from version 3 on.
int ConfBkpUserInfoPwdAllocV1(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pInfo != nullptr, "((void *)0) != pInfo", -1);
  int fd = ConfBkpV1fdGet(pConfBkp);
  int version = ConfBkpV1VersionGet(pConfBkp);
  CONFBKP_ARG_CHECK(fd >= 0, "0 <= fd", -1);
  // The section file holds exactly this section: read it from its start.
  long count = 0;
  // The count is read as a long and cast to int for the allocation.
  if (lseek(fd, 0, SEEK_SET) != 0 || KORRSysbkpIReadCount(fd, &count) < 0) {
    confbkp_message(0, "%s:%d Fail to read user number", kSource, __LINE__);
    return -1;
  }
  if (!InfoAlloc(pInfo, static_cast<int>(count))) {
    return -1;
  }
  for (long i = 0; i < count; ++i) {
    int at = pInfo->nAll;
    KORRUSER &user = pInfo->rgpUser[at];
    long expire = 0;
    long app = -1;
    long change = 0;
    ++pInfo->nAll;  // the entry's strings are released with the container
    bool ok = KORRSysbkpIReadString(fd, &user.szName) == 0 &&
              KORRSysbkpIReadString(fd, &pInfo->rgszPasswd[at]) == 0 &&
              KORRSysbkpIReadString(fd, &user.szFullName) == 0 &&
              KORRSysbkpIReadString(fd, &pInfo->rgszLM[at]) == 0 &&
              KORRSysbkpIReadString(fd, &pInfo->rgszNT[at]) == 0 &&
              KORRSysbkpIReadLong(fd, &expire) == 0 &&
              (version <= 6 || KORRSysbkpIReadLong(fd, &app) == 0) &&
              KORRSysbkpIReadString(fd, &user.szExtra) == 0 &&
              (version <= 2 || KORRSysbkpIReadLong(fd, &change) == 0);
    if (!ok) {
      confbkp_message(0, "%s:%d Fail to read user, i=[%ld]", kSource, __LINE__, i);
      ConfBkpUserInfoPwdDestroy(pInfo);
      return -1;
    }
    user.authType = AUTH_LOCAL;
    // Before version 6 an expiry below 1 means none and becomes -1. For example, version 5 with 0
    // gives -1, while version 6 with 0 keeps 0.
    user.expire = version < 6 && expire < 1 ? -1 : static_cast<int>(expire);
    pInfo->rgApp[at] = version <= 6 ? -1 : static_cast<int>(app);
    // The change flag exists only from version 3; any non-zero value sets the flag to 1.
    user.passwdFlag = version > 2 && change != 0 ? 1 : 0;
  }
  // Entries without a name are dropped after reading, shifting the later ones down.
  for (int i = 0; i < pInfo->nAll;) {
    if (pInfo->rgpUser[i].szName == nullptr || pInfo->rgpUser[i].szName[0] == '\0') {
      ConfBkpUserInfoPwdRemove(pInfo, i);
    } else {
      ++i;
    }
  }
  return 0;
}

// The steps run in this order: skip rules, a fresh rename map, the handle's sorted name list and
// uid array, keeping names an earlier run gave, moving conflicting local accounts aside, the
// write, then passwords without the operating user and the central-management account.
int ConfBkpUserImportByUid(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pInfo != nullptr, "((void *)0) != pInfo", -1);
  if (UserSkipApply(pConfBkp, pInfo) < 0 || !NewUserMap(&pConfBkp->pUserRenameHash)) {
    return -1;
  }
  // Nothing left after the skips: success, and the handle's name list and uids stay as they were.
  if (pInfo->nAll == 0) {
    return 0;
  }
  int *uids = static_cast<int *>(malloc(sizeof(int) * pInfo->nAll));
  // The handle's list holds the stored names as they are before the renames below.
  if (uids == nullptr || !SetNameList(pConfBkp, *pInfo, true)) {
    free(uids);
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
    return -1;
  }
  for (int i = 0; i < pInfo->nAll; ++i) {
    uids[i] = static_cast<int>(pInfo->rgpUser[i].uid);
  }
  free(pConfBkp->rgUid);
  pConfBkp->rgUid = uids;
  // rgUid and nUser describe the users left after the skips, in container order.
  pConfBkp->nUser = pInfo->nAll;
  if (UserKeepNamesGiven(pConfBkp, pInfo) < 0 || UserRenameConflicts(pConfBkp, pInfo) < 0 ||
      SetById(pConfBkp, pInfo) < 0) {
    return -1;
  }
  // The operating user and the central-management account keep their
  // local passwords.
  for (int i = 0; i < pInfo->nAll;) {
    uid_t uid = pInfo->rgpUser[i].uid;
    // These two accounts have just been written with their local passwords, so they are left out
    // of the password import.
    if ((pConfBkp->szOpUserName != nullptr && uid == static_cast<uid_t>(pConfBkp->opUid)) ||
        uid == kNrvUid) {
      if (ConfBkpUserInfoPwdRemove(pInfo, i) < 0) {
        confbkp_message(0, "%s:%d ConfBkpUserInfoPwdRemove() failed, nAll=[%d], i=[%d]", kSource,
                        __LINE__, pInfo->nAll, i);
        return -1;
      }
    } else {
      ++i;
    }
  }
  return ImportPasswords(pInfo);
}

// Builds the container from the store: each name listed by KORRConfbkpUserEnum is queried and
// copied in. No shell is stored, so szShell stays null; SetById gives existing accounts their
// local shell.
int KORRConfbkpUserImport(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  KLIBSZLIST *names = KLIBCSzListAlloc(kUserMapSize);
  if (names == nullptr || KORRConfbkpUserEnum(pConfBkp, &names) < 0) {
    confbkp_message(0, "%s:%d GetRstUserList() failed.", kSource, __LINE__);
    KLIBCSzListFree(names);
    return -1;
  }
  ConfBkpUserInfoPwd info{};
  int ret = InfoAlloc(&info, names->count) ? 0 : -1;
  for (int i = 0; ret == 0 && i < names->count; ++i) {
    ConfbkpUserInfo stored{};
    // The partly filled record is freed before the loop ends.
    if (KORRConfbkpUserQuery(pConfBkp, KLIBCSzListGet(names, i), &stored) < 0) {
      confbkp_message(0, "%s:%d Failed to KORRConfbkpUserQuery!", kSource, __LINE__);
      KORRConfbkpUserDestory(&stored);
      ret = -1;
      break;
    }
    KORRUSER &user = info.rgpUser[info.nAll];
    user.szName = Dup(stored.name);
    user.szFullName = Dup(stored.description);
    user.szExtra = Dup(stored.mail);
    user.uid = stored.uid;
    user.gid = stored.gid;
    user.authType = stored.authType;
    user.expire = static_cast<int>(stored.expire);
    // The stored change-password flag becomes the record's password flag.
    user.passwdFlag = stored.disallowChPasswd;
    info.rgszPasswd[info.nAll] = Dup(stored.passwd);
    info.rgszLM[info.nAll] = Dup(stored.LMPW);
    info.rgszNT[info.nAll] = Dup(stored.NTPW);
    info.rgApp[info.nAll] = -1;
    ++info.nAll;
    KORRConfbkpUserDestory(&stored);
  }
  if (ret == 0 && ConfBkpUserImportByUid(pConfBkp, &info) < 0) {
    confbkp_message(0, "%s:%d ConfBkpUserImportByUid() failed", kSource, __LINE__);
    ret = -1;
  }
  ConfBkpUserInfoPwdDestroy(&info);
  KLIBCSzListFree(names);
  return ret;
}

// With a database in the handle, uid and gid come from its user table and the uid-keyed engine
// runs. Without one, the name-keyed version-1 import runs.
int KORRSysbkpUserImport(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && ConfBkpV1fdGet(pConfBkp) >= 0,
                    "0 <= ConfBkpV1fdGet(pConfBkp)", -1);
  ConfBkpUserInfoPwd info{};
  if (ConfBkpUserInfoPwdAllocV1(pConfBkp, &info) < 0) {
    confbkp_message(0, "%s:%d ConfBkpUserInfoPwdAllocV1() failed", kSource, __LINE__);
    return -1;
  }
  int ret = 0;
  if (ConfBkpHasDb(pConfBkp)) {
    for (int i = 0; ret == 0 && i < info.nAll; ++i) {
      uint32_t uid = 0;
      uint32_t gid = 0;
      if (ConfBkpGetUserUGidByName(pConfBkp, info.rgpUser[i].szName, &uid, &gid) < 0) {
        confbkp_message(0, "%s:%d ConfBkpGetUserUGidByName() failed, name=[%s]", kSource, __LINE__,
                        info.rgpUser[i].szName);
        ret = -1;
      }
      info.rgpUser[i].uid = uid;
      info.rgpUser[i].gid = gid;
    }
    if (ret < 0 || ConfBkpUserImportByUid(pConfBkp, &info) < 0) {
      confbkp_message(0, "%s:%d ImportUserV2() failed", kSource, __LINE__);
      ret = -1;
    }
  } else if (ImportUserV1(pConfBkp, &info) < 0) {
    confbkp_message(0, "%s:%d ImportUserV1() failed", kSource, __LINE__);
    ret = -1;
  }
  ConfBkpUserInfoPwdDestroy(&info);
  return ret;
}

// *ppHash must already be allocated. It receives the local accounts RenamedUserGet would move, and
// every local account whose uid matches a stored user under a different name, caselessly, each
// mapped to the name it will carry. Nothing is written to the accounts.
int KORRConfbkpUserConflictList(_tag_korr_confbkp *pConfBkp, KLIBSZHASH **ppHash) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(ppHash != nullptr && *ppHash != nullptr, "NULL != ppHash && NULL != *ppHash",
                    -1);
  KLIBSZHASH *restored = KLIBCSzHashAlloc(kUserMapSize);
  ConfBkpUserInfoPwd info{};
  KORRUSER *local = nullptr;
  int ret = -1;
  if (restored == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
  } else if (UserNameUidLoad(pConfBkp, &info) < 0) {
    confbkp_message(0, "%s:%d ConfBkpUserIdAlloc() failed", kSource, __LINE__);
  } else if (UserSkipApply(pConfBkp, &info) == 0 &&
             RenamedUserGet(info.rgpUser, info.nAll, ppHash, &restored) == 0 &&
             RenameRestoredUsers(info.rgpUser, info.nAll, restored) == 0) {
    ret = 0;
    for (int i = 0; ret == 0 && i < info.nAll; ++i) {
      if (KORRUserGetLocalByUID(info.rgpUser[i].uid, &local) == 0 &&
          KLIBCUnicodeUTF8StrCaseCmp(local->szName, info.rgpUser[i].szName) != 0 &&
          KLIBCSzHashSetValue(ppHash, local->szName, info.rgpUser[i].szName) < 0) {
        ret = -1;
      }
    }
  }
  KORRUserFree(local);
  ConfBkpUserInfoPwdDestroy(&info);
  KLIBCSzHashFree(restored);
  return ret;
}

// A version-1 backup has no uids, so new users are counted by name, with no skip rules applied.
int ConfbkpUserLimitCheckV1(_tag_korr_confbkp *pConfBkp) {
  ConfBkpUserInfoPwd info{};
  if (ConfBkpUserInfoPwdAllocV1(pConfBkp, &info) < 0) {
    return -1;
  }
  int ret = UserLimitCheck(info, true);
  ConfBkpUserInfoPwdDestroy(&info);
  return ret;
}

int ConfbkpUserLimitCheckV2V3V4(_tag_korr_confbkp *pConfBkp) {
  ConfBkpUserInfoPwd info{};
  if (UserNameUidLoad(pConfBkp, &info) < 0) {
    return -1;
  }
  // The reserved and central-management skips apply before counting. Users matching an existing
  // uid are left in, but CountNew counts only missing ones, though they still count toward the
  // nAll check against the limit.
  UserSkipReserved(&info);
  int ret = SkipCreateNrvUser(&info) < 0 ? -1 : UserLimitCheck(info, false);
  ConfBkpUserInfoPwdDestroy(&info);
  return ret;
}
