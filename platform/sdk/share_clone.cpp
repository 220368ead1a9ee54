// The platform SDK's share clone: a new share whose folder is a subvolume
// holding a copy of another share or of one of its snapshots, stored in the
// SDK's share database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/io.h"
#include "korr/error.h"
#include "korr/share.h"
#include "platform/call_log.h"
#include "platform/share_snapshot.h"

namespace {

using Fd = korr::io::UniqueFd;

// The folder to copy from: the share's folder or its snapshot's.
int OpenSource(const KORRSHARE *source, const char *snapshot) {
  // O_NOFOLLOW refuses a symlink as the final component. Without a snapshot the share folder's
  // descriptor itself is returned, and the caller owns it.
  int share_fd = open(source->szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (share_fd < 0 || snapshot == nullptr)
    return share_fd;
  // The snapshot folder is opened relative to the share's "#snapshot" directory. Each intermediate
  // descriptor is closed as soon as it has been used, so only the final folder's descriptor is
  // returned, or -1.
  int snapshots = openat(share_fd, "#snapshot", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(share_fd);
  if (snapshots < 0)
    return -1;
  int folder = openat(snapshots, snapshot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(snapshots);
  return folder;
}

// Adds the share as a new database entry (no old name) and closes the database whether or not the
// set succeeded.
bool StoreShare(KORRSHARE *share) {
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr)
    return false;
  bool ok = KORRShareDBSet(db, nullptr, share) == 0;
  KORRShareDBClose(db);
  return ok;
}

}  // namespace

extern "C" {

// Fills a KORRSHARE with the parameter's name and path, empty comment and user lists, nFixed 2,
// browseable and the default key length. KORRShareAlloc then produces the caller's share from it.
// *ppShare gets whatever KORRShareAlloc returns, so it is null when that fails.
int KORRShareDefaultGet(const KORRSHARE_DEFAULT_PARAM *pParam, KORRSHARE **ppShare) {
  if (korr::platform::StandInCall(
          "KORRShareDefaultGet",
          {pParam != nullptr && pParam->szName != nullptr ? pParam->szName : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pParam == nullptr || pParam->szName == nullptr || pParam->szPath == nullptr ||
      ppShare == nullptr || KORRShareNameCheck(pParam->szName) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRSHARE defaults{};
  defaults.szName = const_cast<char *>(pParam->szName);
  defaults.szPath = const_cast<char *>(pParam->szPath);
  defaults.szComment = const_cast<char *>("");
  defaults.szInvalidUsers = const_cast<char *>("");
  defaults.szWriteList = const_cast<char *>("");
  defaults.szReadList = const_cast<char *>("");
  defaults.nFixed = 2;
  defaults.blBrowseable = 1;
  defaults.keyLength = KORR_SHARE_DEFAULT_KEY_LENGTH;
  *ppShare = KORRShareAlloc(&defaults);
  return *ppShare != nullptr ? 0 : -1;
}

// Steps run in this order: reject an existing name, reject an existing path, then open the source
// before creating the subvolume. Any failure up to that point leaves nothing to undo. After the
// subvolume exists, a failure to open it, copy into it or store the share deletes it again.
int KORRShareClone(KORRSHARE *pSource, KORRSHARE *pNew, const char *szSnapshot) {
  if (korr::platform::StandInCall(
          "KORRShareClone",
          {pSource != nullptr && pSource->szName != nullptr ? pSource->szName : "(null)",
           pNew != nullptr && pNew->szName != nullptr ? pNew->szName : "(null)",
           szSnapshot != nullptr ? szSnapshot : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // The new path must be absolute, and a snapshot name must pass SnapshotNameIsBare before it is
  // used with openat.
  if (pSource == nullptr || pSource->szPath == nullptr || pNew == nullptr ||
      pNew->szName == nullptr || pNew->szPath == nullptr || pNew->szPath[0] != '/' ||
      (szSnapshot != nullptr && !korr::platform::SnapshotNameIsBare(szSnapshot))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORRSHARE *existing = nullptr;
  if (KORRShareGet(pNew->szName, &existing) == 0) {
    KORRShareFree(existing);
    KLIBC_ERR(KLIBC_ERR_SHARE_EXISTS);
    return -1;
  }
  struct stat st {};
  // lstat is used so that any entry at the path, including a dangling symlink, blocks the clone.
  if (lstat(pNew->szPath, &st) == 0) {
    KLIBC_ERR(KLIBC_ERR_SHARE_EXISTS);
    return -1;
  }
  // The source is opened before the subvolume is made, so a missing share folder or snapshot fails
  // without creating anything.
  Fd source(OpenSource(pSource, szSnapshot));
  if (source.get() < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (!korr::platform::SubVolCreate(pNew->szPath)) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return -1;
  }
  Fd target(open(pNew->szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.get() < 0 || !korr::platform::CopyShareContent(source.get(), target.get()) ||
      !StoreShare(pNew)) {
    // Removes the new subvolume so a failed clone leaves no folder behind. Its result is ignored,
    // and the failure is reported as WRITE_FAILED.
    ShareBtrfsDeleteSubVol(pNew->szPath);
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
