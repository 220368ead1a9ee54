// A private copy of a settings file for edits that must reach the file
// together: every edit goes to the copy, one rename puts them all in place.
#ifndef UPDATER_PRIVATE_COPY_H
#define UPDATER_PRIVATE_COPY_H

#include <fcntl.h>
#include <korr/error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/io.h"
#include "progress.h"

namespace korr::updater {

// A private copy of a file beside it ("<path>" UPDT_TEMP_INFIX "XXXXXX",
// mode 0600), edited through its path and renamed over the file by Commit
// (the folder synced after). Removed unless committed; one left by a run
// that was cut short is removed by UpdtRemoveLeftovers.
class PrivateCopy {
 public:
  ~PrivateCopy() {
    if (!path_.empty())
      unlink(path_.c_str());
  }

  bool Make(const char *source) {
    korr::io::UniqueFd in = korr::io::MakeFd(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (*in < 0 || fstat(*in, &status_) != 0 || !S_ISREG(status_.st_mode)) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return false;
    }
    std::string name = std::string(source) + UPDT_TEMP_INFIX "XXXXXX";
    korr::io::UniqueFd out = korr::io::MakeFd(mkostemp(name.data(), O_CLOEXEC));
    if (*out < 0) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return false;
    }
    path_ = name;
    char block[8192];
    for (;;) {
      ssize_t got = korr::io::ReadSome(*in, block, sizeof(block));
      if (got < 0) {
        KLIBC_ERR(KLIBC_ERR_READ_FAILED);
        return false;
      }
      if (got == 0)
        break;
      if (!korr::io::WriteAll(*out, block, static_cast<size_t>(got))) {
        KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
        return false;
      }
    }
    return true;
  }

  const char *path() const { return path_.c_str(); }

  // Gives the copy the file's owner and `mode`, syncs it and renames it over
  // target.
  bool Commit(const char *target, mode_t mode) {
    korr::io::UniqueFd fd = korr::io::MakeFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    const bool sameOwner = status_.st_uid == geteuid() && status_.st_gid == getegid();
    if (*fd < 0 || fsync(*fd) != 0 ||
        (!sameOwner && fchown(*fd, status_.st_uid, status_.st_gid) != 0) ||
        fchmod(*fd, mode) != 0) {
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return false;
    }
    if (rename(path_.c_str(), target) != 0) {
      KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
      return false;
    }
    path_.clear();
    if (!korr::io::SyncParentFolder(target)) {
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  struct stat status_ {};
};

}  // namespace korr::updater

#endif  // UPDATER_PRIVATE_COPY_H
