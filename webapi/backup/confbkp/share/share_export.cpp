// Live shares into the store: one settings row per share, the existing
// users and groups of its access lists with their ids, its NFS rules, its
// folder ACL as Base64 text, and the key file of an encrypted share.
#include <cstdlib>
#include <cstring>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/acl.h"
#include "korr/encoding.h"
#include "korr/share.h"
#include "korr/user.h"
#include "korr/volume.h"
#include "korr/volumetab.h"
#include "platform/account.h"
#include "platform/nfs_rule.h"
#include "platform/share_ops.h"

namespace {

// Tag at the head of this file's log lines.
constexpr char kSource[] = "share/confbkp_share_export";

// Runs one statement: 0, or the store's error code after the failure line.
int ShareInsert(_tag_korr_confbkp *pConfBkp, char *szCommand, const char *szFailure) {
  // Takes the statement from SQLCmdAlloc, which is null when allocation failed; that counts as out
  // of memory. A non-null statement is always freed here, and szFailure is filled with tag, line,
  // statement and the store's message.
  if (szCommand == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  char *error = nullptr;
  int err = SQLCmdExec(pConfBkp, szCommand, &error);
  if (err != 0) {
    confbkp_message(0, szFailure, kSource, __LINE__, szCommand, error != nullptr ? error : "");
  }
  sqlite3_free(error);
  SQLCmdFree(szCommand);
  return err;
}

bool ExportedFsType(int type) {
  // Only shares on EXT3 to ZFS or on the cluster file system are exported; others are skipped with
  // success.
  return (type >= KORR_FS_TYPE_EXT3 && type <= KORR_FS_TYPE_ZFS) || type == KORR_FS_TYPE_GLUSTERFS;
}

// The folder's ACL: archive bits, Base64 text and byte count. False only
// when the archive bits cannot be read.
bool AclGet(const char *szFolder, unsigned *pBits, char **pszAcl, int *pSize) {
  *pBits = 0;
  *pSize = 0;
  *pszAcl = nullptr;
  // When ACLs are not supported, the bits and size stay 0 and the text becomes empty.
  if (KORRACLIsSupport(szFolder, -1, KORR_ACL_TYPE_SELF) == 1) {
    if (KORRACLArchiveGet(szFolder, -1, pBits) != 0) {
      confbkp_message(0, "%s:%d KORRACLArchiveGet() failed, path=[%s], korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, szFolder, CONFBKP_KORRERR);
      return false;
    }
    char *bytes = nullptr;
    int size = 0;
    if (KORRACLRawGetFromEA(szFolder, -1, KORR_ACL_TYPE_SELF, &bytes, &size) > 0 && size > 0) {
      // The encoder's own buffer holds a few KiB; an ACL may fill a whole
      // attribute, so the text gets a buffer of its size.
      int room = (size + 2) / 3 * 4 + 1;
      *pszAcl = static_cast<char *>(malloc(static_cast<size_t>(room)));
      // An encoder result other than 1 drops the text, and the size is then recorded as 0 so that
      // text and count agree.
      if (*pszAcl != nullptr && KORREncodingBase64Encode(bytes, size, *pszAcl, room, 0, 0) != 1) {
        free(*pszAcl);
        *pszAcl = nullptr;
      }
      *pSize = *pszAcl != nullptr ? size : 0;
    }
    free(bytes);
  }
  // Empty text stands for no ACL, so the row always gets a string; the result is false then only
  // if strdup fails.
  if (*pszAcl == nullptr) {
    *pszAcl = strdup("");
  }
  return *pszAcl != nullptr;
}

// The NFS rules of the share path, one row each. 0, or the store's error.
int ExportNfsRules(_tag_korr_confbkp *pConfBkp, const char *szPath) {
  // Rows are keyed by the share path, not its name. A failed rule lookup is logged and exported as
  // no rules, so the export goes on.
  NFS_RULE_EXTEND *set = nullptr;
  int found = KORRNFSRuleExtGet(KORR_NFS_EXPORTS, szPath, &set);
  if (found < 0) {
    confbkp_message(0, "%s:%d Failed to KORRNFSRuleGet(/etc/exports, %s)", kSource, __LINE__,
                    szPath);
    return 0;
  }
  int err = 0;
  // A result of 1 means a rule set exists; each option in its chain becomes one row, stopping at
  // the first failed insert.
  for (NFS_OPTION_EXTEND *rule = found == 1 && set != nullptr ? set->pOption : nullptr;
       err == 0 && rule != nullptr; rule = rule->next) {
    err = ShareInsert(
        pConfBkp,
        SQLCmdAlloc("insert into %s values('%q','%q','%u','%u','%u','%u','%u','%u','%u',"
                    "'%u')",
                    kConfBkpShareNfsTable, szPath, rule->host, rule->privilege, rule->root_squash,
                    rule->sync, rule->insecure, rule->sys, rule->krb5, rule->krb5i, rule->krb5p),
        "%s:%d Cannot insert share nfs rule table: %s %s");
  }
  KORRNFSRuleExtFree(set);
  return err;
}

}  // namespace

int ExportRoRwDeny(_tag_korr_confbkp *pConfBkp, const char *szShareName, char *szList,
                   const char *szPrivilege) {
  if (szList == nullptr || *szList == '\0') {
    return 0;
  }
  char *save = nullptr;
  for (char *entry = strtok_r(szList, ",", &save); entry != nullptr;
       entry = strtok_r(nullptr, ",", &save)) {
    char *command = nullptr;
    if (entry[0] == '@') {
      KORRGROUP *group = nullptr;
      if (KORRGroupGet(entry + 1, &group) != 0) {
        continue;  // no such group any more
      }
      command = SQLCmdAlloc("insert into %s values('%q','group','%u','%q','%q')",
                            kConfBkpSharePrivilegeIdTable, szShareName,
                            static_cast<unsigned>(group->gid), group->szName, szPrivilege);
      KORRGroupFree(group);
    } else {
      KORRUSER *user = nullptr;
      if (KORRUserGet(entry, &user) != 0) {
        continue;
      }
      command = SQLCmdAlloc("insert into %s values('%q','user','%u','%q','%q')",
                            kConfBkpSharePrivilegeIdTable, szShareName,
                            static_cast<unsigned>(user->uid), user->szName, szPrivilege);
      KORRUserFree(user);
    }
    int err = ShareInsert(pConfBkp, command, "%s:%d insert table failed, cmd=[%s], errMsg=[%s]");
    if (err != 0) {
      return err;
    }
  }
  return 0;
}

int ConfBkpShareInfoWrite(_tag_korr_confbkp *pConfBkp, const char *szShareName) {
  // Writes all rows of one live share. A missing share or volume returns -1; a share on an
  // unsupported file system is skipped with 0.
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && szShareName != nullptr,
                    "NULL != pConfBkp && NULL != szShareName", -1);
  KORRSHARE *share = nullptr;
  if (KORRShareGet(szShareName, &share) != 0) {
    confbkp_message(0, "%s:%d Fail get the share :[%s].", kSource, __LINE__, szShareName);
    return -1;
  }
  KORR_MOUNT_VOL_INFO volume{};
  if (KORRMountVolInfoGet(share->szPath, &volume) != 0) {
    confbkp_message(0, "%s:%d Fail get volume of the share :[%s].", kSource, __LINE__, szShareName);
    KORRShareFree(share);
    return -1;
  }
  if (!ExportedFsType(volume.fsType)) {
    confbkp_message(0, "%s:%d Not support FS type of this share :[%s], skip it.", kSource, __LINE__,
                    szShareName);
    KORRShareFree(share);
    return 0;
  }
  KLIBShareIsAutoDecryptSet(share, 0);
  // An encrypted share's ACL is read from its encrypted folder; a failed key copy is only logged,
  // so the share is still exported.
  std::string folder = share->szPath;
  if ((share->status & KORR_SHARE_ENCRYPTION) != 0) {
    char encrypted[4096];
    if (KLIBShareEncryptPathGet(share->szPath, encrypted, sizeof encrypted) != 0) {
      confbkp_message(0, "%s:%d KLIBShareEncryptPathGet() failed!, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      KORRShareFree(share);
      return -1;
    }
    folder = encrypted;
    if (KORRBackupEncryptKeyBkp(share, ConfBkpDirPathGet(pConfBkp)) != 0) {
      confbkp_message(0, "%s:%d KORRBackupEncryptKeyBkp() failed! share=[%s]", kSource, __LINE__,
                      szShareName);
    }
  }
  unsigned bits = 0;
  char *acl = nullptr;
  int size = 0;
  if (!AclGet(folder.c_str(), &bits, &acl, &size)) {
    free(acl);
    KORRShareFree(share);
    return -1;
  }
  // Column order: name, comment, path, browseable, status, FTP flags, nFixed, key length, ACL
  // bits, Base64 ACL, byte count.
  int err = ShareInsert(
      pConfBkp,
      SQLCmdAlloc("insert into %s values('%q','%q','%q','%u','%u','%u','%u','%u','%d','%q','%d')",
                  kConfBkpShareTable, share->szName, share->szComment, share->szPath,
                  static_cast<unsigned>(share->blBrowseable), share->status,
                  static_cast<unsigned>(share->ftpFlags), static_cast<unsigned>(share->nFixed),
                  static_cast<unsigned>(share->keyLength), static_cast<int>(bits), acl, size),
      "%s:%d Cann't insert confbkp_share_tb table: %s %s");
  free(acl);
  // The lists are cut in place: work on copies. A failed row fails the
  // whole export (the store is one transaction): a share restored without
  // its deny list would grant what the backup denied.
  const struct {
    const char *list;
    const char *privilege;
  } lists[] = {
      {share->szReadList, "RO"}, {share->szWriteList, "RW"}, {share->szInvalidUsers, "Deny"}};
  for (const auto &list : lists) {
    if (err != 0) {
      break;
    }
    char *copy = strdup(list.list != nullptr ? list.list : "");
    err = copy == nullptr ? -1 : ExportRoRwDeny(pConfBkp, share->szName, copy, list.privilege);
    if (err != 0) {
      confbkp_message(0, "%s:%d ExportRoRwDeny() failed, share=[%s], priv=[%s]", kSource, __LINE__,
                      share->szName, list.list != nullptr ? list.list : "");
    }
    free(copy);
  }
  // NFS rules are written only when the settings row and all three lists succeeded.
  if (err == 0) {
    err = ExportNfsRules(pConfBkp, share->szPath);
  }
  KORRShareFree(share);
  return err;
}

int KORRConfbkpShareExport(_tag_korr_confbkp *pConfBkp) {
  // Writes every enumerated share, stopping at the first that fails; the key folder is packed only
  // when all shares succeeded.
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  if (names == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  int ret = 0;
  // A failed enumeration skips both the loop and the packing.
  if (KORRShareEnum(&names, 0x309) < 0) {
    confbkp_message(0, "%s:%d [%X] Failed to KORRShareEnum", kSource, __LINE__, KLIBCErrGet());
    ret = -1;
  }
  for (int i = 0; ret == 0 && i < names->count; ++i) {
    if (ConfBkpShareInfoWrite(pConfBkp, KLIBCSzListGet(names, i)) != 0) {
      confbkp_message(0, "%s:%d Fail to write share info!", kSource, __LINE__);
      ret = -1;
    }
  }
  KLIBCSzListFree(names);
  if (ret == 0 && KORRConfbkpTarTmpEncDir(ConfBkpDirPathGet(pConfBkp)) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpTarTmpEncDir() failed, dir=[%s]", kSource, __LINE__,
                    ConfBkpDirPathGet(pConfBkp));
    ret = -1;
  }
  return ret;
}
