// Stand-in for the platform's local backup tool "/usr/korr/bin/korrlocalbkp"
// (the appliance supplies the real one): the restore of a "local"
// repository, started by the restore request as
//
//   korrlocalbkp --restore (--task_id ID | [--repository OPTIONS] --task
//                OPTIONS [--target_id TARGET]) [--config_id ID]
//                [--share_list JSON] [--config_list JSON] [--app_list JSON]
//                --option JSON
//
// It restores the share paths of "--share_list" from the version of the
// task's target that the option "version_id" names (a string, the id the
// version list gives), which must exist and be complete (whole, or
// partial: without what its backup left out), else nothing is restored;
// without that option (or with an empty id), from the newest complete
// version. The option "conflict" decides what happens
// to what is there already: "overwrite" replaces it, anything else keeps
// it. With the option "dest_folder" ("/SHARE/FOLDER") every item is
// restored into that folder under its own name instead of its own place.
// Configuration and application restores are not served here. The tool
// writes the restore progress record from start to end, naming the target
// it reads and its repository (a restore from other: the stored repository
// at that destination), so that deletes of either refuse it; SIGTERM
// cancels it at the next file. Failures exit 1 with the reason in the system log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "korr/share.h"
#include "local_destination.h"
#include "restore_items.h"
#include "tool_util.h"

namespace {

using korr::backup_tools::Fail;
using korr::io::UniqueFd;
using namespace KORR::Backup;

constexpr int kDone = 1;
constexpr int kFailed = 3;
constexpr int kCanceled = 4;

bool ParseList(const korr::backup_tools::Arguments &args, const char *name,
               std::list<std::string> &list) {
  std::string text;
  if (!args.Value(name, text))
    return true;
  Json::Value value;
  if (!korr::backup_tools::ParseJson(text, value) || !value.isArray())
    return Fail("korrlocalbkp: bad %s", name);
  for (const auto &item : value) {
    if (!item.isString())
      return Fail("korrlocalbkp: bad %s", name);
    list.push_back(item.asString());
  }
  return true;
}

// The folder of the share that a path "/SHARE/..." begins with, followed by
// the rest of the path when `whole` is set.
bool SharePath(const std::string &path, bool whole, std::string &folder) {
  std::vector<std::string> parts;
  if (!korr::backup_tools::SplitAbsolute(path, parts) || parts.empty())
    return Fail("korrlocalbkp: bad path [%s]", path.c_str());
  char share_path[4096] = {};
  if (KORRSharePathGet(parts.front().c_str(), share_path, sizeof share_path) < 0)
    return Fail("korrlocalbkp: no share [%s]", parts.front().c_str());
  folder = share_path;
  for (size_t i = 1; whole && i < parts.size(); ++i)
    folder += "/" + parts[i];
  return true;
}

class LocalRestore {
 public:
  explicit LocalRestore(const korr::backup_tools::Arguments &args) : args_(args) {}

  int Run() {
    progress_.setStart(getpid());
    bool ok = Load();
    progress_.setTaskId(from_other_ ? -1 : task_.getId());
    progress_.setIsRestoreFromOther(from_other_);
    progress_.setRepository(RecordedRepository());
    progress_.setTask(task_);
    ok = ok && ReadLists() && Restore();
    int result = ok ? kDone : korr::backup_tools::CancelRequested() ? kCanceled : kFailed;
    if (ok)
      progress_.setStage(PROGRESS_STAGE_FINISH);
    progress_.setResult(result);
    progress_.setEnd();
    return ok ? 0 : 1;
  }

 private:
  bool Load() {
    std::string text;
    if (args_.Value("--task_id", text)) {
      if (!task_.load(atoi(text.c_str())) || !repository_.load(task_.getRepositoryId()))
        return Fail("korrlocalbkp: no task [%s] with a repository", text.c_str());
      target_id_ = task_.getTargetId();
    } else {
      // A restore from other: the repository's options and the target come
      // with the request.
      from_other_ = true;
      Json::Value options;
      if (!args_.Value("--repository", text) || !korr::backup_tools::ParseJson(text, options) ||
          !options.isObject() || !args_.Value("--target_id", target_id_))
        return Fail("korrlocalbkp: a restore without a task needs --repository and --target_id");
      repository_.setTransferType(Repository::SZV_TRANS_LOCAL);
      repository_.setTargetType(Repository::SZV_TARGET_SHARE);
      for (const auto &key : options.getMemberNames())
        repository_.setOption(key, options[key]);
      // The record names the target read, so that its deletes see it.
      task_.setTargetId(target_id_);
    }
    if (repository_.getTransferType() != Repository::SZV_TRANS_LOCAL)
      return Fail("korrlocalbkp: the repository is not a local one");
    return true;
  }

