// Configuration backups inside backup versions.
#include "restore/bvs_cache.h"

#include <syslog.h>

#include <vector>

#include "confbkp/import_task_mgr.h"
#include "korr/exec.h"
#include "restore/image_tools.h"
#include "tmp_folder.h"

namespace {

using KORR::Backup::ImportTaskMgr;
using KORR::Backup::Repository;

// Turns the configuration backup stored in a backup version into an import task id, choosing the
// fetch route from the repository's transfer and target types. BvsCacheEnum returns at once for an
// id already held. Image transfers go to MultiVersionBvsCacheEnum and everything else to
// SingleVersionBvsCacheEnum, which copies the file through a TransferAgent. The multi-version
// route runs either an image tool or the cloud mover, and each writes tempConfig.bvs into a fresh
// scratch folder. ImportTaskMgr::taskCreate then opens that file and stores its id in bvsId, and
// the scratch folder is deleted.
constexpr const char *kSource = "util";
constexpr const char *kFileName = "tempConfig.bvs";

// Runs the tool with the vector (argv[0] the program) and waits: the exit
// status, or -1 when it could not run or died.
int RunTool(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  // The pointers borrow from `args`, so the vector must outlive the call; the trailing nullptr
  // terminates the argv list as exec-style calls require.
  argv.push_back(nullptr);
  return KLIBCExecv(argv[0], argv.data(), 1);
}

// Logs a failed tool's status and its vector; the argument at `secret`
// (the repository options, passwords and keys among them) shows as "***".
void LogToolFailure(int status, const std::vector<std::string> &args, size_t secret) {
  syslog(LOG_ERR, "%s:%d restore config failed, ret = [%d]", kSource, __LINE__, status);
  for (size_t i = 0; i < args.size(); ++i) {
    // An index past the end of the vector masks nothing, which is how the local image tool call
    // asks for a full log.
    syslog(LOG_ERR, "%s:%d argv[%d]=[%s]", kSource, __LINE__, static_cast<int>(i),
           i == secret ? "***" : args[i].c_str());
  }
}

// Runs an image tool that writes `file`, then opens the file as an import
// task. The scratch folder is removed whatever the outcome.
bool FetchByImageTool(const std::vector<std::string> &args, size_t secret,
                      const std::string &folder, const std::string &file, std::string &bvsId,
                      WEBAPI_BACKUP_ERR &error) {
  bool created = false;
  int status = RunTool(args);
  if (status != 0) {
    // Exit status 2 maps to the distinct error 4425. Any other nonzero status, -1 included, maps
    // to the generic operation failure. A taskCreate failure leaves `error` as it was.
    error = status == 2 ? static_cast<WEBAPI_BACKUP_ERR>(4425) : WEBAPI_BACKUP_ERR_OPERATION_FAILED;
    LogToolFailure(status, args, secret);
  } else if (ImportTaskMgr::taskCreate(file, bvsId) < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskCreate() failed, szImportPath=[%s]", kSource,
           __LINE__, file.c_str());
  } else {
    created = true;
  }
  // Deletion runs on every branch and only after taskCreate has been given the file; moving it
  // earlier would delete the file before it is imported.
  RemoveAll(folder.c_str());
  return created;
}

}  // namespace

bool BvsCacheEnum(const KORR::Backup::Task &task, Repository &repository,
                  const std::string &targetId, const std::string &versionId, std::string &bvsId,
                  WEBAPI_BACKUP_ERR &error) {
  // A caller that already holds an id skips the fetch entirely, and no new import task is made.
  if (!bvsId.empty()) {
    return true;
  }
  const std::string type = repository.getTransferType();
  if (type == Repository::SZV_TRANS_IMAGE_LOCAL || type == Repository::SZV_TRANS_IMAGE_REMOTE) {
    return MultiVersionBvsCacheEnum(task, repository, targetId, versionId, bvsId, error);
  }
  return SingleVersionBvsCacheEnum(task, repository, targetId, versionId, bvsId);
}

