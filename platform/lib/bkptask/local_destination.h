// The folder a local or image repository keeps its targets in, and the
// listing helpers the library's managers share. Everything below the volume
// belongs to users: paths go through the path walker, links are listed as
// links and never followed.
#ifndef KORR_PLATFORM_BKPTASK_LOCAL_DESTINATION_H
#define KORR_PLATFORM_BKPTASK_LOCAL_DESTINATION_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask_internal.h"

namespace KORR::Backup::internal {

inline bool IsLocal(const Repository &repository) {
  return repository.getTransferType() == Repository::SZV_TRANS_LOCAL;
}

inline bool IsImageLocal(const Repository &repository) {
  return repository.getTransferType() == Repository::SZV_TRANS_IMAGE_LOCAL;
}

// The destination of a local repository: the share folder SHARE on the
// mounted volume VOLUME; of an image repository, the folder kImageFolder on
// its data volume. Everything below the volume belongs to users, so every
// path from the volume on goes through the path walker.
class Destination {
 public:
  explicit Destination(const Repository &repository) {
    std::string volume, share;
    if (!Place(repository, volume, share))
      return;
    if (IsImageLocal(repository) ? !internal::IsDataVolume(volume)
                                 : !internal::IsVolumeShare(volume, share))
      return;
    volume_ = volume;
    share_ = share;
  }

  bool IsSet() const { return !volume_.empty(); }
  // True when `repository`, a local or image one, keeps its targets here
  // (its options name this folder; nothing else is checked).
  bool Holds(const Repository &repository) const {
    std::string volume, share;
    return IsSet() && (IsLocal(repository) || IsImageLocal(repository)) &&
           Place(repository, volume, share) && volume == volume_ && share == share_;
  }
  // VOLUME/SHARE, or empty for a destination that is not usable.
  std::string Path() const { return IsSet() ? volume_ + "/" + share_ : std::string(); }
  // The mounted volume, and the folder on it that holds the targets.
  const std::string &Volume() const { return volume_; }
  const std::string &Folder() const { return share_; }

