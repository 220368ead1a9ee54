// The package library over the package-server file: lookups answer from it,
// installs make the package's folder on the volume and are recorded.
#include "pkg/package.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "platform/json_store.h"

namespace {

// The server file's "packages" member maps a package name to an array of names, and "fail" maps a
// name to the integer an install should report.
constexpr char kServerFile[] = "/run/platform/pkg/server.json";
constexpr char kInstalledLog[] = "/run/platform/pkg/installed";
// What an install answers when the volume cannot take the package.
constexpr int kNoVolume = 1;

// False for a missing file, text that does not parse, or JSON that is not an object.
bool ReadServer(Json::Value *server) {
  std::ifstream file(kServerFile);
  if (!file)
    return false;
  std::stringstream text;
  text << file.rdbuf();
  return korr::platform::ParseJson(text.str(), server) && server->isObject();
}

// Opens (making it when missing) the folder `name` in `parent_fd`, never
// through a link.
int OpenOrMakeFolder(int parent_fd, const char *name) {
  // EEXIST is tolerated. O_NOFOLLOW refuses a link standing in the folder's place, and O_DIRECTORY
  // refuses a plain file.
  if (mkdirat(parent_fd, name, 0755) != 0 && errno != EEXIST)
    return -1;
  return openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool MakePackageFolder(const std::string &volume, const std::string &name) {
  // The name must be a single path part, and not "." or "..", so the folder cannot land outside
  // "@appstore".
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  int volume_fd = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (volume_fd < 0)
    return false;
  // The path is built as volume, then "@appstore", then name, and each descriptor is closed as
  // soon as the next one is open.
  int store_fd = OpenOrMakeFolder(volume_fd, "@appstore");
  close(volume_fd);
  if (store_fd < 0)
    return false;
  int package_fd = OpenOrMakeFolder(store_fd, name.c_str());
  close(store_fd);
  if (package_fd < 0)
    return false;
  close(package_fd);
  return true;
}

// mkdir results are ignored. If the log cannot be opened the line is silently dropped, and the
// lock ends with close.
void Record(const std::string &line) {
  mkdir("/run/platform", 0755);
  mkdir("/run/platform/pkg", 0755);
  int fd = open(kInstalledLog, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  flock(fd, LOCK_EX);
  korr::io::WriteAll(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

namespace KORRPackageTool {

bool PackageManager::getAncestryDepOrderByServer(const std::string &name, const std::string &,
                                                 std::vector<PackageInfo> &out) {
  Json::Value server;
  if (!ReadServer(&server))
    return false;
  const Json::Value &packages = server["packages"];
  // The second argument is not used. On failure out is left as it was, because it is cleared only
  // after the lookup succeeds.
  if (!packages.isObject() || !packages.isMember(name) || !packages[name].isArray())
    return false;
  out.clear();
  for (const Json::Value &entry : packages[name]) {
    // Entries that are not strings are skipped, so the result may be shorter than the server's
    // array.
    if (entry.isString())
      out.push_back(PackageInfo{entry.asString()});
  }
  return true;
}

}  // namespace KORRPackageTool

bool KORRPackageServer::StartOrDownloadInstall(const std::string &user, const std::string &language,
                                               const std::string &volume, void *,
                                               const KORRPackageTool::PackageInfo &package) {
  Json::Value server;
  // The fail table is checked first. For example, "fail":{"foo":7} makes an install of foo set
  // result_ to 7, with no folder made and no line recorded.
  if (ReadServer(&server) && server["fail"].isObject() &&
      server["fail"][package.name].isIntegral()) {
    result_ = server["fail"][package.name].asInt();
    return false;
  }
  if (!MakePackageFolder(volume, package.name)) {
    result_ = kNoVolume;
    return false;
  }
  // Each install appends one tab-separated line: package, volume, user and language.
  Record(package.name + "\t" + volume + "\t" + user + "\t" + language + "\n");
  result_ = 0;
  return true;
}
