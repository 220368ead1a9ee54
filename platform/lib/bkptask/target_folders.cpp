// Making and removing target folders in a share users can write into, so
// that a kill anywhere leaves nothing the next call cannot finish.
//
// A change records itself first, in a folder of the library's store that
// only root writes: the share (volume and folder), the target's name, the
// hidden name it works under (".target.XXXXXX") with that folder's device
// and inode, or, for a task being created, the task's link key. The maker
// holds its record (flock) while the change runs. The next creation or
// removal in the same share takes each record there that no live maker
// holds and finishes it: the folder the record names (that device and
// inode under that hidden name, root's, no link followed) is removed by
// descriptor; a target made for a task that was never stored goes the same
// way; then the record goes. Users can rename folders in the share but not
// write these records, so nothing but what a cut-off change made or was
// removing is ever taken. Records are written and swept under the store
// folder's lock (StoreLock, which also takes what a cut-off record write
// left), held by a maker from making its folder to holding its record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask_internal.h"
#include "local_destination.h"
#include "platform/json_store.h"

namespace KORR::Backup::internal {
namespace {

using korr::io::UniqueFd;
using korr::platform::JsonFields;
using korr::platform::JsonStore;

// The hidden names a target is made and removed under.
constexpr std::string_view kHiddenName = ".target.XXXXXX";

std::string ChangesFolder() {
  return std::string(kStoreRoot) + "/target_changes";
}

// `pattern` ("...XXXXXX") with its six characters drawn; empty when no
// random bytes come (a name anyone could guess is no hidden name).
std::string DrawnName(std::string_view pattern) {
  std::string name(pattern);
  return korr::io::DrawTemporaryName(name.data()) ? name : std::string();
}

// Records are named "make-", "remove-" or "task-" and six random
// characters: never as the store's temporary copies are named ("NAME." and
// six), which its lock sweeps away.
std::string RecordName(const std::string &hidden) {
  return "make-" + hidden.substr(hidden.size() - 6);
}

bool IsHiddenName(const std::string &name) {
  return name.size() == kHiddenName.size() &&
         name.starts_with(kHiddenName.substr(0, kHiddenName.size() - 6));
}

// Test seam: called once a new target's folder is made, before it is opened.
void (*g_made_hook)(int share_fd, const char *name) = nullptr;

// True for the open folder `fd` as mkdir made it here: root's, 0700, empty.
bool IsFreshFolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 07777) != 0700 || st.st_nlink != 2)
    return false;
  bool empty = true;
  internal::ScanFolder(fd, nullptr, [&](std::string &&, const struct stat &) { empty = false; });
  return empty;
}

// True when `name` in `share_fd` is the open folder `fd`.
bool NameHolds(int share_fd, const std::string &name, int fd) {
  struct stat named, held;
  return fstatat(share_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &held) == 0 && korr::io::SameEntry(named, held);
}

// The record folder, made when missing.
bool OpenChanges(JsonStore &store) {
  return store.Open(ChangesFolder(), true, 0700);
}

Json::Value RecordOf(const Destination &dest, const char *op, const std::string &target_id) {
  Json::Value record(Json::objectValue);
  record["op"] = op;
  record["volume"] = dest.Volume();
  record["folder"] = dest.Folder();
  record["name"] = target_id;
  return record;
}

void SetFolder(Json::Value &record, const std::string &hidden, const struct stat &st) {
  record["hidden"] = hidden;
  record["dev"] = static_cast<Json::UInt64>(st.st_dev);
  record["ino"] = static_cast<Json::UInt64>(st.st_ino);
}