  // The repository the record names. A restore from other knows only the
  // options: the stored local repository that keeps its targets at that
  // destination, when one alone does; else one without an id, which any
  // repository's delete takes for its own.
  Repository RecordedRepository() const {
    std::list<int> ids;
    if (!from_other_ || !Repository::listId(ids))
      return repository_;
    const internal::Destination dest(repository_);
    Repository found;
    int matches = 0;
    for (int id : ids) {
      Repository stored;
      if (stored.load(id) && internal::IsLocal(stored) && dest.Holds(stored)) {
        found = stored;
        ++matches;
      }
    }
    return matches == 1 ? found : repository_;
  }

  bool ReadLists() {
    std::list<std::string> shares, configs, apps;
    std::string text;
    if (!ParseList(args_, "--share_list", shares) || !ParseList(args_, "--config_list", configs) ||
        !ParseList(args_, "--app_list", apps) || !args_.Value("--option", text) ||
        !korr::backup_tools::ParseJson(text, option_) || !option_.isObject())
      return Fail("korrlocalbkp: bad arguments");
    progress_.setShareList(shares);
    if (!configs.empty()) {
      progress_.setConfId(args_.Value("--config_id", text) ? text : "");
      progress_.setConfList(configs);
    }
    if (!apps.empty())
      progress_.setAppList(apps);
    if (!configs.empty() || !apps.empty())
      return Fail("korrlocalbkp: configuration and application restores are not served here");
    shares_.assign(shares.begin(), shares.end());
    return true;
  }

  // The version the option "version_id" names, or the newest complete one,
  // taken through the check the version list makes: a version the list
  // does not show is never restored. It stays held (shared) while it is
  // open, so no delete removes it under the restore; one being deleted is
  // not restored.
  int OpenVersion() {
    std::string id;
    // An empty id names no version, as the key's absence.
    const Json::Value &asked = option_["version_id"];
    if (!asked.isNull() && !(asked.isString() && asked.asString().empty())) {
      if (!asked.isString()) {
        Fail("korrlocalbkp: target [%s] has no version []", target_id_.c_str());
        return -1;
      }
      id = asked.asString();
    } else {
      // Newest first; a partial version counts as complete.
      auto versions = VersionManager::factory(repository_, target_id_);
      std::list<VersionInfo> found;
      int total = 0;
      if (versions && versions->listVersions(ListOption(), found, total)) {
        auto newest = std::find_if(found.begin(), found.end(), [](const VersionInfo &version) {
          return IsFinishedVersion(version.status);
        });
        if (newest != found.end())
          id = newest->versionId;
      }
      if (id.empty()) {
        Fail("korrlocalbkp: target [%s] has no complete version", target_id_.c_str());
        return -1;
      }
    }
    // The task's target; a restore from other, of the tasks that name it.
    internal::Destination dest(repository_);
    UniqueFd target(from_other_ ? internal::OpenOwnTarget(dest, target_id_)
                                : internal::OpenTaskTarget(dest, target_id_, {task_}));
    VersionInfo info;
    UniqueFd version(target.ok() ? internal::OpenTrustedVersion(target.get(), target_id_, id, info)
                                 : -1);
    if (!version.ok()) {
      if (target.ok() && errno == EBUSY)
        Fail("korrlocalbkp: version [%s] of target [%s] is being deleted: nothing is restored",
             id.c_str(), target_id_.c_str());
      else
        Fail("korrlocalbkp: target [%s] has no version [%s]", target_id_.c_str(), id.c_str());
      return -1;
    }
    if (!IsFinishedVersion(info.status)) {
      Fail("korrlocalbkp: version [%s] of target [%s] is not complete", id.c_str(),
           target_id_.c_str());
      return -1;
    }
    return version.release();
  }

  bool Restore() {
    progress_.setStage(PROGRESS_STAGE_SHARE);
    UniqueFd version(OpenVersion());
    if (!version.ok()) {
      progress_.setShareResult("", kFailed);
      return false;
    }
    const Json::Value &dest_folder = option_["dest_folder"];
    std::vector<korr::backup_tools::RestoreItem> items;
    for (const auto &share : shares_) {
      korr::backup_tools::RestoreItem item;
      item.source = share;
      item.flat = dest_folder.isString();
      if (!SharePath(item.flat ? dest_folder.asString() : share, item.flat, item.dest)) {
        progress_.setShareResult("", kFailed);
        return false;
      }
      items.push_back(std::move(item));
    }
    const Json::Value &conflict = option_["conflict"];
    bool overwrite = conflict.isString() && conflict.asString() == "overwrite";
    return korr::backup_tools::RestoreItems(version.get(), items, overwrite, &progress_);
  }

  const korr::backup_tools::Arguments &args_;
  RestoreProgress progress_;
  Task task_;
  Repository repository_;
  std::string target_id_;
  bool from_other_ = false;
  std::vector<std::string> shares_;
  Json::Value option_;
};

}  // namespace

int main(int argc, char **argv) {
  korr::backup_tools::InstallCancelHandler();
  korr::backup_tools::RaiseDescriptorLimit();
  korr::backup_tools::Arguments args(argc, argv);
  if (!args.Has("--restore")) {
    Fail("usage: korrlocalbkp --restore --task_id ID ... --option JSON");
    return 1;
  }
  return LocalRestore(args).Run();
}
