// The icon store: one image per (application id, version), each name one
// path component, every step below the store taken without a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bkptask/bkptask_app_list.h"
#include "bkptask_internal.h"
#include "korr/encoding.h"

namespace KORR::Backup {

namespace {

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  // Takes ownership of the descriptor. Copying is deleted so that each descriptor is closed
  // exactly once.
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// The store folder, made when `make` (its parents by path: they are the
// library's own, below the fresh /tmp).
int OpenStore(bool make) {
  if (make) {
    // Both results are ignored: an existing folder is fine. The open below fails if the store is
    // missing, is not a folder, or is a link.
    mkdir("/tmp/bkptask", 0755);
    mkdir(kAppIconStore, 0755);
  }
  return open(kAppIconStore, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool KORRAppBkpIconTmpWrite(const std::string &id, const std::string &version,
                            const std::string &icon) {
  return internal::AtEdge(false, [&] {
    if (!internal::IsPlainName(id) || !internal::IsPlainName(version) || icon.empty())
      return false;
    // Base64 output is never longer than its input, so icon.size() bytes suffice. size goes in as
    // that capacity and comes back as the decoded length used by the resize.
    std::string image(icon.size(), '\0');
    int size = static_cast<int>(image.size());
    if (KORREncodingBase64Decode(icon.c_str(), static_cast<int>(icon.size()), image.data(),
                                 &size) != 1 ||
        size <= 0)
      return false;
    image.resize(static_cast<size_t>(size));
    Fd store(OpenStore(true));
    if (store.fd < 0)
      return false;
    // EEXIST is accepted, so another version of the same id reuses the folder. The openat with
    // O_NOFOLLOW then refuses a link planted in its place.
    if (mkdirat(store.fd, id.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
    Fd folder(openat(store.fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0)
      return false;
    // For version "2.1" in process 4321 the name is ".2.1.4321". The unlink clears a leftover of
    // that exact name, so the O_EXCL create below can succeed.
    const std::string temp = "." + version + "." + std::to_string(getpid());
    unlinkat(folder.fd, temp.c_str(), 0);
    bool written = false;
    {
      Fd file(openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644));
      // The bytes are synced before the rename, so the final name never points at a partly written
      // image. A failed write removes the temporary file.
      written = file.fd >= 0 && WriteAll(file.fd, image) && fsync(file.fd) == 0;
      if (file.fd >= 0 && !written)
        unlinkat(folder.fd, temp.c_str(), 0);
    }
    if (!written)
      return false;
    // Renaming within one folder replaces any earlier image for this version in a single step, so
    // readers see either the old file or the new one.
    if (renameat(folder.fd, temp.c_str(), folder.fd, version.c_str()) != 0) {
      unlinkat(folder.fd, temp.c_str(), 0);
      return false;
    }
    return true;
  });
}

std::string KORRAppBkpIconTmpPathGet(const std::string &id, const std::string &version) {
  return internal::AtEdge(std::string(), [&] {
    if (!internal::IsPlainName(id) || !internal::IsPlainName(version))
      return std::string();
    Fd store(OpenStore(false));
    if (store.fd < 0)
      return std::string();
    Fd folder(openat(store.fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0)
      return std::string();
    struct stat st;
    if (fstatat(folder.fd, version.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return std::string();
    // The path is returned only after the version was seen as a regular file rather than a link.
    // It is built from the validated names, not read back from the store.
    return std::string(kAppIconStore) + "/" + id + "/" + version;
  });
}

}  // namespace KORR::Backup
