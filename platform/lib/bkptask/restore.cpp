// What a restore records beyond its start (the status reads it), the
// restore and application-install locks, scoped signal handlers and the
// cloud add-ons' restore programs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "bkptask_internal.h"
#include "platform/json_store.h"

namespace KORR::Backup {

namespace {

// Builds a JSON array in list order. An empty list gives an empty array, not null, so the matching
// getter reads back an empty list.
Json::Value ListToJson(const std::list<std::string> &list) {
  Json::Value array(Json::arrayValue);
  for (const std::string &item : list)
    array.append(item);
  return array;
}

// The reverse of ListToJson, and lenient: a missing or non-array member gives an empty list, and
// items that are not strings are dropped instead of failing the read.
std::list<std::string> JsonToList(const Json::Value &array) {
  std::list<std::string> list;
  if (array.isArray()) {
    for (const Json::Value &item : array) {
      if (item.isString())
        list.push_back(item.asString());
    }
  }
  return list;
}

// The record is read without type errors. A member that is absent or of another type reads as 0
// here and in SizeOf, and as empty text in TextOf.
int IntOf(const Json::Value &value) {
  return value.isInt() ? value.asInt() : 0;
}

uint64_t SizeOf(const Json::Value &value) {
  return value.isUInt64() ? value.asUInt64() : 0;
}

std::string TextOf(const Json::Value &value) {
  return value.isString() ? value.asString() : "";
}

// The application restore writes words.
int AppWordResult(const Json::Value &word) {
  const std::string text = TextOf(word);
  if (text == "success")
    return PROGRESS_RESULT_DONE;
  if (text == "failed")
    return PROGRESS_RESULT_FAILED;
  if (text == "canceled")
    return PROGRESS_RESULT_CANCELED;
  // Any other word, or a missing member, gives PROGRESS_RESULT_NONE: that application's result is
  // not known yet.
  return PROGRESS_RESULT_NONE;
}

// One lock file of the store folder, opened for this process: only a
// regular file of root's that nobody else may open, in the store folder,
// which is root's and closed to others' writes. Kept across exec: a restore
// tool holds it to its end.
int OpenLockFile(const char *path, bool create) {
  korr::platform::JsonStore store;
  // Only a caller that takes a lock creates the store folder (0700). A query (create false) fails
  // when the folder is not there, and RestoreLockBusy then reports not busy.
  if (create && !store.Open(internal::kStoreRoot, true, 0700))
    return -1;
  // The file is opened relative to this descriptor, so the checks made on the folder hold for the
  // folder the file is actually opened in. O_NOFOLLOW refuses a symlink in place of the folder.
  korr::io::UniqueFd folder(
      open(internal::kStoreRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.ok() || fstat(folder.get(), &st) != 0)
    return -1;
  // The folder must be root's and not writable by group or others, so that no one but root can
  // replace the name the lock file is opened under.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    syslog(LOG_ERR, "%s:%d store [%s] refused: owner %u, mode %04o", __FILE__, __LINE__,
           internal::kStoreRoot, static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  // Only the last component of `path` is used: the file is always opened inside kStoreRoot,
  // whatever folder `path` names.
  const char *name = strrchr(path, '/') + 1;
  korr::io::UniqueFd fd(
      openat(folder.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600));
  if (!fd.ok() || fstat(fd.get(), &st) != 0)
    return -1;
  // `& 077` refuses any group or other permission bit. For example, mode 0640 is refused and 0600
  // passes.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    syslog(LOG_ERR, "%s:%d lock file [%s] refused: owner %u, mode %04o", __FILE__, __LINE__, path,
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  // Ownership passes to the caller. On each earlier return, UniqueFd closes the descriptor.
  return fd.release();
}

// The descriptor that holds the restore lock, or -1 when this process does not hold it.
// RestoreLockTake sets it and RestoreLockLeave closes it, so a second take in the same process
// returns true without locking again.
int gRestoreLockFd = -1;
// The same for the application-install lock, which is taken with flock instead of an OFD lock.
int gInstallLockFd = -1;

// The restore lock is an open-file-description lock: it can be asked about
// without taking it.
struct flock WholeFile(short type) {
  // Zero-initialised, so l_start and l_len are 0 (from the start to the end of the file, at any
  // size) and l_pid is 0, which the F_OFD_ commands require.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

// ---- progress record -------------------------------------------------------

bool RestoreProgress::setRepository(const Repository &repository) {
  // Types and names only: the options hold passwords and keys.
  Json::Value value(Json::objectValue);
  value["id"] = repository.getId();
  value["name"] = repository.getName();
  value["transfer_type"] = repository.getTransferType();
  value["target_type"] = repository.getTargetType();
  return Store("repository", value);
}

bool RestoreProgress::setTask(const Task &task) {
  Json::Value value(Json::objectValue);
  value["id"] = task.getId();
  value["name"] = task.getName();
  value["target_id"] = task.getTargetId();
  // The name is also kept through setTaskName. If the first write fails the second is not tried,
  // and either failure gives false.
  return Store("task", value) && setTaskName(task.getName());
}

bool RestoreProgress::setConfId(const std::string &conf_id) {
  return Store("conf_id", conf_id);
}
bool RestoreProgress::setConfList(const std::list<std::string> &list) {
  return Store("conf_list", ListToJson(list));
}
bool RestoreProgress::setShareList(const std::list<std::string> &list) {
  return Store("share_list", ListToJson(list));
}
bool RestoreProgress::setAppList(const std::list<std::string> &list) {
  return Store("app_list", ListToJson(list));
}
bool RestoreProgress::setConfResult(int result) {
  return Store("conf_result", result);
}
bool RestoreProgress::setShareResult(const std::string &share, int result) {
  Json::Value results(Json::objectValue);
  // Earlier per-share results are kept only when import() succeeds and share_results is an object.
  // Otherwise the map starts over with just this share.
  if (import() && record_["share_results"].isObject())
    results = record_["share_results"];
  results[share] = result;
  return Store("share_results", results);
}
bool RestoreProgress::setTotalSize(uint64_t size) {
  // Stored as an unsigned 64-bit JSON value, which getTotalSize reads back through isUInt64.
  return Store("total_size", static_cast<Json::UInt64>(size));
}
bool RestoreProgress::setTransmittedSize(uint64_t size) {
  return Store("transmitted_size", static_cast<Json::UInt64>(size));
}
bool RestoreProgress::setCurrentShare(const std::string &path) {
  return Store("current_share", path);
}
bool RestoreProgress::setCurrentApp(const std::string &app) {
  return Store("current_app", app);
}

std::string RestoreProgress::getConfId() const {
  return TextOf(record_["conf_id"]);
}
std::list<std::string> RestoreProgress::getConfList() const {
  return JsonToList(record_["conf_list"]);
}
std::list<std::string> RestoreProgress::getShareList() const {
  return JsonToList(record_["share_list"]);
}
std::list<std::string> RestoreProgress::getAppList() const {
  return JsonToList(record_["app_list"]);
}
int RestoreProgress::getConfResult() const {
  return IntOf(record_["conf_result"]);
}
int RestoreProgress::getShareResult(const std::string &share) const {
  const Json::Value &results = record_["share_results"];
  // A missing map, or a share not in it, reads as 0.
  return results.isObject() ? IntOf(results[share]) : 0;
}

int RestoreProgress::getAppResult(const std::string &app) const {
  std::string error;
  // This overload drops the error text.
  return getAppResult(app, error);
}

// A named application gives its own word's result and its error text, if one is recorded. An empty
// name asks about the whole category.
int RestoreProgress::getAppResult(const std::string &app, std::string &error) const {
  error.clear();
  const Json::Value &restore = record_["app_restore"];
  if (!restore.isObject() || !restore["results"].isObject())
    return PROGRESS_RESULT_NONE;
  const Json::Value &results = restore["results"];
  if (!app.empty()) {
    if (restore["errors"].isObject())
      error = TextOf(restore["errors"][app]);
    return AppWordResult(results[app]);
  }
  // The whole category: known once the application restore has ended.
  if (!restore["done"].isBool() || !restore["done"].asBool())
    return PROGRESS_RESULT_NONE;
  // For example, results {"a":"success","b":"failed"} give FAILED. Adding "c":"canceled" gives
  // CANCELED in any order, since canceled returns at once. An empty results object gives DONE.
  int overall = PROGRESS_RESULT_DONE;
  for (const std::string &name : results.getMemberNames()) {
    int result = AppWordResult(results[name]);
    if (result == PROGRESS_RESULT_CANCELED)
      return PROGRESS_RESULT_CANCELED;
    if (result == PROGRESS_RESULT_FAILED)
      overall = PROGRESS_RESULT_FAILED;
  }
  return overall;
}

uint64_t RestoreProgress::getTotalSize() const {
  return SizeOf(record_["total_size"]);
}
uint64_t RestoreProgress::getTransmittedSize() const {
  return SizeOf(record_["transmitted_size"]);
}
std::string RestoreProgress::getCurrentShare() const {
  return TextOf(record_["current_share"]);
}
std::string RestoreProgress::getCurrentApp() const {
  return TextOf(record_["current_app"]);
}

// The status text of a stage. Any stage not listed gives empty text.
std::string RestoreProgress::getStringByStage(int stage) {
  switch (stage) {
    case PROGRESS_STAGE_PREPARE:
      return "preparing";
    case PROGRESS_STAGE_CONFIG:
      return "system_config";
    case PROGRESS_STAGE_APP:
      return "app";
    case PROGRESS_STAGE_SHARE:
      return "shared_folder";
    case PROGRESS_STAGE_FINISH:
      return "finished";
    default:
      return "";
  }
}

// ---- locks -----------------------------------------------------------------

bool RestoreLockTake() {
  // Held already by this process: true without a second lock.
  if (gRestoreLockFd >= 0)
    return true;
  int fd = OpenLockFile(kRestoreLockFile, true);
  if (fd < 0)
    return false;
  struct flock lock = WholeFile(F_WRLCK);
  // F_OFD_SETLK does not wait, so another holder makes it fail at once. The lock belongs to the
  // open file description: a program that inherits the descriptor across exec keeps the lock until
  // every copy is closed.
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return false;
  }
  gRestoreLockFd = fd;
  return true;
}

bool RestoreLockBusy() {
  // This process's own lock counts as not busy. A new description in the same process would
  // otherwise see that lock as a conflict, since OFD locks of different descriptions conflict.
  if (gRestoreLockFd >= 0)
    return false;
  int fd = OpenLockFile(kRestoreLockFile, false);
  // No lock file, or one that is refused, means no restore holds it.
  if (fd < 0)
    return false;
  struct flock lock = WholeFile(F_WRLCK);
  // F_OFD_GETLK sets l_type to F_UNLCK when the write lock could be placed; any other value means
  // someone holds it. An fcntl failure counts as not busy.
  bool busy = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return busy;
}

void RestoreLockLeave() {
  // Closing releases the lock only when no other copy of the description, such as one in an exec'd
  // tool, is still open.
  if (gRestoreLockFd >= 0)
    close(gRestoreLockFd);
  gRestoreLockFd = -1;
}

// Gives the held descriptor, or -1, for a caller that hands the lock to a child.
int RestoreLockFd() {
  return gRestoreLockFd;
}

// Returns 0 on success and -1 on failure. If this process already holds the lock, it returns 0.
int KORRAppBkpInstallExLock() {
  if (gInstallLockFd >= 0)
    return 0;
  int fd = OpenLockFile(kAppInstallLockFile, true);
  if (fd < 0)
    return -1;
  // LOCK_NB fails at once when another open file description holds the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  gInstallLockFd = fd;
  return 0;
}

int KORRAppBkpInstallExUnLock() {
  if (gInstallLockFd >= 0) {
    // LOCK_UN drops the lock even while a child still holds a copy of the descriptor.
    // KORRAppBkpInstallExLockLeave below only closes, which leaves the lock with any copy still
    // open.
    flock(gInstallLockFd, LOCK_UN);
    close(gInstallLockFd);
  }
  gInstallLockFd = -1;
  return 0;
}

void KORRAppBkpInstallExLockLeave() {
  if (gInstallLockFd >= 0)
    close(gInstallLockFd);
  gInstallLockFd = -1;
}

int KORRAppBkpInstallExLockFd() {
  return gInstallLockFd;
}

// ---- signals and add-ons ----------------------------------------------------

ScopedTempSigHandler::ScopedTempSigHandler(int signo, void (*handler)(int), int flags)
    : signo_(signo) {
  // Zeroed first, so fields not set here are 0. The empty mask blocks no other signal while the
  // handler runs.
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  // The old action is saved only when the new one is installed. installed_ records this, so the
  // destructor restores only in that case.
  installed_ = sigaction(signo, &action, &previous_) == 0;
}

ScopedTempSigHandler::~ScopedTempSigHandler() {
  // Puts back the action that was in place before construction.
  if (installed_)
    sigaction(signo_, &previous_, nullptr);
}

bool getAddonBinary(const std::string &, std::string &path) {
  // Finds no program for any name: `path` is emptied and the result is false.
  path.clear();
  return false;
}

}  // namespace KORR::Backup
