// The clean-up of scratch folders that killed backups and restores left.
#include <memory>
#include <set>
#include <string>

#include "base/scratch_folder.h"
#include "confbkp/import_task_mgr.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

int ImportTaskMgr::ScratchFoldersSweep(const std::string &base) {
  // A finished backup keeps its archive's folder until it is downloaded.
  // An unfinished one's folder is held by its worker while that lives; a
  // killed worker's (its archive maybe whole, maybe cut short) goes.
  std::set<std::string> named;
  Json::Value ids = KXM::TaskMgr(kOwner).getAllTaskId(kBackupPrefix);
  for (const auto &id : ids) {
    if (!id.isString())
      continue;
    std::unique_ptr<KXM::Task> task(KXM::TaskMgr(kOwner).getTask(id.asString()));
    if (task && task->isFinished())
      named.insert(task->getStringProperty("bvs_folder", ""));
  }
  auto kept = [&](const std::string &folder) { return named.count(folder) != 0; };
  int removed = korr::io::ScratchFoldersSweep(base, kept);
  if (base != "/tmp")
    removed += korr::io::ScratchFoldersSweep("/tmp", kept);
  return removed;
}

}  // namespace KORR::Backup
