// pkgbundle_install: a CGI program that installs the media package bundle
// onto a volume ("action" "install", the default) and reports the progress
// an install keeps in its status file ("action" "check").
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cgi/vodozi.h"
#include "cgi/web_utils.h"
#include "korr/volumetab.h"
#include "pkg/package.h"

namespace {

constexpr char kStatusFile[] = "/tmp/install_status.txt";
constexpr char kStatusTemplate[] = "/tmp/install_status.txt.XXXXXX";
// The bundle; installed from the last to the first.
const char *const kBundle[] = {"Reelmarsh", "Lumivane", "Ambrelay",
                               "Fetchmoor", "Nimbrel",  "Tunewick"};
constexpr int kBadAction = 103;
constexpr int kInstallFailedCode = 4522;

// Writes the status as one line of compact JSON under the library's file
// lock. The text goes to a new file beside the status file that is renamed
// over it: a reader without the lock sees a whole old or a whole new status,
// and whatever was planted at the name (a link too) is replaced, never
// followed.
void WriteStatus(const Json::Value &status) {
  Json::FastWriter writer;
  std::string text = writer.write(status);
  int lock = WebUtils::LockFile(kStatusFile, true);
  char temp[sizeof kStatusTemplate];
  std::copy(std::begin(kStatusTemplate), std::end(kStatusTemplate), temp);
  int fd = mkstemp(temp);
  if (fd >= 0) {
    bool written = fchmod(fd, 0644) == 0 &&
                   write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written || rename(temp, kStatusFile) != 0)
      unlink(temp);
  }
  WebUtils::UnlockFile(lock);
}

// The status file parsed as JSON; null when it cannot be read or parsed.
// It lies in a folder every user can write to: a link there is not
// followed, and only a regular file is read.
Json::Value ReadStatus() {
  Json::Value status;
  int fd = open(kStatusFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return status;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
      text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  Json::Reader reader;
  if (!reader.parse(text, status))
    status = Json::Value();
  return status;
}

// The volume to install on: only the mount path of a mounted volume, as the
// volume records give it; anything else counts as no volume.
std::string VolumePath(const std::string &path) {
  KORR_MOUNT_VOL_INFO info{};
  if (path.empty() || KORRMountVolInfoGet(path.c_str(), &info) != 0 || info.mounted == 0 ||
      path != info.szMountPoint)
    return "";
  return path;
}

void RecordError(Json::Value &status, int code, const std::string &package) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["pkg"] = package;
  if (!status["errno"].isArray())
    status["errno"] = Json::Value(Json::arrayValue);
  status["errno"].append(error);
  status["success"] = false;
  WriteStatus(status);
}

void RecordSuccess(Json::Value &status, const std::string &package) {
  if (status["errno"].empty())
    status["success"] = true;
  Json::Value finished(Json::objectValue);
  finished["finished"] = true;
  finished["pkg"] = package;
  if (!status["success_pkg"].isArray())
    status["success_pkg"] = Json::Value(Json::arrayValue);
  status["success_pkg"].append(finished);
  WriteStatus(status);
}

// Installs one bundle package after the packages it depends on; false after
// the first failure, which is recorded.
bool InstallPackage(VodOzi &cgi, Json::Value &status, const std::string &volume,
                    const std::string &package) {
  std::string language = cgi.GetUILanguage();
  std::vector<KORRPackageTool::PackageInfo> order;
  if (!KORRPackageTool::PackageManager::getAncestryDepOrderByServer(package, language, order)) {
    syslog(LOG_ERR, "%s:%d Get Server Info Failed from %s", __FILE__, __LINE__, package.c_str());
    return false;
  }
  std::reverse(order.begin(), order.end());
  KORRPackageServer server;
  for (const auto &entry : order) {
    if (server.StartOrDownloadInstall(cgi.GetLoginUserName(), language, volume, nullptr, entry))
      continue;
    int result = server.getResult();
    if (result == KORRPackageServer::kDownloadFailed) {
      RecordError(status, 0, package);
      syslog(LOG_ERR, "%s:%d Download %s Failed", __FILE__, __LINE__, entry.name.c_str());
    } else {
      RecordError(status, result == KORRPackageServer::kInstallFailed ? kInstallFailedCode : result,
                  package);
      syslog(LOG_ERR, "%s:%d Install %s Failed, err: %d", __FILE__, __LINE__, entry.name.c_str(),
             result);
    }
    syslog(LOG_ERR, "%s:%d Install %s Failed", __FILE__, __LINE__, package.c_str());
    return false;
  }
  RecordSuccess(status, package);
  return true;
}

void Install(VodOzi &cgi, Json::Value &status) {
  WriteStatus(status);
  std::string volume = VolumePath(cgi.In("path", ""));
  if (volume.empty()) {
    Json::Value error(Json::objectValue);
    error["sec"] = "welcome";
    error["key"] = "err_no_volume";
    status["errno"] = error;
    status["success"] = false;
    WriteStatus(status);
  } else {
    for (auto it = std::rbegin(kBundle); it != std::rend(kBundle); ++it)
      InstallPackage(cgi, status, volume, *it);
  }
  status["done"] = true;
  WriteStatus(status);
}

}  // namespace

int main() {
  VodOzi cgi(true);
  Json::Value status;
  std::string action = cgi.In("action", "install");
  if (!cgi.IsAuthorized(nullptr, 1, 1))
    return 0;
  if (action == "install") {
    Install(cgi, status);
  } else if (action == "check") {
    status = ReadStatus();
  } else {
    status["errno"]["code"] = kBadAction;
    status["success"] = false;
    WriteStatus(status);
  }
  cgi.WriteHeader("text/plain; charset=\"UTF-8\"");
  std::string body = status.toStyledString();
  fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}
