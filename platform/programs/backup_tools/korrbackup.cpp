// Stand-in for the platform's backup tool "/usr/korr/bin/korrbackup" (the
// appliance supplies the real one), for the repositories the backup
// library serves here ("local" and "image_local").
//
//   korrbackup --backup TASK_ID    backs the task's folders up into a new
//                                  version of its target
//   korrbackup --cancel-backup     ends every running backup, waits for
//                                  them (one past its end finishes), and
//                                  exits 0 (also when none runs)
//
// A version is a folder of the target named by its id, holding the backed-
// up folders under their share names and the manifest "version.json"
// ({"time", "status", "modify"}), which says "backing up" until the copy is
// complete. The unit's configuration backup goes with each version: into
// "@app/configbackup.bvs" of an image version, into "@app/VERSION_ID" of a
// local target, whose index "@app/_Korr_ConfbkpInfo.db" lists it. While it runs the tool keeps the
// task's job record (state and pid) and progress record; at the end it stores the last result and
// writes the backup log line. A canceled or failed backup leaves no
// version behind. Before the manifest says the version is complete, the
// tool marks its job finishing under the job's lock: a cancel accepted
// before ends the backup canceled, one after finds nothing to cancel.
// Failures exit 1 with the reason in the system log. For tests and the
// samples, the library's fault record can hold a backup before it copies
// until it is canceled (Held).
//
// A version holds the source's owners, modes, times and extended
// attributes (tool_util.h), the folders above the backed-up ones included; a
// folder more than kMaxTreeDepth levels below the version folder, where
// neither a restore nor the tree remover reaches, is left out with a log
// line naming it, as an entry that vanishes while it is copied, and the
// rest is backed up. A backup that left folders out (those, or a backup
// folder that itself lies too deep) makes its version "partial" and writes
// the backup log's warning "backup_partial" with their count; its last
// result stays "success". An entry that vanished leaves the version whole.
// The version folder itself and its "@app" are root's alone (0700). Its
// data is synced once, before the manifest says it is complete. The
// running backup holds its version folder alone (version_lock.h) until it
// is complete: the next backup of the target removes a version folder of
// root's that no process holds and whose manifest is missing or says
// "backing up", with its configuration backup. The scratch folder of the
// configuration backup is held the same way (base/scratch_folder.h) and
// swept by the next export.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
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
#include "base/scratch_folder.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "config_export.h"
#include "korr/share.h"
#include "local_destination.h"
#include "tool_util.h"
#include "version_lock.h"

namespace {

using KORR::Backup::internal::IsVersionName;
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

// The manifest's status of the version folder `id`; kVersionNone when it
// has none (or one that does not read).
int ManifestStatus(int target_fd, const std::string &id) {
  UniqueFd fd(korr::io::OpenRegularBeneath(target_fd, id + "/" + kManifest));
  Json::Value manifest;
  if (!fd.ok() ||
      !korr::backup_tools::ParseJson(korr::io::ReadToEnd(fd.get(), 64 * 1024), manifest) ||
      !manifest.isObject() || !manifest["status"].isInt())
    return kVersionNone;
  return manifest["status"].asInt();
}

// Holds the target while versions are swept or made in it: the lock of its
// root-only lock file (version_lock.h), never of the folder a user may open.
// Other backups hold it only for moments; a cancel ends the wait.
class TargetLock {
 public:
  explicit TargetLock(int target_fd) {
    korr::backup_tools::CancelEndsWaits cancel_ends_wait;
    while (!korr::backup_tools::CancelRequested() && !lock_.Take(target_fd, LOCK_EX) &&
           errno == EINTR) {
    }
  }
  bool held() const { return lock_.held(); }

