// The icon store of the backup library: decoded icons in the library's own
// root-only folder, one file per (application id, version), written by a
// temporary file and a rename so that a reader never sees half an icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask_app_info.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "korr/encoding.h"

namespace KORR::Backup {
namespace {

constexpr const char *kIconFolder = "app_icon";

// The store's relative path of (id, version): "app_icon/ID/v_VERSION".
bool IconName(const std::string &id, const std::string &version, std::string *file) {
  std::string name = "v_" + version;
  if (!internal::IsPlainName(id) || !internal::IsPlainName(name))
    return false;
  *file = name;
  return true;
}

// Opens (making it when missing) a folder below the store's root; no link is
// followed on the way.
int OpenStoreFolder(const std::string &relative) {
  // The store's root and its parents are root's own folders.
  const std::string root = internal::kStoreRoot;
  for (size_t slash = root.find('/', 1);; slash = root.find('/', slash + 1)) {
    if (mkdir(root.substr(0, slash).c_str(), slash == std::string::npos ? 0700 : 0755) != 0 &&
        errno != EEXIST)
      return -1;
    if (slash == std::string::npos)
      break;
  }
  std::vector<std::string> parts;
  if (!korr::io::SplitBeneath(relative, &parts))
    return -1;
  int fd = open(internal::kStoreRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string &part : parts) {
    if (fd < 0)
      return -1;
    if (mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
      close(fd);
      return -1;
    }
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

bool Decode(const std::string &text, std::string *bytes) {
  if (text.size() > (1u << 26))
    return false;
  bytes->assign(text.size() / 4 * 3 + 3, '\0');
  int size = static_cast<int>(bytes->size());
  if (KORREncodingBase64Decode(text.c_str(), static_cast<int>(text.size()), bytes->data(), &size) ==
      0)
    return false;
  bytes->resize(static_cast<size_t>(size));
  return true;
}

}  // namespace

bool KORRAppBkpIconTmpWrite(const std::string &id, const std::string &version,
                            const std::string &icon) {
  return internal::AtEdge(false, [&] {
    int error = 0;
    std::string file;
    std::string bytes;
    if (InjectedFailure("KORRAppBkpIconTmpWrite", error) || !IconName(id, version, &file) ||
        !Decode(icon, &bytes))
      return false;
    auto folder = korr::io::MakeFd(OpenStoreFolder(std::string(kIconFolder) + "/" + id));
    if (folder.get() < 0)
      return false;
    std::string temporary = file + ".tmp" + std::to_string(getpid());
    auto out =
        korr::io::MakeFd(openat(folder.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
      return false;
    if (!korr::io::WriteAll(out.get(), bytes) || fsync(out.get()) != 0 ||
        renameat(folder.get(), temporary.c_str(), folder.get(), file.c_str()) != 0) {
      unlinkat(folder.get(), temporary.c_str(), 0);
      return false;
    }
    return true;
  });
}

std::string KORRAppBkpIconTmpPathGet(const std::string &id, const std::string &version) {
  std::string file;
  if (!IconName(id, version, &file))
    return "";
  // Only an icon that is a regular file reached without a link counts.
  std::string relative = std::string(kIconFolder) + "/" + id + "/" + file;
  auto icon =
      korr::io::MakeFd(korr::io::OpenBelow(internal::kStoreRoot, relative, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (icon.get() < 0 || fstat(icon.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return "";
  return std::string(internal::kStoreRoot) + "/" + relative;
}

}  // namespace KORR::Backup