bool SingleVersionBvsCacheEnum(const KORR::Backup::Task &task, const Repository &repository,
                               const std::string &targetId, const std::string &versionId,
                               std::string &bvsId) {
  std::shared_ptr<KORR::Backup::TransferAgent> agent =
      KORR::Backup::TransferAgent::factory(repository);
  if (!agent) {
    return false;
  }
  KORR::Backup::ScopedTempFile file("", true);
  // Example: target "t1" and version "42" read the remote file "t1/@app/42".
  const std::string remote = targetId + "/@app/" + versionId;
  agent->setTransferOption(task);
  if (!agent->fileExists(remote) || !agent->receiveFile(remote, file.getPath())) {
    return false;
  }
  return ImportTaskMgr::taskCreate(file.getPath(), bvsId) >= 0;
}

bool MultiVersionBvsCacheEnum(const KORR::Backup::Task &, Repository &repository,
                              const std::string &targetId, const std::string &versionId,
                              std::string &bvsId, WEBAPI_BACKUP_ERR &error) {
  // The target id is set before the options are serialized for the remote tool below, so that JSON
  // carries it.
  repository.setOption("target_id", targetId, false);
  const std::string transfer = repository.getTransferType();
  const bool cloud = repository.getTargetType() == Repository::SZV_TARGET_CLOUD;
  std::string volume;
  // Only non-cloud targets need the remote volume, which the local tool passes as --repo-volume;
  // for cloud targets `volume` stays empty.
  if (!cloud && !repository.getOptions()->optGet(Repository::SZK_REMOTE_VOLUME, volume)) {
    return false;
  }
  if (transfer == Repository::SZV_TRANS_IMAGE_REMOTE) {
    std::string folder;
    if (TmpFolderGet(folder) != 0) {
      syslog(LOG_ERR, "%s:%d TmpFolderGet() failed", kSource, __LINE__);
      return false;
    }
    std::vector<std::string> args = {
        kImgBackupTool, "-w",      "overwrite", "-K",   repository.getOptions()->optToJsonString(),
        "-c",           kFileName, "-d",        folder, "-v",
        versionId};
    std::string debug;
    if (KORR::Backup::Protocol::DebugHelper::DebugEnable(debug)) {
      args.push_back(debug);
    }
    // Index 4 is the options JSON, which LogToolFailure shows as "***". The output path is the
    // folder and kFileName concatenated directly.
    return FetchByImageTool(args, 4, folder, folder + kFileName, bvsId, error);
  }
  // This test sits before the image-local one, so a cloud target with the image-local transfer
  // type still uses the cloud mover.
  if (cloud) {
    return version_cloud_config_download(repository, targetId, versionId, bvsId) >= 0;
  }
  if (transfer == Repository::SZV_TRANS_IMAGE_LOCAL) {
    std::string folder;
    if (TmpFolderGet(folder) != 0) {
      syslog(LOG_ERR, "%s:%d TmpFolderGet() failed", kSource, __LINE__);
      return false;
    }
    const std::string file = folder + kFileName;
    std::vector<std::string> args = {
        kImgBkpTool, "--restore-config", "--repo-volume", volume, "-t", targetId,
        "-v",        versionId,          "--config-path", file};
    // args.size() is past the last index, so a failure logs every argument; this vector carries no
    // options JSON.
    return FetchByImageTool(args, args.size(), folder, file, bvsId, error);
  }
  // Other transfer types yield false with `error` unchanged.
  return false;
}

int version_cloud_config_download(const Repository &repository, const std::string &targetId,
                                  const std::string &versionId, std::string &bvsId) {
  std::string folder;
  if (tmp_folder_get(folder) != 0) {
    syslog(LOG_ERR, "%s:%d tmp_folder_get() failed", kSource, __LINE__);
    return -1;
  }
  const std::string file = folder + kFileName;
  std::vector<std::string> args = {
      kBkpMvTool, "restoreCfg", repository.getOptions()->optToJsonString(),
      targetId,   versionId,    file};
  int result = 0;
  int status = RunTool(args);
  if (status != 0) {
    // Index 2 of this vector is the options JSON, masked in the log.
    LogToolFailure(status, args, 2);
    result = -1;
  } else if (ImportTaskMgr::taskCreate(file, bvsId) < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskCreate() failed, szImportPath=[%s]", kSource,
           __LINE__, file.c_str());
    result = -1;
  }
  // The folder goes on success and failure alike, after the import task was made from its file.
  RemoveAll(folder.c_str());
  return result;
}
