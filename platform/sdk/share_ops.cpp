// Stand-ins for the share calls of the platform's SDK beyond ours: they
// write the SDK's share database and regenerate smb.conf under the share
// lock, so every lookup sees what they wrote.
#include "platform/share_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "korr/acl.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/share_update.h"
#include "platform/call_log.h"

namespace {

// Timeout value passed to KLIBCFileLock for the exclusive share lock.
constexpr int kSmbLockTimeout = 5;

// Deleter that releases shares from KORRShareDBGet and KORRShareGet through KORRShareFree.
struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;

// Replaces a null string with "(null)" so the StandInCall argument lists never hold a null.
const char *Text(const char *text) {
  return text != nullptr ? text : "(null)";
}

// Runs `change` on the opened share database under the exclusive share
// lock and rewrites smb.conf when it succeeded: 0 / -1.
template <typename Change>
int WithShareDb(Change &&change) {
  // When the lock cannot be taken, nothing is opened and the database is not touched.
  if (KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE, kSmbLockTimeout) != 0) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  int result = -1;
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  } else {
    // The database is dumped only when the change succeeded, and it is closed in every case.
    if (change(db) == 0 && KORRShareDBDump(db) == 0) {
      result = 0;
    }
    KORRShareDBClose(db);
  }
  // The error code is saved around the unlock so that unlocking cannot overwrite the error set by
  // the open, the change or the dump.
  int code = KLIBCErrGet();
  KLIBCFileUnlock(KLIBC_LOCK_SMB);
  KLIBCErrSet(code);
  return result;
}

// The folder a share's files are kept in.
std::string StorageFolder(const KORRSHARE &share) {
  // An unencrypted share keeps its files at szPath; an encrypted one keeps them in the folder
  // KLIBShareEncryptPathGet gives. An empty result means failure, and MakeFolder refuses it.
  if ((share.status & KORR_SHARE_ENCRYPTION) == 0) {
    return share.szPath;
  }
  char folder[4096];
  if (KLIBShareEncryptPathGet(share.szPath, folder, sizeof folder) != 0) {
    return "";
  }
  return folder;
}

// Makes the folder (0777), or keeps an existing one; a link or another
// kind of file in its place is refused.
bool MakeFolder(const std::string &path) {
  if (path.empty()) {
    return false;
  }
  // chmod follows mkdir because the umask can clear bits from 0777. An existing folder is accepted
  // with its mode unchanged. lstat makes a symlink to a folder count as refused.
  if (mkdir(path.c_str(), 0777) == 0) {
    return chmod(path.c_str(), 0777) == 0;
  }
  struct stat status {};
  return errno == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The key file is named after the share; for share "docs" it is KORR_SHARE_KEY_DIR + "/docs.key".
std::string KeyFilePath(const KORRSHARE &share) {
  return std::string(KORR_SHARE_KEY_DIR) + "/" + share.szName + ".key";
}

// Sets or clears status bits of the stored share.
int StoredStatusChange(const char *name, uint32_t set) {
  // Reads, updates and writes back the stored share under the share lock. A share missing from the
  // database gives -1. Bits are only ORed in.
  return WithShareDb([&](KORRSHAREDB *db) {
    KORRSHARE *raw = nullptr;
    if (KORRShareDBGet(db, name, &raw) != 0) {
      return -1;
    }
    SharePtr stored(raw);
    stored->status |= set;
    return KORRShareDBSet(db, stored->szName, stored.get());
  });
}

}  // namespace

// Checks run in order, each with its own error code. The storage folder is made before the
// database write, so the database never gains a share whose folder could not be made.
extern "C" int KORRShareCreate(KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareCreate",
                                  {pShare != nullptr ? Text(pShare->szName) : "(null)",
                                   pShare != nullptr ? Text(pShare->szPath) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (pShare == nullptr || pShare->szName == nullptr || pShare->szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KORRShareNameCheck(pShare->szName) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_SHARE_NAME);
    return -1;
  }
  if (pShare->szPath[0] != '/') {
    KLIBC_ERR(KLIBC_ERR_SHARE_PATH_RELATIVE);
    return -1;
  }
  if (KORRShareValidate(pShare) != 0) {
    return -1;
  }
  KORRSHARE *existing = nullptr;
  if (KORRShareGet(pShare->szName, &existing) == 0) {
    KORRShareFree(existing);
    KLIBC_ERR(KLIBC_ERR_SHARE_EXISTS);
    return -1;
  }
  if (!MakeFolder(StorageFolder(*pShare))) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // A null old name makes KORRShareDBSet add the share as a new entry.
  return WithShareDb([&](KORRSHAREDB *db) { return KORRShareDBSet(db, nullptr, pShare); });
}

