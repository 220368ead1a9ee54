// Repository creation and removal, the creator's permission, scrambled
// options (passwords and secrets) and the description of a repository.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask_internal.h"
#include "korr/encoding.h"
#include "local_destination.h"

namespace KORR::Backup {
namespace {

constexpr const char *kScrambled = "scrambled";

// True (logged, naming the folder `entry`) when a stored task of another
// repository than `repository` names `target`, found at `dest`: by its
// link key, or by its name in a repository that keeps its targets at
// `dest` too. Such a target is the other repository's, whichever
// repository's folder it lies in.
bool NamedByAnotherRepository(const Repository &repository, const internal::Destination &dest,
                              const TargetInfo &target, const std::string &entry,
                              const std::list<Task> &tasks) {
  std::map<int, bool> here;  // whether each repository met keeps its targets at `dest`
  auto holds = [&](int repository_id) {
    auto known = here.find(repository_id);
    if (known == here.end()) {
      Repository other;
      known = here.emplace(repository_id, other.load(repository_id) && dest.Holds(other)).first;
    }
    return known->second;
  };
  for (const auto &task : tasks) {
    if (task.getRepositoryId() == repository.getId())
      continue;
    const bool keyed = !target.linkKey.empty() && task.getLinkKey() == target.linkKey;
    if (keyed || (task.getTargetId() == target.targetId && holds(task.getRepositoryId()))) {
      syslog(LOG_ERR, "%s:%d [%s/%s] kept: it is the target of task [%d] of repository [%d]",
             __FILE__, __LINE__, dest.Path().c_str(), entry.c_str(), task.getId(),
             task.getRepositoryId());
      return true;
    }
  }
  return false;
}

// Removes the targets of `repository` with their versions, none that a
// task of another repository names; the share or volume folder and
// anything else in it stay. What a kill cut off in that folder is finished
// first, the sweep a target change runs: a delete asked again after a kill
// finds a target it had taken from its name only in the journal. True once
// nothing of its targets is left; else `error`, and each one left is
// logged by name and why.
bool RemoveTargets(const Repository &repository, TM_ERROR_CODE &error) {
  const internal::Destination dest(repository);
  std::vector<std::string> unfinished;
  internal::SweepTargetChanges(dest, "", nullptr, &unfinished);
  // The targets and the stored tasks are listed before anything else is
  // removed.
  auto manager = TargetManager::factory(repository);
  std::list<TargetInfo> targets;
  if (!manager || !manager->enumTargets(targets)) {
    error = manager ? manager->getLastError() : kErrBadParam;
    return false;
  }
  std::list<Task> tasks;
  if (!Task::list(tasks)) {
    syslog(LOG_ERR, "%s:%d repository [%d]: the stored tasks cannot be listed", __FILE__, __LINE__,
           repository.getId());
    error = kErrIO;
    return false;
  }
  error = kErrNone;
  auto left = [&](const std::string &name, const std::string &why, TM_ERROR_CODE code) {
    syslog(LOG_ERR, "%s:%d repository [%d]: [%s/%s] left: %s", __FILE__, __LINE__,
           repository.getId(), dest.Path().c_str(), name.c_str(), why.c_str());
    if (error == kErrNone)
      error = code != kErrNone ? code : kErrIO;
  };
  // What failed is told once every removal ran: each removal first
  // finishes the cut-off changes of the folder, an earlier failed one too.
  struct Failure {
    std::string name, why;
    TM_ERROR_CODE code;
  };
  std::vector<Failure> failed;
  for (const auto &target : targets) {
    if (NamedByAnotherRepository(repository, dest, target, target.targetId, tasks))
      continue;
    if (!manager->removeTarget(target.targetId)) {
      failed.push_back({target.targetId,
                        "its removal failed: backup library error [" +
                            std::to_string(manager->getLastError()) + "]",
                        manager->getLastError()});
    }
  }
  // A cut-off change of a listed target was tried again by its removal.
  for (const auto &name : unfinished) {
    const bool listed = std::any_of(targets.begin(), targets.end(), [&](const TargetInfo &target) {
      return target.targetId == name;
    });
    if (!listed)
      failed.push_back({name, "a cut-off change of it is not finished", kErrIO});
  }
  // Left is what still holds its name or is still recorded as changing.
  if (!failed.empty()) {
    const std::vector<std::string> pending = internal::PendingTargetChanges(dest);
    korr::io::UniqueFd share(dest.OpenFolder(""));
    for (const auto &failure : failed) {
      struct stat st;
      const bool stays = !share.ok() ||
                         std::find(pending.begin(), pending.end(), failure.name) != pending.end() ||
                         fstatat(share.get(), failure.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (stays)
        left(failure.name, failure.why, failure.code);
    }
  }
  for (const auto &renamed : internal::RenamedTargets(dest)) {
    TargetInfo target;
    target.targetId = renamed.made_as;
    target.linkKey = renamed.link_key;
    if (!NamedByAnotherRepository(repository, dest, target, renamed.name, tasks))
      left(renamed.name, "it is the target [" + renamed.made_as + "] under a name a user gave it",
           kErrIO);
  }
  return error == kErrNone;
}

}  // namespace

namespace internal {

bool IsLocalKind(const Repository &repository) {
  return repository.getTransferType() == Repository::SZV_TRANS_LOCAL ||
         repository.getTransferType() == Repository::SZV_TRANS_IMAGE_LOCAL;
}

bool IsAdministrator(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw, *user = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
    return false;
  std::vector<char> group_buffer(16384);
  struct group gr, *admins = nullptr;
  if (getgrnam_r("administrators", &gr, group_buffer.data(), group_buffer.size(), &admins) != 0 ||
      admins == nullptr)
    return false;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return false;
  }
  groups.resize(count);
  for (gid_t gid : groups) {
    if (gid == admins->gr_gid)
      return true;
  }
  return false;
}

}  // namespace internal

namespace {
using internal::IsAdministrator;
using internal::IsLocalKind;
}  // namespace

bool OptionMap::optGet(const std::string &key, std::list<std::string> &values) const {
  if (!options_.isMember(key) || !options_[key].isArray())
    return false;
  std::list<std::string> found;
  for (const auto &value : options_[key]) {
    if (!value.isString())
      return false;
    found.push_back(value.asString());
  }
  values = std::move(found);
  return true;
}

bool OptionMap::optGet(const std::string &key, std::string &value, bool decrypt) const {
  if (!decrypt || !options_.isMember(key) || !options_[key].isObject())
    return optGet(key, value);
  const Json::Value &scrambled = options_[key][kScrambled];
  if (!scrambled.isString())
    return false;
  std::string text = scrambled.asString();
  std::vector<char> plain((text.size() + 3) / 4 * 3 + 1);
  if (KLIBCryptSzDecrypt(text.c_str(), plain.data(), static_cast<int>(plain.size())) == nullptr)
    return false;
  value = plain.data();
  return true;
}

bool Repository::setOption(const std::string &key, const std::string &value, bool scramble) {
  if (!scramble)
    return setOption(key, Json::Value(value));
  std::vector<char> text(4 * ((value.size() + 2) / 3) + 1);
  if (KLIBCryptSzEncrypt(value.c_str(), text.data(), static_cast<int>(text.size())) == nullptr)
    return false;
  Json::Value stored(Json::objectValue);
  stored[kScrambled] = text.data();
  return setOption(key, stored);
}

namespace internal {

Json::Value DescribeRepository(const Repository &repository) {
  Json::Value info(Json::objectValue);
  info["repo_id"] = repository.getId();
  info["name"] = repository.getName();
  info["transfer_type"] = repository.getTransferType();
  info["target_type"] = repository.getTargetType();
  const Json::Value &options = repository.getOptions()->json();
  for (const auto &key : options.getMemberNames()) {
    if (key == kCreatorOption)
      continue;
    // Secrets and access keys show only whether they are set.
    if ((options[key].isObject() && options[key].isMember(kScrambled)) ||
        key == Repository::SZK_REMOTE_KEY)
      info[key + "_set"] = true;
    else
      info[key] = options[key];
  }
  return info;
}

bool MayUseRepository(const Repository &repository, uid_t uid) {
  if (uid == 0)
    return true;
  Json::Value creator;
  if (repository.getOptions()->optGet(kCreatorOption, creator) && creator.isUInt() &&
      creator.asUInt() == uid)
    return true;
  return IsAdministrator(uid);
}

bool CreatorName(const Repository &repository, std::string &name) {
  Json::Value creator;
  if (!repository.getOptions()->optGet(kCreatorOption, creator) || !creator.isUInt())
    return false;
  std::vector<char> buffer(16384);
  struct passwd pw, *user = nullptr;
  if (getpwuid_r(creator.asUInt(), &pw, buffer.data(), buffer.size(), &user) != 0 ||
      user == nullptr)
    return false;
  name = user->pw_name;
  return true;
}

}  // namespace internal

bool RepoCreate(Repository &repository, uid_t creator, TM_ERROR_CODE &error) {
  error = kErrIO;
  return internal::AtEdge(false, [&] {
    if (!repository.isValid() || repository.getId() > 0) {
      error = kErrBadParam;
      return false;
    }
    auto manager = TargetManager::factory(repository);
    if (!manager) {
      error = kErrBadParam;
      return false;
    }
    // A repository on this unit needs its folder; the others are stored as
    // given and reached when a backup runs.
    if (IsLocalKind(repository) && !manager->createRemoteRepository(repository)) {
      error = manager->getLastError();
      return false;
    }
    repository.setOption(internal::kCreatorOption, static_cast<Json::UInt>(creator));
    if (!repository.save()) {
      error = kErrIO;
      return false;
    }
    error = kErrNone;
    return true;
  });
}

bool RepoRemove(int id, TM_ERROR_CODE &error, bool remove_data) {
  error = kErrIO;
  return internal::AtEdge(false, [&] {
    Repository repository;
    if (!repository.load(id)) {
      error = kErrNoTarget;
      return false;
    }
    // The record goes last: while anything of its targets is left, the
    // delete can be asked again.
    if (remove_data && !RemoveTargets(repository, error))
      return false;
    if (!repository.remove()) {
      error = kErrIO;
      return false;
    }
    error = kErrNone;
    return true;
  });
}

bool BasicCache::removeCache(int repository_id) {
  return internal::AtEdge(false, [&] {
    if (repository_id <= 0)
      return false;
    std::string folder = std::string(internal::kStoreRoot) + "/cache/repo";
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return errno == ENOENT;
    bool removed = korr::io::RemoveTreeAt(fd, std::to_string(repository_id));
    close(fd);
    return removed;
  });
}

}  // namespace KORR::Backup
