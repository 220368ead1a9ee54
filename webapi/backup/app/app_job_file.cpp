// The image tools' application job file.
#include "app/app_job_file.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace {

constexpr const char *kSource = "util";
constexpr const char *kTemplate = "/tmp/restore_file_XXXXXX";

}  // namespace

bool GenImgBkpAppInputFile(const Json::Value &applications, const std::string &destination,
                           const std::string &metadataPath, const std::string &dataPath,
                           std::string &filePath) {
  // Checked before the job is built or any file is made.
  if (metadataPath.empty() && dataPath.empty()) {
    syslog(LOG_ERR, "%s:%d both metaPath and dataPath are empty", kSource, __LINE__);
    return false;
  }
  Json::Value job(Json::objectValue);
  Json::Value &entries = job["restore_obj"] = Json::Value(Json::arrayValue);
  // A list that is not an array counts as empty: the file is still written with an empty
  // "restore_obj" array, and true is returned.
  const Json::ArrayIndex count = applications.isArray() ? applications.size() : 0;
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    const Json::Value &element = applications[i];
    // A non-text element is taken as empty rather than ending the process.
    const std::string name = element.isConvertibleTo(Json::stringValue) ? element.asString() : "";
    // Metadata comes before data for each application. With applications ["a","b"], metadataPath
    // "m" and dataPath "d", the sources are "/@app/@Application/a/m", ".../a/d", ".../b/m",
    // ".../b/d".
    for (const std::string *path : {&metadataPath, &dataPath}) {
      if (path->empty()) {
        continue;
      }
      Json::Value entry(Json::objectValue);
      entry["source"] = "/@app/@Application/" + name + "/" + *path;
      entry["dest"] = destination;
      entries.append(entry);
    }
  }

  char path[] = "/tmp/restore_file_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d failed to mkstemp [%s] [%d/%m]", kSource, __LINE__, kTemplate, errno);
    return false;
  }
  // mkstemp made the file with mode 0600. The descriptor is dropped and the name is reopened with
  // truncation, which keeps that mode.
  close(fd);
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) {
    syslog(LOG_ERR, "%s:%d failed to open ofstream [%s]", kSource, __LINE__, path);
    // The empty file mkstemp made is removed, so a failure leaves nothing behind.
    unlink(path);
    return false;
  }
  Json::StyledStreamWriter("\t").write(out, job);
  out.close();
  filePath = path;
  return true;
}