 private:
  internal::FolderLock lock_;
};

// How a backup copies its sources: a folder too deep to be restored or
// removed again is left out, and the rest of the share is backed up.
korr::backup_tools::TreeCopier::Options CopyOptions() {
  korr::backup_tools::TreeCopier::Options options;
  options.leave_out_deep = true;
  return options;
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
    if (!Prepare() || !Measure() || !MakeVersion() || !CopySources() || !StoreConfiguration() ||
        !Finish()) {
      result = canceled_ || korr::backup_tools::CancelRequested() ? "cancel" : "failed";
      Discard();
    }
    time_t end = time(nullptr);
    Progress(result, end);
    LastBackupResultSet(task_id_, result, start_, end);
    if (std::string(result) != "success")
      writeLogBackupResult(task_, result, "");
    else if (LeftOut() == 0)
      writeLogBackupResult(task_, result, "version [" + version_id_ + "]");
    else
      writeLogBackupResult(
          task_, "partial",
          "version [" + version_id_ + "]: " + std::to_string(LeftOut()) +
              (LeftOut() == 1 ? " folder and all below it" : " folders and all below them") +
              " left out");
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
    // Versions go only into a target root made and alone may change, and
    // that is this task's.
    errno = 0;
    target_.reset(internal::OpenTaskTarget(dest, target_id, {task_}));
    if (!target_.ok() || fstat(target_.get(), &target_st_) != 0)
      return Fail("korrbackup: cannot open target [%s] at %s: %s", target_id.c_str(),
                  dest.Path().c_str(), errno != 0 ? strerror(errno) : "refused");
    // What cut-off version deletes left, then killed backups.
    internal::FinishVersionDeletes(target_.get(), target_id, !image_);
    SweepUnfinished();
    return OpenSources();
  }

