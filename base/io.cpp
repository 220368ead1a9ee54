// Whole transfers, descriptor helpers and the folder sync (base/io.h).
#include "base/io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path_walk.h"

namespace korr::io {

// The lambda writes from `done` onward, so each call to TransferAll's callback sends only the
// bytes still left; `stuck_errno` is handed to TransferAll unchanged.
bool WriteAll(int fd, const void *data, size_t size, int stuck_errno) {
  const char *bytes = static_cast<const char *>(data);
  return TransferAll(size, stuck_errno,
                     [&](size_t done, size_t left) { return write(fd, bytes + done, left); });
}

bool PwriteAll(int fd, const void *data, size_t size, off_t offset, int stuck_errno) {
  const char *bytes = static_cast<const char *>(data);
  return TransferAll(size, stuck_errno, [&](size_t done, size_t left) {
    // The offset moves with `done`, so a partial pwrite resumes right after what was written, and
    // pwrite leaves the descriptor's own file position untouched.
    return pwrite(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

bool PreadAll(int fd, void *data, size_t size, off_t offset, int stuck_errno) {
  char *bytes = static_cast<char *>(data);
  return TransferAll(size, stuck_errno, [&](size_t done, size_t left) {
    return pread(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

bool ReadAll(int fd, void *data, size_t size, int stuck_errno) {
  char *bytes = static_cast<char *>(data);
  return TransferAll(size, stuck_errno,
                     [&](size_t done, size_t left) { return read(fd, bytes + done, left); });
}

// Retries only on EINTR: 0 means end of input, -1 keeps read's errno, and a short positive count
// is returned as it is.
ssize_t ReadSome(int fd, void *data, size_t size) {
  for (;;) {
    ssize_t n = read(fd, data, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

bool CopyToEnd(int in, int out) {
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ReadSome(in, block, sizeof block);
    // True only when the input reaches its end; a read error gives false. A write that cannot go
    // on is reported by WriteAll with EIO.
    if (n <= 0)
      return n == 0;
    if (!WriteAll(out, block, static_cast<size_t>(n), EIO))
      return false;
  }
}

// Reads until end of input or an error, which look the same here, and keeps at most `keep` bytes,
// draining the rest. With keep 10 and 4096-byte reads, the first read adds 10 bytes and later
// reads add nothing.
std::string ReadToEnd(int fd, size_t keep) {
  std::string text;
  char block[4096];
  ssize_t n;
  while ((n = ReadSome(fd, block, sizeof(block))) > 0) {
    if (text.size() < keep)
      text.append(block, std::min(static_cast<size_t>(n), keep - text.size()));
  }
  return text;
}

std::string PathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink does not end its text with a NUL, so the returned length sizes the string; one byte
  // of the buffer is left unused.
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) {
    return {};
  }
  return std::string(target, static_cast<size_t>(length));
}

int WaitExitStatus(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // -1 when waitpid fails or the child ended by a signal or was stopped; otherwise the exit code,
  // from 0 to 255.
  if (waited != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Fewer than `size` bytes only at end of input; an error gives -1 even when part of the data has
// already been read.
ssize_t ReadUpTo(int fd, void *data, size_t size) {
  char *bytes = static_cast<char *>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ReadSome(fd, bytes + done, size - done);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool SyncParentFolder(const std::string &path) {
  // "a/b" syncs "a", "/x" syncs "/" and a bare "x" syncs "."; the fsync makes a new or renamed
  // entry in that folder durable.
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd fd = MakeFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return *fd >= 0 && fsync(*fd) == 0;
}

namespace {

// Draws the six characters that end `name` ("...XXXXXX") until they hold a
// digit or a capital and `make` makes an entry under it (anything but
// EEXIST ends the draw): what `make` gave, or -1 with errno.
template <typename Make>
int MakeUnique(char *name, Make &&make) {
  constexpr std::string_view kUnique = "XXXXXX";
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const size_t length = strlen(name);
  // The last six characters are overwritten in place, so `make` sees the drawn name through
  // `name`.
  if (length < kUnique.size() || std::string_view(name + length - kUnique.size()) != kUnique) {
    errno = EINVAL;
    return -1;
  }
  char *suffix = name + length - kUnique.size();
  // Six small letters could be a word: such a draw is drawn again before
  // any file has its name, so that not even a kill leaves one behind.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // One random byte picks each character, as its value modulo the 62 letters and digits.
    unsigned char random[kUnique.size()];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return -1;
    bool marked = false;
    for (size_t i = 0; i < kUnique.size(); ++i) {
      suffix[i] = kAlphabet[random[i] % kAlphabet.size()];
      marked = marked || isdigit(static_cast<unsigned char>(suffix[i])) != 0 ||
               isupper(static_cast<unsigned char>(suffix[i])) != 0;
    }
    // An all-lowercase draw costs an attempt but is never passed to `make`.
    if (!marked)
      continue;
    const int made = make();
    if (made >= 0 || errno != EEXIST)
      return made;
  }
  // Only reached after 10000 draws that were either unmarked or already taken.
  errno = EEXIST;
  return -1;
}

}  // namespace

int MakeTemporaryCopy(char *name, int flags) {
  return MakeTemporaryCopyAt(AT_FDCWD, name, flags);
}

int MakeTemporaryCopyAt(int folder, char *name, int flags) {
  // O_EXCL makes the open fail with EEXIST on any existing entry, a link included, which makes
  // MakeUnique draw again; the caller's `flags` are added to a new 0600 file.
  return MakeUnique(name,
                    [&] { return openat(folder, name, O_RDWR | O_CREAT | O_EXCL | flags, 0600); });
}

bool MakeTemporaryFolderAt(int folder, char *name) {
  // mkdirat gives 0 on success, so a made folder is exactly the result 0.
  return MakeUnique(name, [&] { return mkdirat(folder, name, 0700); }) == 0;
}

bool DrawTemporaryName(char *name) {
  // `make` always succeeds, so the first marked draw is kept and nothing is created.
  return MakeUnique(name, [] { return 0; }) == 0;
}

std::vector<std::string> SortedEntries(const char *folder, std::string_view prefix) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, just like an empty folder; an empty prefix
  // also lets "." and ".." in.
  DirPtr dir(opendir(folder));
  if (!dir) {
    return names;
  }
  while (struct dirent *entry = readdir(dir.get())) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      names.emplace_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsTemporaryCopyName(std::string_view name, std::string_view file) {
  // The name must be the file name, a dot and six characters: file "conf" takes "conf.aB3xYz", 4 +
  // 7 = 11 characters long.
  if (name.size() != file.size() + 7 || !name.starts_with(file) || name[file.size()] != '.')
    return false;
  // A word such as "backup" is a name someone gave, not a random suffix;
  // the copies of MakeTemporaryCopy always hold a digit or a capital.
  bool random = false;
  for (const char c : name.substr(file.size() + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    if (isalnum(byte) == 0)
      return false;
    random = random || isdigit(byte) != 0 || isupper(byte) != 0;
  }
  return random;
}

bool IsTemporaryCopy(int folder, const std::string &name, std::string_view orphan_suffix) {
  // Names shorter than 8 are refused, so the base left after dropping the last 7 characters is
  // never empty and base[0] below is valid.
  if (name.size() < 8 ||
      !IsTemporaryCopyName(name, std::string_view(name).substr(0, name.size() - 7)))
    return false;
  struct stat status {};
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
    return false;
  std::string base = name.substr(0, name.size() - 7);
  if (orphan_suffix == kEveryOrphan)
    return true;
  if (!orphan_suffix.empty() && base.size() > orphan_suffix.size() &&
      std::string_view(base).ends_with(orphan_suffix))
    return true;
  // A copy whose file is gone may belong to a hidden name: ".conf.aB3xYz" is taken as a copy of
  // "conf" when ".conf" does not exist.
  if (fstatat(folder, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && base[0] == '.')
    base.erase(0, 1);
  return fstatat(folder, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

void RemoveTemporaryCopies(int folder, int depth,
                           const std::function<void(const std::string &)> &removed,
                           std::string_view orphan_suffix) {
  DirPtr dir(fdopendir(dup(folder)));
  if (!dir)
    return;
  std::vector<std::string> names;
  std::vector<std::string> folders;
  // All names are gathered before anything is unlinked, so the listing is never read while entries
  // are being removed.
  while (const dirent *entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // Entries that report DT_UNKNOWN go with the files; IsTemporaryCopy then stats them and
    // accepts only regular files.
    if (entry->d_type == DT_DIR)
      folders.push_back(name);
    else
      names.push_back(name);
  }
  for (const std::string &name : names) {
    if (IsTemporaryCopy(folder, name, orphan_suffix) && unlinkat(folder, name.c_str(), 0) == 0 &&
        removed)
      removed(name);
  }
  // Depth 0 cleans only this folder; each further level allows one more layer of subfolders, which
  // are opened O_NOFOLLOW so a link is never entered.
  if (depth <= 0)
    return;
  for (const std::string &name : folders) {
    UniqueFd inner =
        MakeFd(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.ok())
      RemoveTemporaryCopies(inner.get(), depth - 1, removed, orphan_suffix);
  }
}

bool HoldTemporaryCopy(int fd) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void RemoveCutOffCopies(int folder, const std::function<bool(std::string_view)> &copy_of,
                        const std::function<void(const std::string &)> &removed) {
  std::vector<std::string> names;
  {
    // A descriptor of its own: the caller's keeps its place in the folder.
    UniqueFd own(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DirPtr dir(own.ok() ? fdopendir(own.get()) : nullptr);
    if (!dir)
      return;
    // fdopendir succeeded, so the DIR now owns the descriptor and closes it itself.
    own.release();
    while (const dirent *entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() > 7 && copy_of(name.substr(0, name.size() - 7)) &&
          IsTemporaryCopyName(name, name.substr(0, name.size() - 7)))
        names.emplace_back(name);
    }
  }
  for (const std::string &name : names) {
    struct stat seen {};
    // Only entries owned by the effective user are touched; a file must also be a temporary copy
    // with a single link.
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != geteuid())
      continue;
    const bool is_folder = S_ISDIR(seen.st_mode);
    if (!is_folder && (!IsTemporaryCopy(folder, name, kEveryOrphan) || seen.st_nlink != 1))
      continue;
    // Held by its maker, or no longer the entry seen: not a cut-off copy.
    UniqueFd held(
        openat(folder, name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
    struct stat opened {};
    struct stat now {};
    // The flock taken here lasts until `held` closes at the end of the iteration, so the removal
    // below runs while this process holds the lock.
    if (!held.ok() || !HoldTemporaryCopy(held.get()) || fstat(held.get(), &opened) != 0 ||
        fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameEntry(opened, seen) ||
        !SameEntry(now, seen))
      continue;
    const bool gone =
        is_folder ? RemoveTreeAt(folder, name) : unlinkat(folder, name.c_str(), 0) == 0;
    if (gone && removed)
      removed(name);
  }
}

}  // namespace korr::io
