// The import task manager: task records, their working folders and the
// detection of a backup's format.
#include "confbkp/import_task_mgr.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/process_identity.h"
#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "platform/file_copy.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

namespace {

constexpr char kSource[] = "confbkp/import_task_mgr";
// Room left free on the working folder's file system after an unpack: the
// room an import task asks of its temporary folder.
constexpr int kUnpackMarginMb = 20;
// The lock file of RunLock, and how long a holder waits for it (seconds).
constexpr char kRunLockPath[] = "/run/confbkp_restore.lock";
constexpr int kRunLockWait = 30;
// What taskCreate records; everything else of a record belongs to a run.
constexpr const char *kTaskProperties[] = {"root", "untar_folder", "version"};
// What a run records through RestoreStatus and taskStart.
constexpr const char *kRunProperties[] = {"status",
                                          "percentage",
                                          "next_percentage",
                                          "current_service",
                                          "current_service_count",
                                          "total_service_count",
                                          "failed_services",
                                          "err_code",
                                          "detail_in_log"};

// Compares only the first strlen(prefix) bytes, and strncmp stops at the end of text, so a shorter
// text fails: "confbkp_" tested against "confbkp_bkp_" differs at its terminator.
bool StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// An id this module may open: an import task, and with `backup` also a
// configuration backup task. The store checks the characters.
bool IsOurId(const char *szId, bool backup) {
  // Only the prefix is checked. "confbkp_bkp_7" passes with backup true but fails with false, so
  // the members that take only import ids never open a backup task's record.
  return StartsWith(szId, ImportTaskMgr::kRestorePrefix) ||
         (backup && StartsWith(szId, ImportTaskMgr::kBackupPrefix));
}

// lstat rather than stat, so a symbolic link to a folder reports a link and is refused. The
// detection in UntarBvs and the root check in taskRemove rely on this.
bool IsFolder(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The unknown ending of a detection.
int UnknownVersion(KXM::Task *pTask) {
  // Every failed detection ends here, so the record is left with the unknown version instead of a
  // partial one. It returns -1, which callers pass straight back.
  pTask->setProperty("version", "confbkp_unknown");
  return -1;
}

// "version" from the "conf_version" of a ConfigBkp folder's config_info.
int StoreVersionDetect(const std::string &folder, KXM::Task *pTask) {
  // config_info sits inside the ConfigBkp folder. Without it the format cannot be read.
  std::string info = folder + "/config_info";
  if (!ConfBkpPathExists(info)) {
    confbkp_message(0, "%s:%d unknown version", kSource, __LINE__);
    return UnknownVersion(pTask);
  }
  char version[64] = {};
  if (ConfBkpInfoValueGet(info.c_str(), "conf_version", version, sizeof version) <= 0) {
    confbkp_message(0, "%s:%d KLIBCFileGetKeyValue() failed!! szPath=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, info.c_str(), CONFBKP_KORRERR);
    return UnknownVersion(pTask);
  }
  char *end = nullptr;
  errno = 0;
  // Uses strtol with end and errno checks, so an empty value, "4x" or one out of long range is
  // refused. For example, "3" gives confbkp_v3, "4" gives confbkp_v4 and "7" gives confbkp_future.
  long number = strtol(version, &end, 10);
  if (end == version || *end != '\0' || errno != 0) {
    confbkp_message(0, "%s:%d Fail to strtol() with szVersion=[%s], err=[%d/%m]", kSource, __LINE__,
                    version, errno);
    return UnknownVersion(pTask);
  }
  pTask->setProperty("version", number <= 4 ? "confbkp_v" + std::to_string(number)
                                            : std::string("confbkp_future"));
  // untar_folder is written only once a version was read. A failed detection here writes only the
  // unknown version.
  pTask->setProperty("untar_folder", folder);
  return 0;
}

// Wraps KORRFileCopy with flags 0. Any non-negative return is success, and a failure logs both
// paths with the library error.
bool CopyFile(const std::string &source, const std::string &dest) {
  if (KORRFileCopy(source.c_str(), dest.c_str(), 0) >= 0)
    return true;
  confbkp_message(
      0, "%s:%d KORRFileCopy() failed, szSrcFile=[%s], szDestFile=[%s], korrerr=[0x%04X %s:%d]",
      kSource, __LINE__, source.c_str(), dest.c_str(), CONFBKP_KORRERR);
  return false;
}

}  // namespace

bool ImportTaskMgr::IsTaskAlive(const char *szId) {
  if (szId == nullptr || szId[0] == '\0') {
    confbkp_message(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSource, __LINE__,
                    "__null != szId && '\\0' != szId[0]", 0);
    KLIBC_ERR(0x0D00);
    return false;
  }
  // Opened only when it exists: opening a record of the store creates it.
  std::unique_ptr<KXM::Task> task(taskGet(szId));
  if (!task)
    return false;
  // A finished task counts as dead even while its process runs. An unfinished one is alive only if
  // the recorded process is that same process, not a later one reusing the pid.
  return !task->isFinished() && IsProcessAlive(*task);
}

bool ImportTaskMgr::RecordProcess(KXM::Task *pTask, pid_t pid) {
  // The pid and its start go in one update, so they are stored together. Only endUpdate's result
  // is returned. A pid of 0 or below stores an empty "pid_start".
  pTask->beginUpdate();
  pTask->setCreatePid(pid);
  pTask->setProperty("pid_start", pid > 0 ? korr::io::ProcessStart(pid) : std::string());
  return pTask->endUpdate();
}

bool ImportTaskMgr::IsProcessAlive(const KXM::Task &task) {
  const pid_t pid = task.getCreatePid();
  // No pid recorded (0 or -1) is never alive. The checks below are then skipped.
  if (pid <= 0)
    return false;
  // A record written before starts were kept is judged by its write time,
  // as the backup library judges such a restore record: a process that
  // started later (after an upgrade's reboot, say) took the number then.
  if (!task.hasProperty("pid_start"))
    return korr::io::MayBeRecordedProcess(
        pid, std::string(korr::taskmgr::kRoot) + "/" + task.getOwner() + "/" + task.getId());
  // Compares the process's current start with the one recorded. A pid taken over by another
  // process therefore reads as dead.
  return korr::io::IsRecordedProcess(pid, task.getStringProperty("pid_start"));
}

bool ImportTaskMgr::IsConfigBackingup() {
  // Lists only ids beginning with the backup prefix and skips entries that are not strings. Each
  // id goes through IsTaskAlive, which opens and releases its record.
  Json::Value ids = KXM::TaskMgr(kOwner).getAllTaskId(kBackupPrefix);
  for (const auto &id : ids) {
    if (id.isString() && IsTaskAlive(id.asCString()))
      return true;
  }
  return false;
}

ImportTaskMgr::RunLock::RunLock() {
  // Waits up to kRunLockWait seconds. Any result other than 1 leaves fd_ at -1, so the destructor
  // unlocks nothing and the holder goes on without the lock.
  if (KLIBCFileLockTimeByFile(kRunLockPath, 1, kRunLockWait, &fd_) != 1) {
    confbkp_message(0, "%s:%d lock [%s] failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    kRunLockPath, CONFBKP_KORRERR);
    fd_ = -1;
  }
}

ImportTaskMgr::RunLock::~RunLock() {
  if (fd_ >= 0)
    KLIBCFileUnlockByFile(fd_);
}

int ImportTaskMgr::taskRunPrepare(const std::string &strId, pid_t holder) {
  CONFBKP_ARG_CHECK(!strId.empty(), "!strId.empty()", -1);
  // Held until return, so the alive check, the removal and the rewrite below run with no status
  // request between them.
  RunLock lock;
  // Only import ids are opened. A backup task id gives nullptr and ends as a failed lookup.
  std::unique_ptr<KXM::Task> task(IsOurId(strId.c_str(), false) ? taskGet(strId.c_str()) : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, strId.c_str());
    return -1;
  }
  // A live run is left untouched, and the caller gets 1.
  if (!task->isFinished() && IsProcessAlive(*task))
    return 1;
  // The record counts as having run when its create pid is not -1, it is finished, or it holds any
  // property a run writes. One such property is enough.
  bool ran = task->getCreatePid() != -1 || task->isFinished();
  for (const char *name : kRunProperties)
    ran = ran || task->hasProperty(name);
  if (!ran)
    return RecordProcess(task.get(), holder) ? 0 : -1;
  // The store cannot take a finished mark or a property back: the record
  // is made anew with what taskCreate recorded.
  Json::Value kept(Json::objectValue);
  // Keeps only the properties taskCreate wrote. A record holding version, root and status keeps
  // version and root.
  for (const char *name : kTaskProperties) {
    if (task->hasProperty(name))
      kept[name] = task->getProperty(name);
  }
  // If the removal fails, the old record stays as it was and nothing is rewritten.
  if (!task->remove()) {
    confbkp_message(0, "%s:%d removing the earlier run of task [%s] failed", kSource, __LINE__,
                    strId.c_str());
    return -1;
  }
  task = std::make_unique<KXM::Task>(kOwner, strId);
  task->beginUpdate();
  for (const std::string &name : kept.getMemberNames())
    task->setProperty(name, kept[name]);
  // RecordProcess's result is not checked here. The outcome rests on the validity check and
  // endUpdate below.
  RecordProcess(task.get(), holder);
  // A failure here comes after the earlier record was removed, so its run's traces are gone either
  // way.
  if (!task->isValid() || !task->endUpdate()) {
    confbkp_message(0, "%s:%d KXM::Task() failed, szId=[%s]", kSource, __LINE__, strId.c_str());
    return -1;
  }
  return 0;
}

KXM::Task *ImportTaskMgr::taskGet(const char *szId) {
  if (szId == nullptr || szId[0] == '\0')
    return nullptr;
  std::unique_ptr<KXM::Task> task;
  // Ids with neither prefix are never looked up, and they log as not existing.
  if (IsOurId(szId, true))
    task.reset(KXM::TaskMgr(kOwner).getTask(szId));
  if (!task) {
    confbkp_message(0, "%s:%d Task id[%s] does not exist", kSource, __LINE__, szId);
    return nullptr;
  }
  // Ownership of the new object passes to the caller.
  return task.release();
}

int ImportTaskMgr::UntarBvs(const char *szFile, const char *szWorkDir, KXM::Task *pTask) {
  CONFBKP_ARG_CHECK(szFile != nullptr, "__null != szFile", -1);
  CONFBKP_ARG_CHECK(szWorkDir != nullptr, "__null != szWorkDir", -1);
  CONFBKP_ARG_CHECK(pTask != nullptr, "__null != pTask", -1);
  const std::string work = szWorkDir;
  // What the archive unpacks to is known before anything is unpacked: more
  // than the cap, or more than the working folder has room for, is refused.
  uint64_t bytes = 0;
  uint64_t members = 0;
  // As the messages below say, 1 means too many bytes or entries or an over-long name, and 2 means
  // a member that is never unpacked. Other values go on to the space check.
  const int listed = ConfBkpTarListedSize(szFile, &bytes, &members);
  if (listed == 1) {
    confbkp_message(0,
                    "%s:%d Archive [%s] unpacks to more than %llu bytes or %llu entries, or "
                    "holds a name too long for a path",
                    kSource, __LINE__, szFile,
                    static_cast<unsigned long long>(kConfBkpMaxUnpackedBytes),
                    static_cast<unsigned long long>(kConfBkpMaxMembers));
    return UnknownVersion(pTask);
  }
  if (listed == 2) {
    confbkp_message(0,
                    "%s:%d Archive [%s] holds a member that is never unpacked (a \"..\" name, a "
                    "link out of the folder, a device)",
                    kSource, __LINE__, szFile);
    return UnknownVersion(pTask);
  }
  // Rounds bytes up to whole MiB and adds the margin. For example, 5 242 881 bytes gives (5 242
  // 881 + 1 048 575) >> 20 = 6, so 26 MiB is asked.
  int needed_mb = static_cast<int>((bytes + (1 << 20) - 1) >> 20) + kUnpackMarginMb;
  // An archive listing no bytes skips the space check.
  if (bytes > 0 && KORRBkpHasEnoughSpace(szWorkDir, needed_mb) != 0) {
    confbkp_message(0, "%s:%d No available space to untar configuration!", kSource, __LINE__);
    return UnknownVersion(pTask);
  }
  // An archive that does not unpack is taken as a version-1 settings file and copied whole. The 1
  // MiB check first separates a full disk from a file that is simply not an archive.
  if (ConfBkpUntarDir(szFile, szWorkDir) != 0) {
    if (KORRBkpHasEnoughSpace(szWorkDir, 1) != 0) {
      confbkp_message(0, "%s:%d No available space to untar configuration!", kSource, __LINE__);
      return UnknownVersion(pTask);
    }
    // The version is set before the copy. A failed copy then overwrites it with the unknown
    // version.
    pTask->setProperty("version", "confbkp_v1");
    std::string copy = work + "/configbackup.bvs";
    if (KORRFileCopy(szFile, copy.c_str(), 0) < 0) {
      confbkp_message(
          0,
          "%s:%d KORRFileCopy() failed, szImportPath=[%s], szNewPath=[%s], korrerr=[0x%04X %s:%d]",
          kSource, __LINE__, szFile, copy.c_str(), CONFBKP_KORRERR);
      return UnknownVersion(pTask);
    }
    pTask->setProperty("untar_folder", work);
    return 0;
  }
  // Only real folders count: an archive may carry a link of any name.
  if (IsFolder(work + "/ConfigBkp"))
    return StoreVersionDetect(work + "/ConfigBkp", pTask);
  if (IsFolder(work + "/Confbkp")) {
    pTask->setProperty("version", "confbkp_v3");
    pTask->setProperty("untar_folder", work + "/Confbkp");
    return 0;
  }
  // A version-2 archive: its configbackup file is renamed to configbackup.bvs, the name the
  // version-1 path and CopyTaskBvs also give it.
  if (IsFolder(work + "/backup")) {
    std::string folder = work + "/backup";
    pTask->setProperty("version", "confbkp_v2");
    pTask->setProperty("untar_folder", folder);
    std::string from = folder + "/configbackup";
    std::string to = folder + "/configbackup.bvs";
    // If configbackup is missing the rename fails. The version becomes unknown, though
    // untar_folder stays set.
    if (rename(from.c_str(), to.c_str()) != 0) {
      confbkp_message(0, "%s:%d rename() failed, szOldPath=[%s], szNewPath=[%s], errno=[%d/%m]",
                      kSource, __LINE__, from.c_str(), to.c_str(), errno);
      return UnknownVersion(pTask);
    }
    return 0;
  }
  confbkp_message(0, "%s:%d unknown version", kSource, __LINE__);
  return UnknownVersion(pTask);
}

int ImportTaskMgr::CopyTaskBvs(const char *szFolder, const char *szWorkDir, KXM::Task *pTask) {
  CONFBKP_ARG_CHECK(szFolder != nullptr, "__null != szFolder", -1);
  CONFBKP_ARG_CHECK(szWorkDir != nullptr, "__null != szWorkDir", -1);
  CONFBKP_ARG_CHECK(pTask != nullptr, "__null != pTask", -1);
  const std::string source = szFolder;
  const std::string work = szWorkDir;
  // untar_folder is the working folder itself, and it is set before any copy, so it stays set when
  // a copy fails.
  pTask->setProperty("untar_folder", work);
  if (!CopyFile(source + "/configbackup.bvs", work + "/configbackup.bvs"))
    return -1;
  // The user database decides between version 1 and version 2. For version 2 the encrypt file is
  // copied only when it is present.
  if (!ConfBkpPathExists(source + "/_Korr_UserBkp.db")) {
    pTask->setProperty("version", "confbkp_v1");
    return 0;
  }
  pTask->setProperty("version", "confbkp_v2");
  if (!CopyFile(source + "/_Korr_UserBkp.db", work + "/_Korr_UserBkp.db"))
    return -1;
  if (ConfBkpPathExists(source + "/encrypt") && !CopyFile(source + "/encrypt", work + "/encrypt"))
    return -1;
  return 0;
}

int ImportTaskMgr::taskVersionGet(const char *szId, std::string &strVersion) {
  CONFBKP_ARG_CHECK(szId != nullptr && szId[0] != '\0', "__null != szId", -1);
  std::unique_ptr<KXM::Task> task(IsOurId(szId, false) ? taskGet(szId) : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, szId);
    strVersion = "confbkp_unknown";
    return -1;
  }
  // An empty property is treated like a missing one.
  std::string version = task->getStringProperty("version", "");
  if (version.empty()) {
    confbkp_message(0, "%s:%d get task[%s] property[%s] failed", kSource, __LINE__, szId,
                    "version");
    strVersion = "confbkp_unknown";
    return -1;
  }
  strVersion = version;
  return 0;
}

int ImportTaskMgr::taskInfoGet(const char *szId, const char *szInfoPath) {
  CONFBKP_ARG_CHECK(szId != nullptr && szId[0] != '\0', "__null != szId", -1);
  CONFBKP_ARG_CHECK(szInfoPath != nullptr, "__null != szInfoPath", -1);
  std::unique_ptr<KXM::Task> task(IsOurId(szId, false) ? taskGet(szId) : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, szId);
    return -1;
  }
  std::string version = task->getStringProperty("version", "");
  std::string folder = task->getStringProperty("untar_folder", "");
  if (version.empty() || folder.empty()) {
    confbkp_message(0, "%s:%d get task[%s] property[%s] failed", kSource, __LINE__, szId,
                    version.empty() ? "version" : "untar_folder");
    return -1;
  }
  // conf_version receives the task's version text, such as "confbkp_v3", not a number.
  if (KLIBCFileSetKeyValue(szInfoPath, "conf_version", version.c_str(), "%s=\"%s\"\n") < 0) {
    confbkp_message(0, "%s:%d KLIBCFileSetKeyValue(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  // The handle is opened on untar_folder through ConfBkpAllocV3, whatever the recorded version.
  _tag_korr_confbkp *handle = ConfBkpAllocV3(folder.c_str(), nullptr, 0);
  if (handle == nullptr) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  unsigned long time = 0;
  int got = KORRConfbkpBkpTimeGet(handle, &time);
  // Closed and freed before the result is checked, so the handle is released on both paths.
  KORRConfbkpClose(handle);
  free(handle);
  if (got != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpBkpTimeGet() failed", kSource, __LINE__);
    return -1;
  }
  // The time is written as a decimal string through long.
  std::string text = std::to_string(static_cast<long>(time));
  if (KLIBCFileSetKeyValue(szInfoPath, "backup_time", text.c_str(), "%s=\"%s\"\n") < 0) {
    confbkp_message(0, "%s:%d KLIBCFileSetKeyValue(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  return 0;
}

int ImportTaskMgr::taskRemove(const std::string &strId) {
  CONFBKP_ARG_CHECK(!strId.empty(), "!strId.empty()", -1);
  std::unique_ptr<KXM::Task> task(IsOurId(strId.c_str(), false) ? taskGet(strId.c_str()) : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, strId.c_str());
    return -1;
  }
  int ret = -1;
  // root is written by taskCreate only after a successful detection, so a task that failed there
  // has none here.
  std::string root = task->getStringProperty("root", "");
  // Only the working folder made for this id is removed: "<temporary
  // folder>/confbkp/<id>", with "confbkp" a real folder, never a link.
  const std::string tail = "/confbkp/" + strId;
  if (root.empty()) {
    confbkp_message(0, "%s:%d Fail to get root of id[%s]", kSource, __LINE__, strId.c_str());
  } else if (root.front() != '/' || root.size() <= tail.size() ||
             root.compare(root.size() - tail.size(), tail.size(), tail) != 0 ||
             root.find("/../") != std::string::npos || root.find("/./") != std::string::npos ||
             !IsFolder(root.substr(0, root.size() - strId.size() - 1))) {
    confbkp_message(0, "%s:%d root [%s] of id[%s] is not its working folder: left in place",
                    kSource, __LINE__, root.c_str(), strId.c_str());
  } else if (ConfBkpRemoveAll(root.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpRemoveAll() failed, szRoot=[%s]", kSource, __LINE__,
                    root.c_str());
  } else {
    ret = 0;
  }
  // The record is removed whatever happened to the folder. ret reports only the folder's removal.
  task->remove();
  return ret;
}

int ImportTaskMgr::taskCreate(const std::string &strImportPath, std::string &strId) {
  CONFBKP_ARG_CHECK(!strImportPath.empty(), "!strImportPath.empty()", -1);
  // The id is written to strId before anything can fail, so the caller has it on every return.
  strId = KXM::TaskUtil::getUniqueID(kOwner, kRestorePrefix);
  std::unique_ptr<KXM::Task> task(new KXM::Task(kOwner, strId));
  if (!task->isValid()) {
    confbkp_message(0, "%s:%d KXM::Task() failed, szId=[%s]", kSource, __LINE__, strId.c_str());
    return -1;
  }
  char tmp[4096] = {};
  // Looks for a temporary folder with the room given as 20, the same figure as kUnpackMarginMb,
  // and writes its path into tmp.
  if (KORRBkpFindAvailSpace(tmp, sizeof tmp, 20) != 0) {
    confbkp_message(0, "%s:%d KORRBkpFindAvailSpace() failed.", kSource, __LINE__);
    return -1;
  }
  // Scratch folders of backups and restores that were killed go first.
  ScratchFoldersSweep(tmp);
  // The temporary folder may be "/tmp": a "confbkp" someone else made there
  // is never used but replaced, and the working folder is always new.
  std::string parent = std::string(tmp) + "/confbkp";
  if (ConfBkpPrivateDirTake(parent.c_str()) != 0) {
    confbkp_message(0, "%s:%d ConfBkpCreateDir700() failed", kSource, __LINE__);
    return -1;
  }
  std::string work = parent + "/" + strId;
  // The working folder is made under the parent just taken. From here on, failures remove it
  // through fail.
  if (ConfBkpPrivateDirMake(work.c_str(), true) != 0) {
    confbkp_message(0, "%s:%d ConfBkpCreateDir700() failed, dir=[%s]", kSource, __LINE__,
                    work.c_str());
    return -1;
  }
  // The record keeps no "root" after a failure, so the working folder and
  // what was unpacked into it go here rather than stay behind.
  auto fail = [&] {
    ConfBkpRemoveAll(work.c_str());
    return -1;
  };
  struct stat status {};
  // lstat examines a link itself, so a link to a file or folder falls to the last branch.
  if (lstat(strImportPath.c_str(), &status) != 0) {
    confbkp_message(0, "%s:%d stat() failed, szImportPath=[%s], errno=[%d/%m]", kSource, __LINE__,
                    strImportPath.c_str(), errno);
    return fail();
  }
  if (S_ISDIR(status.st_mode)) {
    if (CopyTaskBvs(strImportPath.c_str(), work.c_str(), task.get()) != 0) {
      confbkp_message(0, "%s:%d CopyTaskBvs() failed, szImportPath=[%s], szAtTmpFolder=[%s]",
                      kSource, __LINE__, strImportPath.c_str(), work.c_str());
      return fail();
    }
  } else if (S_ISREG(status.st_mode)) {
    if (UntarBvs(strImportPath.c_str(), work.c_str(), task.get()) != 0) {
      confbkp_message(0, "%s:%d UntarBvs() failed, szImportPath=[%s], szAtTmpFolder=[%s]", kSource,
                      __LINE__, strImportPath.c_str(), work.c_str());
      return fail();
    }
  } else {
    // A link or a special file is never opened as a backup.
    confbkp_message(0, "%s:%d not a file or a folder, szImportPath=[%s]", kSource, __LINE__,
                    strImportPath.c_str());
    // The record is marked unknown, since no detection ran.
    task->setProperty("version", "confbkp_unknown");
    return fail();
  }
  // root is written last, so only a task whose detection succeeded records the folder that
  // taskRemove may delete.
  if (!task->setProperty("root", work))
    return fail();
  return 0;
}

}  // namespace KORR::Backup
