// Backup jobs and clean-up of the backup library: starting and cancelling a
// task's backup, removing a task's files on a destination and its local
// cache.
#ifndef KORR_PLATFORM_BKPTASK_JOBS_H
#define KORR_PLATFORM_BKPTASK_JOBS_H

#include <string>

#include "bkptask/bkptask.h"

namespace KORR::Backup {

// The backup tool the jobs run.
inline constexpr const char *kBackupTool = "/usr/korr/bin/korrbackup";

// Records a waiting job for the task and starts the backup tool with
// "--backup" and the task id (an argument vector, detached). 0, or -1 when
// the tool cannot be started (the job is not recorded then).
int TaskAddBackupJob(int task_id);
// Marks the task's running job as canceling and sends its process SIGTERM.
// 0, or -1 when the task has no running job.
int TaskBackupCancel(int task_id);

// Removes the file or folder at the absolute path (a trailing "/" is
// allowed), walking from "/" without following a link; a path with "." or
// ".." components, or "/" itself, is refused. 0 when it is gone, else -1.
int KBKPRemoveFile(const std::string &path);

// The local cache of the tasks: "/usr/korr/etc/bkptask/cache/<task id>".
class LocalCache {
 public:
  static bool deleteTaskCache(const Task &task);
};

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_JOBS_H
