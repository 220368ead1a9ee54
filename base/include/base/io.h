/*
 * The low-level I/O helpers that every layer shares (the SDK, the updater,
 * the programs and the platform stand-ins): descriptor and stream owners,
 * whole reads and writes, the folder sync. The safe path walk below
 * user-writable folders is in path_walk.h beside this file.
 *
 * Whole transfers retry a call interrupted by a signal (EINTR) and go on
 * after a partial one until every byte has moved. When the call moves no
 * byte at all (a write of 0, or the end of a file before the count), the
 * transfer fails and sets errno to the caller's `stuck_errno`; 0 leaves
 * errno as the call left it.
 */
#ifndef KORR_BASE_IO_H
#define KORR_BASE_IO_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korr::io {

// Calls step(done, left) until `size` bytes have moved; step returns what
// one call moved (or -1 with errno set) for the bytes from offset `done` on.
template <typename Step>
bool TransferAll(size_t size, int stuck_errno, Step &&step) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0 && stuck_errno != 0) {
        errno = stuck_errno;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// write(2) until all of data is written.
bool WriteAll(int fd, const void *data, size_t size, int stuck_errno = 0);
inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text.data(), text.size());
}
// pwrite(2) of all of data at offset.
bool PwriteAll(int fd, const void *data, size_t size, off_t offset, int stuck_errno = 0);
// pread(2) of exactly size bytes at offset; a short file fails.
bool PreadAll(int fd, void *data, size_t size, off_t offset, int stuck_errno = 0);
// read(2) of exactly size bytes; a short file fails.
bool ReadAll(int fd, void *data, size_t size, int stuck_errno = 0);
// read(2) retried on EINTR: bytes read, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, void *data, size_t size);
// Copies what `in` holds from its offset to its end into `out`; false (with
// errno) on a read or write error.
bool CopyToEnd(int in, int out);
// Reads until size bytes or the end: the bytes read, or -1 on an error.
ssize_t ReadUpTo(int fd, void *data, size_t size);
// Reads a descriptor to its end, so that a child writing to it never blocks
// on a full pipe; keeps the first `keep` bytes.
std::string ReadToEnd(int fd, size_t keep);
// The path an open descriptor was opened with (empty when unknown).
std::string PathOfFd(int fd);
// Waits for a child (retrying on EINTR): its exit status, or -1 when it did
// not exit normally or cannot be waited for.
int WaitExitStatus(pid_t pid);

// An owned descriptor, closed when its owner goes or is reset; a negative
// one is not closed. Closing keeps errno, so an owner going out of scope on
// a failure path leaves the failure's errno for the caller.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const noexcept { return fd_; }
  int operator*() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller; the owner holds none after.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};
inline UniqueFd MakeFd(int fd) {
  return UniqueFd(fd);
}

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Syncs the folder that holds `path`, so that a rename or a new name in it
// survives a power cut. False with errno when it cannot be opened or synced.
bool SyncParentFolder(const std::string &path);

// The names in a folder that start with prefix, sorted; none when the folder
// cannot be opened.
std::vector<std::string> SortedEntries(const char *folder, std::string_view prefix);

// mkostemp() for a copy written beside a file and renamed over it: `name`
// ends in "XXXXXX", and the six characters it gets always hold a digit or a
// capital letter, so a sweep after a cut-off write can tell such a copy from
// a file someone named "<file>.backup". No file is made under another name,
// even for a moment. The open descriptor (0600), or -1 with errno.
int MakeTemporaryCopy(char *name, int flags);
// The same for `name` relative to the open folder `folder`.
int MakeTemporaryCopyAt(int folder, char *name, int flags);
// A new folder (0700) under `name` ("...XXXXXX") in the open folder `folder`,
// its six characters drawn as MakeTemporaryCopy draws them; false with errno.
bool MakeTemporaryFolderAt(int folder, char *name);
// Only the name: the six characters that end `name` ("...XXXXXX") drawn as
// MakeTemporaryCopy draws them, for an entry a caller makes itself (a
// rename's new name); false with errno when no random bytes come.
bool DrawTemporaryName(char *name);

// True when two stats are of one entry (device and inode).
inline bool SameEntry(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` is named as MakeTemporaryCopy names a copy of the file
// named `file`: "<file>.XXXXXX" whose six characters are letters and digits
// and hold a digit or a capital.
bool IsTemporaryCopyName(std::string_view name, std::string_view file);

// True when the entry `name` of the open folder `folder` is a copy that
// MakeTemporaryCopy made beside a file and a write cut off before its rename
// left: "<file>.XXXXXX" (or a store's ".<file>.XXXXXX") whose six characters
// hold a digit or a capital, a regular file beside the regular file <file>
// (no link followed). With `orphan_suffix` not empty, a copy of a <file>
// whose name ends so counts also when <file> is not there: in a folder that
// only the system writes, a first write cut off leaves the copy of a file
// that was never made. kEveryOrphan makes every such copy count: for a
// folder whose writers all hold a lock while their copy exists, swept by a
// caller that holds that lock.
inline constexpr std::string_view kEveryOrphan = "/";
bool IsTemporaryCopy(int folder, const std::string &name, std::string_view orphan_suffix = {});

// Removes by name, from the open folder `folder` and, `depth` levels down,
// its subfolders (opened without following a link), every entry that
// IsTemporaryCopy recognises; `removed` hears each name removed.
void RemoveTemporaryCopies(int folder, int depth,
                           const std::function<void(const std::string &)> &removed,
                           std::string_view orphan_suffix = {});

// Copies that several makers of one name may have in a shared folder at
// once (a fixed name being made, a cache being rebuilt), where no lock is
// held around the making: each maker holds its copy with an exclusive flock
// on it, taken at once after MakeTemporaryCopyAt or MakeTemporaryFolderAt
// and kept until the copy has its name or is gone. False (EWOULDBLOCK) when
// a sweep took the copy first: it is then the sweep's to remove, and the
// maker makes another.
bool HoldTemporaryCopy(int fd);

// Removes from the open folder `folder` the copies whose makers were cut
// off: entries named as MakeTemporaryCopy names a copy of a name that
// `copy_of` accepts (it may also tell from the name that the maker is gone),
// each counted whether or not that name stands there (as kEveryOrphan
// counts them), but only this process's user's regular files with one link
// or folders, never a link, and none that a live maker holds
// (HoldTemporaryCopy). A folder goes with the tree remover, by descriptor.
// `removed` hears each name removed.
void RemoveCutOffCopies(int folder, const std::function<bool(std::string_view)> &copy_of,
                        const std::function<void(const std::string &)> &removed);

}  // namespace korr::io

#endif  // KORR_BASE_IO_H
