// The applications a backup can take: the installed packages that say so.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_task.h"
#include "bkptask_internal.h"
#include "korr/conffile.h"
#include "korr/encoding.h"

namespace KORR::Backup {

namespace {

// Root of the installed packages; each entry under it with a plain name is taken as a package id,
// and its INFO, icon and "enabled" file are looked up in that package's folder.
constexpr const char *kPackages = "/var/packages";

// The value of `key` in the key-value file `info`, read into a 1024-byte buffer; a lookup that
// returns 0 or less (no file or no key) gives "".
std::string InfoValue(const std::string &info, const char *key) {
  char value[1024] = "";
  return KLIBCFileGetKeyValue(info.c_str(), key, value, sizeof value, 0) > 0 ? value : "";
}

// Base64 text of a small regular file; "" when there is none.
std::string IconText(const std::string &path) {
  // O_NOFOLLOW refuses a symbolic link at the icon path, and O_NONBLOCK keeps the open from
  // waiting on a FIFO; the fstat check below then takes regular files only.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return "";
  struct stat st;
  std::string bytes;
  // Only files of at most 1 MiB (1 << 20 bytes) are read; a short read clears the bytes, so a
  // partly read icon gives "".
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    bytes.resize(static_cast<size_t>(st.st_size));
    if (read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      bytes.clear();
  }
  close(fd);
  if (bytes.empty())
    return "";
  // Base64 makes 4 characters of each 3 bytes, with the last group padded, plus one byte for the
  // terminator: 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  if (KORREncodingBase64Encode(bytes.data(), static_cast<int>(bytes.size()), text.data(),
                               static_cast<int>(text.size()), 0, 0) != 1)
    return "";
  // Cuts the text at the encoder's terminating NUL, dropping the spare room.
  text.resize(text.find('\0'));
  return text;
}

std::vector<std::string> PackageIds() {
  std::vector<std::string> ids;
  DIR *dir = opendir(kPackages);
  if (dir == nullptr)
    return ids;
  while (const dirent *entry = readdir(dir)) {
    if (internal::IsPlainName(entry->d_name))
      ids.emplace_back(entry->d_name);
  }
  closedir(dir);
  // Sorted, so the listing comes out in id order whatever order readdir gives.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// `apps` is cleared first, so an injected failure returns false with it empty. Otherwise each
// package whose INFO says backup=yes and which BackupAppGet describes is listed, in id order; the
// description supplies only the display name.
bool backupListApplication(const std::string &language, std::vector<_app_backup_info_> &apps) {
  return internal::AtEdge(false, [&] {
    apps.clear();
    if (int error = 0; InjectedFailure("backupListApplication", error))
      return false;
    const AppInfo names(language);
    for (const std::string &id : PackageIds()) {
      const std::string folder = std::string(kPackages) + "/" + id;
      const std::string info = folder + "/INFO";
      Json::Value described;
      if (InfoValue(info, "backup") != "yes" || !names.BackupAppGet(id, described))
        continue;
      _app_backup_info_ app;
      app.id = id;
      app.version = InfoValue(info, "version");
      app.name = described["name"].asString();
      app.icon = IconText(folder + "/PACKAGE_ICON.PNG");
      app.is_beta = InfoValue(info, "beta") == "yes";
      // A package counts as disabled when KLIBCFileExist does not return 1 for its "enabled" file.
      app.disable = KLIBCFileExist((folder + "/enabled").c_str()) != 1;
      const std::string shares = InfoValue(info, "backup_shares");
      // Splits backup_shares at commas and drops empty pieces: "a,,b," gives "a" and "b". `start`
      // moves past each comma, so the loop ends once it passes the end of the text.
      for (size_t start = 0; start < shares.size();) {
        size_t end = shares.find(',', start);
        if (end == std::string::npos)
          end = shares.size();
        if (end > start)
          app.shares.push_back({shares.substr(start, end - start)});
        start = end + 1;
      }
      apps.push_back(std::move(app));
    }
    return true;
  });
}

}  // namespace KORR::Backup