  // Opens `relative` below the share folder (empty: the share folder).
  int Open(const std::string &relative, int flags, mode_t mode = 0) const {
    if (!IsSet()) {
      errno = ENOENT;
      return -1;
    }
    return korr::io::OpenBelow(volume_, share_ + "/" + relative, flags, mode);
  }
  int OpenFolder(const std::string &relative) const {
    return Open(relative, O_RDONLY | O_DIRECTORY);
  }
  bool HasFolder(const std::string &relative = "") const {
    korr::io::UniqueFd fd(OpenFolder(relative));
    return fd.ok();
  }
  // Makes the share folder itself.
  bool MakeShareFolder() const {
    korr::io::UniqueFd volume(IsSet() ? open(volume_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : -1);
    return volume.ok() && (mkdirat(volume.get(), share_.c_str(), 0755) == 0 || errno == EEXIST) &&
           HasFolder();
  }

 private:
  // The volume and the share folder the repository's options name.
  static bool Place(const Repository &repository, std::string &volume, std::string &share) {
    const OptionMap *options = repository.getOptions();
    if (!options->optGet(Repository::SZK_REMOTE_VOLUME, volume))
      return false;
    while (volume.size() > 1 && volume.back() == '/')
      volume.pop_back();
    if (IsImageLocal(repository)) {
      share = internal::kImageFolder;
      return true;
    }
    return options->optGet(Repository::SZK_REMOTE_SHARE, share);
  }

  std::string volume_;
  std::string share_;
};

// What the library reads at a destination decides what a restore writes
// where, and users may write into the share that holds it. So a target
// folder, its "target.json", a version folder and its "version.json" are
// used only when root owns them and nobody else may write them (no group or
// other write bit), as fstat shows them on the open descriptor. Anything
// else is refused, with a log line naming `what` (a missing entry is not
// logged: it is simply not there).
//
// Users may also rename root's folders within the share, and so exchange
// two targets' names. So a target's description records where it was made
// ("made_under": its name, the volume and the folder on it), root writes it
// once, and a target is used only under that name. Users cannot move root's
// target into another folder (the kernel asks write access to the moved
// folder itself), so the place guards against root's own moves only: a
// target brought from another volume (another unit's disk) is used under its
// own name, and one moved in from another folder of its volume (an
// administrator's move, a renamed share) unless a stored task still holds
// its key for another name or place (a copy, or a move its task was not told
// of). A description made before that record is used unless the stored
// tasks here name the target with another key, or a stored task's key says
// it belongs to another name or repository; once used, it gets the record
// (written through the checked folder), so the stored tasks are read for it
// once, and once per call however many targets the call opens.

// True when the open `fd` is of the type `type` (S_IFDIR, S_IFREG), root's
// and writable by root alone; else logs and false.
bool IsRootsAlone(int fd, mode_t type, const std::string &what);
// The record of where a target named `target_id` is made at `dest`.
Json::Value MadeUnder(const Destination &dest, const std::string &target_id);
// Opens the folder of the target `target_id` of `dest` when it and its
// description are root's alone and it is the target made under that name
// there, and gives the description in `record` (when asked). `task`, the
// caller's task when it has one, spares an older description's check the
// listing of stored tasks when it is that task's target. -1 when there is
// no such target or it is refused (logged).
int OpenTrustedTarget(const Destination &dest, const std::string &target_id,
                      Json::Value *record = nullptr, const Task *task = nullptr);
// Opens the version folder `version_id` of an open trusted target when it
// and its manifest are root's alone, with the manifest read into `version`.
// -1 when there is no such version or it is refused. The version list and
// every restore take versions through this one check.
int OpenTrustedVersion(int target_fd, const std::string &target_id, const std::string &version_id,
                       VersionInfo &version);
// True for a name a backup gives a version: "YYYYMMDD-HHMMSS", maybe "_N"
// after it.
bool IsVersionName(const std::string &name);
// Finishes, in the open target folder, the version deletes that a kill or
// a failure cut off (versions.cpp): the hidden folders of versions taken
// out of the list that no live delete holds and, for a local target,
// configuration backups (with their index rows) whose version folder is
// gone; only those of the version `only` when it is given. For each
// version found: kErrNone when nothing of it is left now, kErrBusy when a
// live delete holds it, kErrIO when something stayed (logged). Without
// `only` the target folder is read once, and that listing's version
// folders (real folders of plain names not hidden, sorted) go to
// `versions` when it is given: every list of a target takes its versions
// from here, so none lists a target without finishing its cut-off deletes.
std::map<std::string, int> FinishVersionDeletes(int target_fd, const std::string &target_id,
                                                bool local, const std::string &only = "",
                                                std::vector<std::string> *versions = nullptr);

// A target belongs to the tasks that back up into it: its description's
// "link_key" is theirs. Every backup and restore of a task compares the key
// of the target it opened with its task's before it uses the target (a
// description without a key belongs to any task).

// True when the description `record` of the target `what` carries no link
// key, or the key of one of `tasks` (none: no task to compare with, true).
// Else logs "[WHAT] refused: it is not the target of task [ID]" and false.
bool IsTargetOf(const Json::Value &record, const std::list<Task> &tasks, const std::string &what);
// OpenTrustedTarget for a target of `tasks`; -1 (logged) for another's.
int OpenTaskTarget(const Destination &dest, const std::string &target_id,
                   const std::list<Task> &tasks, Json::Value *record = nullptr);
// OpenTaskTarget for `task` when given with a link key, else
// OpenTrustedTarget.
int OpenOwnTarget(const Destination &dest, const std::string &target_id, const Task *task = nullptr,
                  Json::Value *record = nullptr);
// Writes the description `record` into the open target folder `target_fd`
// (root's alone), through that descriptor: never by name.
bool WriteTargetAt(int target_fd, const std::string &what, const Json::Value &record);

// Making and removing target folders (target_folders.cpp). Users may rename
// entries of the share meanwhile, and a kill may cut either off anywhere,
// so both work under hidden names (".target.XXXXXX") and record themselves
// while they run, with a token of root's in the folder that proves it; the
// next creation or removal in the share finishes what a killed one left.

// Makes the target `target_id` with the description `record` (its place
// added): filled under a hidden name, then renamed in, never over an entry
// there. kErrNone, kErrBadParam (a bad or taken name) or kErrIO.
int MakeTargetFolder(const Destination &dest, const std::string &target_id, Json::Value record);
// Removes the open target folder `target_fd`, named `target_id` at `dest`:
// it takes a hidden name first (only while `target_id` still names it),
// then its content goes by descriptor. False with errno when anything
// stayed; ESTALE when another folder stood under the name.
bool RemoveTargetFolder(const Destination &dest, const std::string &target_id, int target_fd);
// Test seams: called once a new target's folder is made under its hidden
// name in the share `share_fd`, before it is opened; and once it is filled,
// before it takes its name.
void SetTargetFolderMadeHook(void (*hook)(int share_fd, const char *name));
void SetTargetFolderFilledHook(void (*hook)(int share_fd, const char *name));
// Finishes what killed creations and removals left at `dest`; `removed`
// tells whether one of them was the removal of `target_id` and it is now
// complete; `unfinished`, when given, receives the target names of the
// changes that stay unfinished (logged). False (errno) when a change of
// `target_id` stays unfinished.
bool SweepTargetChanges(const Destination &dest, const std::string &target_id = "",
                        bool *removed = nullptr, std::vector<std::string> *unfinished = nullptr);
// The target names of the changes at `dest` still recorded (unfinished, or
// running).
std::vector<std::string> PendingTargetChanges(const Destination &dest);

// A folder at a destination that holds the description of a target made
// there under another name: a target a user renamed (to a dot name, or by
// exchanging two names), which no listing of targets shows.
struct RenamedTarget {
  std::string name;     // its name now
  std::string made_as;  // the name it was made under
  std::string link_key;
};
// The renamed targets at `dest` (root's folders only), but those a change
// of the journal is working on.
std::vector<RenamedTarget> RenamedTargets(const Destination &dest);
// Reads the description of the open target folder `target_fd` when it is
// root's alone; `what` names the folder in the log.
bool ReadTargetFile(int target_fd, const std::string &what, Json::Value &record);

// A task being created with a new target: while it lives, the target it
// makes is recorded as made for a task not stored yet; a sweep after a kill
// removes such a target when no stored task has its key. Done() once the
// task is stored.
class PendingTaskTarget {
 public:
  PendingTaskTarget() = default;
  ~PendingTaskTarget();
  PendingTaskTarget(const PendingTaskTarget &) = delete;
  PendingTaskTarget &operator=(const PendingTaskTarget &) = delete;
  // False when the record cannot be written (nothing is made then).
  bool Begin(const Destination &dest, const std::string &target_id, const std::string &link_key);
  void Done();

