// The target manager of a repository's destination. The "local" transfer
// type works over a real folder VOLUME/SHARE ("image_local" over
// VOLUME/@img_bkp_repo): targets are folders there, described by
// "target.json". Every other type fails each call with kErrNotSupported.
// Versions and transfers are in versions.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "local_destination.h"
#include "platform/json_store.h"

namespace KORR::Backup {
namespace internal {

// The stored tasks, listed at most once for every target one call opens:
// the check of a target made in another folder, or before descriptions
// recorded their place, reads them.
class StoredTasks {
 public:
  // Null (logged, naming `what`) when they cannot be listed.
  const std::list<Task> *Get(const std::string &what) {
    if (!listed_)
      listed_ = Task::list(tasks_);
    if (*listed_)
      return &tasks_;
    syslog(LOG_ERR, "%s:%d [%s] refused: the stored tasks cannot be listed", __FILE__, __LINE__,
           what.c_str());
    return nullptr;
  }

 private:
  std::optional<bool> listed_;
  std::list<Task> tasks_;
};

namespace {
// OpenTrustedTarget with the stored tasks of the call.
int OpenListedTarget(const Destination &dest, const std::string &target_id, Json::Value *record,
                     const Task *task, StoredTasks &listed);
}  // namespace

}  // namespace internal

namespace {

using korr::io::UniqueFd;

using internal::AtEdge;
using internal::IsPlainName;
using korr::platform::JsonFields;
using korr::platform::JsonStore;

constexpr const char *kTargetFile = "target.json";

using internal::Destination;
using internal::IsImageLocal;
using internal::IsLocal;
using internal::SubFolders;

// Bytes of the regular files below an open folder, counted by descriptor.
int64_t UsedBytes(int folder_fd, int depth = 0) {
  int64_t total = 0;
  if (depth > 512)
    return total;
  for (const auto &name : SubFolders(folder_fd)) {
    UniqueFd child(
        openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.ok())
      total += UsedBytes(child.get(), depth + 1);
  }
  std::list<FileInfo> entries;
  internal::ListFiles(folder_fd, "", nullptr, entries);
  for (const auto &entry : entries) {
    struct stat st;
    if (!entry.isDir && fstatat(folder_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      total += static_cast<int64_t>(st.st_size);
    }
  }
  return total;
}

// A description is a few fields; anything larger is not one.
constexpr off_t kTargetFileLimit = 1 << 20;

}  // namespace

namespace internal {

bool ReadTargetFile(int target_fd, const std::string &what, Json::Value &record) {
  UniqueFd fd(openat(target_fd, kTargetFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || !internal::IsRootsAlone(fd.get(), S_IFREG, what + "/" + kTargetFile) ||
      fstat(fd.get(), &st) != 0 || st.st_size > kTargetFileLimit)
    return false;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!korr::io::PreadAll(fd.get(), text.data(), text.size(), 0, EIO))
    return false;
  if (!korr::platform::ParseJson(text, &record)) {
    syslog(LOG_ERR, "%s:%d unreadable record [%s/%s]", __FILE__, __LINE__, what.c_str(),
           kTargetFile);
    return false;
  }
  return true;
}

}  // namespace internal

namespace {

using internal::ReadTargetFile;

// What the description `record` of a target says; false (logged) when a
// field has the wrong type.
bool DescribeTarget(const Destination &dest, const std::string &target_id,
                    const Json::Value &record, TargetInfo *info) {
  JsonFields fields(record);
  TargetInfo found;
  found.targetId = target_id;
  found.linkKey = fields.String("link_key");
  found.hasLinkKey = fields.Has("link_key");
  found.taskName = fields.String("task_name");
  found.hostName = fields.String("host_name");
  found.ownerName = fields.String("owner_name");
  found.supportRemove = true;
  found.supportMultiVersion = true;
  found.supportRelink = true;
  found.supportEdit = true;
  found.enableEdit = true;
  found.supportProperty = true;
  if (!fields.ok()) {
    syslog(LOG_ERR, "%s:%d target [%s/%s] is unreadable: field [%s] has the wrong type", __FILE__,
           __LINE__, dest.Path().c_str(), target_id.c_str(), fields.bad_field().c_str());
    return false;
  }
  *info = found;
  return true;
}

// `listed`, when given, the stored tasks of a call that reads many targets.
bool ReadTarget(const Destination &dest, const std::string &target_id, TargetInfo *info,
                Json::Value *raw = nullptr, internal::StoredTasks *listed = nullptr) {
  Json::Value record;
  internal::StoredTasks own;
  UniqueFd target(internal::OpenListedTarget(dest, target_id, &record, nullptr,
                                             listed != nullptr ? *listed : own));
  if (!target.ok() || !DescribeTarget(dest, target_id, record, info))
    return false;
  if (raw != nullptr)
    *raw = std::move(record);
  return true;
}

class LocalTargetManager : public TargetManager {
 public:
  explicit LocalTargetManager(const Repository &repository) : TargetManager(repository) {}

