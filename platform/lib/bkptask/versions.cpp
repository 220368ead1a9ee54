// Versions and transfers of a repository's destination. For the "local"
// and "image_local" types a version is a folder of its target, named by its
// id, with the manifest "version.json"; the transfer agent reads files of
// the destination. Both work by descriptor below the destination folder and
// never follow a link. Every other type fails each call with
// kErrNotSupported.
//
// A version is deleted so that a kill anywhere leaves it either whole and
// listed or out of the list: held alone, it is first renamed to a hidden
// name in the target folder (".deleting.ID"; the target is root's alone, so
// no user can make or rename entries there) and that rename is synced; then
// a local target's index row goes (the web list reads the index), then the
// content, then the configuration backup "@app/ID", and the hidden folder
// last. Deleting versions is how a full volume gets space back: an index
// that cannot be rewritten for want of space does not keep the content, and
// the row is tried again once the content freed its space. The next list,
// read or delete of the target, and the next backup, finish what a cut-off
// or failed delete left: the hidden folders no live delete holds, and a
// configuration backup (with its row) whose version folder is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "local_destination.h"
#include "platform/json_store.h"
#include "version_lock.h"

namespace KORR::Backup {
namespace {

using internal::AtEdge;
using internal::Destination;
using internal::IsPlainName;
using korr::io::UniqueFd;

constexpr const char *kVersionFile = "version.json";
// The name a version takes out of the list while it is deleted.
constexpr std::string_view kDeletingPrefix = ".deleting.";
constexpr const char *kConfIndexName = "_Korr_ConfbkpInfo.db";
// A manifest is a few fields; anything larger is not one.
constexpr off_t kManifestLimit = 64 * 1024;

// A version id names a folder of its target: one plain component that is
// not hidden.
bool IsVersionId(const std::string &id) {
  return IsPlainName(id) && id.front() != '.';
}

// Opens the version folder `id` of an open target folder and its manifest,
// both root's alone (never through a link; a FIFO or device is not waited
// on).
bool OpenVersionAndManifest(int target_fd, const std::string &target_id, const std::string &id,
                            UniqueFd &folder, UniqueFd &manifest) {
  if (!IsVersionId(id))
    return false;
  std::string what = korr::io::PathOfFd(target_fd);
  what = (what.empty() ? target_id : what) + "/" + id;
  folder.reset(openat(target_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok() || !internal::IsRootsAlone(folder.get(), S_IFDIR, what))
    return false;
  manifest.reset(
      openat(folder.get(), kVersionFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return manifest.ok() &&
         internal::IsRootsAlone(manifest.get(), S_IFREG, what + "/" + kVersionFile);
}

// A regular file of at most kManifestLimit bytes, read whole.
bool ReadSmallFile(int fd, std::string &text) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kManifestLimit)
    return false;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return true;
}

// Reads manifests: one JSON reader for many files (making one costs more
// than parsing a manifest), with the store's limits: bounded nesting and
// nothing after the value.
class ManifestReader {
 public:
  explicit ManifestReader(const std::string &target_id) : target_id_(target_id) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = korr::platform::kJsonDepthLimit;
    builder["failIfExtra"] = true;
    reader_.reset(builder.newCharReader());
  }

  // The version folder `id` of an open target folder with its manifest,
  // when both are root's alone. A manifest of the wrong shape is logged and
  // the version skipped.
  bool Read(int target_fd, const std::string &id, VersionInfo &version,
            UniqueFd *folder = nullptr) {
    UniqueFd found, file;
    if (!OpenVersionAndManifest(target_fd, target_id_, id, found, file) ||
        !ReadSmallFile(file.get(), text_))
      return false;
    if (folder != nullptr)
      *folder = std::move(found);
    Json::Value manifest;
    const char *bad = Parse(manifest) ? Check(manifest) : "not a JSON object";
    if (bad == nullptr) {
      version.versionId = id;
      version.time = manifest["time"].asInt();
      const Json::Value &status = manifest["status"];
      version.status = status.isNull() ? kVersionNone : status.asInt();
      const Json::Value &modify = manifest["modify"];
      version.modify = modify.isNull() ? 0 : modify.asUInt64();
      return true;
    }
    syslog(LOG_ERR, "%s:%d version [%s] of [%s] is unreadable: %s", __FILE__, __LINE__, id.c_str(),
           target_id_.c_str(), bad);
    return false;
  }

 private:
  bool Parse(Json::Value &manifest) {
    std::string errors;
    try {
      // The reader throws once the nesting passes the limit.
      return reader_->parse(text_.data(), text_.data() + text_.size(), &manifest, &errors) &&
             manifest.isObject();
    } catch (const std::exception &) {
      return false;
    }
  }

  // The field of the wrong type, or null. Integers only: jsoncpp would
  // count an integral real as one.
  static const char *Check(const Json::Value &manifest) {
    auto integer = [](const Json::Value &v) {
      return v.type() == Json::intValue || v.type() == Json::uintValue;
    };
    const Json::Value *time = internal::FindMember(manifest, "time");
    const Json::Value *status = internal::FindMember(manifest, "status");
    const Json::Value *modify = internal::FindMember(manifest, "modify");
    if (time == nullptr || !integer(*time) || !time->isInt())
      return "time";
    if (status != nullptr && (!integer(*status) || !status->isInt()))
      return "status";
    if (modify != nullptr && (!integer(*modify) || !modify->isUInt64()))
      return "modify";
    return nullptr;
  }

  std::string target_id_;
  std::unique_ptr<Json::CharReader> reader_;
  std::string text_;
};

std::string DeletingName(const std::string &id) {
  return std::string(kDeletingPrefix) + id;
}

// A local target keeps each version's configuration backup as "@app/ID"
// with a row in its index: the row goes first, so that no row ever names a
// file that is gone. RemoveConfigFile takes the file of a row gone already.
bool RemoveConfigFile(int target_fd, const std::string &id) {
  UniqueFd app(openat(target_fd, "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return !app.ok() || unlinkat(app.get(), id.c_str(), 0) == 0 || errno == ENOENT;
}

bool RemoveConfigBackup(int target_fd, const std::string &id) {
  return internal::ConfIndexChange(target_fd, id, -1) && RemoveConfigFile(target_fd, id);
}

// Removes what is left of the version `id` once it is out of the list: a
// local target's index row first, so that no list of the index names a
// version whose files are going; the content of its hidden folder, open as
// `hidden_fd` and held alone, then (local) its configuration backup, whether
// or not all the content went (with its row, when the row could not go
// before). The hidden folder goes last, so that a cut-off or failed removal
// is always found by it.
bool RemoveHiddenVersion(int target_fd, const std::string &target_id, const std::string &id,
                         int hidden_fd, bool local) {
  const std::string hidden = DeletingName(id);
  const bool unlisted = local && internal::ConfIndexChange(target_fd, id, -1);
  const bool emptied = korr::io::RemoveChildren(hidden_fd);
  const bool config =
      !local || (unlisted ? RemoveConfigFile(target_fd, id) : RemoveConfigBackup(target_fd, id));
  if (!emptied || !config ||
      (unlinkat(target_fd, hidden.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
    syslog(LOG_ERR, "%s:%d version [%s] of [%s] not removed whole: %m", __FILE__, __LINE__,
           id.c_str(), target_id.c_str());
    return false;
  }
  return true;
}

// Takes the version folder `id` of the open target, open as `folder` and
// held alone, out of the list in one step: renamed to its hidden name, the
// rename synced before anything of it goes. kErrNone once it is out;
// kErrNoVersion when `id` names another folder now, kErrIO when the rename
// or its sync fails (logged).
int TakeOutOfList(int target_fd, const std::string &target_id, const std::string &id, int folder) {
  struct stat named, held;
  if (fstatat(target_fd, id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(folder, &held) != 0 || !korr::io::SameEntry(named, held))
    return kErrNoVersion;
  const std::string hidden = DeletingName(id);
  if (renameat2(target_fd, id.c_str(), target_fd, hidden.c_str(), RENAME_NOREPLACE) != 0 ||
      fsync(target_fd) != 0) {
    syslog(LOG_ERR, "%s:%d version [%s] of [%s] not removed: %m", __FILE__, __LINE__, id.c_str(),
           target_id.c_str());
    return kErrIO;
  }
  return kErrNone;
}

class LocalVersionManager : public VersionManager {
 public:
  LocalVersionManager(const Repository &repository, const std::string &target_id)
      : VersionManager(repository, target_id), dest_(repository) {}

  bool isValid() const override {
    return AtEdge(false, [&] {
      auto targets = TargetManager::factory(repository_);
      TargetInfo info;
      return targets != nullptr && targets->getTargetInfo(target_id_, info);
    });
  }

  bool listVersions(const ListOption &option, std::list<VersionInfo> &versions,
                    int &total) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("listVersions", error) && error != 0)
        return Fail(error, "injected");
      UniqueFd target;
      if (!OpenTarget(target))
        return false;
      std::vector<VersionInfo> all = Versions(target.get());
      std::erase_if(all, [&](const VersionInfo &v) {
        return v.time < option.timeFrom || (option.timeTo != -1 && v.time > option.timeTo) ||
               (option.successOnly != 0 && v.status != kVersionSuccess);
      });
      const bool ascending = option.sortDirection == 1;
      auto by_id = [](const VersionInfo &a, const VersionInfo &b) {
        return a.versionId < b.versionId;
      };
      auto by_time = [](const VersionInfo &a, const VersionInfo &b) {
        return a.time != b.time ? a.time < b.time : a.versionId < b.versionId;
      };
      auto less = [&](const VersionInfo &a, const VersionInfo &b) {
        return option.sortField == 1 ? by_id(a, b) : by_time(a, b);
      };
      // Only the page needs its place: the versions before it are only
      // counted.
      const size_t first = std::min(all.size(), static_cast<size_t>(std::max(option.offset, 0)));
      const size_t count = option.limit < 0
                               ? all.size() - first
                               : std::min(all.size() - first, static_cast<size_t>(option.limit));
      auto order = [&](const VersionInfo &a, const VersionInfo &b) {
        return ascending ? less(a, b) : less(b, a);
      };
      if (count > 0) {
        std::nth_element(all.begin(), all.begin() + first, all.end(), order);
        std::partial_sort(all.begin() + first, all.begin() + first + count, all.end(), order);
      }
      total = static_cast<int>(all.size());
      versions.clear();
      versions.insert(versions.end(), std::make_move_iterator(all.begin() + first),
                      std::make_move_iterator(all.begin() + first + count));
      return true;
    });
  }

  bool getVersion(const std::string &version_id, VersionInfo &version) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("getVersion", error) && error != 0)
        return Fail(error, "injected");
      UniqueFd target(OpenOwnTarget());
      if (!target.ok())
        return Fail(kErrNoVersion, "no such version");
      // A delete of it that was cut off is finished first: until it is
      // gone, the version is neither there nor unknown.
      if (IsVersionId(version_id)) {
        const auto left = internal::FinishVersionDeletes(
            target.get(), target_id_, internal::IsLocal(repository_), version_id);
        if (auto it = left.find(version_id); it != left.end() && it->second != kErrNone) {
          if (it->second == kErrBusy)
            syslog(LOG_ERR, "%s:%d version [%s] of [%s] is busy: a delete of it runs", __FILE__,
                   __LINE__, version_id.c_str(), target_id_.c_str());
          return Fail(it->second, "a delete of the version is not finished");
        }
      }
      if (!ManifestReader(target_id_).Read(target.get(), version_id, version))
        return Fail(kErrNoVersion, "no such version");
      return true;
    });
  }

  bool getSummary(VersionSummaryInfo &summary) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("getSummary", error) && error != 0)
        return Fail(error, "injected");
      UniqueFd target;
      if (!OpenTarget(target))
        return false;
      summary = VersionSummaryInfo();
      for (const auto &version : Versions(target.get())) {
        if (summary.versionCount == 0 || version.time < summary.startTime)
          summary.startTime = version.time;
        if (summary.versionCount == 0 || version.time > summary.endTime)
          summary.endTime = version.time;
        ++summary.versionCount;
      }
      return true;
    });
  }

  bool deleteVersions(const std::list<std::string> &version_ids) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("deleteVersions", error) && error != 0)
        return Fail(error, "injected");
      UniqueFd target;
      if (!OpenTarget(target))
        return false;
      const bool local = internal::IsLocal(repository_);
      // An asked version whose cut-off delete is finished now is deleted;
      // one whose delete is still not finished fails as that does (one that
      // failed is tried again below).
      auto left = FinishDeletes(target.get());
      int error = kErrNone;
      std::vector<std::string> unfinished;
      ManifestReader manifests(target_id_);
      for (const auto &id : version_ids) {
        if (auto it = left.find(id); it != left.end() && it->second != kErrNone) {
          if (it->second == kErrIO)
            unfinished.push_back(id);
          else
            error = it->second;
          if (it->second == kErrBusy)
            syslog(LOG_ERR, "%s:%d version [%s] of [%s] not removed: another delete of it runs",
                   __FILE__, __LINE__, id.c_str(), target_id_.c_str());
          continue;
        }
        VersionInfo version;
        UniqueFd folder;
        if (!IsVersionId(id) || !manifests.Read(target.get(), id, version, &folder)) {
          if (!left.contains(id))
            error = kErrNoVersion;
          continue;
        }
        // Held alone until it is gone: a restore that reads the version
        // keeps it, one that starts meanwhile fails.
        if (!internal::LockVersionAlone(folder.get())) {
          error = LockFailure(id);
          continue;
        }
        const internal::VersionUnlocker unlock(folder.get());
        if (int taken = TakeOutOfList(target.get(), target_id_, id, folder.get());
            taken != kErrNone) {
          error = taken;
          continue;
        }
        if (!RemoveHiddenVersion(target.get(), target_id_, id, folder.get(), local))
          error = kErrIO;
      }
      // A delete that failed (a full volume's index rewrite, say) is tried
      // again once the versions above freed their space, so that it does
      // not fail at every delete while the volume stays full.
      if (std::any_of(left.begin(), left.end(),
                      [](const auto &one) { return one.second == kErrIO; })) {
        left = FinishDeletes(target.get());
        for (const auto &id : unfinished) {
          if (auto it = left.find(id); it != left.end() && it->second != kErrNone)
            error = it->second;
        }
      }
      return error == kErrNone || Fail(error, "some versions were not deleted");
    });
  }

  bool listShares(const std::string &version_id, std::list<std::string> &names) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("listShares", error) && error != 0)
        return Fail(error, "injected");
      UniqueFd folder;
      if (!OpenVersionFolder(version_id, {}, folder))
        return false;
      // "@app" holds what the backup keeps beside the shares (the unit's
      // configuration backup), not a share.
      auto found = internal::SubFolders(folder.get());
      std::erase(found, std::string("@app"));
      names.assign(found.begin(), found.end());
      return true;
    });
  }

  bool listFolder(const std::string &version_id, const std::string &path,
                  std::list<BrowseInfo> &entries) override {
    return AtEdge(false, [&] {
      // The path is a request's: only plain components below the version.
      std::vector<std::string> parts;
      if (!korr::io::SplitBeneath(path, &parts) ||
          !std::all_of(parts.begin(), parts.end(), IsPlainName)) {
        return Fail(kErrBadParam, "bad path");
      }
      UniqueFd folder;
      if (!OpenVersionFolder(version_id, parts, folder))
        return false;
      std::list<BrowseInfo> found;
      // The manifest is the library's, not backed-up data.
      const char *skip = parts.empty() ? kVersionFile : nullptr;
      if (!internal::ScanFolder(folder.get(), skip, [&](std::string &&name, const struct stat &st) {
            BrowseInfo info;
            info.name = std::move(name);
            info.size = static_cast<uint64_t>(st.st_size);
            info.isDir = S_ISDIR(st.st_mode);
            info.mtime = st.st_mtime;
            found.push_back(std::move(info));
          })) {
        return Fail(kErrNoTarget, "no such folder");
      }
      found.sort([](const BrowseInfo &a, const BrowseInfo &b) { return a.name < b.name; });
      entries.swap(found);
      return true;
    });
  }

 private:
  // Why the version `id` could not be taken alone (errno), logged: busy
  // while a restore or a backup holds it, else an I/O error (its lock file
  // cannot be made, say).
  int LockFailure(const std::string &id) const {
    if (errno != EBUSY) {
      syslog(LOG_ERR, "%s:%d version [%s] of [%s] not removed: its lock cannot be taken: %m",
             __FILE__, __LINE__, id.c_str(), target_id_.c_str());
      return kErrIO;
    }
    syslog(LOG_ERR,
           "%s:%d version [%s] of [%s] not removed: a restore reads it (or a backup writes it)",
           __FILE__, __LINE__, id.c_str(), target_id_.c_str());
    return kErrBusy;
  }

  // The target, when it is the one of the tasks that name it.
  int OpenOwnTarget() const { return internal::OpenOwnTarget(dest_, target_id_); }

  bool OpenTarget(UniqueFd &target) const {
    target.reset(OpenOwnTarget());
    return target.ok() || Fail(kErrNoTarget, "no such target");
  }

  // The folder `parts` of a version (its top for none).
  bool OpenVersionFolder(const std::string &version_id, const std::vector<std::string> &parts,
                         UniqueFd &folder) {
    if (int error = 0; InjectedFailure("getVersion", error) && error != 0)
      return Fail(error, "injected");
    UniqueFd target(OpenOwnTarget());
    VersionInfo version;
    UniqueFd top;
    if (!target.ok() || !ManifestReader(target_id_).Read(target.get(), version_id, version, &top))
      return Fail(kErrNoVersion, "no such version");
    std::string relative;
    for (const auto &part : parts)
      relative += (relative.empty() ? "" : "/") + part;
    folder.reset(korr::io::OpenBeneath(top.get(), relative, O_RDONLY | O_DIRECTORY));
    return folder.ok() || Fail(kErrNoTarget, "no such folder");
  }

  // Finishes the cut-off deletes of the open target (FinishVersionDeletes);
  // the version folders of the same listing go to `names` when given.
  std::map<std::string, int> FinishDeletes(int target_fd,
                                           std::vector<std::string> *names = nullptr) const {
    return internal::FinishVersionDeletes(target_fd, target_id_, internal::IsLocal(repository_), "",
                                          names);
  }

  // The versions of the open target, its cut-off deletes finished first
  // from the same reading of the folder.
  std::vector<VersionInfo> Versions(int target_fd) const {
    std::vector<std::string> names;
    FinishDeletes(target_fd, &names);
    std::vector<VersionInfo> versions;
    ManifestReader manifests(target_id_);
    for (const auto &name : names) {
      VersionInfo version;
      if (manifests.Read(target_fd, name, version))
        versions.push_back(std::move(version));
    }
    return versions;
  }

  Destination dest_;
};

