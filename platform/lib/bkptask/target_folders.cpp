// Making and removing target folders in a share users can write into, so
// that a kill anywhere leaves nothing the next call cannot finish.
//
// A change records itself first, in a folder of the library's store that
// only root writes: the share (volume and folder), the target's name, the
// hidden name it works under (".target.XXXXXX"), a random token and, for a
// task being created, the task's link key. Then it writes the token into
// the folder it makes or takes, as a file of root's (kTokenFile) that only
// root can make there: the folder is root's and nobody else may write it.
// A folder is known by that token alone, never by a name (users may rename
// any entry of the share, root's folders too) nor by a device and inode
// (the file system hands a freed inode number to the next folder). The
// maker holds its record (flock) while the change runs. The next creation
// or removal in the same share takes each record there that no live maker
// holds and finishes it: the folder under the recorded hidden name that
// holds the record's token is removed by descriptor, its token last; a
// folder there without it is left and logged; a target made for a task
// that was never stored goes the same way (its record keeps the task's key
// until the target is gone); then the record goes. A removal records that
// its target left its name, so that one asked again knows it is done once
// the folder is gone; a new target stays 0700 until it has its name, so
// one a user renames back under its hidden name is never taken. Records
// are written and swept under the store folder's lock (StoreLock, which
// also takes what a cut-off record write left), held by a maker from
// making its folder to holding its record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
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
// The file that proves a folder is the one a change made or took: root's,
// 0600, holding the change's token. No listing takes it (a dot name and no
// folder), and it goes once the change is complete.
constexpr const char *kTokenFile = ".target_change";

std::string ChangesFolder() {
  return std::string(kStoreRoot) + "/target_changes";
}

// `pattern` ("...XXXXXX") with its six characters drawn; empty when no
// random bytes come (a name anyone could guess is no hidden name).
std::string DrawnName(std::string_view pattern) {
  std::string name(pattern);
  return korr::io::DrawTemporaryName(name.data()) ? name : std::string();
}

// A change's token: 24 random characters, or empty when none come.
std::string DrawnToken() {
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const std::string part = DrawnName("XXXXXX");
    if (part.empty())
      return {};
    token += part;
  }
  return token;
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

// Test seams: called once a new target's folder is made, before it is
// opened, and once it is filled, before it takes its name.
void (*g_made_hook)(int share_fd, const char *name) = nullptr;
void (*g_filled_hook)(int share_fd, const char *name) = nullptr;

bool IsEmptyFolder(int fd) {
  bool empty = true;
  internal::ScanFolder(fd, nullptr, [&](std::string &&, const struct stat &) { empty = false; });
  return empty;
}

// True for the open folder `fd` as mkdir made it here: root's, 0700, empty.
bool IsFreshFolder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 07777) == 0700 && st.st_nlink == 2 && IsEmptyFolder(fd);
}

