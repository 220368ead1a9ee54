// The domain-update task in the configuration backup: finding it, saving
// its JSON text with the domain settings and putting it back on restore.
// The task runs as root, so a restored text must describe the update
// command itself and nothing else.
#include <cstring>
#include <memory>
#include <vector>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/korrschedgetter.h"
#include "platform/sched_json.h"
#include "platform/sched_task.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_schedule";
constexpr char kUpdateCommand[] = "/usr/korr/sbin/korrwin -updateDomain";
constexpr size_t kAdScheduleJsonSize = 81920;

struct TaskListFree {
  void operator()(KORR_SCHED_TASK *pList) const { KORRSchedTaskListFree(&pList); }
};
struct TaskFree {
  void operator()(KORR_SCHED_TASK *pTask) const { KORRSchedTaskFree(pTask); }
};

// 1 when the JSON text describes a task of the update command.
bool UpdateTaskJson(const char *szJson) {
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> task(KORRSchedTaskAlloc());
  return task != nullptr && KORRSchedTaskConvertFromJson(szJson, task.get()) == 0 &&
         IsDomainUpdateTask(task.get()) == 1;
}

}  // namespace

int IsDomainUpdateTask(KORR_SCHED_TASK *pTask) {
  CONFBKP_ARG_CHECK(pTask != nullptr, "((void *)0) != pTask", 0);
  char szCommand[1024] = {};
  if (KORRSchedCTaskGetCommand(szCommand, sizeof szCommand, pTask) < 0) {
    confbkp_message(0, "%s:%d get task command failed. [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return 0;
  }
  return strcmp(szCommand, kUpdateCommand) == 0 ? 1 : 0;
}

int DomainUpdateTaskIdGet(void) {
  KORR_SCHED_TASK *pList = nullptr;
  if (KORRSchedTaskListGet(&pList, IsDomainUpdateTask) < 0) {
    confbkp_message(0, "%s:%d Get domain schedule task list failed. [0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    KORRSchedTaskListFree(&pList);
    return -1;
  }
  std::unique_ptr<KORR_SCHED_TASK, TaskListFree> list(pList);
  if (pList == nullptr) {
    return -1;
  }
  int id = -1;
  if (KORRSchedCTaskGetID(&id, pList) < 0) {
    confbkp_message(0, "%s:%d Get domain schedule task id failed. [0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return -1;
  }
  return id;
}

int KORRConfbkpADScheduleGet(ConfbkpAdInfo *pInfo) {
  CONFBKP_ARG_CHECK(pInfo != nullptr, "((void *)0) != conf_ad", -1);
  std::vector<char> json(kAdScheduleJsonSize, '\0');
  int id = DomainUpdateTaskIdGet();
  if (id >= 0 && KORRSchedTaskConvertToJsonById(id, json.data(), json.size()) < 0) {
    confbkp_message(0, "%s:%d Get domain task schedule fail", kSource, __LINE__);
    return -1;
  }
  json.back() = '\0';
  return ConfbkpStrDup(&pInfo->Schedule, json.data()) != nullptr ? 0 : -1;
}

int KORRConfbkpADScheduleRemove(void) {
  int id = DomainUpdateTaskIdGet();
  if (id < 0) {
    return 0;
  }
  if (KORRSchedTaskRemove(id) < 0) {
    confbkp_message(0, "%s:%d Failed to delete task [%ld]. [0x%04X %s:%d]", kSource, __LINE__,
                    static_cast<long>(id), CONFBKP_KORRERR);
    return -1;
  }
  return 0;
}

int KORRConfbkpADScheduleSet(const char *szJson) {
  bool blEmpty = szJson == nullptr || szJson[0] == '\0';
  // A stored text becomes a task run as root: one of another command is
  // refused before anything changes.
  if (!blEmpty && !UpdateTaskJson(szJson)) {
    confbkp_message(0, "%s:%d Failed to create new domain schedule", kSource, __LINE__);
    return -1;
  }
  if (KORRConfbkpADScheduleRemove() != 0) {
    confbkp_message(0, "%s:%d Failed to remove domain schedule", kSource, __LINE__);
    return -1;
  }
  if (blEmpty) {
    return 0;
  }
  if (KORRSchedTaskSaveFromJson(szJson, 1) < 0) {
    confbkp_message(0, "%s:%d Failed to create new domain schedule", kSource, __LINE__);
    return -1;
  }
  return 0;
}