  bool bindTask(const Task &task) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("bindTask", error) && error != 0)
        return Fail(error);
      task_ = task;
      task_bound_ = true;
      return true;
    });
  }
  std::string getLocalPath() const override { return dest().Path(); }
  bool isValid() const override {
    return AtEdge(false, [&] { return dest().HasFolder(); });
  }

  int getDestStatus(std::string &text) override {
    return AtEdge(-1, [&] {
      if (int status = 0, error = 0; InjectedStatus("getDestStatus", status, error, text)) {
        Fail(error);
        return status;
      }
      if (!dest().IsSet()) {
        text = "the destination is not set";
        Fail(kErrBadParam);
        return -1;
      }
      if (!dest().HasFolder()) {
        text = "the destination folder does not exist";
        Fail(kErrNoTarget);
        return -1;
      }
      text = "ready";
      last_error_ = kErrNone;
      return 1;
    });
  }

  bool getAvailableOptions(OptionMap &options) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("getAvailableOptions", error) && error != 0)
        return Fail(error);
      Json::Value values(Json::arrayValue);
      const bool image = IsImageLocal(repository_);
      for (const auto &name : image ? internal::DataVolumes() : internal::LocalShares())
        values.append(name);
      options.assign(Json::Value(Json::objectValue));
      options.optSet(image ? Repository::SZK_REMOTE_VOLUME : Repository::SZK_REMOTE_SHARE, values);
      return true;
    });
  }

  bool getCandidateDir(const std::string &name, std::string &dir) override {
    return AtEdge(false, [&] {
      UniqueFd share(dest().OpenFolder(""));
      if (!share.ok() || !IsPlainName(name) || name.front() == '.')
        return Fail(kErrBadParam);
      dir = name;
      struct stat st;
      for (int n = 1; fstatat(share.get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n)
        dir = name + "_" + std::to_string(n);
      return true;
    });
  }

  bool attachTarget(const std::string &target_id, const std::string &link_key) override {
    return AtEdge(false, [&] {
      // Checked and written through one descriptor: the name may be
      // given to another folder meanwhile.
      TargetInfo info;
      Json::Value record;
      UniqueFd target(
          internal::OpenTrustedTarget(dest(), target_id, &record, task_bound_ ? &task_ : nullptr));
      if (!target.ok() || !DescribeTarget(dest(), target_id, record, &info))
        return Fail(kErrNoTarget);
      // A target keyed to another task is not this task's.
      if (info.hasLinkKey && !info.linkKey.empty())
        return info.linkKey == link_key || Fail(kErrNoTarget);
      record["link_key"] = link_key;
      return internal::WriteTargetAt(target.get(), dest().Path() + "/" + target_id, record) ||
             Fail(kErrIO);
    });
  }

  using TargetManager::createTarget;
  using TargetManager::getCandidateDir;

  bool createTarget(const std::string &target_id, const TargetInfo &info) override {
    return AtEdge(false, [&] {
      Json::Value record(Json::objectValue);
      record["task_name"] = info.taskName;
      record["host_name"] = info.hostName;
      record["owner_name"] = info.ownerName;
      if (info.hasLinkKey)
        record["link_key"] = info.linkKey;
      int error = internal::MakeTargetFolder(dest(), target_id, record);
      return error == kErrNone || Fail(error);
    });
  }

  bool enumTargets(std::list<TargetInfo> &targets) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("enumTargets", error) && error != 0)
        return Fail(error);
      if (!dest().HasFolder())
        return Fail(kErrNoTarget);
      targets.clear();
      internal::StoredTasks listed;
      for (const auto &name : SubFolders(dest(), "")) {
        TargetInfo info;
        if (ReadTarget(dest(), name, &info, nullptr, &listed))
          targets.push_back(info);
      }
      return true;
    });
  }

  bool getTargetInfo(const std::string &target_id, TargetInfo &info) override {
    return AtEdge(false,
                  [&] { return ReadTarget(dest(), target_id, &info) || Fail(kErrNoTarget); });
  }

  bool removeTarget(const std::string &target_id) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("removeTarget", error) && error != 0)
        return Fail(error);
      // A removal of this target that a kill cut off is finished first:
      // asked again, it is done.
      bool removed = false;
      if (!internal::SweepTargetChanges(dest(), target_id, &removed))
        return Fail(kErrIO);
      if (removed)
        return true;
      // Removed through the folder that was checked, when it is this
      // task's.
      Json::Value record;
      TargetInfo info;
      UniqueFd target(
          internal::OpenOwnTarget(dest(), target_id, task_bound_ ? &task_ : nullptr, &record));
      if (!target.ok() || !DescribeTarget(dest(), target_id, record, &info))
        return Fail(kErrNoTarget);
      return internal::RemoveTargetFolder(dest(), target_id, target.get()) || Fail(kErrIO);
    });
  }

  bool setTargetTask(const std::string &target_id, const Task &task) override {
    return AtEdge(false, [&] {
      // Only the task's own target (or one without a key) is stamped,
      // through the descriptor that was checked.
      TargetInfo info;
      Json::Value record;
      UniqueFd target(internal::OpenTaskTarget(dest(), target_id, {task}, &record));
      if (!target.ok() || !DescribeTarget(dest(), target_id, record, &info))
        return Fail(kErrNoTarget);
      record["task_name"] = task.getName();
      record["link_key"] = task.getLinkKey();
      return internal::WriteTargetAt(target.get(), dest().Path() + "/" + target_id, record) ||
             Fail(kErrIO);
    });
  }

  bool createRemoteRepository(const Repository &) override {
    return AtEdge(false, [&] {
      if (!dest().IsSet())
        return Fail(kErrBadParam);
      return dest().MakeShareFolder() || Fail(kErrIO);
    });
  }

  bool getRepoInfo(const Repository &repository, Json::Value &info) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("getRepoInfo", error) && error != 0)
        return Fail(error);
      info = internal::DescribeRepository(repository);
      return true;
    });
  }

  bool setRepositoryOptions(Repository &repository, const Json::Value &json,
                            bool &complete) override {
    return AtEdge(false, [&] {
      complete = false;
      if (!json.isObject())
        return Fail(kErrBadParam);
      int found = 0, wanted = 0;
      for (const char *key : {Repository::SZK_REMOTE_VOLUME, Repository::SZK_REMOTE_SHARE}) {
        if (IsImageLocal(repository) && key == Repository::SZK_REMOTE_SHARE)
          continue;
        ++wanted;
        const Json::Value *value = json.find(key, key + strlen(key));
        if (value != nullptr && value->isString()) {
          repository.setOption(key, *value);
          ++found;
        }
      }
      complete = found == wanted && Destination(repository).IsSet();
      return true;
    });
  }

  bool isSameRepo(const Repository &other) override {
    return AtEdge(false, [&] {
      return other.getTransferType() == repository_.getTransferType() && dest().IsSet() &&
             Destination(other).Path() == dest().Path();
    });
  }

  bool listRepos(std::list<Repository> &repositories) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("listRepos", error) && error != 0)
        return Fail(error);
      repositories.clear();
      std::list<int> ids;
      Repository::listId(ids);
      for (int id : ids) {
        Repository stored;
        if (stored.load(id) && isSameRepo(stored))
          repositories.push_back(stored);
      }
      return true;
    });
  }

  bool listTargets(std::list<TargetInfo> &targets) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("listTargets", error) && error != 0)
        return Fail(error);
      return enumTargets(targets);
    });
  }

  int64_t getTargetSpace(const std::string &target_id) override {
    return AtEdge(int64_t{-1}, [&]() -> int64_t {
      UniqueFd target(internal::OpenTrustedTarget(dest(), target_id));
      if (!target.ok()) {
        Fail(kErrNoTarget);
        return -1;
      }
      return UsedBytes(target.get());
    });
  }

  int64_t getRepoSpace() override {
    return AtEdge(int64_t{-1}, [&]() -> int64_t {
      UniqueFd share(dest().OpenFolder(""));
      struct statvfs fs;
      if (!share.ok() || fstatvfs(share.get(), &fs) != 0) {
        Fail(kErrNoTarget);
        return -1;
      }
      return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    });
  }

  // With a bound task: the owner and host of its target; without one: the
  // user who created the repository and this unit.
  bool getCreator(std::string &creator, std::string &host) override {
    return AtEdge(false, [&] {
      if (!task_bound_) {
        if (!internal::CreatorName(repository_, creator))
          return Fail(kErrBadParam);
        host = internal::HostName();
        return true;
      }
      TargetInfo info;
      if (!ReadTarget(dest(), task_.getTargetId(), &info))
        return Fail(kErrNoTarget);
      creator = info.ownerName;
      host = info.hostName;
      return true;
    });
  }

  bool checkBackupTarget(uid_t uid, const std::string &target_id, int) override {
    return AtEdge(false, [&] {
      TargetInfo info;
      Json::Value record;
      if (!ReadTarget(dest(), target_id, &info, &record))
        return Fail(kErrNoTarget);
      return internal::TargetGrants(record, uid, kActionBackup) ||
             checkPermission(uid, kActionBackup);
    });
  }

  bool getTargetProperty(const std::string &target_id, TargetProperty &property) override {
    return AtEdge(false, [&] {
      TargetInfo info;
      Json::Value record;
      UniqueFd target(internal::OpenTrustedTarget(dest(), target_id, &record));
      if (!target.ok() || !DescribeTarget(dest(), target_id, record, &info))
        return Fail(kErrNoTarget);
      property.targetId = target_id;
      property.taskName = info.taskName;
      property.hostName = info.hostName;
      property.ownerName = info.ownerName;
      property.usedSize = UsedBytes(target.get());
      internal::DescribeTargetUse(repository_, target_id, record, property);
      return true;
    });
  }

 private:
  // The destination is checked (volume table, share database) only when a
  // call needs it: describing or comparing stored repositories does not.
  const Destination &dest() const {
    if (!dest_)
      dest_.emplace(repository_);
    return *dest_;
  }

  mutable std::optional<Destination> dest_;
};

}  // namespace

