// The platform SDK's per-share snapshot settings: whether snapshot browsing
// is on, and whether the share's snapshot folder is bound. Both are keys of
// the share's section in "shares.conf" of the snapshot bookkeeping
// ("browsing", "bound": "yes" or "no"). Binding here records the state and
// makes sure the share's "#snapshot" folder exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/fixed_lock.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/szhash.h"
#include "platform/call_log.h"
#include "platform/share_snapshot.h"

namespace {

using korr::platform::kShareSnapshotDir;

std::string SharesFile() {
  // Holds one section per share name, with the keys "browsing" and "bound".
  return std::string(kShareSnapshotDir) + "/shares.conf";
}

// "yes" or "no" of the share's key; false when the file exists but cannot
// be read.
bool ReadSwitch(const char *share, const char *key, bool *on) {
  *on = false;
  std::string file = SharesFile();
  // With no settings file, every switch reads as off and the call succeeds.
  if (access(file.c_str(), F_OK) != 0)
    return errno == ENOENT;
  // A file that exists but cannot be read is reported as a failure, not as off.
  if (access(file.c_str(), R_OK) != 0)
    return false;
  char value[16] = {};
  // A missing section or key leaves the switch off and still succeeds; only the exact text "yes"
  // turns it on.
  if (KLIBCFileGetSectionValue(file.c_str(), share, key, value, sizeof value) == 0)
    *on = strcmp(value, "yes") == 0;
  return true;
}

bool WriteSwitch(const char *share, const char *key, bool on) {
  // The share name becomes a section name, so one that is not bare is refused before the lock is
  // taken.
  if (!korr::platform::SnapshotNameIsBare(share))
    return false;
  // The same fixed lock as the snapshot writers, so settings writes and snapshot writes exclude
  // each other.
  const int fd = korr::core::LockFixedTmpPath(korr::io::kTmpShareSnapshotLock, true, 30);
  if (fd < 0)
    return false;
  // An existing folder is fine; any other mkdir failure shows up when the section is written.
  mkdir(kShareSnapshotDir, 0755);
  std::string file = SharesFile();
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  bool ok = hash != nullptr;
  // The share's current section is loaded into the hash first, so writing "bound" keeps
  // "browsing", and the reverse.
  bool exists =
      ok && access(file.c_str(), F_OK) == 0 && KLIBCFileGetSection(file.c_str(), share, &hash) > 0;
  ok = ok && KLIBCSzHashSetValue(&hash, key, on ? "yes" : "no") >= 0;
  if (ok) {
    ok = exists ? KLIBCFileSetSection(file.c_str(), share, nullptr, hash,
                                      KLIBC_FILE_DEFAULT_FORMAT) == 1
                : KLIBCFileAddSection(file.c_str(), share, hash, KLIBC_FILE_DEFAULT_FORMAT) == 1;
  }
  KLIBCSzHashFree(hash);
  // The lock is released on every path once it has been taken.
  KLIBCFileUnlockByFile(fd);
  return ok;
}

// The settings calls need a bare name and a path; unlike the snapshot calls
// (share_snapshot.cpp) they take a path that is not absolute.
bool SettingsShareValid(const KORRSHARE *share) {
  // Unlike ShareValid, this does not require the path to be absolute.
  return share != nullptr && share->szName != nullptr && share->szPath != nullptr &&
         korr::platform::SnapshotNameIsBare(share->szName);
}

const char *NameOf(const KORRSHARE *share) {
  return share != nullptr && share->szName != nullptr ? share->szName : "(null)";
}

// must_be_bound separates the two unbind calls: KORRShareSnapUnbind refuses a share that is not
// bound, while KORRShareSnapUnbindPure writes "no" either way.
int Unbind(const char *function, KORRSHARE *share, bool must_be_bound) {
  if (korr::platform::StandInCall(function, {NameOf(share)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  bool bound = false;
  if (!SettingsShareValid(share) || !ReadSwitch(share->szName, "bound", &bound)) {
    // An invalid share is reported as bad parameters and a read failure as a read failure.
    KLIBC_ERR(SettingsShareValid(share) ? KLIBC_ERR_READ_FAILED : KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (must_be_bound && !bound) {
    KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
    return -1;
  }
  if (!WriteSwitch(share->szName, "bound", false)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // namespace

namespace korr::platform {

bool ShareSnapshotBrowsingSet(const char *share_name, bool on) {
  return WriteSwitch(share_name, "browsing", on);
}

bool ShareSnapshotBound(const char *share_name) {
  bool bound = false;
  // A failed read counts as not bound.
  return ReadSwitch(share_name, "bound", &bound) && bound;
}

}  // namespace korr::platform

extern "C" {

int KLIBShareSnapshotBrowsingStatusGet(KORRSHARE *pShare, int *pStatus) {
  if (korr::platform::StandInCall("KLIBShareSnapshotBrowsingStatusGet", {NameOf(pShare)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  bool on = false;
  if (!SettingsShareValid(pShare) || pStatus == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!ReadSwitch(pShare->szName, "browsing", &on)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  *pStatus = on ? 1 : 0;
  return 0;
}

int KORRShareSnapBind(KORRSHARE *pShare) {
  if (korr::platform::StandInCall("KORRShareSnapBind", {NameOf(pShare)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (!SettingsShareValid(pShare)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Like snapshot creation, binding needs the share path to be reported as a subvolume.
  if (KORRBtrfsIsSubVol(pShare->szPath) != 1) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // O_NOFOLLOW makes binding fail when the share path is a symbolic link.
  int share_fd = open(pShare->szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // EEXIST is accepted, and the existing entry is then checked without following a link, so a file
  // or link named "#snapshot" fails the bind instead of passing as the folder.
  bool folder = share_fd >= 0 && (mkdirat(share_fd, "#snapshot", 0755) == 0 || errno == EEXIST) &&
                fstatat(share_fd, "#snapshot", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
  if (share_fd >= 0)
    close(share_fd);
  if (!folder) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return -1;
  }
  // The bound state is recorded only after the folder is in place.
  if (!WriteSwitch(pShare->szName, "bound", true)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

int KORRShareSnapUnbind(KORRSHARE *pShare) {
  return Unbind("KORRShareSnapUnbind", pShare, true);
}

int KORRShareSnapUnbindPure(KORRSHARE *pShare) {
  return Unbind("KORRShareSnapUnbindPure", pShare, false);
}

}  // extern "C"
