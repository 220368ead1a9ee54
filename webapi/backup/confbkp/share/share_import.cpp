// Stored shares written back: created, updated in place or created beside
// a live share moved to a temporary name, with their ACL, NFS rules and
// encryption key, within the share limit. One share's failure never stops
// the others.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/restore_journal.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/acl.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/eventlog.h"
#include "korr/exec.h"
#include "korr/share.h"
#include "korr/share_update.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "platform/nfs_rule.h"
#include "platform/share_ops.h"
#include "platform/share_snapshot.h"
#include "platform/volume_enum.h"

namespace {

// Restores shares from a configuration backup onto the live system. KORRConfbkpShareImport builds
// the name list (every stored share it may take, or the caller's list) and
// KORRConfbkpShareImportList gathers what all shares share: restore volumes, the remaining-share
// counter, the case-sorted stored names and a hash from upper-cased live name to live name.
// KORRConfbkpShareImportOne then handles each entry: a cluster path goes to ClusterShareRestore; a
// matching live share is kept and updated in place or moved aside so a new one is created; no
// stored share gives a default one. Restore journal entries mark shares this backup made, so a
// rerun finishes them instead of moving them aside.
constexpr char kSource[] = "share/confbkp_share_import";
constexpr char kClusterShareProgram[] = "/var/packages/Shardwick/target/sbin/korrservicegshare";
// Size of every buffer holding an upper-cased share name; the same upper-casing keys the
// live-share hash and the restore journal, so lookups match regardless of case.
constexpr int kKeySize = KORR_SHARE_KEY_SIZE;

// Deleter so SharePtr hands its record to KORRShareFree on every return path, including early
// failures.
struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;

// A live share that a cut-off restore of this backup made (its name and
// still the folder that run gave it): it is finished in place, not skipped
// nor moved aside.
bool ShareMadeByThisBackup(const KORRSHARE &live) {
  // The journal is keyed by the upper-cased name plus the exact folder; a missing name or path, or
  // a failed upper-case, counts as not made by this backup.
  char upper[kKeySize];
  return live.szName != nullptr && live.szPath != nullptr &&
         KLIBCUnicodeUTF8StrUpper(live.szName, upper, sizeof upper) >= 0 &&
         KORR::Backup::RestoreJournal::Has(KORR::Backup::RestoreJournal::Kind::kShare, upper,
                                           live.szPath);
}

// A share the restore made and then renamed keeps its entry with the
// folder the rename gave it.
bool ShareRenamedEnter(const char *szName) {
  // The share is read again under its new name so the journal entry gets the name and folder the
  // rename left; false if the read, the upper-case or the journal add fails.
  KORRSHARE *raw = nullptr;
  if (KORRShareGet(szName, &raw) != 0) {
    return false;
  }
  SharePtr renamed(raw);
  char upper[kKeySize];
  return KLIBCUnicodeUTF8StrUpper(renamed->szName, upper, sizeof upper) >= 0 &&
         KORR::Backup::RestoreJournal::Add(KORR::Backup::RestoreJournal::Kind::kShare,
                                           {{upper, renamed->szPath}});
}

bool EncryptionSupported() {
  // Only a return of 1 from the key check (value exactly "yes") counts as support; any other
  // result, including a read failure, means no.
  return KLIBCFileCheckKeyValue(kConfBkpDefaultInfoFile, "support_share_encryption", "yes", 0) == 1;
}

// Entries of an access list the share writer gets: each a name (a group
// with its "@"), no control byte, no '"', never empty or beginning with
// '-'.
bool AccessListValid(const char *szList) {
  // A null or empty list has no entries to check and is accepted.
  if (szList == nullptr || *szList == '\0') {
    return true;
  }
  std::string list = szList;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // Once no comma remains, npos as the length takes the rest of the text; for "ann,@staff" the
    // first pass yields "ann" (comma at 3) and the second, from index 4, yields "@staff".
    std::string entry = list.substr(start, comma == std::string::npos ? comma : comma - start);
    // One bad entry rejects the whole list, and the share with it.
    if (ConfBkpAccountTextValid(entry.c_str(), 1, 0) != 1 || entry.find('"') != std::string::npos) {
      return false;
    }
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

// NFS rules the exports writer gets: hosts without blanks, separators or
// quotes, every flag 0 or 1.
bool NfsRulesValid(const NFS_RULE_EXTEND *pSet) {
  // A null set or a set without options passes.
  for (const NFS_OPTION_EXTEND *rule = pSet != nullptr ? pSet->pOption : nullptr; rule != nullptr;
       rule = rule->next) {
    if (ConfBkpAccountTextValid(rule->host, 1, 1) != 1 ||
        strpbrk(rule->host, " ()\"\\") != nullptr) {
      return false;
    }
    // Each flag must be exactly 0 or 1; a stored sync of 2, for example, rejects all rules of the
    // share.
    for (int flag : {rule->privilege, rule->root_squash, rule->sync, rule->insecure, rule->sys,
                     rule->krb5, rule->krb5i, rule->krb5p}) {
      if (flag != 0 && flag != 1) {
        return false;
      }
    }
  }
  return true;
}

// The stored ACL onto the share's folder.
int share_acl_set(KORRSHARE *pShare, const ConfbkpShareInfo &info) {
  // An encrypted share takes its ACL on the path KLIBShareEncryptPathGet gives, not szPath; that
  // lookup runs before the archive check, so its failure fails the share even when nothing would
  // be set.
  std::string folder = pShare->szPath;
  if ((pShare->status & KORR_SHARE_ENCRYPTION) != 0) {
    char encrypted[4096];
    if (KLIBShareEncryptPathGet(pShare->szPath, encrypted, sizeof encrypted) != 0) {
      confbkp_message(0, "%s:%d KLIBShareEncryptPathGet() failed!, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      return -1;
    }
    folder = encrypted;
  }
  // An archive value of 0 means no ACL was stored: the folder is left as it is.
  if (info.acl_archive == 0) {
    return 0;
  }
  // The archive bits are written before the ACL itself, on the same folder.
  if (KORRACLArchiveSet(folder.c_str(), -1, static_cast<unsigned>(info.acl_archive), 0) != 0) {
    confbkp_message(0, "%s:%d KORRACLArchiveSet() failed!, path=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, folder.c_str(), CONFBKP_KORRERR);
    return -1;
  }
  // A stored size of 0 writes an empty ACL; failing to allocate it counts as a failed set.
  if (info.acl_size == 0) {
    KORR_ACL *acl = KORRACLAlloc(0);
    int ret = acl != nullptr ? KORRACLSet(folder.c_str(), -1, acl) : -1;
    KORRACLFree(acl);
    if (ret != 0) {
      confbkp_message(0, "%s:%d KORRACLSet() failed!, path=[%s], korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, folder.c_str(), CONFBKP_KORRERR);
      return -1;
    }
    return 0;
  }
  // The size comes from the backup: at most one attribute's worth, and the
  // text must decode to exactly that many bytes.
  if (info.acl_size < 0 || info.acl_size > kConfbkpShareAclMax || info.acl == nullptr) {
    confbkp_message(0, "%s:%d bad acl size [%d], path=[%s]", kSource, __LINE__, info.acl_size,
                    folder.c_str());
    return -1;
  }
  int length = static_cast<int>(strlen(info.acl));
  // Base64 gives 4 characters per 3 bytes, rounded up: a size of 10 allows at most (10+2)/3*4 = 16
  // characters.
  if (length > (info.acl_size + 2) / 3 * 4) {
    confbkp_message(0, "%s:%d acl text longer than its size [%d], path=[%s]", kSource, __LINE__,
                    info.acl_size, folder.c_str());
    return -1;
  }
  // The decoder writes whole groups of three bytes: room for the last one.
  int size = info.acl_size + 3;
  auto *buffer = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
  if (buffer == nullptr) {
    confbkp_message(0, "%s:%d calloc() failed, errno=[%d/%m]", kSource, __LINE__, errno);
    return -1;
  }
  int ret = -1;
  // The decoder's 0 is taken as failure, and the decoded length must equal the stored size exactly
  // before the bytes are written as the raw ACL attribute.
  if (KORREncodingBase64Decode(info.acl, length, buffer, &size) == 0 || size != info.acl_size) {
    confbkp_message(0, "%s:%d KORREncodingBase64Decode() failed, path=[%s]", kSource, __LINE__,
                    folder.c_str());
  } else if (KORRACLRawSetToEA(folder.c_str(), -1, buffer, size) != 0) {
    confbkp_message(0, "%s:%d KORRACLRawSetToEA() failed!, path=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, folder.c_str(), CONFBKP_KORRERR);
  } else {
    ret = 0;
  }
  // The buffer is freed on every outcome after allocation; ret carries which step failed.
  free(buffer);
  return ret;
}

// A default share of the target name on a restore volume.
int ConfShareDefaultCreate(const char *szNewName, int blEncrypted, KORR_MOUNT_VOL_INFO *pVolumes,
                           int *pRemaining) {
  char path[4095];
  // An empty old path lets NewSharePathGet pick the folder for the name from the restore volumes
  // alone.
  if (NewSharePathGet("", szNewName, pVolumes, path) != 0) {
    confbkp_message(0, "%s:%d NewSharePathGet() failed, szNewName=[%s]", kSource, __LINE__,
                    szNewName);
    return -1;
  }
  const KORRSHARE_DEFAULT_PARAM request = {szNewName, path, 0};
  KORRSHARE *raw = nullptr;
  if (KORRShareDefaultGet(&request, &raw) != 0) {
    confbkp_message(0, "%s:%d KORRShareDefaultGet() failed, szNewName=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, szNewName, CONFBKP_KORRERR);
    return -1;
  }
  SharePtr share(raw);
  // The encryption choice goes onto the default record before it is created, as creation fixes the
  // share's form.
  if (KLIBShareIsEncryptionSet(share.get(), blEncrypted) != 0) {
    confbkp_message(
        0, "%s:%d KLIBShareIsEncryptionSet() failed, szNewName=[%s], korrerr=[0x%04X %s:%d]",
        kSource, __LINE__, szNewName, CONFBKP_KORRERR);
    return -1;
  }
  // pRemaining is the counter shared by every share of one ImportList run.
  if (ShareCreateWithLimit(share.get(), pRemaining) != 0) {
    return -1;
  }
  int aclShare = 0;
  // The default ACL is written only when the ACL status can be read and is on; a failed status
  // read is not an error.
  if (KLIBShareACLStatusGet(share.get(), &aclShare) == 0 && aclShare &&
      KORRShareDefaultAclSet(share.get()) != 0) {
    return -1;
  }
  return 0;
}

// The stored access lists onto a live share, which keeps everything else;
// nothing is written when it has them already (an update would add what
// the share writer adds on change).
int ShareListsFinish(const KORRSHARE &live, const KORRSHARE &stored) {
  // Null and empty lists compare equal, so a null stored list does not force an update of a live
  // "".
  const auto same = [](const char *a, const char *b) {
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
  };
  if (same(live.szInvalidUsers, stored.szInvalidUsers) &&
      same(live.szWriteList, stored.szWriteList) && same(live.szReadList, stored.szReadList)) {
    return 0;
  }
  // A copy of the live record keeps every other field; only the three list pointers, borrowed from
  // stored, change, and KORRShareAlloc builds the record that is written.
  KORRSHARE lists = live;
  lists.szInvalidUsers = stored.szInvalidUsers;
  lists.szWriteList = stored.szWriteList;
  lists.szReadList = stored.szReadList;
  SharePtr update(KORRShareAlloc(&lists));
  return update != nullptr ? KORRShareUpdate(update.get()) : -1;
}

// The share record of a stored share (lists, flags, key length).
SharePtr RecordFromStore(const ConfbkpShareInfo &info, const char *szPath) {
  // For a supported surveillance share, matched case-insensitively, the stored lists are ignored:
  // no deny or write entries and "admin" as the read list.
  bool surveillance =
      KLIBCSupportGet("supportsurveillance") == 1 && strcasecmp(info.name, "surveillance") == 0;
  KORRSHARE record{};
  record.szName = info.name;
  record.szComment = info.description != nullptr ? info.description : const_cast<char *>("");
  record.szPath = const_cast<char *>(szPath);
  record.szInvalidUsers =
      const_cast<char *>(surveillance || info.szDenyList == nullptr ? "" : info.szDenyList);
  record.szWriteList =
      const_cast<char *>(surveillance || info.szRWList == nullptr ? "" : info.szRWList);
  record.szReadList = const_cast<char *>(surveillance               ? "admin"
                                         : info.szROList == nullptr ? ""
                                                                    : info.szROList);
  record.nFixed = info.fType;
  record.blBrowseable = info.notHideShare;
  record.ftpFlags = info.FTPPrivilege;
  record.status = static_cast<uint32_t>(info.ShareStatus);
  // Auto-decrypt is dropped from the record of an encrypted share; the stored flag still decides
  // key handling in ConfShareCreateUpdate.
  if ((record.status & KORR_SHARE_ENCRYPTION) != 0) {
    record.status &= ~static_cast<uint32_t>(KORR_SHARE_AUTODECRYPT);
  }
  record.keyLength = info.EncKeyLen;
  // A null return (allocation failure) is treated as failure by the caller.
  return SharePtr(KORRShareAlloc(&record));
}

// A stored share onto a kept live share (updated in place) or created
// anew.
int ConfShareCreateUpdate(_tag_korr_confbkp *pConfBkp, ConfbkpShareInfo &info, KORRSHARE *pLive,
                          KORR_MOUNT_VOL_INFO *pVolumes, int *pRemaining) {
  // Checked before anything is written, so a refusal leaves the live share and its rules
  // untouched.
  if (pLive != nullptr && info.pNFSRule != nullptr &&
      KORRFSHasMountPointType(KLIBSharePathGet(pLive), 32) == 1) {
    confbkp_message(0, "%s:%d There are remote mount of on share %s so failed to restore", kSource,
                    __LINE__, info.name);
    KORRLogSet1(KORR_LOG_TYPE_BACKUP, 3, 0x11502009, info.name, "", "", "");
    return -1;
  }
  // All three lists are checked before any write, so a bad list leaves no half-restored share.
  if (!AccessListValid(info.szROList) || !AccessListValid(info.szRWList) ||
      !AccessListValid(info.szDenyList)) {
    confbkp_message(0, "%s:%d bad access list of share [%s]", kSource, __LINE__, info.name);
    return -1;
  }
  // Taken from the stored status, because RecordFromStore clears the auto-decrypt bit in the
  // record.
  bool autoDecrypt = (info.ShareStatus & KORR_SHARE_ENCRYPTION) != 0 &&
                     (info.ShareStatus & KORR_SHARE_AUTODECRYPT) != 0;
  char path[4095];
  if (pLive != nullptr) {
    // A kept live share keeps its folder; only a new share gets one from NewSharePathGet, which is
    // given the stored path.
    snprintf(path, sizeof path, "%s", pLive->szPath);
  } else if (NewSharePathGet(info.path, info.name, pVolumes, path) != 0) {
    confbkp_message(0, "%s:%d NewSharePathGet() failed, oldPath=[%s], oldName=[%s]", kSource,
                    __LINE__, info.path, info.name);
    return -1;
  }
  SharePtr record = RecordFromStore(info, path);
  if (record == nullptr) {
    return -1;
  }
  // A share the cut-off or failed run made holds this record already, but
  // maybe not its access lists: a name whose account that run could not
  // make was left out of them.
  if (pLive != nullptr) {
    if (ShareMadeByThisBackup(*pLive)) {
      if (ShareListsFinish(*pLive, *record) != 0) {
        confbkp_message(0, "%s:%d KORRShareUpdate() failed, share=[%s], korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, info.name, CONFBKP_KORRERR);
        return -1;
      }
    } else if (KORRShareUpdate(record.get()) != 0) {
      confbkp_message(0, "%s:%d KORRShareUpdate() failed, share=[%s], korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, info.name, CONFBKP_KORRERR);
      return -1;
    }
  } else if (ShareCreateWithLimit(record.get(), pRemaining) != 0) {
    return -1;
  }
  // Runs after all three branches; record's szPath is the folder the share now has and its status
  // decides the encrypted path.
  if (share_acl_set(record.get(), info) != 0) {
    confbkp_message(0, "%s:%d share_acl_set() failed,name=[%s],archive=[%d],aclSize=[%d]", kSource,
                    __LINE__, info.name, info.acl_archive, info.acl_size);
    return -1;
  }
  if (info.pNFSRule != nullptr) {
    // The rules were stored with the backed-up path; they are pointed at the folder the share has
    // now, which may differ.
    snprintf(info.pNFSRule->path, sizeof info.pNFSRule->path, "%s", record->szPath);
  }
  // A null rule set passes the check and is still passed to the writer for this folder.
  if (!NfsRulesValid(info.pNFSRule) || KORRNFSRuleExtSetAll(record->szPath, info.pNFSRule) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRNFSRuleSetAll(%s)", kSource, __LINE__, record->szPath);
    return -1;
  }
  // Key recovery runs only for an encrypted stored share; the key file is unlinked only when
  // recovery returned 0 and auto-decrypt was asked for. A recovery failure does not fail the
  // share.
  if ((info.ShareStatus & KORR_SHARE_ENCRYPTION) != 0 &&
      KORRBackupEncryptKeyRcvr(ConfBkpDirPathGet(pConfBkp), autoDecrypt ? 1 : 0, record.get()) ==
          0 &&
      autoDecrypt) {
    KORRShareEncKeyFileUnlink(record.get());
  }
  return 0;
}

// A stored share of a cluster volume: made through the cluster program or
// left as it is.
int ClusterShareRestore(const char *szName) {
  if (!ClusterVolumeExist()) {
    confbkp_message(0, "%s:%d no gluster volume", kSource, __LINE__);
    return -1;
  }
  KORRSHARE *live = nullptr;
  // An existing share is only checked: it succeeds, untouched, when the verdict is
  // "cluster_overwrite", and fails otherwise.
  if (KORRShareGet(szName, &live) == 0) {
    const char *verdict = ClusterShareCheck(szName, live);
    KORRShareFree(live);
    if (strcmp(verdict, "cluster_overwrite") == 0) {
      return 0;
    }
    confbkp_message(0, "%s:%d current share[%s] invalid(%s)", kSource, __LINE__, szName, verdict);
    return -1;
  }
  // Only "not found" leads on to creation; any other lookup error stops here.
  if (KLIBCErrGet() != KLIBC_ERR_SHARE_NOT_FOUND) {
    confbkp_message(0, "%s:%d KORRShareGet() failed,[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  KLIBSZLIST *volumes = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  int ret = -1;
  if (volumes == nullptr || ClusterVolumeListGet(&volumes) != 0 || volumes->count == 0) {
    confbkp_message(0, "%s:%d no gluster volume", kSource, __LINE__);
  } else {
    // The share is made on the first cluster volume listed.
    const char *volume = KLIBCSzListGet(volumes, 0);
    int exit = KLIBCExecl(kClusterShareProgram, 0xBB, "--create", szName, "-s", "surveillance",
                          "-v", volume, static_cast<char *>(nullptr));
    // Only an exit status of 0 counts as success.
    if (exit != 0) {
      confbkp_message(0, "%s:%d exec hook failed, ret=[%d], volume=[%s]", kSource, __LINE__, exit,
                      volume);
    } else {
      ret = 0;
    }
  }
  // Freed on every path, including when allocation or listing failed.
  KLIBCSzListFree(volumes);
  if (ret != 0) {
    confbkp_message(0, "%s:%d failed to create surveillance cluster shared folder [%s]", kSource,
                    __LINE__, szName);
  }
  return ret;
}

// Frees a list-of-shares hash on scope exit.

}  // namespace

int KORRConfbkpShareImportOne(_tag_korr_confbkp *pConfBkp, const char *szRstName,
                              KORR_MOUNT_VOL_INFO *pVolInfoList, KLIBSZHASH *pLiveShares,
                              const KLIBSZLIST *pStoredNames, int *pRemaining) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && szRstName != nullptr && pRemaining != nullptr,
                    "NULL != pConfBkp && NULL != szRstName", -1);
  int encrypted = 0;
  // Gives the bare name and sets encrypted from the list entry; KORRConfbkpShareImport writes
  // encrypted shares as "@name@".
  std::string requested = ConfBkpShareNameStrip(szRstName, &encrypted);
  if (KORRShareNameCheck(requested.c_str()) != 1) {
    confbkp_message(0, "%s:%d bad share name [%s]", kSource, __LINE__, requested.c_str());
    return -1;
  }
  ConfbkpShareInfo info{};
  // The stored share is found case-insensitively and must match the encryption flag; otherwise
  // found is false and a default share is made.
  bool found = conf_share_get(pStoredNames, pConfBkp, requested.c_str(), encrypted, &info) == 1;
  // The stored spelling is checked too, since it becomes the target name.
  if (found && KORRShareNameCheck(info.name) != 1) {
    confbkp_message(0, "%s:%d bad share name [%s]", kSource, __LINE__, info.name);
    KORRConfbkpShareDestory(&info);
    return -1;
  }
  // A cluster share takes no other step of this function.
  if (found && ConfBkpIsClusterPath(info.path)) {
    int ret = ClusterShareRestore(requested.c_str());
    KORRConfbkpShareDestory(&info);
    return ret;
  }
  // The target uses the stored spelling; when the request differs only in case (request "Docs",
  // stored "docs"), the share is restored as "docs" and renamed to "Docs" at the end.
  std::string target = found ? info.name : requested;
  if (!found) {
    confbkp_message(0,
                    "%s:%d share[%s] does not exist in the selected system configuration, "
                    "restore a default one",
                    kSource, __LINE__, requested.c_str());
  }
  int ret = 0;
  SharePtr live;
  // Failures here only set ret; each later step is gated on ret == 0, and the stored info is still
  // freed at the end.
  if (encrypted && !EncryptionSupported()) {
    confbkp_message(0,
                    "%s:%d Not restore enc share=[%s] becuase this BV do not support "
                    "encryption share",
                    kSource, __LINE__, requested.c_str());
    ret = -1;
  }
  char upper[kKeySize] = "";
  if (ret == 0 && KLIBCUnicodeUTF8StrUpper(target.c_str(), upper, sizeof upper) < 0) {
    confbkp_message(0, "%s:%d KLIBCUnicodeUTF8StrUpper() failed; sharename = [%s]", kSource,
                    __LINE__, target.c_str());
    ret = -1;
  }
  // The hash is keyed by upper-cased name, so a live "DOCS" is found for target "docs".
  const char *liveName = ret == 0 ? KLIBCSzHashGetValue(pLiveShares, upper) : nullptr;
  if (liveName != nullptr) {
    KORRSHARE *raw = nullptr;
    if (KORRShareGet(liveName, &raw) != 0) {
      confbkp_message(0, "%s:%d fail to get original share data [%s], korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, liveName, CONFBKP_KORRERR);
      ret = -1;
    }
    // The live record is taken even when the read failed, so whatever raw holds is freed.
    live.reset(raw);
    if (ret == 0 && !ConfBkpIsRestorableVolume(live->szPath)) {
      confbkp_message(0, "%s:%d do not support restore [%s]", kSource, __LINE__, live->szPath);
      ret = -1;
    }
    // Kept in place when this backup made it, or when neither live nor stored share is encrypted
    // and both have the same KORR_SHARE_WIN bit; any other live share is moved aside.
    bool keep = ret == 0 && found &&
                (ShareMadeByThisBackup(*live) ||
                 ((live->status & KORR_SHARE_ENCRYPTION) == 0 &&
                  (info.ShareStatus & KORR_SHARE_ENCRYPTION) == 0 &&
                  (live->status & KORR_SHARE_WIN) ==
                      (static_cast<uint32_t>(info.ShareStatus) & KORR_SHARE_WIN)));
    // A kept share spelled differently is renamed to the target and read again, so later steps see
    // its new name.
    if (ret == 0 && keep && strcmp(live->szName, target.c_str()) != 0) {
      std::string from = live->szName;
      if (KORRShareRename(from.c_str(), target.c_str()) != 0) {
        confbkp_message(0, "%s:%d fail to rename share [%s=>%s] : [0x%04X %s:%d]", kSource,
                        __LINE__, from.c_str(), target.c_str(), CONFBKP_KORRERR);
        ret = -1;
      } else if (raw = nullptr, KORRShareGet(target.c_str(), &raw) != 0) {
        confbkp_message(0, "%s:%d fail to get original share data [%s], korrerr=[0x%04X %s:%d]",
                        kSource, __LINE__, target.c_str(), CONFBKP_KORRERR);
        ret = -1;
      } else {
        live.reset(raw);
      }
    } else if (ret == 0 && !keep) {
      // An encrypted live share that is mounted (not locked) is unmounted before it can be moved.
      if ((live->status & KORR_SHARE_ENCRYPTION) != 0 &&
          (live->status & KORR_SHARE_ENC_LOCKED) == 0 &&
          KORRShareEncShareUnmount(live.get()) != 0) {
        confbkp_message(0, "%s:%d KORRShareEncShareUnmount() failed, %s", kSource, __LINE__,
                        live->szName);
        ret = -1;
      } else if (movShareToTemp(live->szName) != 0) {
        confbkp_message(0, "%s:%d Rename exist share %s failed.", kSource, __LINE__, live->szName);
        ret = -1;
      }
      // Dropping live makes the next step create a new share instead of updating the moved one.
      live.reset();
    }
  }
  if (ret == 0 && !found) {
    if (ConfShareDefaultCreate(target.c_str(), encrypted, pVolInfoList, pRemaining) != 0) {
      confbkp_message(0, "%s:%d ConfShareDefaultCreate() failed, szNewName=[%s]", kSource, __LINE__,
                      target.c_str());
      ret = -1;
    }
  } else if (ret == 0 &&
             ConfShareCreateUpdate(pConfBkp, info, live.get(), pVolInfoList, pRemaining) != 0) {
    confbkp_message(0, "%s:%d ConfShareCreateUpdate() failed, szNewName=[%s]", kSource, __LINE__,
                    target.c_str());
    ret = -1;
  }
  if (ret == 0 && target != requested) {
    KORRSHARE *made = nullptr;
    // Whether this backup made the share is checked before the rename, since the journal entry
    // holds the old name.
    const bool ours = KORRShareGet(target.c_str(), &made) == 0 && ShareMadeByThisBackup(*made);
    KORRShareFree(made);
    if (KORRShareRename(target.c_str(), requested.c_str()) != 0) {
      confbkp_message(0, "%s:%d fail to rename share [%s=>%s] : [0x%04X %s:%d]", kSource, __LINE__,
                      target.c_str(), requested.c_str(), CONFBKP_KORRERR);
      ret = -1;
    } else if (ours && !ShareRenamedEnter(requested.c_str())) {
      confbkp_message(0, "%s:%d the restore journal refused share [%s]", kSource, __LINE__,
                      requested.c_str());
      ret = -1;
    }
  }
  KORRConfbkpShareDestory(&info);
  return ret;
}

int KORRConfbkpShareImportList(_tag_korr_confbkp *pConfBkp, const KLIBSZLIST *pRstShareList) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && pRstShareList != nullptr,
                    "NULL != pConfBkp && NULL != pRstShareList", -1);
  // An empty list succeeds without reading volumes, the limit or either name list.
  if (pRstShareList->count == 0) {
    return 0;
  }
  std::unique_ptr<KORR_MOUNT_VOL_INFO, ConfBkpVolumesFree> volumes(RestoreVolumeListGet());
  if (volumes == nullptr) {
    confbkp_message(0, "%s:%d no supported volume!", kSource, __LINE__);
    KORRLogSet1(KORR_LOG_TYPE_SYSTEM, 3, 0x11502008, "All shares", "", "", "");
    return -1;
  }
  // Read once; the counter is passed by pointer to every share of this run.
  int remaining = IMCIShareGetLimit();
  if (remaining == -1) {
    confbkp_message(0, "%s:%d ShareGetLimit return -1.", kSource, __LINE__);
    return -1;
  }
  std::unique_ptr<KLIBSZLIST, ConfBkpListFree> stored(KLIBCSzListAlloc(1024));
  // Ownership is handed out while KORRConfbkpShareEnum can replace the list through the double
  // pointer, then taken back; on failure the pointer it left is freed directly.
  KLIBSZLIST *raw = stored.release();
  if (raw == nullptr || KORRConfbkpShareEnum(pConfBkp, &raw) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpShareEnum!", kSource, __LINE__);
    KLIBCSzListFree(raw);
    return -1;
  }
  stored.reset(raw);
  // Sorted once, case-insensitively, and shared read-only by every ImportOne call.
  KLIBCSzListSortItems(stored.get(), KLIBSZLIST_SORT_CASELESS);
  std::unique_ptr<KLIBSZLIST, ConfBkpListFree> liveNames(KLIBCSzListAlloc(1024));
  raw = liveNames.release();
  if (raw == nullptr || KORRShareEnum(&raw, 0x307) < 0) {
    confbkp_message(0, "%s:%d [%X] Failed to KORRShareEnum", kSource, __LINE__, KLIBCErrGet());
    KLIBCSzListFree(raw);
    return -1;
  }
  liveNames.reset(raw);
  std::unique_ptr<KLIBSZHASH, ConfBkpHashFree> liveMap(KLIBCSzHashAlloc(2048));
  if (liveMap == nullptr) {
    confbkp_message(0, "%s:%d fail to alloc hash", kSource, __LINE__);
    return -1;
  }
  // Maps each upper-cased live name to its real spelling, so ImportOne can find the live share
  // whatever the case of the stored name.
  for (int i = 0; i < liveNames->count; ++i) {
    const char *name = KLIBCSzListGet(liveNames.get(), i);
    char upper[kKeySize];
    if (KLIBCUnicodeUTF8StrUpper(name, upper, sizeof upper) < 0) {
      confbkp_message(0, "%s:%d KLIBCUnicodeUTF8StrUpper() failed; [sharename] = [%s]", kSource,
                      __LINE__, name);
      return -1;
    }
    // Released and reset around the call because setting a value can replace the hash through the
    // double pointer.
    KLIBSZHASH *map = liveMap.release();
    int set = KLIBCSzHashSetValue(&map, upper, name);
    liveMap.reset(map);
    if (set < 0) {
      confbkp_message(0, "%s:%d fail to set hash", kSource, __LINE__);
      return -1;
    }
  }
  int ret = 0;
  // A failed share is logged and the loop goes on; the result is -1 if any share failed.
  for (int i = 0; i < pRstShareList->count; ++i) {
    if (KORRConfbkpShareImportOne(pConfBkp, KLIBCSzListGet(pRstShareList, i), volumes.get(),
                                  liveMap.get(), stored.get(), &remaining) != 0) {
      confbkp_message(0, "%s:%d KORRConfbkpShareImportOne() failed", kSource, __LINE__);
      ret = -1;
    }
  }
  return ret;
}

int KORRConfbkpShareImport(_tag_korr_confbkp *pConfBkp, int blAll,
                           const KLIBSZLIST *pRstShareList) {
  // With blAll set the caller's list is not needed and may be null.
  if (pConfBkp == nullptr || (!blAll && pRstShareList == nullptr)) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
    return -1;
  }
  std::unique_ptr<KLIBSZLIST, ConfBkpListFree> all;
  if (blAll) {
    KLIBSZLIST *stored = KLIBCSzListAlloc(1024);
    KLIBSZLIST *chosen = KLIBCSzListAlloc(1024);
    // The chosen list is owned at once so early returns free it; the stored list is freed by hand
    // on each path.
    all.reset(chosen);
    if (stored == nullptr || chosen == nullptr || KORRConfbkpShareEnum(pConfBkp, &stored) != 0) {
      confbkp_message(0, "%s:%d Failed to KORRConfbkpShareEnum!", kSource, __LINE__);
      KLIBCSzListFree(stored);
      return -1;
    }
    for (int i = 0; i < stored->count; ++i) {
      ConfbkpShareInfo info{};
      if (KORRConfbkpShareQuery(pConfBkp, KLIBCSzListGet(stored, i), &info) != 0) {
        confbkp_message(0, "%s:%d KORRConfbkpShareQuery() failed", kSource, __LINE__);
        KLIBCSzListFree(stored);
        return -1;
      }
      KORRSHARE *live = nullptr;
      // A stored share is taken when the backup overwrites, when no live share has its name, or
      // when the live one was made by this backup; ShareMadeByThisBackup runs only after a
      // successful read.
      bool take = ConfBkpIsOverwrite(pConfBkp) || KORRShareGet(info.name, &live) != 0 ||
                  ShareMadeByThisBackup(*live);
      KORRShareFree(live);
      if (take) {
        // Encrypted shares are listed as "@name@", cut to 493 characters, so ImportOne can tell
        // them apart.
        std::string name = (info.ShareStatus & KORR_SHARE_ENCRYPTION) != 0
                               ? ("@" + std::string(info.name) + "@").substr(0, 493)
                               : std::string(info.name);
        KLIBSZLIST *list = all.release();
        KLIBCSzListPush(&list, name.c_str());
        all.reset(list);
      }
      KORRConfbkpShareDestory(&info);
    }
    KLIBCSzListFree(stored);
    // From here the built list, owned by all, stands in for the caller's list.
    pRstShareList = all.get();
  }
  if (KORRConfbkpShareImportList(pConfBkp, pRstShareList) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpShareImportList() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}