 private:
  int held_ = -1;
  std::string name_;
};

// Calls `found` for each entry of an open folder with a plain name, with
// whether it is a real folder (not a link), as the listing tells where the
// file system gives the type; false when the folder cannot be listed.
bool ScanFolderTypes(int folder_fd,
                     const std::function<void(std::string &&name, bool folder)> &found);
// Real sub-folders (not links) of an open folder whose names are plain and
// do not begin with a dot, sorted.
std::vector<std::string> SubFolders(int folder_fd);
std::vector<std::string> SubFolders(const Destination &dest, const std::string &relative);

// Calls `found` for each entry of an open folder with a plain name (but
// `skip`), with its lstat; false when the folder cannot be listed.
bool ScanFolder(int folder_fd, const char *skip,
                const std::function<void(std::string &&name, const struct stat &st)> &found);
// The entries of an open folder (plain names only), links described as
// links, sorted by name; `prefix` is joined before each name to make its
// relative path. With `skip` an entry of that name is left out.
bool ListFiles(int folder_fd, const std::string &prefix, const char *skip,
               std::list<FileInfo> &entries);

// Adds (time >= 0, seconds) or removes (time < 0) the row of a local
// target's configuration backup `filename` in its index
// "@app/_Korr_ConfbkpInfo.db"; `target_fd` is the open target folder.
bool ConfIndexChange(int target_fd, const std::string &filename, int64_t time);

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_LOCAL_DESTINATION_H
