// Backup tasks beyond their record: source folders and applications, the
// scheduled task, creation at the destination, the temporary space of
// application backups and the information of backed-up applications.
#include <pwd.h>
#include <sys/random.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_task.h"
#include "bkptask_internal.h"
#include "korr/conffile.h"
#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "local_destination.h"
#include "platform/volume_enum.h"

namespace KORR::Backup {

namespace {

// "/SHARE" or "/SHARE/A/B", one trailing "/" allowed; every component a
// plain name.
bool IsBackupFolder(const std::string &path) {
  // Empty paths, a lone "/", relative paths and paths holding a NUL byte are refused.
  if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos)
    return false;
  std::string rest = path.substr(1);
  // Only one trailing slash is dropped: "/SHARE/" is checked as "SHARE", while "/SHARE//" leaves
  // an empty last component for IsPlainName to judge.
  if (rest.size() > 1 && rest.back() == '/')
    rest.pop_back();
  size_t start = 0;
  while (true) {
    // "/SHARE/A/B" is checked as "SHARE", then "A", then "B"; the walk ends at the component after
    // the last slash.
    size_t slash = rest.find('/', start);
    std::string part =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!internal::IsPlainName(part))
      return false;
    if (slash == std::string::npos)
      return true;
    start = slash + 1;
  }
}

// Deleter that lets a unique_ptr free a loaded schedule task on every return path.
struct SchedFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};