class UnsupportedVersionManager : public VersionManager {
 public:
  UnsupportedVersionManager(const Repository &repository, const std::string &target_id)
      : VersionManager(repository, target_id) {
    error_ = kErrNotSupported;
    error_text_ = "transfer type not supported";
  }
};

class LocalTransferAgent : public TransferAgent {
 public:
  explicit LocalTransferAgent(const Repository &repository)
      : TransferAgent(repository), dest_(repository) {}

  bool isValid() const override {
    return AtEdge(false, [&] { return dest_.HasFolder(); });
  }
  bool setTransferOption(const Task &task) override {
    if (int error = 0; InjectedFailure("setTransferOption", error) && error != 0)
      return Fail(error);
    task_ = task;
    return true;
  }
  bool setTargetId(const std::string &target_id) override {
    if (int error = 0; InjectedFailure("setTargetId", error) && error != 0)
      return Fail(error);
    if (!IsPlainName(target_id))
      return Fail(kErrBadParam);
    target_id_ = target_id;
    return true;
  }

  bool receiveFile(const std::string &remote_path, const std::string &local_path) override {
    return AtEdge(false, [&] {
      std::string relative;
      UniqueFd root;
      if (!Resolve(remote_path, &relative, root))
        return false;
      // A regular file only: a link anywhere on the way, a FIFO or a device
      // is refused without being opened for reading.
      UniqueFd in(relative.empty() ? -1 : korr::io::OpenRegularBeneath(root.get(), relative));
      if (!in.ok())
        return Fail(kErrNoTarget);
      UniqueFd out(
          open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      bool ok = out.ok() && korr::io::CopyToEnd(in.get(), out.get());
      if (out.ok())
        ok = close(out.release()) == 0 && ok;
      return ok || Fail(kErrIO);
    });
  }

  bool fileExists(const std::string &remote_path) override {
    return AtEdge(false, [&] {
      std::string relative;
      UniqueFd root;
      if (!Resolve(remote_path, &relative, root))
        return false;
      UniqueFd found(korr::io::OpenBeneath(root.get(), relative, O_PATH));
      return found.ok() || Fail(kErrNoTarget);
    });
  }

  bool listDir(const std::string &remote_path, std::list<FileInfo> &entries) override {
    return AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("listDir", error) && error != 0)
        return Fail(error);
      std::string relative;
      UniqueFd root;
      if (!Resolve(remote_path, &relative, root))
        return false;
      UniqueFd folder(korr::io::OpenBeneath(root.get(), relative, O_RDONLY | O_DIRECTORY));
      // Entries are named by their path below the agent's root.
      if (!folder.ok() || !internal::ListFiles(folder.get(), Shown(remote_path), nullptr, entries))
        return Fail(kErrNoTarget);
      return true;
    });
  }

 private:
  // The path below the agent's root (plain components only) and the
  // folder it lies in: the target set, else the target the path begins
  // with, opened through the trust and task checks; with neither, the
  // destination folder itself.
  bool Resolve(const std::string &remote_path, std::string *relative, UniqueFd &root) {
    if (!dest_.IsSet())
      return Fail(kErrNoTarget);
    std::vector<std::string> parts;
    if (!korr::io::SplitBeneath(remote_path, &parts))
      return Fail(kErrBadParam);
    if (!std::all_of(parts.begin(), parts.end(), IsPlainName))
      return Fail(kErrBadParam);
    std::string target = target_id_;
    auto rest = parts.begin();
    if (target.empty() && rest != parts.end())
      target = *rest++;
    relative->clear();
    for (; rest != parts.end(); ++rest)
      *relative = Path::join(*relative, *rest);
    root.reset(target.empty() ? dest_.OpenFolder("")
                              : internal::OpenOwnTarget(dest_, target, &task_));
    return root.ok() || Fail(kErrNoTarget);
  }

  // A resolved path as the agent's root sees it: plain components joined.
  static std::string Shown(const std::string &remote_path) {
    std::vector<std::string> parts;
    std::string path;
    korr::io::SplitBeneath(remote_path, &parts);
    for (const auto &part : parts)
      path = Path::join(path, part);
    return path;
  }

  Destination dest_;
  Task task_;
};

