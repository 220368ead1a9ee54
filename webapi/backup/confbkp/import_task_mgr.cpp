// The import task manager: task liveness.
#include "import_task_mgr.h"

#include <syslog.h>

#include <memory>

#include "confbkp.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

bool ImportTaskMgr::IsTaskAlive(const char *szId) {
  if (szId == nullptr || szId[0] == '\0') {
    confbkp_message(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__,
                    "__null != szId && '\\0' != szId[0]", 0);
    KLIBC_ERR(0x0D00);
    return false;
  }
  // Opened only when it exists: opening a record of the store creates it.
  std::unique_ptr<KXM::Task> task(KXM::TaskMgr(kOwner).getTask(szId));
  if (!task)
    return false;
  pid_t pid = task->getCreatePid();
  return pid != -1 && !task->isFinished() && KLIBCProcAlive(pid) == 1;
}

bool ImportTaskMgr::IsConfigBackingup() {
  Json::Value ids = KXM::TaskMgr(kOwner).getAllTaskId(kBackupPrefix);
  for (const auto &id : ids) {
    if (id.isString() && IsTaskAlive(id.asCString()))
      return true;
  }
  return false;
}

}  // namespace KORR::Backup
