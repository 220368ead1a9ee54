// Stand-in for the appliance's task runner (the appliance supplies the real
// one). Each crontab line of the general schedule back-end starts it:
//
//   /tmp/korrschedtask --run id=N
//
// It loads task N through the scheduler and runs the task's command through
// the general back-end's run slot, which runs it as the task's owner and
// waits for it. How the run ended goes to the system log.
//
// Exit status: 0 the command ran and ended with status 0; 1 the task could
// not be loaded or run, or its command failed (ended with another status or
// by a signal); 2 a bad command line.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "korr/error.h"
#include "korr/schedtask.h"

namespace {

constexpr const char *kName = "korrschedtask";

int Usage() {
  fprintf(stderr, "usage: %s --run id=N\n", kName);
  return 2;
}

// N of "id=N": a positive decimal id, nothing around it.
bool ParseId(const char *text, long *id) {
  const char *prefix = "id=";
  if (strncmp(text, prefix, strlen(prefix)) != 0)
    return false;
  const char *digits = text + strlen(prefix);
  if (*digits < '0' || *digits > '9')
    return false;
  char *end = nullptr;
  errno = 0;
  long value = strtol(digits, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > 0x7fffffff)
    return false;
  *id = value;
  return true;
}

struct TaskFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};

int Run(int id) {
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> task(KORRSchedTaskAlloc());
  if (!task) {
    syslog(LOG_ERR, "%s: task [%d]: no task record [0x%04X]", kName, id, KLIBCErrGet());
    return 1;
  }
  if (KORRSchedTaskLoad(id, task.get()) != 0 || task->state == KORR_SCHED_STATE_NOT_EXISTED) {
    syslog(LOG_ERR, "%s: task [%d] cannot be loaded [0x%04X]", kName, id, KLIBCErrGet());
    return 1;
  }
  if (task->backend != KORR_SCHED_BACKEND_GENERAL) {
    syslog(LOG_ERR, "%s: task [%d] is not a task of the general schedule", kName, id);
    return 1;
  }
  KORR_SCHED_BACKEND general{};
  if (korrschedule_init("korrschedule", &general) != 0 || general.run == nullptr) {
    syslog(LOG_ERR, "%s: the general schedule back-end is not usable [0x%04X]", kName,
           KLIBCErrGet());
    return 1;
  }
  int status = KORR_SCHED_RUN_NOT_RUN;
  char comment[256] = "";
  if (general.run(task.get(), &status, comment, sizeof comment) != 0) {
    syslog(LOG_ERR, "%s: task [%d] was not run [0x%04X]", kName, id, KLIBCErrGet());
    return 1;
  }
  switch (status) {
    case KORR_SCHED_RUN_OK:
      syslog(LOG_INFO, "%s: task [%d] (%s) ran", kName, id, task->name);
      return 0;
    case KORR_SCHED_RUN_FAILED:
      syslog(LOG_ERR, "%s: task [%d] (%s) ended with status %s", kName, id, task->name, comment);
      return 1;
    case KORR_SCHED_RUN_STOPPED:
    case KORR_SCHED_RUN_KILLED:
      syslog(LOG_ERR, "%s: task [%d] (%s) was ended by signal %s", kName, id, task->name, comment);
      return 1;
    default:
      syslog(LOG_ERR, "%s: task [%d] (%s) could not be run as uid %u", kName, id, task->name,
             task->owner);
      return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  long id = 0;
  if (argc != 3 || strcmp(argv[1], "--run") != 0 || !ParseId(argv[2], &id))
    return Usage();
  return Run(static_cast<int>(id));
}