// Writes the record `name` and holds it: the descriptor its maker keeps
// (flock) while the change runs, or -1. Under the store's lock.
int WriteAndHold(const JsonStore &store, const std::string &name, const Json::Value &record) {
  if (!store.Write(name, record))
    return -1;
  UniqueFd held(open((store.path() + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.ok() || flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    store.Remove(name);
    return -1;
  }
  return held.release();
}

// Removes the folder open as `folder_fd`, named `name` in `share_fd`: its
// content by descriptor, then the folder while the name still holds it.
bool RemoveHeldFolder(int share_fd, const std::string &name, int folder_fd) {
  struct stat held, named;
  if (!korr::io::RemoveChildren(folder_fd) || fstat(folder_fd, &held) != 0 ||
      fstatat(share_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!korr::io::SameEntry(held, named)) {
    errno = ESTALE;
    return false;
  }
  return unlinkat(share_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The record of the removal of the target folder `target_fd` named
// `target_id`: the hidden name it is to take (given in `hidden`), and its
// device and inode. Null when the folder cannot be read.
Json::Value RemovalRecord(const Destination &dest, const std::string &target_id, int target_fd,
                          std::string &hidden) {
  struct stat held;
  if (fstat(target_fd, &held) != 0)
    return Json::Value();
  hidden = DrawnName(kHiddenName);
  if (hidden.empty())
    return Json::Value();
  Json::Value record = RecordOf(dest, "remove", target_id);
  SetFolder(record, hidden, held);
  return record;
}

// Takes the target folder `target_fd` away from its name `target_id` in
// one step, to `hidden`, then removes it by descriptor. `moved` tells
// whether it left its name.
bool MoveAwayAndRemove(const Destination &dest, int share_fd, const std::string &target_id,
                       int target_fd, const std::string &hidden, bool &moved) {
  moved = false;
  struct stat held, named;
  if (fstat(target_fd, &held) != 0 ||
      renameat2(share_fd, target_id.c_str(), share_fd, hidden.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  if (fstatat(share_fd, hidden.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !korr::io::SameEntry(named, held)) {
    // Another folder took the name after it was checked: it goes back.
    renameat2(share_fd, hidden.c_str(), share_fd, target_id.c_str(), RENAME_NOREPLACE);
    syslog(LOG_ERR, "%s:%d [%s/%s] not removed: another folder took its name", __FILE__, __LINE__,
           dest.Path().c_str(), target_id.c_str());
    errno = ESTALE;
    return false;
  }
  moved = true;
  if (!RemoveHeldFolder(share_fd, hidden, target_fd)) {
    syslog(LOG_ERR, "%s:%d [%s/%s] not removed whole: %m", __FILE__, __LINE__, dest.Path().c_str(),
           hidden.c_str());
    return false;
  }
  return true;
}

// Removes the hidden folder a dead change's record names, when it is still
// that folder (`removed` tells). False when it stays.
bool RemoveRecordedFolder(int share_fd, const Json::Value &record, bool &removed) {
  JsonFields fields(record);
  const std::string hidden = fields.String("hidden");
  const Json::Value &dev = record["dev"], &ino = record["ino"];
  if (!fields.ok() || !IsHiddenName(hidden) || !dev.isUInt64() || !ino.isUInt64())
    return true;
  UniqueFd folder(
      openat(share_fd, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.ok() || fstat(folder.get(), &st) != 0)
    return true;  // gone, or never made
  if (st.st_dev != dev.asUInt64() || st.st_ino != ino.asUInt64() || st.st_uid != 0)
    return true;  // not the folder the change made or was removing
  removed = RemoveHeldFolder(share_fd, hidden, folder.get());
  return removed;
}

// The dead record of a task that was being created: its target goes when
// no stored task has the key it was made with. False when the record must
// stay (the stored tasks cannot be listed, or the removal failed).
bool FinishTaskRecord(const Destination &dest, int share_fd, const JsonStore &store,
                      const std::string &record_name, const Json::Value &record) {
  JsonFields fields(record);
  const std::string name = fields.String("name");
  const std::string key = fields.String("key");
  if (!fields.ok() || key.empty() || !IsPlainName(name))
    return true;
  std::list<Task> tasks;
  if (!Task::list(tasks))
    return false;
  for (const auto &task : tasks) {
    if (task.getLinkKey() == key)
      return true;  // the task was stored
  }
  Json::Value description;
  UniqueFd target(OpenTrustedTarget(dest, name, &description));
  if (!target.ok() || !description["link_key"].isString() ||
      description["link_key"].asString() != key)
    return true;
  syslog(LOG_INFO, "%s:%d removing [%s/%s]: made for a task that was never stored", __FILE__,
         __LINE__, dest.Path().c_str(), name.c_str());
  std::string hidden;
  bool moved = false;
  const Json::Value removal = RemovalRecord(dest, name, target.get(), hidden);
  if (removal.isNull() || !store.Write(record_name, removal))
    return false;
  if (MoveAwayAndRemove(dest, share_fd, name, target.get(), hidden, moved))
    return true;
  // A target that never left its name is the task's record's again.
  if (!moved)
    store.Write(record_name, record);
  return false;
}

// Under the store's lock: finishes the changes at `dest` whose makers are
// gone, and removes the empty hidden folders a maker cut off before its
// record left. True when one was the removal of `target_id`.
bool SweepLocked(const Destination &dest, int share_fd, const JsonStore &store,
                 const std::string &target_id) {
  bool removed_target = false;
  std::vector<std::string> live;
  for (const auto &name : store.Names()) {
    Json::Value record;
    if (!store.Read(name, &record) || !record.isObject())
      continue;
    JsonFields fields(record);
    if (fields.String("volume") != dest.Volume() || fields.String("folder") != dest.Folder())
      continue;
    UniqueFd held(open((store.path() + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.ok())
      continue;
    if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      live.push_back(fields.String("hidden"));
      continue;
    }
    // A record its maker removed after it was opened here is done.
    struct stat record_st;
    if (fstat(held.get(), &record_st) != 0 || record_st.st_nlink == 0)
      continue;
    const std::string op = fields.String("op");
    bool removed = false;
    const bool done = op == "task" ? FinishTaskRecord(dest, share_fd, store, name, record)
                                   : RemoveRecordedFolder(share_fd, record, removed);
    if (!done) {
      syslog(LOG_ERR, "%s:%d a cut-off change of [%s/%s] is not finished yet", __FILE__, __LINE__,
             dest.Path().c_str(), fields.String("name").c_str());
      continue;
    }
    // A cut-off removal of `target_id` that this sweep completed.
    if (removed && op == "remove" && !target_id.empty() && fields.String("name") == target_id)
      removed_target = true;
    store.Remove(name);
  }
  // An empty hidden folder of root's that no record names: a maker cut off
  // between making it and recording it. Only an empty folder can go.
  internal::ScanFolder(share_fd, nullptr, [&](std::string &&name, const struct stat &st) {
    if (!IsHiddenName(name) || !S_ISDIR(st.st_mode) || st.st_uid != 0)
      return;
    if (std::find(live.begin(), live.end(), name) != live.end())
      return;
    unlinkat(share_fd, name.c_str(), AT_REMOVEDIR);
  });
  return removed_target;
}

}  // namespace

void SetTargetFolderMadeHook(void (*hook)(int share_fd, const char *name)) {
  g_made_hook = hook;
}

bool SweepTargetChanges(const Destination &dest, const std::string &target_id) {
  UniqueFd share(dest.OpenFolder(""));
  JsonStore store;
  if (!share.ok() || !store.Open(ChangesFolder(), false))
    return false;
  StoreLock lock(store);
  return SweepLocked(dest, share.get(), store, target_id);
}

int MakeTargetFolder(const Destination &dest, const std::string &target_id, Json::Value record) {
  UniqueFd share(dest.OpenFolder(""));
  if (!share.ok() || !IsPlainName(target_id) || target_id.front() == '.')
    return kErrBadParam;
  JsonStore store;
  if (!OpenChanges(store))
    return kErrIO;
  std::string hidden(kHiddenName);
  UniqueFd target, held;
  {
    StoreLock lock(store);
    SweepLocked(dest, share.get(), store, "");
    struct stat st;
    if (fstatat(share.get(), target_id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return kErrBadParam;
    if (!korr::io::MakeTemporaryFolderAt(share.get(), hidden.data()))
      return kErrIO;
    if (g_made_hook != nullptr)
      g_made_hook(share.get(), hidden.c_str());
    // A user may have put another folder under the new name meanwhile:
    // only the empty folder just made is used (a target is never empty).
    target.reset(
        openat(share.get(), hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.ok() || !IsFreshFolder(target.get())) {
      syslog(LOG_ERR, "%s:%d [%s/%s] not made: another folder took the new folder's name", __FILE__,
             __LINE__, dest.Path().c_str(), target_id.c_str());
      unlinkat(share.get(), hidden.c_str(), AT_REMOVEDIR);  // only an empty one goes
      return kErrIO;
    }
    fstat(target.get(), &st);
    Json::Value change = RecordOf(dest, "make", target_id);
    SetFolder(change, hidden, st);
    held.reset(WriteAndHold(store, RecordName(hidden), change));
    if (!held.ok()) {
      unlinkat(share.get(), hidden.c_str(), AT_REMOVEDIR);
      return kErrIO;
    }
  }
  if (record["host_name"].asString().empty())
    record["host_name"] = internal::HostName();
  record["made_under"] = MadeUnder(dest, target_id);
  int error = kErrNone;
  if (fchmod(target.get(), 0755) != 0 ||
      !WriteTargetAt(target.get(), dest.Path() + "/" + target_id, record))
    error = kErrIO;
  else if (renameat2(share.get(), hidden.c_str(), share.get(), target_id.c_str(),
                     RENAME_NOREPLACE) != 0)
    error = errno == EEXIST ? kErrBadParam : kErrIO;
  else if (!NameHolds(share.get(), target_id, target.get())) {
    // Another folder was put under the hidden name and took the target's
    // name instead; the new folder is wherever it was put.
    syslog(LOG_ERR, "%s:%d [%s/%s] not made: another folder took the new folder's name", __FILE__,
           __LINE__, dest.Path().c_str(), target_id.c_str());
    store.Remove(RecordName(hidden));
    return kErrIO;
  }
  // On failure only the folder made here goes; when that fails too the
  // record stays for the next sweep.
  if (error == kErrNone || RemoveHeldFolder(share.get(), hidden, target.get()))
    store.Remove(RecordName(hidden));
  return error;
}

bool RemoveTargetFolder(const Destination &dest, const std::string &target_id, int target_fd) {
  UniqueFd share(dest.OpenFolder(""));
  JsonStore store;
  if (!share.ok() || !OpenChanges(store))
    return false;
  const std::string record_name = DrawnName("remove-XXXXXX");
  if (record_name.empty())
    return false;
  std::string hidden;
  UniqueFd held;
  {
    const Json::Value removal = RemovalRecord(dest, target_id, target_fd, hidden);
    StoreLock lock(store);
    if (removal.isNull())
      return false;
    held.reset(WriteAndHold(store, record_name, removal));
  }
  if (!held.ok())
    return false;
  bool moved = false;
  const bool removed = MoveAwayAndRemove(dest, share.get(), target_id, target_fd, hidden, moved);
  // What a failed removal left once the target left its name stays
  // recorded for the next sweep.
  const int saved = errno;
  if (removed || !moved)
    store.Remove(record_name);
  errno = saved;
  return removed;
}

PendingTaskTarget::~PendingTaskTarget() {
  if (held_ >= 0)
    close(held_);
}

bool PendingTaskTarget::Begin(const Destination &dest, const std::string &target_id,
                              const std::string &link_key) {
  JsonStore store;
  if (!OpenChanges(store))
    return false;
  Json::Value record = RecordOf(dest, "task", target_id);
  record["key"] = link_key;
  name_ = DrawnName("task-XXXXXX");
  if (name_.empty())
    return false;
  StoreLock lock(store);
  held_ = WriteAndHold(store, name_, record);
  return held_ >= 0;
}

void PendingTaskTarget::Done() {
  if (held_ < 0)
    return;
  JsonStore store;
  if (store.Open(ChangesFolder(), false))
    store.Remove(name_);
  close(held_);
  held_ = -1;
}

}  // namespace KORR::Backup::internal