// Writes `token` into the open folder `folder_fd` as its token file, in
// place of one a cut-off change left. The folder is root's and nobody else
// may write it: only root makes entries there.
bool WriteToken(int folder_fd, const std::string &token) {
  if (unlinkat(folder_fd, kTokenFile, 0) != 0 && errno != ENOENT)
    return false;
  // Written whole before it has a name: a kill leaves no part of one.
  UniqueFd file(openat(folder_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  return file.ok() && korr::io::WriteAll(file.get(), token) && fsync(file.get()) == 0 &&
         linkat(file.get(), "", folder_fd, kTokenFile, AT_EMPTY_PATH) == 0;
}

// True when the open folder `folder_fd` is root's and holds the token file
// of `token`: a regular file of root's alone with one link, read through
// the folder.
bool HoldsToken(int folder_fd, const std::string &token) {
  struct stat st;
  if (token.empty() || fstat(folder_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return false;
  UniqueFd file(openat(folder_fd, kTokenFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0 || st.st_nlink != 1 || st.st_size != static_cast<off_t>(token.size()))
    return false;
  std::string text(token.size(), '\0');
  return korr::io::PreadAll(file.get(), text.data(), text.size(), 0, EIO) && text == token;
}

// True when `name` in `share_fd` is the open folder `fd`.
bool NameHolds(int share_fd, const std::string &name, int fd) {
  struct stat named, held;
  return fstatat(share_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &held) == 0 && korr::io::SameEntry(named, held);
}

// A new target folder that took its name: readable by all (0755), its
// token gone.
bool Complete(int target_fd) {
  return fchmod(target_fd, 0755) == 0 &&
         (unlinkat(target_fd, kTokenFile, 0) == 0 || errno == ENOENT);
}

// The record folder, made when missing.
bool OpenChanges(JsonStore &store) {
  return store.Open(ChangesFolder(), true, 0700);
}

// The record of a change `op` of the target `target_id`: the hidden name
// it works under and its token.
Json::Value RecordOf(const Destination &dest, const char *op, const std::string &target_id,
                     const std::string &hidden, const std::string &token) {
  Json::Value record(Json::objectValue);
  record["op"] = op;
  record["volume"] = dest.Volume();
  record["folder"] = dest.Folder();
  record["name"] = target_id;
  record["hidden"] = hidden;
  record["token"] = token;
  return record;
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
// content by descriptor, its token file last (what a kill leaves of it
// still proves itself, or is empty), then the folder while the name still
// holds it.
bool RemoveHeldFolder(int share_fd, const std::string &name, int folder_fd) {
  std::vector<std::string> entries;
  if (!internal::ScanFolder(folder_fd, kTokenFile, [&](std::string &&entry, const struct stat &) {
        entries.push_back(std::move(entry));
      }))
    return false;
  for (const auto &entry : entries) {
    if (!korr::io::RemoveTreeAt(folder_fd, entry))
      return false;
  }
  struct stat held, named;
  if ((unlinkat(folder_fd, kTokenFile, 0) != 0 && errno != ENOENT) ||
      fstat(folder_fd, &held) != 0 ||
      fstatat(share_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!korr::io::SameEntry(held, named)) {
    errno = ESTALE;
    return false;
  }
  return unlinkat(share_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The record of the removal of the target `target_id`: the hidden name it
// is to take and the token to prove it. Null when no random bytes come.
Json::Value RemovalRecord(const Destination &dest, const std::string &target_id) {
  const std::string hidden = DrawnName(kHiddenName), token = DrawnToken();
  if (hidden.empty() || token.empty())
    return Json::Value();
  return RecordOf(dest, "remove", target_id, hidden, token);
}

// Takes the target folder `target_fd` away from its name `target_id` in
// one step, to `hidden`. False when it did not leave its name (ESTALE:
// another folder stood under the name, and it goes back).
bool MoveAway(const Destination &dest, int share_fd, const std::string &target_id, int target_fd,
              const std::string &hidden) {
  if (renameat2(share_fd, target_id.c_str(), share_fd, hidden.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  if (NameHolds(share_fd, hidden, target_fd))
    return true;
  // Another folder took the name after it was checked: it goes back.
  renameat2(share_fd, hidden.c_str(), share_fd, target_id.c_str(), RENAME_NOREPLACE);
  syslog(LOG_ERR, "%s:%d [%s/%s] not removed: another folder took its name", __FILE__, __LINE__,
         dest.Path().c_str(), target_id.c_str());
  errno = ESTALE;
  return false;
}

// Removes the target folder `target_fd`, named `target_id`, under its
// removal record `removal` (written already): the record's token goes into
// the folder, the folder leaves its name for the record's hidden name in
// one step, `rewrite` writes the record again saying so, and the folder
// goes by descriptor. `moved` tells whether it left its name.
bool RemoveUnderRecord(const Destination &dest, int share_fd, const std::string &target_id,
                       int target_fd, Json::Value removal,
                       const std::function<bool(const Json::Value &)> &rewrite, bool &moved) {
  moved = false;
  const std::string hidden = removal["hidden"].asString();
  if (!WriteToken(target_fd, removal["token"].asString()))
    return false;
  if (!MoveAway(dest, share_fd, target_id, target_fd, hidden)) {
    const int saved = errno;
    unlinkat(target_fd, kTokenFile, 0);
    errno = saved;
    return false;
  }
  moved = true;
  // Cut off from here on, the next sweep knows the target left its name,
  // also once its folder is gone.
  removal["moved"] = true;
  rewrite(removal);
  if (!RemoveHeldFolder(share_fd, hidden, target_fd)) {
    syslog(LOG_ERR, "%s:%d [%s/%s] not removed whole: %m", __FILE__, __LINE__, dest.Path().c_str(),
           hidden.c_str());
    return false;
  }
  return true;
}

// The dead record of a task that was being created: its target goes when
// no stored task has the key it was made with. The removal keeps the key
// in the record, so that one cut off before its target left its name is
// tried again, never taken as done. False when the record must stay (the
// stored tasks cannot be listed, or the removal failed).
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
  Json::Value removal = RemovalRecord(dest, name);
  if (removal.isNull())
    return false;
  removal["key"] = key;
  if (!store.Write(record_name, removal))
    return false;
  bool moved = false;
  return RemoveUnderRecord(
      dest, share_fd, name, target.get(), removal,
      [&](const Json::Value &again) { return store.Write(record_name, again); }, moved);
}

// The dead record of a creation or removal: the folder under its hidden
// name goes when it holds the record's token. `removed` tells, for a
// removal, that its target left its name and is gone now. False when the
// record must stay.
bool FinishFolderRecord(const Destination &dest, int share_fd, const JsonStore &store,
                        const std::string &record_name, const Json::Value &record, bool &removed) {
  JsonFields fields(record);
  const std::string op = fields.String("op");
  const std::string name = fields.String("name");
  const std::string hidden = fields.String("hidden");
  const std::string token = fields.String("token");
  const bool moved = fields.Bool("moved");
  if (!fields.ok() || !IsHiddenName(hidden))
    return true;
  UniqueFd folder(
      openat(share_fd, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (folder.ok() && fstat(folder.get(), &st) == 0) {
    // A new target's folder is 0700 until it has taken its name: one with
    // another mode took it, and a user renamed it back.
    const bool made = op != "make" || (st.st_mode & 07777) == 0700;
    if (made && HoldsToken(folder.get(), token)) {
      if (!RemoveHeldFolder(share_fd, hidden, folder.get()))
        return false;
      removed = op == "remove";
      return true;
    }
    if (!made && HoldsToken(folder.get(), token))
      unlinkat(folder.get(), kTokenFile, 0);  // a made target keeps nothing of the change
    // Emptied down to its token by the change, or never given one: an
    // empty folder of root's goes with those no record names.
    if (st.st_uid == 0 && IsEmptyFolder(folder.get())) {
      removed = op == "remove" && moved;
      return true;
    }
    syslog(LOG_ERR,
           "%s:%d [%s/%s] left in place: it is not the folder a change of [%s] made or took",
           __FILE__, __LINE__, dest.Path().c_str(), hidden.c_str(), name.c_str());
    return true;
  }
  if (op == "remove" && moved) {
    removed = true;
    return true;
  }
  // The folder never took the hidden name (a removal cut off before its
  // move) or left it for its own (a creation cut off after it): when the
  // folder under that name is the change's, its token goes (and a new
  // target is completed).
  if (IsPlainName(name)) {
    UniqueFd named(openat(share_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (named.ok() && HoldsToken(named.get(), token) &&
        !(op == "make" ? Complete(named.get()) : unlinkat(named.get(), kTokenFile, 0) == 0))
      return false;
  }
  // The removal of a target made for a task that was never stored is
  // tried again.
  if (op == "remove" && fields.Has("key"))
    return FinishTaskRecord(dest, share_fd, store, record_name, record);
  return true;
}

// Under the store's lock: finishes the changes at `dest` whose makers are
// gone, and removes the empty hidden folders of root's a maker cut off
// before its record left. `removed_target` tells whether one was the
// removal of `target_id` and it is complete now; `unfinished`, when given,
// receives the target names of the changes that stay unfinished. False
// (errno) when a change of `target_id` stays unfinished.
bool SweepLocked(const Destination &dest, int share_fd, const JsonStore &store,
                 const std::string &target_id, bool &removed_target,
                 std::vector<std::string> *unfinished_names = nullptr) {
  removed_target = false;
  int unfinished = 0;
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
    const bool done = op == "task"
                          ? FinishTaskRecord(dest, share_fd, store, name, record)
                          : FinishFolderRecord(dest, share_fd, store, name, record, removed);
    if (!done) {
      const int error = errno;
      syslog(LOG_ERR, "%s:%d a cut-off change of [%s/%s] is not finished yet", __FILE__, __LINE__,
             dest.Path().c_str(), fields.String("name").c_str());
      if (!target_id.empty() && fields.String("name") == target_id)
        unfinished = error != 0 ? error : EIO;
      if (unfinished_names != nullptr)
        unfinished_names->push_back(fields.String("name"));
      continue;
    }
    // A cut-off removal of `target_id` that is complete now.
    if (removed && op == "remove" && !target_id.empty() && fields.String("name") == target_id)
      removed_target = true;
    store.Remove(name);
  }
  // An empty hidden folder of root's that no live record names: a maker
  // cut off before its token or after it. Only an empty folder can go.
  internal::ScanFolder(share_fd, nullptr, [&](std::string &&name, const struct stat &st) {
    if (!IsHiddenName(name) || !S_ISDIR(st.st_mode) || st.st_uid != 0)
      return;
    if (std::find(live.begin(), live.end(), name) != live.end())
      return;
    unlinkat(share_fd, name.c_str(), AT_REMOVEDIR);
  });
  errno = unfinished;
  return unfinished == 0;
}

}  // namespace

void SetTargetFolderMadeHook(void (*hook)(int share_fd, const char *name)) {
  g_made_hook = hook;
}

void SetTargetFolderFilledHook(void (*hook)(int share_fd, const char *name)) {
  g_filled_hook = hook;
}

bool SweepTargetChanges(const Destination &dest, const std::string &target_id, bool *removed,
                        std::vector<std::string> *unfinished) {
  bool removed_target = false;
  if (removed != nullptr)
    *removed = false;
  UniqueFd share(dest.OpenFolder(""));
  JsonStore store;
  if (!share.ok() || !store.Open(ChangesFolder(), false))
    return true;  // nothing there, or nothing recorded
  StoreLock lock(store);
  const bool finished =
      SweepLocked(dest, share.get(), store, target_id, removed_target, unfinished);
  if (removed != nullptr)
    *removed = removed_target;
  return finished;
}

std::vector<std::string> PendingTargetChanges(const Destination &dest) {
  std::vector<std::string> names;
  JsonStore store;
  if (!store.Open(ChangesFolder(), false))
    return names;
  StoreLock lock(store);
  for (const auto &name : store.Names()) {
    Json::Value record;
    if (!store.Read(name, &record) || !record.isObject())
      continue;
    JsonFields fields(record);
    if (fields.String("volume") == dest.Volume() && fields.String("folder") == dest.Folder())
      names.push_back(fields.String("name"));
  }
  return names;
}

std::vector<RenamedTarget> RenamedTargets(const Destination &dest) {
  std::vector<RenamedTarget> renamed;
  UniqueFd share(dest.OpenFolder(""));
  std::vector<std::string> folders;
  if (!share.ok() ||
      !internal::ScanFolder(share.get(), nullptr, [&](std::string &&name, const struct stat &st) {
        if (S_ISDIR(st.st_mode) && st.st_uid == 0)
          folders.push_back(std::move(name));
      }))
    return renamed;
  std::sort(folders.begin(), folders.end());
  for (const auto &name : folders) {
    UniqueFd folder(
        openat(share.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Json::Value record;
    struct stat token;
    // A folder with a change's token is the journal's to finish.
    if (!folder.ok() || fstatat(folder.get(), kTokenFile, &token, AT_SYMLINK_NOFOLLOW) == 0 ||
        !ReadTargetFile(folder.get(), dest.Path() + "/" + name, record) || !record.isObject())
      continue;
    const Json::Value made = record.get("made_under", Json::Value());
    if (!made.isObject())
      continue;  // made before targets recorded their place
    JsonFields fields(made);
    const std::string made_as = fields.String("name");
    if (!fields.ok() || made_as.empty() || made_as == name ||
        fields.String("volume") != dest.Volume() || fields.String("folder") != dest.Folder())
      continue;
    const Json::Value key = record.get("link_key", Json::Value());
    renamed.push_back({name, made_as, key.isString() ? key.asString() : std::string()});
  }
  return renamed;
}

int MakeTargetFolder(const Destination &dest, const std::string &target_id, Json::Value record) {
  UniqueFd share(dest.OpenFolder(""));
  if (!share.ok() || !IsPlainName(target_id) || target_id.front() == '.')
    return kErrBadParam;
  JsonStore store;
  const std::string token = DrawnToken();
  if (!OpenChanges(store) || token.empty())
    return kErrIO;
  std::string hidden(kHiddenName);
  UniqueFd target, held;
  {
    StoreLock lock(store);
    bool removed = false;
    SweepLocked(dest, share.get(), store, "", removed);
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
    // Recorded before its token is written: cut off between the two, the
    // folder is empty, and goes as one.
    held.reset(
        WriteAndHold(store, RecordName(hidden), RecordOf(dest, "make", target_id, hidden, token)));
    if (!held.ok()) {
      unlinkat(share.get(), hidden.c_str(), AT_REMOVEDIR);
      return kErrIO;
    }
  }
  if (record["host_name"].asString().empty())
    record["host_name"] = internal::HostName();
  record["made_under"] = MadeUnder(dest, target_id);
  int error = kErrNone;
  // The folder stays 0700 until it has its name: under the hidden name a
  // folder of the change's with its token and another mode is a target a
  // user renamed there after it was made, and no sweep takes it.
  if (!WriteToken(target.get(), token) ||
      !WriteTargetAt(target.get(), dest.Path() + "/" + target_id, record)) {
    error = kErrIO;
  } else {
    if (g_filled_hook != nullptr)
      g_filled_hook(share.get(), hidden.c_str());
    if (renameat2(share.get(), hidden.c_str(), share.get(), target_id.c_str(), RENAME_NOREPLACE) ==
        0) {
      if (!NameHolds(share.get(), target_id, target.get())) {
        // Another folder was put under the hidden name and took the
        // target's name instead; the new folder is wherever it was put.
        syslog(LOG_ERR, "%s:%d [%s/%s] not made: another folder took the new folder's name",
               __FILE__, __LINE__, dest.Path().c_str(), target_id.c_str());
        store.Remove(RecordName(hidden));
        return kErrIO;
      }
    } else if (errno == EEXIST) {
      error = kErrBadParam;
    } else {
      // A user renamed the new folder away: it stays wherever she put it,
      // emptied below.
      error = kErrIO;
      syslog(LOG_ERR, "%s:%d [%s/%s] not made: %m", __FILE__, __LINE__, dest.Path().c_str(),
             target_id.c_str());
    }
  }
  // Complete, the target is opened to readers and keeps no token (what a
  // kill leaves of that the next sweep does); on failure only the folder
  // made here goes. When that fails the record stays for the next sweep.
  const bool settled = error == kErrNone ? Complete(target.get())
                                         : RemoveHeldFolder(share.get(), hidden, target.get());
  if (settled)
    store.Remove(RecordName(hidden));
  return error;
}

bool RemoveTargetFolder(const Destination &dest, const std::string &target_id, int target_fd) {
  UniqueFd share(dest.OpenFolder(""));
  JsonStore store;
  if (!share.ok() || !OpenChanges(store))
    return false;
  const std::string record_name = DrawnName("remove-XXXXXX");
  const Json::Value removal = RemovalRecord(dest, target_id);
  if (record_name.empty() || removal.isNull())
    return false;
  UniqueFd held;
  {
    StoreLock lock(store);
    held.reset(WriteAndHold(store, record_name, removal));
  }
  if (!held.ok())
    return false;
  // Written again, the record is held again, under the lock a sweep takes.
  auto rewrite = [&](const Json::Value &again) {
    StoreLock lock(store);
    if (!store.Write(record_name, again))
      return false;
    UniqueFd hold(
        open((store.path() + "/" + record_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!hold.ok() || flock(hold.get(), LOCK_EX | LOCK_NB) != 0)
      return false;
    held = std::move(hold);
    return true;
  };
  bool moved = false;
  const bool removed =
      RemoveUnderRecord(dest, share.get(), target_id, target_fd, removal, rewrite, moved);
  // What a failed removal left once the target left its name stays
  // recorded for the next sweep. A record that cannot go (a full disk)
  // keeps the target changing: the removal is not complete until a sweep
  // takes it.
  const int saved = errno;
  if ((removed || !moved) && !store.Remove(record_name)) {
    const int error = errno != 0 ? errno : EIO;
    syslog(LOG_ERR, "%s:%d [%s/%s] removal not complete: its change record [%s] stays: %m",
           __FILE__, __LINE__, dest.Path().c_str(), target_id.c_str(), record_name.c_str());
    errno = removed ? error : saved;
    return false;
  }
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
  Json::Value record(Json::objectValue);
  record["op"] = "task";
  record["volume"] = dest.Volume();
  record["folder"] = dest.Folder();
  record["name"] = target_id;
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
