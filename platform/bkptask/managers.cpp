// Per-call managers of a repository's destination. The "local" transfer
// type works over a real folder VOLUME/SHARE: targets are folders there,
// described by "target.json"; versions are dated folders of a target,
// named by their "version.json" manifest. Every other type fails each call
// with kErrNotSupported.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask_internal.h"
#include "platform/json_store.h"
#include "platform/whole_io.h"

namespace KORR::Backup {
namespace {

using internal::IsPlainName;
using korr::platform::JsonStore;

// Each target folder holds this JSON object describing it. Folders without a readable object are
// not treated as targets.
constexpr const char *kTargetFile = "target.json";
// Each version folder holds this manifest, and its integer "id" is what the version calls select
// on.
constexpr const char *kVersionFile = "version.json";

bool IsLocal(const Repository &repository) {
  // Only this transfer type gets working managers. The factories give every other type the
  // Unsupported classes.
  return repository.getTransferType() == Repository::SZV_TRANS_LOCAL;
}

// VOLUME/SHARE of a local repository; empty when the options do not name
// an absolute volume without ".." and a plain share name.
std::string DestinationRoot(const Repository &repository) {
  std::string volume, share;
  const OptionMap *options = repository.getOptions();
  if (!options->optGet(Repository::SZK_REMOTE_VOLUME, volume) ||
      !options->optGet(Repository::SZK_REMOTE_SHARE, share)) {
    return {};
  }
  if (volume.size() < 2 || volume.front() != '/' || volume.find("/..") != std::string::npos ||
      volume.find("/./") != std::string::npos || !IsPlainName(share)) {
    return {};
  }
  // Trailing slashes are dropped, so volume "/volume1//" and share "docs" give "/volume1/docs".
  // Volume "/" stays "/" because of the size check.
  while (volume.size() > 1 && volume.back() == '/')
    volume.pop_back();
  return volume + "/" + share;
}

bool IsRealFolder(const std::string &path) {
  struct stat st;
  // lstat is used so that a link to a folder does not count as a real folder.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the names of real subfolders, sorted, skipping any name that starts with ".". A folder
// that cannot be opened yields an empty list.
std::vector<std::string> SubFolders(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsPlainName(name) && name.front() != '.' && IsRealFolder(path + "/" + name)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
  // Under FTW_DEPTH a folder is reported as FTW_DP only after its contents, so rmdir finds it
  // empty. Every other entry, links included, is unlinked itself.
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a folder and everything below it, never following a link.
bool RemoveTree(const std::string &path) {
  // The first failing rmdir or unlink stops nftw and makes it return nonzero, so a partly removed
  // tree reports false. FTW_PHYS keeps links from being followed.
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// Missing string keys read as empty text. hasLinkKey tells an absent link_key from an empty one.
// raw returns the whole record, so a rewrite keeps keys this code does not read.
bool ReadTarget(const std::string &root, const std::string &target_id, TargetInfo *info,
                Json::Value *raw = nullptr) {
  JsonStore folder;
  Json::Value record;
  if (!IsPlainName(target_id) || !folder.Open(root + "/" + target_id, false) ||
      !folder.Read(kTargetFile, &record) || !record.isObject()) {
    return false;
  }
  info->targetId = target_id;
  info->linkKey = record["link_key"].asString();
  info->hasLinkKey = record.isMember("link_key");
  info->taskName = record["task_name"].asString();
  info->hostName = record["host_name"].asString();
  info->ownerName = record["owner_name"].asString();
  // Local targets always advertise multiple versions, matching getAvailableOptions.
  info->supportMultiVersion = true;
  if (raw != nullptr)
    *raw = record;
  return true;
}

bool WriteTarget(const std::string &root, const std::string &target_id, const Json::Value &record) {
  JsonStore folder;
  return folder.Open(root + "/" + target_id, false) && folder.Write(kTargetFile, record, 0644);
}

std::string HostName() {
  char name[256] = "";
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the result stays
  // terminated even when the name is cut.
  gethostname(name, sizeof name - 1);
  return name;
}

class UnsupportedTargetManager : public TargetManager {
 public:
  explicit UnsupportedTargetManager(const Repository &repository) : TargetManager(repository) {
    // Each call falls through to a base operation that fails with kErrNotSupported. Setting the
    // error here makes last_error_ report it before any call is made.
    last_error_ = kErrNotSupported;
  }
};

class LocalTargetManager : public TargetManager {
 public:
  // The root is computed once from the repository's options. An empty root makes isValid and most
  // operations fail.
  explicit LocalTargetManager(const Repository &repository)
      : TargetManager(repository), root_(DestinationRoot(repository)) {}

  bool bindTask(const Task &task) override {
    // The copy is kept for getCreator, which refuses to run until a task is bound.
    task_ = task;
    task_bound_ = true;
    return true;
  }
  std::string getLocalPath() const override { return root_; }
  bool isValid() const override { return !root_.empty() && IsRealFolder(root_); }

  // Returns -1 with a reason in text and an error set. Otherwise it returns 0 with "ready" and
  // clears last_error_.
  int getDestStatus(std::string &text) override {
    if (root_.empty()) {
      text = "the destination is not set";
      Fail(kErrBadParam);
      return -1;
    }
    if (!IsRealFolder(root_)) {
      text = "the destination folder does not exist";
      Fail(kErrNoTarget);
      return -1;
    }
    text = "ready";
    last_error_ = kErrNone;
    return 0;
  }

  bool getAvailableOptions(Json::Value &options) override {
    options = Json::Value(Json::objectValue);
    options["multi_version"] = true;
    return true;
  }

  bool getCandidateDir(const std::string &name, std::string &dir) override {
    if (!isValid() || !IsPlainName(name) || name.front() == '.')
      return Fail(kErrBadParam);
    dir = name;
    // lstat means any entry counts as taken, even a file or link. With "backup" and "backup_1" in
    // use, dir becomes "backup_2". The folder itself is not created here.
    for (int n = 1; IsPathUsed(root_ + "/" + dir); ++n)
      dir = name + "_" + std::to_string(n);
    return true;
  }

  bool attachTarget(const std::string &target_id) override {
    TargetInfo info;
    // Fail always returns false, so this reads "succeed, or record kErrNoTarget and return false";
    // the same idiom recurs below.
    return ReadTarget(root_, target_id, &info) || Fail(kErrNoTarget);
  }

  bool createTarget(const std::string &target_id, const TargetInfo &info) override {
    if (!isValid() || !IsPlainName(target_id) || target_id.front() == '.') {
      return Fail(kErrBadParam);
    }
    std::string path = root_ + "/" + target_id;
    // An existing folder is refused as a bad parameter, so a target is never written over.
    if (mkdir(path.c_str(), 0755) != 0)
      return Fail(errno == EEXIST ? kErrBadParam : kErrIO);
    Json::Value record(Json::objectValue);
    record["task_name"] = info.taskName;
    // An empty host name in info is replaced by this machine's name.
    record["host_name"] = info.hostName.empty() ? HostName() : info.hostName;
    record["owner_name"] = info.ownerName;
    if (info.hasLinkKey)
      record["link_key"] = info.linkKey;
    if (!WriteTarget(root_, target_id, record)) {
      // The fresh folder is removed again, so no target folder is left without its record.
      RemoveTree(path);
      return Fail(kErrIO);
    }
    return true;
  }

  // Lists only subfolders whose target.json reads as an object, in the sorted order SubFolders
  // gives.
  bool enumTargets(std::list<std::string> &target_ids) override {
    if (!isValid())
      return Fail(kErrNoTarget);
    target_ids.clear();
    TargetInfo info;
    for (const auto &name : SubFolders(root_)) {
      if (ReadTarget(root_, name, &info))
        target_ids.push_back(name);
    }
    return true;
  }

  bool getTargetInfo(const std::string &target_id, TargetInfo &info) override {
    return ReadTarget(root_, target_id, &info) || Fail(kErrNoTarget);
  }

  bool removeTarget(const std::string &target_id) override {
    TargetInfo info;
    if (!ReadTarget(root_, target_id, &info))
      return Fail(kErrNoTarget);
    return RemoveTree(root_ + "/" + target_id) || Fail(kErrIO);
  }

  bool setTargetTask(const std::string &target_id, const Task &task) override {
    TargetInfo info;
    Json::Value record;
    if (!ReadTarget(root_, target_id, &info, &record))
      return Fail(kErrNoTarget);
    record["task_name"] = task.getName();
    // link_key is written even when the task's key is empty, so hasLinkKey is true from then on.
    // Other keys of the record are kept.
    record["link_key"] = task.getLinkKey();
    return WriteTarget(root_, target_id, record) || Fail(kErrIO);
  }

  bool createRemoteRepository(const Repository &) override {
    if (root_.empty())
      return Fail(kErrBadParam);
    if (IsRealFolder(root_))
      return true;
    // Only the last component is created. The volume folder must already exist.
    return mkdir(root_.c_str(), 0755) == 0 || Fail(kErrIO);
  }

  bool getRepoInfo(const Repository &repository, Json::Value &info) override {
    info = Json::Value(Json::objectValue);
    info["transfer_type"] = repository.getTransferType();
    info["target_type"] = repository.getTargetType();
    info["path"] = root_;
    return true;
  }

  bool setRepositoryOptions(Repository &repository, const Json::Value &json,
                            bool &complete) override {
    complete = false;
    if (!json.isObject())
      return Fail(kErrBadParam);
    int found = 0;
    // Only string values are copied into the repository. Keys that are missing or not strings
    // leave its options as they were.
    for (const char *key : {Repository::SZK_REMOTE_VOLUME, Repository::SZK_REMOTE_SHARE}) {
      if (json.isMember(key) && json[key].isString()) {
        repository.setOption(key, json[key]);
        ++found;
      }
    }
    // Complete only when both keys were given and they form a valid VOLUME/SHARE. Incomplete input
    // still returns true.
    complete = found == 2 && !DestinationRoot(repository).empty();
    return true;
  }

  bool isSameRepo(const Repository &other) override {
    // Roots are compared as built strings. Volumes "/v/" and "/v" with the same share match,
    // because trailing slashes are stripped.
    return IsLocal(other) && !root_.empty() && DestinationRoot(other) == root_;
  }

  bool listRepos(std::list<Repository> &repositories) override {
    repositories.clear();
    std::list<int> ids;
    Repository::listId(ids);
    for (int id : ids) {
      Repository stored;
      // Every stored repository id is loaded in turn. Those that fail to load or point at another
      // root are skipped.
      if (stored.load(id) && isSameRepo(stored))
        repositories.push_back(stored);
    }
    return true;
  }

  bool listTargets(std::list<TargetInfo> &targets) override {
    std::list<std::string> ids;
    if (!enumTargets(ids))
      return false;
    targets.clear();
    for (const auto &id : ids) {
      TargetInfo info;
      if (ReadTarget(root_, id, &info))
        targets.push_back(info);
    }
    return true;
  }

  int64_t getTargetSpace(const std::string &target_id) override {
    TargetInfo info;
    if (!ReadTarget(root_, target_id, &info)) {
      Fail(kErrNoTarget);
      return -1;
    }
    // Sums the sizes of the regular files below the target, not the disk blocks they occupy.
    return UsedBytes(root_ + "/" + target_id);
  }

  int64_t getRepoSpace() override {
    struct statvfs fs;
    if (root_.empty() || statvfs(root_.c_str(), &fs) != 0) {
      Fail(kErrNoTarget);
      return -1;
    }
    // Available blocks times fragment size: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  }

  bool getCreator(std::string &creator, std::string &host) override {
    if (!task_bound_)
      return Fail(kErrBadParam);
    TargetInfo info;
    if (!ReadTarget(root_, task_.getTargetId(), &info))
      return Fail(kErrNoTarget);
    creator = info.ownerName;
    host = info.hostName;
    return true;
  }

  // Only uid 0 passes. Every other uid fails with kErrNotSupported.
  bool checkPermission(uid_t uid, int) override { return uid == 0 || Fail(kErrNotSupported); }

  bool checkBackupTarget(uid_t uid, const std::string &target_id, int) override {
    TargetInfo info;
    if (!ReadTarget(root_, target_id, &info))
      return Fail(kErrNoTarget);
    return checkPermission(uid, 0);
  }

  bool getTargetProperty(const std::string &target_id, TargetProperty &property) override {
    TargetInfo info;
    if (!ReadTarget(root_, target_id, &info))
      return Fail(kErrNoTarget);
    property.targetId = target_id;
    property.taskName = info.taskName;
    property.hostName = info.hostName;
    property.usedSize = UsedBytes(root_ + "/" + target_id);
    return true;
  }

 private:
  static bool IsPathUsed(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  static int64_t UsedBytes(const std::string &path) {
    // nftw takes a plain function pointer, so the lambda cannot capture. The sum lives in a
    // thread_local static instead, reset on each call.
    static thread_local int64_t total;
    total = 0;
    // nftw's result is ignored, so an unreadable part of the tree simply adds nothing to the
    // total.
    nftw(
        path.c_str(),
        [](const char *, const struct stat *st, int type, struct FTW *) {
          if (type == FTW_F)
            total += static_cast<int64_t>(st->st_size);
          return 0;
        },
        16, FTW_PHYS);
    return total;
  }

  std::string root_;
};

class LocalVersionManager : public VersionManager {
 public:
  LocalVersionManager(const Repository &repository, const std::string &target_id)
      : VersionManager(repository, target_id) {
    // target_path_ stays empty when the root or the target id is not valid, and Versions then
    // finds nothing.
    std::string root = DestinationRoot(repository);
    if (!root.empty() && IsPlainName(target_id))
      target_path_ = root + "/" + target_id;
  }

  bool isValid() const override {
    TargetInfo info;
    // target.json is read again on each call, so a target removed after construction is seen as
    // invalid.
    return !target_path_.empty() && IsRealFolder(target_path_) &&
           ReadTarget(DestinationRoot(repository_), target_id_, &info);
  }

  bool listVersions(const ListOption &option, std::list<VersionInfo> &versions,
                    int &total) override {
    if (!isValid())
      return Fail(kErrNoTarget, "no such target");
    std::vector<VersionInfo> all = Versions();
    std::sort(all.begin(), all.end(),
              [](const VersionInfo &a, const VersionInfo &b) { return a.time > b.time; });
    total = static_cast<int>(all.size());
    versions.clear();
    // A negative offset counts as 0 and a negative limit means no limit. With 5 versions, offset 1
    // and limit 2, entries 1 and 2 are returned and total is 5.
    size_t first = static_cast<size_t>(std::max(option.offset, 0));
    for (size_t i = first; i < all.size(); ++i) {
      if (option.limit >= 0 && versions.size() >= static_cast<size_t>(option.limit))
        break;
      versions.push_back(all[i]);
    }
    return true;
  }

  bool getVersion(int version_id, VersionInfo &version) override {
    // The target folder is rescanned on each call. When two manifests share an id, the first
    // folder in name order wins.
    for (const auto &found : Versions()) {
      if (found.id == version_id) {
        version = found;
        return true;
      }
    }
    return Fail(kErrNoTarget, "no such version");
  }

  bool getSummary(VersionSummary &summary) override {
    if (!isValid())
      return Fail(kErrNoTarget, "no such target");
    summary = VersionSummary();
    for (const auto &version : Versions()) {
      ++summary.count;
      // first counts as unset while it is 0, so the earliest time ends up there.
      if (summary.first == 0 || version.time < summary.first)
        summary.first = version.time;
      summary.last = std::max(summary.last, version.time);
    }
    return true;
  }

  bool deleteVersions(const std::list<int> &version_ids) override {
    bool all = true;
    for (int id : version_ids) {
      VersionInfo version;
      // all is tested last so that each remaining id is still tried after a failure.
      all = getVersion(id, version) && RemoveTree(target_path_ + "/" + version.name) && all;
    }
    return all || Fail(kErrIO, "some versions were not deleted");
  }

  bool listShares(int version_id, std::list<std::string> &names) override {
    VersionInfo version;
    if (!getVersion(version_id, version))
      return false;
    names.clear();
    for (const auto &name : SubFolders(target_path_ + "/" + version.name))
      names.push_back(name);
    return true;
  }

  bool listFolder(int version_id, const std::string &path,
                  std::list<BrowseInfo> &entries) override {
    VersionInfo version;
    if (!getVersion(version_id, version))
      return false;
    std::string folder = target_path_ + "/" + version.name;
    // The path is a request's: only plain components below the version.
    for (const auto &part : Split(path)) {
      // Empty parts, such as those from "a//b", are already dropped by Split. A "." or ".." part
      // is refused here.
      if (!IsPlainName(part))
        return Fail(kErrBadParam, "bad path");
      folder += "/" + part;
    }
    DIR *dir = opendir(folder.c_str());
    // lstat after opendir refuses a final component that is a link to a folder.
    if (dir == nullptr || !IsRealFolder(folder)) {
      if (dir != nullptr)
        closedir(dir);
      return Fail(kErrNoTarget, "no such folder");
    }
    entries.clear();
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      struct stat st;
      // version.json is hidden only at the top of a version. Entries that cannot be examined are
      // skipped.
      if (!IsPlainName(name) || (path.empty() && name == kVersionFile) ||
          fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      entries.push_back({name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), st.st_mtime});
    }
    closedir(dir);
    entries.sort([](const BrowseInfo &a, const BrowseInfo &b) { return a.name < b.name; });
    return true;
  }

 private:
  static std::vector<std::string> Split(const std::string &path) {
    // "a//b/" splits into "a" and "b", and an empty path gives no parts.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos)
        slash = path.size();
      if (slash > start)
        parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return parts;
  }

  std::vector<VersionInfo> Versions() const {
    std::vector<VersionInfo> versions;
    if (target_path_.empty())
      return versions;
    for (const auto &name : SubFolders(target_path_)) {
      JsonStore folder;
      Json::Value manifest;
      if (!folder.Open(target_path_ + "/" + name, false) || !folder.Read(kVersionFile, &manifest) ||
          !manifest.isObject() || !manifest["id"].isInt()) {
        continue;
      }
      VersionInfo version;
      version.id = manifest["id"].asInt();
      version.name = name;
      version.time = static_cast<time_t>(manifest.get("time", 0).asInt64());
      // A missing time reads as 0 and a missing status as "complete".
      version.status = manifest.get("status", "complete").asString();
      versions.push_back(version);
    }
    return versions;
  }

  std::string target_path_;
};

class UnsupportedVersionManager : public VersionManager {
 public:
  UnsupportedVersionManager(const Repository &repository, const std::string &target_id)
      : VersionManager(repository, target_id) {
    // Each call reaches a base operation that fails with this error and this text.
    error_ = kErrNotSupported;
    error_text_ = "transfer type not supported";
  }
};

class LocalTransferAgent : public TransferAgent {
 public:
  explicit LocalTransferAgent(const Repository &repository)
      : TransferAgent(repository), root_(DestinationRoot(repository)) {}

  bool isValid() const override { return !root_.empty() && IsRealFolder(root_); }
  // Local transfers need no options, so the task is ignored.
  bool setTransferOption(const Task &) override { return true; }
  bool setTargetId(const std::string &target_id) override {
    if (!IsPlainName(target_id))
      return Fail(kErrBadParam);
    target_id_ = target_id;
    return true;
  }

  bool receiveFile(const std::string &remote_path, const std::string &local_path) override {
    std::string source;
    if (!Resolve(remote_path, &source))
      return false;
    // O_NOFOLLOW refuses a source whose final component is a link.
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
      return Fail(kErrNoTarget);
    // The copy is created with mode 0600. An existing file at local_path is truncated and a
    // final-component link is refused.
    int out = open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char block[65536];
    while (ok) {
      ssize_t n = korr::platform::ReadSome(in, block, sizeof block);
      if (n <= 0) {
        // A zero read ends the copy successfully and a negative one fails it.
        ok = n == 0;
        break;
      }
      ok = korr::platform::WriteAll(out, block, static_cast<size_t>(n), EIO);
    }
    close(in);
    // The result of close is folded in, so an error reported only at close still fails the copy.
    if (out >= 0)
      ok = close(out) == 0 && ok;
    return ok || Fail(kErrIO);
  }

  bool fileExists(const std::string &remote_path) override {
    std::string path;
    struct stat st;
    // lstat counts a link as existing even when its target is missing.
    return Resolve(remote_path, &path) && (lstat(path.c_str(), &st) == 0 || Fail(kErrNoTarget));
  }

  bool listDir(const std::string &remote_path, std::list<FileInfo> &entries) override {
    std::string path;
    if (!Resolve(remote_path, &path))
      return false;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr || !IsRealFolder(path)) {
      if (dir != nullptr)
        closedir(dir);
      return Fail(kErrNoTarget);
    }
    entries.clear();
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      struct stat st;
      if (!IsPlainName(name) || fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      entries.push_back({name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), st.st_mtime});
    }
    closedir(dir);
    return true;
  }

 private:
  // The local path of a path on the target: plain components only.
  bool Resolve(const std::string &remote_path, std::string *path) {
    // With root "/vol/share" and target "t1", "a//b" resolves to "/vol/share/t1/a/b" and "" to the
    // target folder itself. Any "." or ".." part fails with kErrBadParam.
    if (!isValid() || target_id_.empty())
      return Fail(kErrNoTarget);
    *path = root_ + "/" + target_id_;
    size_t start = 0;
    while (start <= remote_path.size()) {
      size_t slash = remote_path.find('/', start);
      if (slash == std::string::npos)
        slash = remote_path.size();
      std::string part = remote_path.substr(start, slash - start);
      if (!part.empty()) {
        if (!IsPlainName(part))
          return Fail(kErrBadParam);
        *path += "/" + part;
      }
      start = slash + 1;
    }
    return true;
  }

  std::string root_;
};

class UnsupportedTransferAgent : public TransferAgent {
 public:
  explicit UnsupportedTransferAgent(const Repository &repository) : TransferAgent(repository) {
    last_error_ = kErrNotSupported;
  }
};

}  // namespace

std::shared_ptr<TargetManager> TargetManager::factory(const Repository &repository) {
  // An invalid repository gets no manager at all, while a valid one of another transfer type gets
  // the Unsupported one.
  if (!repository.isValid())
    return nullptr;
  if (IsLocal(repository))
    return std::make_shared<LocalTargetManager>(repository);
  return std::make_shared<UnsupportedTargetManager>(repository);
}

std::shared_ptr<TargetManager> TargetManager::factory(int repository_id) {
  Repository repository;
  // The repository is loaded by id first. A failed load gives nullptr, just like an invalid
  // repository.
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
bool TargetManager::bindTask(const Task &) {
  return Fail(kErrNotSupported);
}
std::string TargetManager::getLocalPath() const {
  return {};
}
bool TargetManager::isValid() const {
  return false;
}
int TargetManager::getDestStatus(std::string &text) {
  text = "transfer type not supported";
  Fail(kErrNotSupported);
  return -1;
}
bool TargetManager::getAvailableOptions(Json::Value &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getCandidateDir(const std::string &, std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::attachTarget(const std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::createTarget(const std::string &, const TargetInfo &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::enumTargets(std::list<std::string> &) {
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
bool TargetManager::listRepos(std::list<Repository> &) {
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
bool TargetManager::checkPermission(uid_t, int) {
  return Fail(kErrNotSupported);
}
bool TargetManager::checkBackupTarget(uid_t, const std::string &, int) {
  return Fail(kErrNotSupported);
}
bool TargetManager::addPrivilegedUsers(bool, const std::string &, const std::list<UserInfo> &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::removePrivilegedUsers(bool, const std::string &, const std::list<UserInfo> &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::listPrivilegedUsers(bool, const std::string &, bool, int,
                                        std::list<UserInfo> &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getTargetOwner(bool, const std::string &, uid_t &, std::string &) {
  return Fail(kErrNotSupported);
}
bool TargetManager::setTargetOwner(bool, const std::string &, uid_t) {
  return Fail(kErrNotSupported);
}
bool TargetManager::getTargetProperty(const std::string &, TargetProperty &) {
  return Fail(kErrNotSupported);
}

std::shared_ptr<VersionManager> VersionManager::factory(const Repository &repository,
                                                        const std::string &target_id) {
  if (!repository.isValid())
    return nullptr;
  if (IsLocal(repository))
    return std::make_shared<LocalVersionManager>(repository, target_id);
  return std::make_shared<UnsupportedVersionManager>(repository, target_id);
}

VersionManager::~VersionManager() = default;

// Both the code and the text are kept for getError. A later Fail replaces them, and a later
// success does not clear them.
bool VersionManager::Fail(int error, std::string text) const {
  error_ = error;
  error_text_ = std::move(text);
  return false;
}

int VersionManager::getError(std::string &text) const {
  text = error_text_;
  return error_;
}

bool VersionManager::isValid() const {
  return false;
}
bool VersionManager::listVersions(const ListOption &, std::list<VersionInfo> &, int &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::getVersion(int, VersionInfo &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::getSummary(VersionSummary &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::deleteVersions(const std::list<int> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::listShares(int, std::list<std::string> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::listFolder(int, const std::string &, std::list<BrowseInfo> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}

std::shared_ptr<TransferAgent> TransferAgent::factory(const Repository &repository) {
  if (!repository.isValid())
    return nullptr;
  if (IsLocal(repository))
    return std::make_shared<LocalTransferAgent>(repository);
  // A valid repository of another transfer type gets an agent whose every call fails with
  // kErrNotSupported.
  return std::make_shared<UnsupportedTransferAgent>(repository);
}

TransferAgent::~TransferAgent() = default;

bool TransferAgent::Fail(int error) const {
  last_error_ = error;
  return false;
}

bool TransferAgent::isValid() const {
  return false;
}
bool TransferAgent::setTransferOption(const Task &) {
  return Fail(kErrNotSupported);
}
bool TransferAgent::setTargetId(const std::string &) {
  return Fail(kErrNotSupported);
}
bool TransferAgent::receiveFile(const std::string &, const std::string &) {
  return Fail(kErrNotSupported);
}
bool TransferAgent::fileExists(const std::string &) {
  return Fail(kErrNotSupported);
}
bool TransferAgent::listDir(const std::string &, std::list<FileInfo> &) {
  return Fail(kErrNotSupported);
}

}  // namespace KORR::Backup
