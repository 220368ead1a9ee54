// Stand-in for the platform's backup tool "/usr/korr/bin/korrbackup" (the
// appliance supplies the real one), for the repositories the backup
// library serves here ("local" and "image_local").
//
//   korrbackup --backup TASK_ID    backs the task's folders up into a new
//                                  version of its target
//   korrbackup --cancel-backup     ends every running backup, waits for
//                                  them, and exits 0 (also when none runs)
//
// A version is a folder of the target named by its id, holding the backed-
// up folders under their share names and the manifest "version.json"
// ({"time", "status", "modify"}), which says "backing up" until the copy is
// complete. The unit's configuration backup goes with each version: into
// "@app/configbackup.bvs" of an image version, into "@app/VERSION_ID" of a
// local target, whose index "@app/_Korr_ConfbkpInfo.db" lists it. While it runs the tool keeps the
// task's job record (state and pid) and progress record; at the end it stores the last result and
// writes the backup log line. A canceled or failed backup leaves no
// version behind. Failures exit 1 with the reason in the system log.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "config_export.h"
#include "korr/share.h"
#include "local_destination.h"
#include "tool_util.h"

namespace {

using korr::backup_tools::Fail;
using korr::io::UniqueFd;
using namespace KORR::Backup;

constexpr const char *kManifest = "version.json";
constexpr const char *kConfigName = "configbackup.bvs";
// How long --cancel-backup waits for a backup to end.
constexpr int kCancelWaitSeconds = 60;

// Writes the manifest of a version in place (temporary name, rename).
bool WriteManifest(int version_fd, time_t time, int status, uint64_t modify) {
  Json::Value manifest(Json::objectValue);
  manifest["time"] = static_cast<Json::Int>(time);
  manifest["status"] = status;
  manifest["modify"] = static_cast<Json::UInt64>(modify);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, manifest) + "\n";
  const char *temp = ".version.json.new";
  unlinkat(version_fd, temp, 0);
  UniqueFd fd(openat(version_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  bool ok = fd.ok() && korr::io::WriteAll(fd.get(), text.data(), text.size(), EIO) &&
            fsync(fd.get()) == 0 && close(fd.release()) == 0 &&
            renameat(version_fd, temp, version_fd, kManifest) == 0;
  if (!ok)
    unlinkat(version_fd, temp, 0);
  return ok;
}

std::string NewVersionId(int target_fd, time_t now) {
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string id = stamp;
  struct stat st;
  for (int n = 1; fstatat(target_fd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n)
    id = std::string(stamp) + "_" + std::to_string(n);
  return id;
}

class Backup {
 public:
  explicit Backup(int task_id) : task_id_(task_id) {}

  int Run() {
    start_ = time(nullptr);
    if (!task_.load(task_id_)) {
      Fail("korrbackup: no backup task [%d]", task_id_);
      return 1;
    }
    BackupJobStateSet(task_id_, kJobBackingUp, getpid());
    const char *result = "success";
    if (!Prepare() || !CopySources() || !StoreConfiguration() || !Finish()) {
      result = korr::backup_tools::CancelRequested() ? "cancel" : "failed";
      Discard();
    }
    time_t end = time(nullptr);
    Progress(result, end);
    LastBackupResultSet(task_id_, result, start_, end);
    writeLogBackupResult(task_, result,
                         version_id_.empty() || std::string(result) != "success"
                             ? std::string()
                             : "version [" + version_id_ + "]");
    BackupJobStateSet(task_id_, 0, getpid());
    if (std::string(result) == "cancel")
      syslog(LOG_ERR, "korrbackup: backup of task [%d] canceled", task_id_);
    return std::string(result) == "success" ? 0 : 1;
  }

 private:
  bool Prepare() {
    if (!repository_.load(task_.getRepositoryId()))
      return Fail("korrbackup: task [%d] has no repository", task_id_);
    const std::string type = repository_.getTransferType();
    image_ = type == Repository::SZV_TRANS_IMAGE_LOCAL;
    if (!image_ && type != Repository::SZV_TRANS_LOCAL)
      return Fail("korrbackup: transfer type [%s] is not served here", type.c_str());
    internal::Destination dest(repository_);
    const std::string target_id = task_.getTargetId();
    if (!dest.IsSet() || !internal::IsPlainName(target_id))
      return Fail("korrbackup: the destination of task [%d] is not usable", task_id_);
    target_.reset(dest.OpenFolder(target_id));
    if (!target_.ok())
      return Fail("korrbackup: cannot open target [%s] at %s: %s", target_id.c_str(),
                  dest.Path().c_str(), strerror(errno));
    version_id_ = NewVersionId(target_.get(), start_);
    if (mkdirat(target_.get(), version_id_.c_str(), 0755) != 0)
      return Fail("korrbackup: cannot make version [%s]: %s", version_id_.c_str(), strerror(errno));
    made_ = true;
    version_.reset(openat(target_.get(), version_id_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!version_.ok() || !WriteManifest(version_.get(), start_, kVersionBackup, 0))
      return Fail("korrbackup: cannot start version [%s]: %s", version_id_.c_str(),
                  strerror(errno));
    return true;
  }

  // One source folder: its share's folder, and the path below it.
  struct Source {
    std::string share;
    std::vector<std::string> parts;
    UniqueFd share_fd;
  };

  bool OpenSources(std::vector<Source> &sources) {
    for (const auto &folder : task_.getBackupFolder()) {
      Source source;
      if (!korr::backup_tools::SplitAbsolute(folder, source.parts) || source.parts.empty())
        return Fail("korrbackup: bad backup folder [%s]", folder.c_str());
      source.share = source.parts.front();
      source.parts.erase(source.parts.begin());
      char path[4096] = {};
      if (KORRSharePathGet(source.share.c_str(), path, sizeof path) < 0)
        return Fail("korrbackup: no share [%s]", source.share.c_str());
      source.share_fd.reset(korr::backup_tools::OpenFolderPath(path));
      if (!source.share_fd.ok())
        return Fail("korrbackup: cannot open share [%s] at %s: %s", source.share.c_str(), path,
                    strerror(errno));
      sources.push_back(std::move(source));
    }
    return true;
  }

  // The folder of the source's parent (the share for a whole share).
  static int OpenParent(const Source &source) {
    std::string relative;
    for (size_t i = 0; i + 1 < source.parts.size(); ++i)
      relative += (i ? "/" : "") + source.parts[i];
    return korr::io::OpenBeneath(source.share_fd.get(), relative, O_RDONLY | O_DIRECTORY);
  }

  bool CopySources() {
    std::vector<Source> sources;
    if (!OpenSources(sources))
      return false;
    Progress("scanning", 0);
    for (const auto &source : sources) {
      UniqueFd parent(OpenParent(source));
      if (parent.ok())
        total_ += source.parts.empty()
                      ? korr::backup_tools::ChildrenSize(parent.get())
                      : korr::backup_tools::TreeSize(parent.get(), source.parts.back());
    }
    time_t shown = 0;
    korr::backup_tools::TreeCopier copier(true, [&](uint64_t bytes) {
      done_ = bytes;
      if (time(nullptr) != shown) {
        shown = time(nullptr);
        Progress("backup", 0);
      }
    });
    Progress("backup", 0);
    for (const auto &source : sources) {
      UniqueFd parent(OpenParent(source));
      if (!parent.ok())
        return Fail("korrbackup: cannot open backup folder [/%s]: %s", source.share.c_str(),
                    strerror(errno));
      std::vector<std::string> dest_parts{source.share};
      dest_parts.insert(dest_parts.end(), source.parts.begin(),
                        source.parts.end() - (source.parts.empty() ? 0 : 1));
      UniqueFd dest(korr::backup_tools::MakeFolders(version_.get(), dest_parts));
      if (!dest.ok())
        return Fail("korrbackup: cannot make [%s] in the version: %s", source.share.c_str(),
                    strerror(errno));
      bool copied = source.parts.empty() ? copier.CopyChildren(parent.get(), dest.get())
                                         : copier.CopyEntry(parent.get(), source.parts.back(),
                                                            dest.get(), source.parts.back());
      if (!copied) {
        return copier.canceled() ? Fail("korrbackup: backup of task [%d] canceled", task_id_)
                                 : Fail("korrbackup: backup of [/%s] failed", source.share.c_str());
      }
    }
    done_ = copier.bytes();
    return true;
  }

  // The unit's configuration backup, made in a scratch folder and copied
  // into the destination by descriptor.
  bool StoreConfiguration() {
    if (korr::backup_tools::CancelRequested())
      return Fail("korrbackup: backup of task [%d] canceled", task_id_);
    Progress("config", 0);
    char scratch[] = "/tmp/korrbackup.XXXXXX";
    if (mkdtemp(scratch) == nullptr)
      return Fail("korrbackup: cannot make a scratch folder: %s", strerror(errno));
    std::string file = std::string(scratch) + "/" + kConfigName;
    bool ok = korr::backup_tools::ExportConfiguration(file.c_str());
    if (!ok)
      Fail("korrbackup: the configuration backup failed");
    UniqueFd scratch_fd(open(scratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (ok) {
      // Image: "@app/configbackup.bvs" in the version; local: "@app/ID" of
      // the target.
      UniqueFd app(
          korr::backup_tools::MakeFolders(image_ ? version_.get() : target_.get(), {"@app"}));
      korr::backup_tools::TreeCopier copier(true);
      ok = app.ok() && scratch_fd.ok() &&
           copier.CopyEntry(scratch_fd.get(), kConfigName, app.get(),
                            image_ ? kConfigName : version_id_);
      // A local target lists its versions by the index of its
      // configuration backups.
      ok = ok && (image_ || internal::ConfIndexChange(target_.get(), version_id_, start_));
      if (!ok)
        Fail("korrbackup: cannot store the configuration backup: %s", strerror(errno));
    }
    UniqueFd tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tmp.ok())
      korr::io::RemoveTreeAt(tmp.get(), scratch + 5);
    return ok;
  }

  bool Finish() {
    if (korr::backup_tools::CancelRequested())
      return Fail("korrbackup: backup of task [%d] canceled", task_id_);
    if (!WriteManifest(version_.get(), start_, kVersionSuccess, done_))
      return Fail("korrbackup: cannot finish version [%s]: %s", version_id_.c_str(),
                  strerror(errno));
    return true;
  }

  // No half version stays: the folder (and a local target's configuration
  // backup of it) goes.
  void Discard() {
    if (!made_ || !target_.ok())
      return;
    if (!korr::io::RemoveTreeAt(target_.get(), version_id_))
      Fail("korrbackup: cannot remove the unfinished version [%s]: %s", version_id_.c_str(),
           strerror(errno));
    if (!image_) {
      UniqueFd app(openat(target_.get(), "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (app.ok() && unlinkat(app.get(), version_id_.c_str(), 0) == 0)
        internal::ConfIndexChange(target_.get(), version_id_, -1);
    }
  }

  void Progress(const std::string &stage, time_t end) {
    Json::Value record(Json::objectValue);
    record["start_time"] = std::to_string(start_);
    if (end != 0)
      record["end_time"] = std::to_string(end);
    record["total_size"] = std::to_string(total_);
    record["processed_size"] = std::to_string(done_);
    record["transmitted_size"] = std::to_string(done_);
    record["stage"] = stage;
    BackupProgressSet(task_id_, record);
    // A canceled job keeps its "canceling" state until it ends.
    if (end == 0 && !korr::backup_tools::CancelRequested())
      BackupJobStateSet(task_id_, kJobBackingUp, getpid());
  }

  int task_id_;
  Task task_;
  Repository repository_;
  bool image_ = false;
  time_t start_ = 0;
  UniqueFd target_;
  UniqueFd version_;
  std::string version_id_;
  bool made_ = false;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

int CancelBackups() {
  std::list<Task> tasks;
  Task::list(tasks);
  std::vector<int> running;
  for (const auto &task : tasks) {
    if (BackupTaskStatusGet(task.getId()) != 0) {
      if (TaskBackupCancel(task.getId()) != 0 && BackupTaskStatusGet(task.getId()) != 0) {
        Fail("korrbackup: cannot cancel the backup of task [%d]", task.getId());
        return 1;
      }
      running.push_back(task.getId());
    }
  }
  for (int id : running) {
    int waited = 0;
    while (BackupTaskStatusGet(id) != 0) {
      if (waited++ >= kCancelWaitSeconds * 10) {
        Fail("korrbackup: the backup of task [%d] did not end", id);
        return 1;
      }
      usleep(100 * 1000);
    }
  }
  return 0;
}

int Usage() {
  Fail("usage: korrbackup --backup TASK_ID | --cancel-backup");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  korr::backup_tools::InstallCancelHandler();
  umask(022);
  korr::backup_tools::Arguments args(argc, argv);
  if (argc == 2 && args.Has("--cancel-backup"))
    return CancelBackups();
  std::string id;
  if (argc != 3 || !args.Value("--backup", id))
    return Usage();
  char *end = nullptr;
  long task_id = strtol(id.c_str(), &end, 10);
  if (id.empty() || *end != '\0' || task_id <= 0 || task_id > 0x7fffffff)
    return Usage();
  return Backup(static_cast<int>(task_id)).Run();
}