class UnsupportedTransferAgent : public TransferAgent {
 public:
  explicit UnsupportedTransferAgent(const Repository &repository) : TransferAgent(repository) {
    last_error_ = kErrNotSupported;
  }
};

}  // namespace

namespace internal {

bool IsVersionName(const std::string &name) {
  if (name.size() < 15 || name[8] != '-')
    return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !isdigit(static_cast<unsigned char>(name[i])))
      return false;
  }
  if (name.size() == 15)
    return true;
  return name[15] == '_' && name.size() > 16 &&
         name.find_first_not_of("0123456789", 16) == std::string::npos;
}

std::map<std::string, int> FinishVersionDeletes(int target_fd, const std::string &target_id,
                                                bool local, const std::string &only,
                                                std::vector<std::string> *versions) {
  return AtEdge(std::map<std::string, int>{}, [&] {
    // The lock files that killed holders left (a delete cut off after its
    // folder went, say) go with the rest of what they left.
    SweepLockFiles();
    std::map<std::string, int> left;
    // The hidden folders of cut-off deletes (one name, or all) and, from
    // the same listing, the version folders.
    std::vector<std::string> hidden, listed;
    if (!only.empty()) {
      struct stat st;
      if (fstatat(target_fd, DeletingName(only).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        hidden.push_back(only);
    } else {
      ScanFolderTypes(target_fd, [&](std::string &&name, bool folder) {
        if (!folder)
          return;
        if (name.front() != '.')
          listed.push_back(std::move(name));
        else if (name.starts_with(kDeletingPrefix) &&
                 IsVersionId(name.substr(kDeletingPrefix.size())))
          hidden.push_back(name.substr(kDeletingPrefix.size()));
      });
      std::sort(listed.begin(), listed.end());
    }
    for (const auto &id : hidden) {
      const std::string name = DeletingName(id);
      UniqueFd folder(
          openat(target_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.ok()) {
        left[id] = errno == ENOENT ? kErrNone : kErrIO;
        continue;
      }
      // A live delete holds its folder until the folder is gone.
      if (!IsRootsAlone(folder.get(), S_IFDIR, target_id + "/" + name)) {
        left[id] = kErrBusy;
        continue;
      }
      if (!LockVersionAlone(folder.get())) {
        left[id] = errno == EBUSY ? kErrBusy : kErrIO;
        continue;
      }
      const VersionUnlocker unlock(folder.get());
      syslog(LOG_WARNING, "%s:%d finishing the delete of version [%s] of [%s] that was cut off",
             __FILE__, __LINE__, id.c_str(), target_id.c_str());
      left[id] =
          RemoveHiddenVersion(target_fd, target_id, id, folder.get(), local) ? kErrNone : kErrIO;
    }
    if (versions != nullptr)
      *versions = listed;
    if (!local)
      return left;
    // A configuration backup whose version folder is gone (hidden or not);
    // one of a version just listed is not looked at again.
    UniqueFd app(openat(target_fd, "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> orphans;
    auto orphaned = [&](const std::string &name) {
      struct stat st;
      return IsVersionName(name) && !left.contains(name) &&
             !std::binary_search(listed.begin(), listed.end(), name) &&
             fstatat(target_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
             fstatat(target_fd, DeletingName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
             errno == ENOENT;
    };
    if (app.ok() && !only.empty()) {
      struct stat st;
      if (fstatat(app.get(), only.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          orphaned(only))
        orphans.push_back(only);
    } else if (app.ok()) {
      ScanFolder(app.get(), kConfIndexName, [&](std::string &&name, const struct stat &st) {
        if (S_ISREG(st.st_mode) && orphaned(name))
          orphans.push_back(std::move(name));
      });
    }
    for (const auto &id : orphans) {
      syslog(LOG_WARNING,
             "%s:%d removing the configuration backup of version [%s] of [%s]: the version is "
             "gone",
             __FILE__, __LINE__, id.c_str(), target_id.c_str());
      left[id] = RemoveConfigBackup(target_fd, id) ? kErrNone : kErrIO;
    }
    return left;
  });
}

int OpenTrustedVersion(int target_fd, const std::string &target_id, const std::string &version_id,
                       VersionInfo &version) {
  return AtEdge(-1, [&] {
    UniqueFd folder;
    if (!ManifestReader(target_id).Read(target_fd, version_id, version, &folder))
      return -1;
    // Every restore reads its version under the shared lock, which no
    // delete takes from it.
    if (!LockVersionShared(folder.get())) {
      const int error = errno;
      if (error == EBUSY)
        syslog(LOG_ERR,
               "%s:%d version [%s] of [%s] is not restored: it is being deleted (or "
               "backed up)",
               __FILE__, __LINE__, version_id.c_str(), target_id.c_str());
      errno = error;
      return -1;
    }
    // A delete that took the version out of the list (and was cut off
    // before its folder went) left what is no version any more.
    struct stat named, held;
    if (fstatat(target_fd, version_id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(folder.get(), &held) != 0 || !korr::io::SameEntry(named, held)) {
      errno = ENOENT;
      return -1;
    }
    return folder.release();
  });
}

}  // namespace internal

std::shared_ptr<VersionManager> VersionManager::factory(const Repository &repository,
                                                        const std::string &target_id) {
  if (!repository.isValid())
    return nullptr;
  if (internal::IsLocal(repository) || internal::IsImageLocal(repository))
    return std::make_shared<LocalVersionManager>(repository, target_id);
  return std::make_shared<UnsupportedVersionManager>(repository, target_id);
}

VersionManager::~VersionManager() = default;

bool VersionManager::Fail(int error, std::string text) const {
  error_ = error;
  error_text_ = std::move(text);
  return false;
}

int VersionManager::getError(std::string &text) const {
  text = error_text_;
  return error_;
}

// The base operations fail: a manager of a type that does not offer one.
bool VersionManager::isValid() const {
  return false;
}
bool VersionManager::listVersions(const ListOption &, std::list<VersionInfo> &, int &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::getVersion(const std::string &, VersionInfo &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::getSummary(VersionSummaryInfo &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::deleteVersions(const std::list<std::string> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::listShares(const std::string &, std::list<std::string> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}
bool VersionManager::listFolder(const std::string &, const std::string &, std::list<BrowseInfo> &) {
  return Fail(kErrNotSupported, "transfer type not supported");
}

std::shared_ptr<TransferAgent> TransferAgent::factory(const Repository &repository) {
  if (!repository.isValid())
    return nullptr;
  if (internal::IsLocal(repository) || internal::IsImageLocal(repository))
    return std::make_shared<LocalTransferAgent>(repository);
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