// The new path keeps the old parent directory: "/vol1/docs" renamed to "reports" becomes
// "/vol1/reports". The folder is moved first, and then the entry stored under the old name is
// rewritten.
extern "C" int KORRShareRename(const char *szOldName, const char *szNewName) {
  if (korr::platform::StandInCall("KORRShareRename", {Text(szOldName), Text(szNewName)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szOldName == nullptr || szNewName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KORRShareNameCheck(szNewName) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_SHARE_NAME);
    return -1;
  }
  KORRSHARE *raw = nullptr;
  if (KORRShareGet(szOldName, &raw) != 0) {
    return -1;
  }
  SharePtr old_share(raw);
  std::string old_path = old_share->szPath;
  size_t slash = old_path.rfind('/');
  std::string new_path = old_path.substr(0, slash + 1) + szNewName;
  // A shallow copy: every pointer is shared with old_share except name and path, which point into
  // szNewName and new_path. It is therefore only valid while those and old_share are alive.
  KORRSHARE renamed = *old_share;
  renamed.szName = const_cast<char *>(szNewName);
  renamed.szPath = new_path.data();
  std::string old_folder = StorageFolder(*old_share);
  std::string new_folder = StorageFolder(renamed);
  // The folder is moved only when its location changes and the old folder exists. If it is
  // missing, only the database entry is updated.
  bool move = old_folder != new_folder && access(old_folder.c_str(), F_OK) == 0;
  if (move && rename(old_folder.c_str(), new_folder.c_str()) != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  int result =
      WithShareDb([&](KORRSHAREDB *db) { return KORRShareDBSet(db, szOldName, &renamed); });
  // When the database write fails, the folder is moved back, and the database error code is kept
  // rather than the result of that rename.
  if (result != 0 && move) {
    int code = KLIBCErrGet();
    rename(new_folder.c_str(), old_folder.c_str());
    KLIBCErrSet(code);
  }
  return result;
}

// Sets an ACL on the storage folder with one allow entry: group id 101, all permissions, inherited
// by files and folders.
extern "C" int KORRShareDefaultAclSet(KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareDefaultAclSet",
                                  {pShare != nullptr ? Text(pShare->szName) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (pShare == nullptr || pShare->szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_ACL *acl = KORRACLAlloc(0);
  if (acl == nullptr) {
    return -1;
  }
  KORR_ACE ace{};
  ace.idType = KORR_ACE_ID_GROUP;
  ace.id = 101;
  ace.perm = KORR_ACE_PERM_ALL;
  ace.inherit = 0x3;  // files and folders
  ace.type = KORR_ACE_ALLOW;
  int result = -1;
  auto *entry = static_cast<KORR_ACE *>(calloc(1, sizeof(KORR_ACE)));
  // entry is set to null after a successful append, so the free below only releases an entry that
  // was never appended.
  if (entry != nullptr && KORRACLAceCopy(entry, &ace) == 0 && KORRACLAceAppend(acl, entry) > 0) {
    entry = nullptr;
    result = KORRACLSet(StorageFolder(*pShare).c_str(), -1, acl);
  }
  free(entry);
  KORRACLFree(acl);
  return result;
}

// Only flips the encryption bit of the caller's struct; nothing is stored.
extern "C" int KLIBShareIsEncryptionSet(KORRSHARE *pShare, int blEncrypt) {
  if (korr::platform::StandInCall(
          "KLIBShareIsEncryptionSet",
          {pShare != nullptr ? Text(pShare->szName) : "(null)", std::to_string(blEncrypt)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  pShare->status = blEncrypt ? pShare->status | KORR_SHARE_ENCRYPTION
                             : pShare->status & ~static_cast<uint32_t>(KORR_SHARE_ENCRYPTION);
  return 0;
}

extern "C" int KLIBShareIsAutoDecryptSet(KORRSHARE *pShare, int blAutoDecrypt) {
  if (korr::platform::StandInCall(
          "KLIBShareIsAutoDecryptSet",
          {pShare != nullptr ? Text(pShare->szName) : "(null)", std::to_string(blAutoDecrypt)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Like the encryption setter, this only flips the bit in the caller's struct.
  pShare->status = blAutoDecrypt ? pShare->status | KORR_SHARE_AUTODECRYPT
                                 : pShare->status & ~static_cast<uint32_t>(KORR_SHARE_AUTODECRYPT);
  return 0;
}

// Sets the ENC_LOCKED bit on the stored share in the database; the caller's struct is not changed.
extern "C" int KORRShareEncShareUnmount(KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareEncShareUnmount",
                                  {pShare != nullptr ? Text(pShare->szName) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pShare == nullptr || pShare->szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return StoredStatusChange(pShare->szName, KORR_SHARE_ENC_LOCKED);
}

// Gives the path only when the key file exists as a regular file and the path fits with its
// terminator. lstat refuses a symlink. A 30-character path needs cbPath of at least 31.
extern "C" int KORRShareEncKeyFileGet(KORRSHARE *pShare, char *szPath, int cbPath) {
  if (korr::platform::StandInCall("KORRShareEncKeyFileGet",
                                  {pShare != nullptr ? Text(pShare->szName) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (pShare == nullptr || pShare->szName == nullptr || szPath == nullptr || cbPath <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string path = KeyFilePath(*pShare);
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
    return -1;
  }
  if (path.size() >= static_cast<size_t>(cbPath)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  snprintf(szPath, static_cast<size_t>(cbPath), "%s", path.c_str());
  return 0;
}

extern "C" int KORRShareEncKeyFileImport(const char *szKeyFile, int blAutoDecrypt,
                                         KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareEncKeyFileImport",
                                  {Text(szKeyFile), std::to_string(blAutoDecrypt),
                                   pShare != nullptr ? Text(pShare->szName) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szKeyFile == nullptr || pShare == nullptr || pShare->szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO. The fstat check then refuses anything that
  // is not a regular file, and anything larger than KORR_SHARE_KEY_FILE_MAX is refused before
  // reading.
  int in = open(szKeyFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (in < 0 || fstat(in, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > KORR_SHARE_KEY_FILE_MAX) {
    if (in >= 0) {
      close(in);
    }
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string key(static_cast<size_t>(status.st_size), '\0');
  // A single read must return the whole file; a short read fails the import.
  bool ok = read(in, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  close(in);
  // The mkdir result is ignored, so an existing key directory is fine.
  mkdir(KORR_SHARE_KEY_DIR, 0700);
  std::string target = KeyFilePath(*pShare);
  // The key is written to a .tmp file, fsynced, then renamed over the target, so the key file is
  // replaced whole. Any failure removes the .tmp file and leaves the old key in place.
  std::string copy = target + ".tmp";
  int out =
      ok ? open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  ok = out >= 0 && write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
       fsync(out) == 0;
  if (out >= 0) {
    // The close result counts too, so an error that only appears at close still fails the import.
    ok = close(out) == 0 && ok;
  }
  if (!ok || rename(copy.c_str(), target.c_str()) != 0) {
    unlink(copy.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // A true blAutoDecrypt sets the AUTODECRYPT bit on the stored share. A false one leaves the
  // stored bits unchanged.
  return blAutoDecrypt ? StoredStatusChange(pShare->szName, KORR_SHARE_AUTODECRYPT) : 0;
}

extern "C" int KORRShareEncKeyFileUnlink(KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareEncKeyFileUnlink",
                                  {pShare != nullptr ? Text(pShare->szName) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (pShare == nullptr || pShare->szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A key file that is already missing counts as success.
  if (unlink(KeyFilePath(*pShare).c_str()) != 0 && errno != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

// Returns 1 for names of at least three characters that begin and end with '@': "@a@" gives 1,
// "@@" gives 0.
extern "C" int IsEncryptionShareName(const char *szName) {
  if (szName == nullptr) {
    return 0;
  }
  size_t length = strlen(szName);
  return length >= 3 && szName[0] == '@' && szName[length - 1] == '@' ? 1 : 0;
}
