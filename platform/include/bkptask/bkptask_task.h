// Creating a backup task at its destination, the temporary space that
// application backups need, and the information of a backed-up application.
#ifndef KORR_PLATFORM_BKPTASK_TASK_H
#define KORR_PLATFORM_BKPTASK_TASK_H

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "bkptask/bkptask.h"

namespace KORR::Backup {

// Stores a new task (it gets an id never used before) and gives it its
// target at the destination: an existing target is attached (its link key
// must match), a missing one is created, owned by `uid`'s user. A task
// without a target id gets a new target in the destination's candidate
// folder (getCandidateDir); one without a link key gets a new key. False with the library's error
// number in `error`; nothing is stored then.
bool TaskCreate(Task &task, uid_t uid, int &error);

// True when a mounted data volume can hold the temporary files of an
// application backup.
bool isTmpVolumeForApp();

// Package information of applications, in the interface's language:
// "/var/packages/ID/INFO" (key="value" lines), the name "displayname_LANG",
// else "displayname", else the id.
class AppInfo {
 public:
  explicit AppInfo(std::string language) : language_(std::move(language)) {}
  // Fills `info` with "id" and "name"; false for an id that is no plain
  // name or has no package.
  bool BackupAppGet(const std::string &app_id, Json::Value &info) const;

 private:
  std::string language_;
};

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_TASK_H