namespace internal {

std::string HostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

bool IsRootsAlone(int fd, mode_t type, const std::string &what) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  if ((st.st_mode & S_IFMT) != type) {
    syslog(LOG_ERR, "%s:%d [%s] refused: it is no %s", __FILE__, __LINE__, what.c_str(),
           type == S_IFDIR ? "folder" : "regular file");
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    syslog(LOG_ERR,
           "%s:%d [%s] refused: owner %u, mode %04o; only root's, writable by root alone, is used",
           __FILE__, __LINE__, what.c_str(), static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

Json::Value MadeUnder(const Destination &dest, const std::string &target_id) {
  Json::Value made(Json::objectValue);
  made["name"] = target_id;
  made["volume"] = dest.Volume();
  made["folder"] = dest.Folder();
  return made;
}

namespace {

// What the stored tasks say of the description `record` found under
// `target_id` at `dest`: whether a task here names that target with the
// description's key, the tasks here that name it with another key, and the
// tasks that hold the key for another name or another place.
struct StoredClaims {
  bool keyed_here = false;
  std::string naming_here;
  std::string elsewhere;
};

// False (logged) when the stored tasks cannot be listed. `task`, a task of
// this name with the description's key, answers without the listing.
bool ReadStoredClaims(const Destination &dest, const std::string &target_id,
                      const Json::Value &record, const Task *task, const std::string &what,
                      StoredTasks &listed, StoredClaims &claims) {
  const Json::Value *member = internal::FindMember(record, "link_key");
  const std::string key = member != nullptr && member->isString() ? member->asString() : "";
  if (task != nullptr && !key.empty() && task->getLinkKey() == key &&
      task->getTargetId() == target_id) {
    claims.keyed_here = true;
    return true;
  }
  const std::list<Task> *tasks = listed.Get(what);
  if (tasks == nullptr)
    return false;
  std::map<int, bool> here;  // whether each repository met keeps its targets at `dest`
  auto holds = [&](int repository_id) {
    auto known = here.find(repository_id);
    if (known == here.end()) {
      Repository repository;
      known = here.emplace(repository_id, repository.load(repository_id) && dest.Holds(repository))
                  .first;
    }
    return known->second;
  };
  auto add = [](std::string &ids, int id) {
    ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  };
  for (const auto &stored : *tasks) {
    const bool keyed = !key.empty() && stored.getLinkKey() == key;
    const bool named = stored.getTargetId() == target_id;
    if (!keyed && !named)
      continue;
    const bool is_here = named && holds(stored.getRepositoryId());
    if (keyed && is_here)
      claims.keyed_here = true;
    else if (is_here)
      add(claims.naming_here, stored.getId());
    else if (keyed)
      add(claims.elsewhere, stored.getId());
  }
  return true;
}

// A description made before targets recorded their place: used unless the
// stored tasks here name the target with another key, or a stored task
// holds its key for another name or a repository that keeps its targets
// elsewhere.
bool OlderTargetIsHere(const Destination &dest, const std::string &target_id,
                       const Json::Value &record, const Task *task, const std::string &what,
                       StoredTasks &listed) {
  StoredClaims claims;
  if (!ReadStoredClaims(dest, target_id, record, task, what, listed, claims))
    return false;
  if (claims.keyed_here)
    return true;
  if (!claims.naming_here.empty()) {
    syslog(LOG_ERR, "%s:%d [%s] refused: it is not the target of task [%s]", __FILE__, __LINE__,
           what.c_str(), claims.naming_here.c_str());
    return false;
  }
  if (!claims.elsewhere.empty()) {
    syslog(LOG_ERR, "%s:%d [%s] refused: it is the target of task [%s] elsewhere", __FILE__,
           __LINE__, what.c_str(), claims.elsewhere.c_str());
    return false;
  }
  return true;
}

// True when the description `record`, found under `target_id` at `dest`, is
// that of the target made there under that name; else logs and false.
bool IsMadeHere(const Destination &dest, const std::string &target_id, const Json::Value &record,
                const Task *task, const std::string &what, StoredTasks &listed) {
  const Json::Value *made = internal::FindMember(record, "made_under");
  if (made == nullptr)
    return OlderTargetIsHere(dest, target_id, record, task, what, listed);
  JsonFields fields(*made);
  const std::string name = fields.String("name");
  const std::string volume = fields.String("volume");
  const std::string folder = fields.String("folder");
  if (!fields.ok() || name.empty() || volume.empty() || folder.empty()) {
    syslog(LOG_ERR, "%s:%d [%s] refused: its place is unreadable", __FILE__, __LINE__,
           what.c_str());
    return false;
  }
  if (name != target_id) {
    syslog(LOG_ERR, "%s:%d [%s] refused: it was made as target [%s]", __FILE__, __LINE__,
           what.c_str(), name.c_str());
    return false;
  }
  // Users rename entries only within their folder: moving root's target
  // into another folder needs write access to the target itself. One made
  // on another volume was brought by whoever could; one made in another
  // folder of this volume was moved by root (an administrator, a share
  // renamed). Either serves here, the latter unless a stored task still
  // holds its key for another name or place (a copy, or a move its task
  // was not told of).
  if (volume != dest.Volume() || folder == dest.Folder())
    return true;
  StoredClaims claims;
  if (!ReadStoredClaims(dest, target_id, record, task, what, listed, claims))
    return false;
  if (claims.keyed_here || claims.elsewhere.empty())
    return true;
  syslog(LOG_ERR,
         "%s:%d [%s] refused: it was made in [%s/%s], and it is the target of task [%s] elsewhere",
         __FILE__, __LINE__, what.c_str(), volume.c_str(), folder.c_str(),
         claims.elsewhere.c_str());
  return false;
}

// An older description found to be the target's gets its place recorded,
// through the folder that was checked: later opens need not list the stored
// tasks, and the target answers to this name and place alone from then on.
// Only root writes it; a failed write leaves it as it was (logged).
void RecordPlace(const Destination &dest, const std::string &target_id, int target_fd,
                 const std::string &what, Json::Value &description) {
  if (geteuid() != 0 || !description.isObject())
    return;
  Json::Value placed = description;
  placed["made_under"] = MadeUnder(dest, target_id);
  if (!WriteTargetAt(target_fd, what, placed)) {
    syslog(LOG_WARNING, "%s:%d [%s]: its place is not recorded", __FILE__, __LINE__, what.c_str());
    return;
  }
  syslog(LOG_INFO, "%s:%d [%s]: its place recorded", __FILE__, __LINE__, what.c_str());
  description = std::move(placed);
}

int OpenListedTarget(const Destination &dest, const std::string &target_id, Json::Value *record,
                     const Task *task, StoredTasks &listed) {
  if (!IsPlainName(target_id))
    return -1;
  const std::string what = dest.Path() + "/" + target_id;
  UniqueFd target(dest.OpenFolder(target_id));
  Json::Value description;
  if (!target.ok() || !IsRootsAlone(target.get(), S_IFDIR, what) ||
      !ReadTargetFile(target.get(), what, description) ||
      !IsMadeHere(dest, target_id, description, task, what, listed))
    return -1;
  if (internal::FindMember(description, "made_under") == nullptr)
    RecordPlace(dest, target_id, target.get(), what, description);
  if (record != nullptr)
    *record = std::move(description);
  return target.release();
}

}  // namespace

int OpenTrustedTarget(const Destination &dest, const std::string &target_id, Json::Value *record,
                      const Task *task) {
  StoredTasks listed;
  return OpenListedTarget(dest, target_id, record, task, listed);
}

bool IsTargetOf(const Json::Value &record, const std::list<Task> &tasks, const std::string &what) {
  const Json::Value *key = internal::FindMember(record, "link_key");
  if (tasks.empty() || key == nullptr)
    return true;
  std::string ids;
  for (const auto &task : tasks) {
    if (key->isString() && key->asString() == task.getLinkKey())
      return true;
    ids += (ids.empty() ? "" : ", ") + std::to_string(task.getId());
  }
  // The keys are secrets: only the tasks are named.
  syslog(LOG_ERR, "%s:%d [%s] refused: it is not the target of task [%s]", __FILE__, __LINE__,
         what.c_str(), ids.c_str());
  return false;
}

int OpenTaskTarget(const Destination &dest, const std::string &target_id,
                   const std::list<Task> &tasks, Json::Value *record) {
  Json::Value description;
  const Task *task = tasks.size() == 1 ? &tasks.front() : nullptr;
  UniqueFd target(OpenTrustedTarget(dest, target_id, &description, task));
  if (!target.ok() || !IsTargetOf(description, tasks, dest.Path() + "/" + target_id))
    return -1;
  if (record != nullptr)
    *record = std::move(description);
  return target.release();
}

int OpenOwnTarget(const Destination &dest, const std::string &target_id, const Task *task,
                  Json::Value *record) {
  if (task != nullptr && !task->getLinkKey().empty())
    return OpenTaskTarget(dest, target_id, {*task}, record);
  return OpenTrustedTarget(dest, target_id, record);
}

bool WriteTargetAt(int target_fd, const std::string &what, const Json::Value &record) {
  JsonStore folder;
  UniqueFd target(fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  return target.ok() && IsRootsAlone(target.get(), S_IFDIR, what) &&
         folder.Adopt(target.release(), what) && folder.Write(kTargetFile, record, 0644);
}

bool ReadTargetRecord(const Repository &repository, const std::string &target_id,
                      Json::Value &record) {
  TargetInfo info;
  return ReadTarget(Destination(repository), target_id, &info, &record);
}

int OpenTargetRecord(const Repository &repository, const std::string &target_id,
                     Json::Value &record, std::string &what) {
  const Destination dest(repository);
  what = dest.Path() + "/" + target_id;
  TargetInfo info;
  UniqueFd target(OpenTrustedTarget(dest, target_id, &record));
  if (!target.ok() || !DescribeTarget(dest, target_id, record, &info))
    return -1;
  return target.release();
}

int MakeTargetRecord(const Repository &repository, const std::string &target_id,
                     const Json::Value &record) {
  return MakeTargetFolder(Destination(repository), target_id, record);
}

}  // namespace internal

std::shared_ptr<TargetManager> TargetManager::factory(const Repository &repository) {
  if (!repository.isValid())
    return nullptr;
  if (IsLocal(repository) || IsImageLocal(repository))
    return std::make_shared<LocalTargetManager>(repository);
  return internal::MakeRemoteTargetManager(repository);
}

std::shared_ptr<TargetManager> TargetManager::factory(int repository_id) {
  Repository repository;
  if (!repository.load(repository_id))
    return nullptr;
  return factory(repository);
}

TargetManager::~TargetManager() = default;

bool TargetManager::Fail(int error) const {
  last_error_ = error;
  return false;
}

// The base operations fail: a manager of a type that does not offer one.
bool TargetManager::bindTask(const Task &task) {
  // A listed fault with error 0 lets a test bind a task to a manager of a
  // type this library does not serve.
  if (int error = 0; InjectedFailure("bindTask", error)) {
    if (error != 0)
      return Fail(error);
    task_ = task;
    task_bound_ = true;
    return true;
  }
  return Fail(kErrNotSupported);
}
std::string TargetManager::getLocalPath() const {
  return {};
}
bool TargetManager::isValid() const {
  return false;
}
int TargetManager::getDestStatus(std::string &text) {
  if (int status = 0, error = 0; InjectedStatus("getDestStatus", status, error, text)) {
    Fail(error);
    return status;
  }
  text = "transfer type not supported";
  Fail(kErrNotSupported);
  return -1;
}
// A listed fault with error 0 makes it succeed with the fault's "options".
bool TargetManager::getAvailableOptions(OptionMap &options) {
  Json::Value fault;
  if (FaultFor("getAvailableOptions", fault)) {
    int error = internal::NextFaultError(fault, "getAvailableOptions");
    if (error != 0)
      return Fail(error);
    options.assign(fault["options"]);
    return true;
  }
  return Fail(kErrNotSupported);
}
bool TargetManager::getCandidateDir(const std::string &, std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::attachTarget(const std::string &, const std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::createTarget(const std::string &, const TargetInfo &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::enumTargets(std::list<TargetInfo> &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getTargetInfo(const std::string &, TargetInfo &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::removeTarget(const std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::setTargetTask(const std::string &, const Task &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::createRemoteRepository(const Repository &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getRepoInfo(const Repository &, Json::Value &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::setRepositoryOptions(Repository &, const Json::Value &, bool &complete) {
  complete = false;
  return Fail(kErrNotSupported);
}
bool TargetManager::isSameRepo(const Repository &) {
  return Fail(kErrNotSupported);
}
// A listed fault with error 0 makes it succeed with no repository found.
bool TargetManager::listRepos(std::list<Repository> &repositories) {
  if (int error = 0; InjectedFailure("listRepos", error)) {
    repositories.clear();
    return error == 0 || Fail(error);
  }
  return Fail(kErrNotSupported);
}
bool TargetManager::listTargets(std::list<TargetInfo> &) {
  return Fail(kErrNotSupported);
}
int64_t TargetManager::getTargetSpace(const std::string &) {
  Fail(kErrNotSupported);
  return -1;
}
int64_t TargetManager::getRepoSpace() {
  Fail(kErrNotSupported);
  return -1;
}
bool TargetManager::getCreator(std::string &, std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::checkPermission(uid_t uid, int action) {
  return AtEdge(false, [&] {
    if (action < kActionBackup || action > kActionEditPermission)
      return Fail(kErrBadParam);
    return internal::MayUseRepository(repository_, uid) ||
           internal::RepositoryGrants(repository_, uid, action) || Fail(kErrPermission);
  });
}

int TargetManager::getLastError(std::string &text) const {
  text = last_error_ == kErrNone ? "" : "backup library error " + std::to_string(last_error_);
  return last_error_;
}
bool TargetManager::checkBackupTarget(uid_t, const std::string &, int) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getTargetProperty(const std::string &, TargetProperty &) {
  return Fail(kErrNotSupported);
}

}  // namespace KORR::Backup