  // What killed backups left in the target: version folders of root's,
  // closed as this tool makes them, that no live backup holds and whose
  // manifest does not say they are complete.
  void SweepUnfinished() {
    TargetLock lock(target_.get());
    if (!lock.held())
      return;
    for (const auto &name : KORR::Backup::internal::SubFolders(target_.get())) {
      struct stat st;
      if (!IsVersionName(name) || fstatat(target_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ||
          !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
        continue;
      // A complete version is not even locked: a restore may hold it.
      if (!IsUnfinished(name))
        continue;
      UniqueFd folder(
          openat(target_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.ok() || !internal::LockVersionAlone(folder.get()))
        continue;  // a live backup holds it
      // Its backup may have finished since.
      if (IsUnfinished(name)) {
        syslog(LOG_WARNING, "korrbackup: removing version [%s] that a killed backup left",
               name.c_str());
        RemoveVersion(name);
      }
      internal::UnlockVersion(folder.get());
    }
  }

  bool IsUnfinished(const std::string &id) const {
    const int status = ManifestStatus(target_.get(), id);
    return status == kVersionNone || status == kVersionBackup;
  }

  // What the copy will need, against what the target's volume has.
  bool Measure() {
    Progress("scanning", 0);
    copier_.Exclude(target_st_);
    korr::backup_tools::TreeTotals totals;
    for (const auto &source : sources_) {
      UniqueFd parent(OpenParent(source));
      if (!parent.ok())
        return Fail("korrbackup: cannot open backup folder [/%s]: %s", source.share.c_str(),
                    strerror(errno));
      if (!copier_.Measure(parent.get(), source.parts.empty() ? "" : source.parts.back(),
                           DestParts(source).size(), totals))
        return Fail("korrbackup: backup of [/%s] failed", source.share.c_str());
    }
    total_ = totals.bytes;
    uint64_t free = korr::backup_tools::FreeBytes(target_.get());
    if (totals.allocated > free)
      return Fail(
          "korrbackup: not enough space on the destination: the backup needs %llu bytes, "
          "%llu are free",
          static_cast<unsigned long long>(totals.allocated), static_cast<unsigned long long>(free));
    return true;
  }

  bool MakeVersion() {
    TargetLock lock(target_.get());
    if (!lock.held())
      return korr::backup_tools::CancelRequested()
                 ? Fail("korrbackup: backup of task [%d] canceled", task_id_)
                 : Fail("korrbackup: cannot lock target [%s]: %s", task_.getTargetId().c_str(),
                        strerror(errno));
    version_id_ = NewVersionId(target_.get(), start_);
    if (mkdirat(target_.get(), version_id_.c_str(), 0700) != 0)
      return Fail("korrbackup: cannot make version [%s]: %s", version_id_.c_str(), strerror(errno));
    made_ = true;
    version_.reset(openat(target_.get(), version_id_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held for as long as this backup lives, so no other sweeps it.
    if (!version_.ok() || !internal::LockVersionAlone(version_.get()) ||
        !WriteManifest(version_.get(), start_, kVersionBackup, 0))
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

  bool OpenSources() {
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
      // The folders above it would lie too deep in the version.
      if (DestParts(source).size() > static_cast<size_t>(korr::io::kMaxTreeDepth)) {
        syslog(LOG_WARNING, "left out [%s]: it lies more than %d folders deep",
               folder.substr(0, 1024).c_str(), korr::io::kMaxTreeDepth);
        ++sources_left_out_;
        continue;
      }
      sources_.push_back(std::move(source));
    }
    return true;
  }

  // Where a source's parent goes in the version: the share, then the
  // folders above the source.
  static std::vector<std::string> DestParts(const Source &source) {
    std::vector<std::string> parts{source.share};
    parts.insert(parts.end(), source.parts.begin(),
                 source.parts.end() - (source.parts.empty() ? 0 : 1));
    return parts;
  }

  // The folder of the source's parent (the share for a whole share).
  static int OpenParent(const Source &source) {
    std::string relative;
    for (size_t i = 0; i + 1 < source.parts.size(); ++i)
      relative += (i ? "/" : "") + source.parts[i];
    return korr::io::OpenBeneath(source.share_fd.get(), relative, O_RDONLY | O_DIRECTORY);
  }

  bool CopySources() {
    Progress("backup", 0);
    if (Held())
      korr::backup_tools::WaitForCancel();
    if (korr::backup_tools::CancelRequested())
      return Fail("korrbackup: backup of task [%d] canceled", task_id_);
    // The share's folder and those above the source are made like the
    // source's.
    korr::backup_tools::FolderMaker maker;
    for (const auto &source : sources_) {
      UniqueFd parent(OpenParent(source));
      if (!parent.ok())
        return Fail("korrbackup: cannot open backup folder [/%s]: %s", source.share.c_str(),
                    strerror(errno));
      UniqueFd src(dup(source.share_fd.get()));
      UniqueFd dest(src.ok() ? maker.Open(version_.get(), source.share, src.get()) : -1);
      for (size_t i = 0; i + 1 < source.parts.size() && dest.ok(); ++i) {
        src.reset(korr::io::OpenBeneath(src.get(), source.parts[i], O_RDONLY | O_DIRECTORY));
        dest.reset(src.ok() ? maker.Open(dest.get(), source.parts[i], src.get()) : -1);
      }
      if (!dest.ok())
        return Fail("korrbackup: cannot make [%s] in the version: %s", source.share.c_str(),
                    strerror(errno));
      copier_.SetDestination(version_.get(), DestParts(source));
      bool copied = source.parts.empty() ? copier_.CopyChildren(parent.get(), dest.get())
                                         : copier_.CopyEntry(parent.get(), source.parts.back(),
                                                             dest.get(), source.parts.back());
      if (!copied) {
        return copier_.canceled()
                   ? Fail("korrbackup: backup of task [%d] canceled", task_id_)
                   : Fail("korrbackup: backup of [/%s] failed", source.share.c_str());
      }
    }
    maker.SetTimes();
    done_ = copier_.bytes();
    return true;
  }

  // The library's fault record holds a backup before it copies
  // ({"backupCopy": {"hold": true}}): it waits, its version made, until it
  // is canceled, so that a cancel meets it before its end whatever the load.
  static bool Held() {
    Json::Value fault;
    return KORR::Backup::FaultFor("backupCopy", fault) && fault["hold"] == true;
  }

  // The unit's configuration backup, made in a scratch folder and copied
  // into the destination by descriptor.
  bool StoreConfiguration() {
    if (korr::backup_tools::CancelRequested())
      return Fail("korrbackup: backup of task [%d] canceled", task_id_);
    Progress("config", 0);
    // Held while this process lives; the next export sweeps it after a
    // kill.
    char scratch[] = "/tmp/BKP_TEMP_XXXXXX";
    if (!korr::io::ScratchFolderMake(scratch))
      return Fail("korrbackup: cannot make a scratch folder: %s", strerror(errno));
    std::string file = std::string(scratch) + "/" + kConfigName;
    bool ok = korr::backup_tools::ExportConfiguration(file.c_str());
    if (!ok)
      Fail("korrbackup: the configuration backup failed");
    UniqueFd scratch_fd(open(scratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (ok) {
      // Image: "@app/configbackup.bvs" in the version; local: "@app/ID" of
      // the target.
      int parent = image_ ? version_.get() : target_.get();
      if (mkdirat(parent, "@app", 0700) != 0 && errno != EEXIST)
        ok = false;
      UniqueFd app(ok ? openat(parent, "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -1);
      korr::backup_tools::TreeCopier copier({});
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
    if (tmp.ok() && korr::io::RemoveTreeAt(tmp.get(), scratch + 5))
      korr::io::ScratchFolderRelease(scratch);
    return ok;
  }

  bool Finish() {
    if (korr::backup_tools::CancelRequested())
      return Fail("korrbackup: backup of task [%d] canceled", task_id_);
    // The last point a cancel may stop the backup at: decided with the
    // job's record under its lock, so a cancel answered as accepted always
    // ends the backup canceled, and one that comes later is answered that
    // nothing is left to cancel.
    if (!BackupJobFinishing(task_id_, getpid())) {
      canceled_ = BackupTaskStatusGet(task_id_) == kJobCanceling;
      return canceled_ ? Fail("korrbackup: backup of task [%d] canceled", task_id_)
                       : Fail("korrbackup: the job of task [%d] is not recorded", task_id_);
    }
    // The copied data is made lasting once, then the manifest that says
    // the version is complete, or partial when folders were left out.
    if (syncfs(version_.get()) != 0 ||
        !WriteManifest(version_.get(), start_, LeftOut() == 0 ? kVersionSuccess : kVersionPartial,
                       done_) ||
        fsync(version_.get()) != 0)
      return Fail("korrbackup: cannot finish version [%s]: %s", version_id_.c_str(),
                  strerror(errno));
    // Complete: no sweep takes it, and restores and deletes may have it.
    internal::UnlockVersion(version_.get());
    return true;
  }

  // Folders the version lacks on purpose: too deep, below a backup folder
  // or the backup folder itself.
  size_t LeftOut() const { return copier_.left_out() + sources_left_out_; }

  // No half version stays: the folder (and a local target's configuration
  // backup of it) goes.
  void Discard() {
    if (made_ && target_.ok())
      RemoveVersion(version_id_);
  }

  // A version folder and a local target's configuration backup of it.
  void RemoveVersion(const std::string &id) {
    if (!korr::io::RemoveTreeAt(target_.get(), id))
      Fail("korrbackup: cannot remove the unfinished version [%s]: %s", id.c_str(),
           strerror(errno));
    // The row before the file, so that no row names a file that is gone.
    if (!image_) {
      UniqueFd app(openat(target_.get(), "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (app.ok() && fstatat(app.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          internal::ConfIndexChange(target_.get(), id, -1))
        unlinkat(app.get(), id.c_str(), 0);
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
  struct stat target_st_ {};
  std::vector<Source> sources_;
  size_t sources_left_out_ = 0;
  korr::backup_tools::TreeCopier copier_{CopyOptions(), [this](uint64_t bytes) {
                                           done_ = bytes;
                                           if (time(nullptr) != shown_) {
                                             shown_ = time(nullptr);
                                             Progress("backup", 0);
                                           }
                                         }};
  time_t shown_ = 0;
  UniqueFd version_;
  std::string version_id_;
  bool made_ = false;
  bool canceled_ = false;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

int CancelBackups() {
  std::list<Task> tasks;
  Task::list(tasks);
  std::vector<int> running;
  for (const auto &task : tasks) {
    // A backup that has passed its end cannot be canceled: it ends by
    // itself, and is waited for as the others.
    if (BackupTaskStatusGet(task.getId()) != 0) {
      TaskBackupCancel(task.getId());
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
  korr::backup_tools::RaiseDescriptorLimit();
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
