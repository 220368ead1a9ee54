// Helpers of the configuration backup and restore web APIs: paths that
// requests and records name are checked before anything works on them.
#include "confbkp/config_webapi.h"

#include <sys/stat.h>
#include <syslog.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "confbkp/import_task_mgr.h"
#include "confbkp/option_tree.h"
#include "korr/error.h"
#include "korr/volume.h"
#include "korr/volumetab.h"
#include "platform/share_tmp_path.h"
#include "platform/volume_enum.h"

using KORR::Backup::ImportTaskMgr;

namespace {

// Prefix of every system-log line written here, followed by ":" and the source line, so a reply's
// failure can be traced back to the exact check.
constexpr const char *kLogName = "config";
// Only the prefix length matters to IsScratchFolder: a scratch name is this prefix plus exactly
// six more characters.
constexpr char kScratchPrefix[] = "BKP_TEMP_";

// True when `path` is a real folder (not a link) that is a mount point.
bool IsMountedFolder(const std::string &path) {
  // lstat, not stat, so a link to a folder on another device is never mistaken for a mount point.
  struct stat self {
  }, parent{};
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
    return false;
  if (lstat((path + "/..").c_str(), &parent) != 0)
    return false;
  // A mount point sits on a different device than its parent. "/" has "//.." on its own device, so
  // it is never counted as mounted.
  return self.st_dev != parent.st_dev;
}

// Strictly below: with folder "/a", "/a/b" passes, while "/ab" and "/a/" (size 3, not more than 3)
// fail.
bool IsBelow(const std::string &path, const std::string &folder) {
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Empty when the path is empty, missing or unresolvable. Links and ".." are removed, so checks
// compare canonical paths.
std::string Resolved(const std::string &path) {
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr)
    return "";
  return resolved;
}

}  // namespace

bool ConfigTaskIdIs(const std::string &id, const char *prefix) {
  // The id must be longer than the prefix; an id equal to the prefix alone is not a task of that
  // kind.
  return id.size() > strlen(prefix) && id.compare(0, strlen(prefix), prefix) == 0;
}

bool IsScratchFolder(const std::string &folder) {
  if (folder.size() < 2 || folder.back() != '/')
    return false;
  const std::string path = folder.substr(0, folder.size() - 1);
  const size_t slash = path.rfind('/');
  const std::string parent = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Nine is the prefix length. The find_first_of call with length 2 looks for both '/' and an
  // embedded NUL byte in the name.
  if (name.size() != strlen(kScratchPrefix) + 6 || name.compare(0, 9, kScratchPrefix) != 0 ||
      name.find_first_of("/\0", 0, 2) != std::string::npos)
    return false;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  // "/tmp" is accepted without enumerating volumes; any other parent must be exactly
  // "<mount>/@tmp" of an enumerated volume.
  if (parent == "/tmp")
    return true;
  std::unique_ptr<KORR_MOUNT_VOL_INFO, void (*)(KORR_MOUNT_VOL_INFO *)> volumes(
      KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 1), KORRMountVolInfoFree);
  for (const KORR_MOUNT_VOL_INFO *volume = volumes.get(); volume != nullptr;
       volume = volume->pNext) {
    if (parent == std::string(volume->szMountPoint) + "/@tmp")
      return true;
  }
  return false;
}