std::string NewLinkKey() {
  unsigned char bytes[16];
  // A single call is made, so an error or a short read gives an empty key, which TaskCreate turns
  // into kErrIO.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return {};
  std::string key;
  char hex[3];
  for (unsigned char b : bytes) {
    snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

std::string UserName(uid_t uid) {
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::to_string(uid);
  return found->pw_name;
}

}  // namespace

// All or nothing: one bad folder leaves folders_ unchanged and nothing marked as changed.
bool Task::setBackupFolderDec(const std::list<std::string> &folders) {
  for (const auto &folder : folders) {
    if (!IsBackupFolder(folder))
      return false;
  }
  folders_ = folders;
  changed_.insert("folders");
  return true;
}

bool Task::setBackupApp(const std::list<std::string> &apps) {
  // Applications are stored as given, with no check of their ids.
  apps_ = apps;
  changed_.insert("apps");
  return true;
}

bool Task::getMultiVersion() const {
  bool value = false;
  // Multiple versions count as enabled only when the option is present and true.
  return options_.optGet(SZK_MULTI_VERSION_ENABLE, value) && value;
}

bool Task::getSchedule(KORR_SCHED_TASK *record) const {
  return internal::AtEdge(false, [&] {
    // A negative schedule_id_ means no scheduled task, and then the call fails, as it does for a
    // null record or a failed load.
    return record != nullptr && schedule_id_ >= 0 && KORRSchedTaskLoad(schedule_id_, record) == 0;
  });
}

bool Task::setSchedule(int enabled, KORR_SCHED_TASK *record) {
  return internal::AtEdge(false, [&] {
    if (record == nullptr)
      return false;
    KORRSchedCTaskSetEnabled(record, enabled != 0 ? 1 : 0);
    record->backend = KORR_SCHED_BACKEND_GENERAL;
    // Id -1 stands for a new scheduled task unless an existing one loads below.
    record->id = -1;
    std::unique_ptr<KORR_SCHED_TASK, SchedFree> stored(KORRSchedTaskAlloc());
    if (schedule_id_ >= 0 && stored && KORRSchedTaskLoad(schedule_id_, stored.get()) == 0) {
      // Editing: the stored task's command and name stay.
      record->id = schedule_id_;
      KORRSchedCTaskSetCommand(record, stored->cmd);
      KORRSchedCTaskSetName(record, stored->name);
    } else if (id_ > 0) {
      // A stored task without a scheduled task: it runs this task's backup.
      std::string command = std::string(kBackupTool) + " --backup " + std::to_string(id_);
      // For task id 7 the command is "<kBackupTool> --backup 7". When there is neither a stored
      // schedule nor a task id, the record keeps whatever command it came with.
      KORRSchedCTaskSetCommand(record, command.c_str());
    }
    if (KORRSchedTaskSave(record) < 0)
      return false;
    // The id in the record after the save becomes the task's schedule id and is marked as changed.
    schedule_id_ = record->id;
    changed_.insert("schedule_id");
    return true;
  });
}

bool TaskCreate(Task &task, uid_t uid, int &error) {
  // error is reset before any work, so on success the caller sees kErrNone.
  error = kErrNone;
  return internal::AtEdge(false, [&] {
    Repository repository;
    std::string target_id = task.getTargetId();
    // Only an unsaved task (id of zero or less) with a name and a repository that loads can be
    // created.
    if (task.getId() > 0 || task.getName().empty() || !repository.load(task.getRepositoryId())) {
      error = kErrBadParam;
      return false;
    }
    auto manager = TargetManager::factory(repository);
    if (!manager) {
      error = kErrNotSupported;
      return false;
    }
    // A link key the task already holds is kept; a new one is made only when it is empty.
    if (task.getLinkKey().empty()) {
      std::string key = NewLinkKey();
      if (key.empty()) {
        error = kErrIO;
        return false;
      }
      task.setLinkKey(key);
    }
    if (!manager->bindTask(task)) {
      error = manager->getLastError();
      return false;
    }
    // What a creation or removal that a kill cut off left in the
    // destination goes first: a target made for a task that was never
    // stored would hold the name.
    const bool local = internal::IsLocalKind(repository);
    const internal::Destination dest(repository);
    if (local && !internal::SweepTargetChanges(dest, target_id)) {
      error = kErrIO;
      return false;
    }
    // A task created without a target gets a new one in the destination's
    // candidate folder.
    if (target_id.empty()) {
      if (!manager->getCandidateDir(target_id) || !task.setTargetId(target_id)) {
        // The manager's error is preferred; kErrBadParam covers the case where it reports none,
        // such as when setTargetId refuses the id.
        error = manager->getLastError() != kErrNone ? manager->getLastError() : kErrBadParam;
        return false;
      }
    }
    TargetInfo info;
    bool created = false;
    internal::PendingTaskTarget pending;
    // An existing target is attached with the task's link key; only a missing one is created with
    // a fresh TargetInfo.
    if (manager->getTargetInfo(target_id, info)) {
      if (!manager->attachTarget(target_id, task.getLinkKey())) {
        error = manager->getLastError();
        return false;
      }
    } else {
      info = TargetInfo();
      info.taskName = task.getName();
      info.ownerName = UserName(uid);
      info.linkKey = task.getLinkKey();
      info.hasLinkKey = true;
      // On local destinations the pending creation is recorded before the target is made, so a
      // kill before the task is saved leaves a trace for SweepTargetChanges.
      if (local && !pending.Begin(dest, target_id, task.getLinkKey())) {
        error = kErrIO;
        return false;
      }
      if (!manager->createTarget(target_id, info)) {
        // No target was made, so the pending record is closed.
        pending.Done();
        error = manager->getLastError();
        return false;
      }
      created = true;
    }
    if (!task.save()) {
      // Left recorded when the removal fails: the next sweep takes it.
      if (created && manager->removeTarget(target_id))
        pending.Done();
      error = kErrIO;
      return false;
    }
    // The task is stored, so the created or attached target is now in use and the pending record
    // is closed.
    pending.Done();
    return true;
  });
}

bool isTmpVolumeForApp() {
  return internal::AtEdge(false, [] {
    // The loop stops at the first mounted, writable volume with at least 0x100000 bytes (1 MiB)
    // free, and the list is freed before returning.
    KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 1);
    bool found = false;
    for (const KORR_MOUNT_VOL_INFO *v = volumes; v != nullptr && !found; v = v->pNext)
      found = v->mounted != 0 && v->writable != 0 && v->ullAvailBytes >= 0x100000;
    KORRMountVolInfoFree(volumes);
    return found;
  });
}

bool AppInfo::BackupAppGet(const std::string &app_id, Json::Value &info) const {
  return internal::AtEdge(false, [&] {
    // Requiring a plain name keeps the path at /var/packages/<app_id>/INFO.
    if (!internal::IsPlainName(app_id))
      return false;
    const std::string path = "/var/packages/" + app_id + "/INFO";
    char value[1024];
    std::string name;
    // The display name in the current language is tried first, but only when language_ is a plain
    // name; a result above 1 is taken as a value found.
    if (internal::IsPlainName(language_) &&
        KLIBCFileGetKeyValue(path.c_str(), ("displayname_" + language_).c_str(), value,
                             sizeof value, 0) > 1) {
      name = value;
    } else if (int found =
                   KLIBCFileGetKeyValue(path.c_str(), "displayname", value, sizeof value, 0);
               found > 1) {
      name = value;
    } else if (found < 0) {
      return false;  // no package
    } else {
      // A package whose INFO holds neither key is named by its id, so "photo" gets the name
      // "photo".
      name = app_id;
    }
    info = Json::Value(Json::objectValue);
    info["id"] = app_id;
    info["name"] = name;
    return true;
  });
}

}  // namespace KORR::Backup
