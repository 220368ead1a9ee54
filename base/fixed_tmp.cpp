// Fixed names in "/tmp": used when they are the system's own, else replaced
// by an exchange of names and removed by descriptor (see fixed_tmp.h).
#include "base/fixed_tmp.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"

namespace korr::io {
namespace {

// A name taken by another process between our look and our rename is looked
// at again; past this many rounds something keeps changing it.
constexpr int kRounds = 8;

int OpenFlags(FixedKind kind, int flags) {
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  return kind == FixedKind::kFolder ? O_RDONLY | O_DIRECTORY | common : flags | common;
}

// Root's own entry that is only of the other type: a file with one link
// where a folder belongs, or a folder where a file belongs, neither writable
// by others. No user made it or can change it, so it is left alone.
bool IsRootsOtherType(const struct stat &status, FixedKind kind) {
  return IsSystemsOwn(status, kind == FixedKind::kFolder ? FixedKind::kFile : FixedKind::kFolder,
                      0);
}

// Holds the fresh copy `fd` against the sweeps of other runs; false with
// EWOULDBLOCK when a sweep took it first (and may have removed it already).
bool HoldStillNamed(int folder_fd, const std::string &fresh, int fd) {
  struct stat held {};
  struct stat named {};
  if (HoldTemporaryCopy(fd) && fstat(fd, &held) == 0 &&
      fstatat(folder_fd, fresh.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(held, named))
    return true;
  errno = EWOULDBLOCK;
  return false;
}

// Makes the right entry under a new name "<name>.XXXXXX" beside `name`,
// held by this process until it has its name (*held); the new name in
// *fresh. False with errno (nothing is left then; EWOULDBLOCK: a sweep took
// it first and removes it).
bool MakeFresh(int folder_fd, const char *name, FixedKind kind, mode_t mode, const FixedFill &fill,
               std::string *fresh, UniqueFd *held) {
  *fresh = std::string(name) + ".XXXXXX";
  if (kind == FixedKind::kFolder) {
    if (!MakeTemporaryFolderAt(folder_fd, fresh->data()))
      return false;
    held->reset(openat(folder_fd, fresh->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held->ok() && !HoldStillNamed(folder_fd, *fresh, held->get()))
      return false;
    if (held->ok() && fchmod(held->get(), mode) == 0)
      return true;
    const int saved = errno;
    unlinkat(folder_fd, fresh->c_str(), AT_REMOVEDIR);
    errno = saved;
    return false;
  }
  held->reset(MakeTemporaryCopyAt(folder_fd, fresh->data(), O_CLOEXEC));
  if (!held->ok() || !HoldStillNamed(folder_fd, *fresh, held->get()))
    return false;
  if ((!fill || fill(held->get())) && fchmod(held->get(), mode) == 0)
    return true;
  const int saved = errno;
  unlinkat(folder_fd, fresh->c_str(), 0);
  errno = saved;
  return false;
}

// Removes the copies of `name` that makers killed before their swap left.
void SweepCutOffFresh(int folder_fd, const char *name, const char *shown) {
  RemoveCutOffCopies(
      folder_fd, [name](std::string_view copy_of) { return copy_of == name; },
      [shown](const std::string &removed) {
        syslog(LOG_INFO, "fixed_tmp.cpp:%d removed [%s] beside [%s], left by a run cut off",
               __LINE__, removed.c_str(), shown);
      });
}

void RemoveFresh(int folder_fd, const std::string &fresh) {
  const int saved = errno;
  RemoveTreeAt(folder_fd, fresh);
  errno = saved;
}

// Puts the fresh entry at `name` in place of what was seen there (`seen`;
// nothing when null). False (with errno) only when the rename failed for
// another reason than a race; the caller looks at the name again either way.
bool SwapIn(int folder_fd, const char *name, const char *shown, FixedKind kind, mode_t mode,
            const std::string &fresh, const struct stat *seen, UniqueFd *held) {
  if (seen == nullptr) {
    if (renameat2(folder_fd, fresh.c_str(), folder_fd, name, RENAME_NOREPLACE) == 0)
      return true;
    const int error = errno;
    RemoveFresh(folder_fd, fresh);
    errno = error;
    return error == EEXIST;  // made meanwhile: looked at again
  }
  // Another process may have replaced it since it was seen.
  struct stat now {};
  if (fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && !SameEntry(now, *seen)) {
    RemoveFresh(folder_fd, fresh);
    return true;
  }
  if (renameat2(folder_fd, fresh.c_str(), folder_fd, name, RENAME_EXCHANGE) != 0) {
    const int error = errno;
    RemoveFresh(folder_fd, fresh);
    errno = error;
    return error == ENOENT;  // removed meanwhile: looked at again
  }
  // In place: no sweep takes it now, and a lock file must not stay held
  // while what came out is removed.
  held->reset();
  // `fresh` now names what stood at `name`. When that is no longer what was
  // seen but root's own entry another process put there first, it goes back.
  struct stat out {};
  if (fstatat(folder_fd, fresh.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && !SameEntry(out, *seen) &&
      (IsSystemsOwn(out, kind, mode) || IsRootsOtherType(out, kind))) {
    if (renameat2(folder_fd, fresh.c_str(), folder_fd, name, RENAME_EXCHANGE) == 0) {
      RemoveFresh(folder_fd, fresh);
      return true;
    }
  }
  syslog(LOG_ERR, "fixed_tmp.cpp:%d [%s] was not the system's own (uid %u, mode %06o): replaced",
         __LINE__, shown, static_cast<unsigned>(seen->st_uid),
         static_cast<unsigned>(seen->st_mode));
  RemoveFailure failure;
  if (!RemoveTreeAt(folder_fd, fresh, &failure)) {
    syslog(LOG_ERR, "fixed_tmp.cpp:%d removing what stood at [%s] failed at [%s]: %s", __LINE__,
           shown, failure.path.c_str(), strerror(failure.error));
  }
  return true;
}

// What this process may use: the system's own, and for a process that is
// not root also its own user's entry (as trustworthy as the process).
bool IsTrustedHere(const struct stat &status, FixedKind kind, mode_t mode) {
  if (IsSystemsOwn(status, kind, mode))
    return true;
  const uid_t self = geteuid();
  if (self == 0 || status.st_uid != self)
    return false;
  struct stat as_root = status;
  as_root.st_uid = 0;
  return IsSystemsOwn(as_root, kind, mode);
}

}  // namespace

bool IsSystemsOwn(const struct stat &status, FixedKind kind, mode_t mode) {
  if (status.st_uid != 0)
    return false;
  if (kind == FixedKind::kFile)
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_mode & 022) == 0;
  if (!S_ISDIR(status.st_mode))
    return false;
  const bool shared = (mode & 022) != 0 && (mode & S_ISVTX) != 0;
  return (status.st_mode & 022) == 0 || (shared && (status.st_mode & S_ISVTX) != 0);
}

int OpenFixedEntryAt(int folder_fd, const char *name, const char *shown, FixedKind kind,
                     mode_t mode, int flags, const FixedFill &fill) {
  for (int round = 0; round < kRounds; ++round) {
    struct stat seen {};
    const bool there = fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT)
      return -1;
    if (there && IsTrustedHere(seen, kind, mode)) {
      UniqueFd fd(openat(folder_fd, name, OpenFlags(kind, flags), mode));
      struct stat opened {};
      if (fd.ok() && fstat(fd.get(), &opened) == 0 && SameEntry(opened, seen) &&
          IsTrustedHere(opened, kind, mode)) {
        // A folder mkdir made has the umask's bits off; root can set them.
        if ((opened.st_mode & 07777) != mode)
          (void)fchmod(fd.get(), mode);
        return fd.release();
      }
      if (!fd.ok() && errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
        return -1;
      continue;  // changed between the look and the open
    }
    if (there && IsRootsOtherType(seen, kind)) {
      errno = kind == FixedKind::kFolder ? ENOTDIR : EISDIR;
      return -1;
    }
    if (there && geteuid() != 0) {
      // Another user's entry in a sticky folder: only root may replace it.
      syslog(LOG_ERR, "fixed_tmp.cpp:%d [%s] is not the system's own and cannot be replaced here",
             __LINE__, shown);
      errno = EACCES;
      return -1;
    }
    SweepCutOffFresh(folder_fd, name, shown);
    std::string fresh;
    UniqueFd held;
    if (!MakeFresh(folder_fd, name, kind, mode, fill, &fresh, &held)) {
      // Another run's sweep took the fresh copy before it was held.
      if (errno == EWOULDBLOCK || errno == ENOENT)
        continue;
      return -1;
    }
    if (!SwapIn(folder_fd, name, shown, kind, mode, fresh, there ? &seen : nullptr, &held))
      return -1;
  }
  errno = EAGAIN;
  return -1;
}

int OpenFixedTmpPath(const FixedTmpPath &entry, int flags, const FixedFill &fill) {
  const std::string path = entry.path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    errno = EINVAL;
    return -1;
  }
  const std::string folder = path.substr(0, slash);
  UniqueFd folder_fd;
  for (const FixedTmpPath *row : kFixedTmpPaths) {
    if (row->kind == FixedKind::kFolder && folder == row->path)
      folder_fd.reset(OpenFixedTmpPath(*row, O_RDONLY));
  }
  if (!folder_fd.ok() && folder == "/tmp")
    folder_fd.reset(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.ok())
    return -1;
  return OpenFixedEntryAt(folder_fd.get(), path.c_str() + slash + 1, entry.path, entry.kind,
                          entry.mode, flags, fill);
}

}  // namespace korr::io