bool IsUploadedFile(const std::string &path) {
  const std::string folder = korr::webapi::kUploadFolder;
  if (!IsBelow(path, folder))
    return false;
  const std::string name = path.substr(folder.size() + 1);
  // Only a direct child of the upload folder counts; ".." would climb out of it and "." names the
  // folder itself.
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsBackupPathAllowed(const std::string &path) {
  const std::string resolved = Resolved(path);
  if (resolved.empty())
    return false;
  const std::string uploads = Resolved(korr::webapi::kUploadFolder);
  // Compared after resolving both sides, so a link inside the uploads that points elsewhere is
  // judged by its target.
  if (!uploads.empty() && IsBelow(resolved, uploads))
    return true;
  KORR_VOLUME_TABLE_ROW *rows = nullptr;
  if (KORRVolumeTableEnum(nullptr, &rows) != 0)
    return false;
  bool allowed = false;
  for (const KORR_VOLUME_TABLE_ROW *row = rows; row != nullptr && !allowed; row = row->pNext) {
    const std::string mount = row->szMountPoint;
    // A mount path counts only if it is really mounted and is already canonical; the loop stops at
    // the first volume that holds the path.
    allowed = IsMountedFolder(mount) && Resolved(mount) == mount && IsBelow(resolved, mount);
  }
  KORRVolumeTableFree(rows);
  return allowed;
}

bool ServiceIdListParse(const Json::Value &ids, KLIBSZLIST **list) {
  if (!ids.isArray())
    return false;
  for (const Json::Value &id : ids) {
    // Non-string entries are skipped rather than failing the whole list.
    if (!id.isString())
      continue;
    const std::string text = id.asString();
    // "all" replaces further parsing and returns at once, but pieces pushed from earlier entries
    // stay in *list.
    if (text == "all") {
      KORR::Backup::OptionTree tree(nullptr, false);
      if (tree.BackupServiceList(list, nullptr) != 0) {
        syslog(LOG_ERR, "%s:%d BackupServiceList() failed", kLogName, __LINE__);
        return false;
      }
      return true;
    }
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      // For "x,y": the first pass pushes "x" and start becomes 2; then comma is npos, and substr
      // takes the rest, "y". Empty pieces such as those in "a,,b" are pushed too.
      const std::string piece = text.substr(start, comma - start);
      if (KLIBCSzListPush(list, piece.c_str()) < 0) {
        syslog(LOG_ERR, "%s:%d KLIBCSzListPush() failed. korrerr=[0x%04X %s:%d]", kLogName,
               __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
        return false;
      }
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  return true;
}

int RestoreTreeByVersionGet(const std::string &id, bool withShare, const std::string &version,
                            bool checkOnly, Json::Value &out) {
  const bool old_format = version == "confbkp_v1" || version == "confbkp_v2";
  if (version == "confbkp_future")
    return 4429;
  if (!old_format && version != "confbkp_v3" && version != "confbkp_v4")
    return 4428;
  // checkOnly validates only the format string; out is left untouched.
  if (checkOnly)
    return 0;
  if (old_format) {
    auto node = [](const char *node_id, const char *text) {
      Json::Value info(Json::objectValue);
      info["type"] = "info";
      info["id"] = node_id;
      info["text"] = text;
      return info;
    };
    // Old formats get a fixed tree of user and group, plus share when asked, instead of asking the
    // import task.
    out = Json::Value(Json::arrayValue);
    out.append(node("user", "controlpanel:leaf_user"));
    out.append(node("group", "controlpanel:leaf_group"));
    if (withShare)
      out.append(node("share", "tree:leaf_sharefolder"));
    return 0;
  }
  if (ImportTaskMgr::taskTreeGet(id.c_str(), withShare, out) != 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskTreeGet() failed", kLogName, __LINE__);
    return 4401;
  }
  return 0;
}

void ConfigErrorReply(KORR::APIResponse *response, int code, const Json::Value &detail, int line,
                      const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text longer than 1023 characters is truncated; the reply itself carries only code and detail.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s:%d %s", kLogName, line, text);
  response->SetError(code, detail);
}

int ImportTaskCreateByPath(const KORR::APIRequest *request, std::string &id) {
  if (!request->HasParam("bvs_path")) {
    syslog(LOG_ERR, "%s:%d neither bvs_id nor bvs_path given", kLogName, __LINE__);
    return -1;
  }
  const Json::Value value = request->GetParam("bvs_path", "");
  // A non-string parameter becomes "", which Resolved rejects, so the path check below refuses it.
  const std::string path = value.isString() ? value.asString() : "";
  // Only backups on a data volume or uploaded to the host are opened.
  if (!IsBackupPathAllowed(path)) {
    syslog(LOG_ERR, "%s:%d backup path [%s] is not on a volume", kLogName, __LINE__, path.c_str());
    return -1;
  }
  if (ImportTaskMgr::taskCreate(path, id) < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskCreate() failed, szImportPath=[%s]", kLogName,
           __LINE__, path.c_str());
    // taskCreate may have set id before failing; the partial task is removed so no orphan remains,
    // and the caller sees an empty id.
    if (!id.empty())
      ImportTaskMgr::taskRemove(id);
    id.clear();
    return -1;
  }
  return 0;
}
