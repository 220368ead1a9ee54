// Scheduler core: the process-wide registry of back-ends, the operations
// that pick a task's back-end (defaults, load, get by id, create, edit,
// save), the "task_scheduler" plug-ins around an edit, and task lists.
//
// The registry is filled once, by the first operation that needs it, in the
// order general back-end, power back-end. A task names its back-end; a get
// by id asks each back-end that may own the id in registry order.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_rewrite.h"
#include "korr/plugin.h"
#include "korr/schedtask.h"
#include "sched_internal.h"

using korr::core::Guarded;
using korr::sched::TaskPtr;

namespace {

// One registry row: the back-end id stored into its entry before init, the name handed to the init
// function, the init function itself, and that function's name for the failure log.
struct BackendRow {
  int32_t id;
  const char *name;
  int (*init)(const char *, KORR_SCHED_BACKEND *);
  const char *initName;
};

// Registry order. The general back-end is filled first and the power back-end second, and Dispatch
// and KORRSchedTaskGetById ask them in this same order.
const BackendRow kBackendRows[] = {
    {KORR_SCHED_BACKEND_GENERAL, "korrschedule", korrschedule_init, "korrschedule_init"},
    {KORR_SCHED_BACKEND_POWER, "korrautopower", korrautopower_init, "korrautopower_init"},
};

// Entries 0 to gBackendCount-1 are live. gBackendInit turns true only after every row's init
// succeeded, and any failure resets the count to 0, so the next operation starts the fill again
// from the first row.
KORR_SCHED_BACKEND gBackends[KORR_SCHED_BACKEND_MAX];
int gBackendCount = 0;
bool gBackendInit = false;

// A slot of the back-end entry, by operation.
enum class Op { kGetDefault, kCreate, kEdit };

// Used only by the log lines. An Op outside the three cases gives an empty text.
const char *OpName(Op op) {
  switch (op) {
    case Op::kGetDefault:
      return "get_default";
    case Op::kCreate:
      return "create";
    case Op::kEdit:
      return "edit";
  }
  return "";
}

// Maps an operation to the entry's function pointer. A slot the back-end's init did not set stays
// null, because KORRSchedBackendInit zeroes each entry before its init runs.
int (*SlotOf(const KORR_SCHED_BACKEND &backend, Op op))(KORR_SCHED_TASK *) {
  switch (op) {
    case Op::kGetDefault:
      return backend.get_default;
    case Op::kCreate:
      return backend.create;
    case Op::kEdit:
      return backend.edit;
  }
  return nullptr;
}

// Runs the operation's slot of the task's back-end. *missing tells that no
// back-end had the slot (0x2000 recorded).
int Dispatch(Op op, KORR_SCHED_TASK *task, bool *missing) {
  *missing = false;
  // Takes the first entry whose id equals task->backend and whose slot is set. An entry with the
  // right id but no slot is passed over, so the task is reported as missing only when no entry
  // qualifies.
  for (int i = 0; i < gBackendCount; ++i) {
    const KORR_SCHED_BACKEND &backend = gBackends[i];
    auto slot = SlotOf(backend, op);
    if (backend.id != task->backend || slot == nullptr)
      continue;
    int result = slot(task);
    // A negative result is logged with the registry index i and returned unchanged. *missing stays
    // false, so callers can tell a failing back-end from an absent one.
    if (result < 0)
      syslog(LOG_ERR, "%s:%d Failed to %s for backend [%ld] id:[%ld] [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, OpName(op), static_cast<long>(i),
             static_cast<long>(task->id), SCHED_ERR_ARGS);
    return result;
  }
  // Reached when, for example, task->backend names an id that no registered row carries.
  syslog(LOG_ERR, "%s:%d No %s backend (%ld) is found for task [%ld] ", KLIBC_SOURCE_FILE, __LINE__,
         OpName(op), static_cast<long>(task->backend), static_cast<long>(task->id));
  KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
  *missing = true;
  return -1;
}

// The caller passes __LINE__, so the failure log points at the operation that needed the registry.
bool InitBackends(int line) {
  if (KORRSchedBackendInit() == 0)
    return true;
  syslog(LOG_ERR, "%s:%d Init backend failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, line,
         SCHED_ERR_ARGS);
  return false;
}

// Sets the ORG_ or NEW_ variables of one task; false on the first failure.
bool SetTaskArgs(KLIBPLUGIN *plugin, const char *prefix, const KORR_SCHED_TASK &task) {
  // Each text value is cut to 31 characters plus NUL by CopyText. Each variable name is the prefix
  // plus the suffix, e.g. "ORG_" + "LAST_WORK_HOUR".
  char value[32];
  char name[64];
  auto setText = [&](const char *suffix, const char *text) {
    snprintf(name, sizeof(name), "%s%s", prefix, suffix);
    korr::sched::CopyText(value, sizeof(value), text);
    return KLIBPluginSetArg(plugin, name, value) == 0;
  };
  // Numbers are printed into a text first and then set like any other text. For example, id 12
  // under prefix "NEW_" becomes NEW_TASK_ID = "12".
  auto setNumber = [&](const char *suffix, const char *format, auto number) {
    char text[32];
    snprintf(text, sizeof(text), format, number);
    return setText(suffix, text);
  };
  // The && chain stops at the first variable the plug-in SDK refuses, so every later variable of
  // this task is then left unset.
  return setNumber("TASK_ID", "%ld", static_cast<long>(task.id)) &&
         setNumber("BACKEND", "%ld", static_cast<long>(task.backend)) &&
         setNumber("OWNER", "%u", static_cast<unsigned>(task.owner)) &&
         setText("NAME", task.name) && setNumber("STATE", "%d", static_cast<int>(task.state)) &&
         setNumber("TYPE", "%d", static_cast<int>(task.type)) && setText("APP", task.app) &&
         setNumber("YEAR", "%u", static_cast<unsigned>(task.startYear)) &&
         setNumber("MONTH", "%u", static_cast<unsigned>(task.startMonth)) &&
         setNumber("DAY", "%u", static_cast<unsigned>(task.startDay)) &&
         setNumber("HOUR", "%u", static_cast<unsigned>(task.runHour)) &&
         setNumber("MIN", "%u", static_cast<unsigned>(task.runMin)) &&
         setNumber("REPEAT_HOUR", "%u", static_cast<unsigned>(task.repeatHour)) &&
         setNumber("LAST_WORK_HOUR", "%u", static_cast<unsigned>(task.lastWorkHour)) &&
         setText("WEEK", task.week);
}

// Runs the POST plug-ins of an argument record with `result`, then releases
// its handle.
void RunPost(KORR_SCHED_PLUGIN_ARG *arg, int result) {
  // The result is stored before the run because KORRSchedTaskPluginRun publishes it as the RESULT
  // variable.
  arg->result = result;
  if (KORRSchedTaskPluginRun(KORR_SCHED_PLUGIN_POST, arg) < 0)
    syslog(LOG_ERR, "%s:%d Fail to execute task plugin (POST)", KLIBC_SOURCE_FILE, __LINE__);
  // The handle is released whether or not POST ran, so each record set up by
  // KORRSchedTaskPluginArgInit is freed here exactly once.
  KORRSchedTaskPluginArgFree(arg);
}

// Steps in order: read the stored task, require the same back-end, run PRE with old and new, call
// the back-end's edit slot, then run POST with its result. TaskPtr frees the stored copy on every
// return.
int Edit(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  TaskPtr stored(korr::sched::NewTask());
  if (!stored)
    return -1;
  // Reads the current version through whichever back-end owns the id. When none has it, the edit
  // ends with -1 before any plug-in runs.
  if (KORRSchedTaskGetById(pTask->id, stored.get()) < 0) {
    syslog(LOG_ERR, "%s:%d get task failed. id:[%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(pTask->id), SCHED_ERR_ARGS);
    return -1;
  }
  // The stored task belongs to one back-end; editing it through another
  // would store a second task instead of changing this one.
  SCHED_REQUIRE(stored->backend == pTask->backend);
  KORR_SCHED_PLUGIN_ARG arg{};
  int result = -1;
  // The stored task supplies the plug-ins' ORG_ values and the requested task their NEW_ values.
  if (KORRSchedTaskPluginArgInit(&arg, "task_edit", stored.get(), pTask) == 0) {
    // A PRE failure is only logged; the edit still goes on.
    if (KORRSchedTaskPluginRun(KORR_SCHED_PLUGIN_PRE, &arg) < 0)
      syslog(LOG_ERR, "%s:%d Fail to execute task plugin (PRE)", KLIBC_SOURCE_FILE, __LINE__);
    if (InitBackends(__LINE__)) {
      bool missing = false;
      // missing is not consulted here, so a task whose back-end has no edit slot ends with -1 like
      // a failed edit.
      result = Dispatch(Op::kEdit, pTask, &missing);
    }
  }
  // POST also runs when the record setup or the registry fill failed; in those cases it gets
  // result -1.
  RunPost(&arg, result);
  return result;
}

// Plug-ins run only when no back-end has a create slot for the task: one POST with no old task,
// the new task, and result -1. A back-end's own result, success or failure, returns without any
// plug-in run.
int Create(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  if (!InitBackends(__LINE__))
    return -1;
  bool missing = false;
  int result = Dispatch(Op::kCreate, pTask, &missing);
  if (!missing)
    return result;
  // The not-found code is saved here and restored after the plug-in calls. Those calls may record
  // codes of their own, and the caller must still see why the create failed.
  const int code = KLIBCErrGet();
  KORR_SCHED_PLUGIN_ARG arg{};
  if (KORRSchedTaskPluginArgInit(&arg, "task_create", nullptr, pTask) == 0)
    RunPost(&arg, -1);
  KLIBC_ERR(code);
  return -1;
}

}  // namespace

namespace korr::sched {

// Shared start of each back-end init. The name handed in must equal the back-end's own name; on a
// match the entry keeps the back-end's own pointer, not szName.
int StartBackendEntry(const char *szName, KORR_SCHED_BACKEND *pBackend, const char *name) {
  SCHED_REQUIRE(((void *)0) != szName);
  SCHED_REQUIRE(NULL != pBackend);
  if (strcmp(szName, name) != 0) {
    syslog(LOG_ERR, "%s:%d backend name is mismatch for %s!! [%s]", KLIBC_SOURCE_FILE, __LINE__,
           name, szName);
    return -1;
  }
  pBackend->name = name;
  return 0;
}

}  // namespace korr::sched

extern "C" {

// Fills the registry once per process; every later call returns 0 at once.
int KORRSchedBackendInit(void) {
  if (gBackendInit)
    return 0;
  for (const BackendRow &row : kBackendRows) {
    if (gBackendCount == KORR_SCHED_BACKEND_MAX) {
      syslog(LOG_ERR, "%s:%d Too many backends", KLIBC_SOURCE_FILE, __LINE__);
      gBackendCount = 0;
      return -1;
    }
    KORR_SCHED_BACKEND &entry = gBackends[gBackendCount];
    // Zeroing first leaves null every slot the init does not set, which SlotOf and the get_by_id
    // loop rely on. The id is set before init, so the init function already sees it.
    entry = KORR_SCHED_BACKEND{};
    entry.id = row.id;
    if (row.init(row.name, &entry) < 0) {
      syslog(LOG_ERR, "%s:%d Backend init failed on backends %s.", KLIBC_SOURCE_FILE, __LINE__,
             row.initName);
      // Drops the entries already made and leaves gBackendInit false, so the next operation
      // retries every row.
      gBackendCount = 0;
      return -1;
    }
    ++gBackendCount;
  }
  gBackendInit = true;
  return 0;
}

// The back-end is chosen by pTask->backend, so the caller must set it first, as KORRSchedTaskAlloc
// does with the general back-end.
int KORRSchedTaskGetDefault(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  if (!InitBackends(__LINE__))
    return -1;
  bool missing = false;
  return Dispatch(Op::kGetDefault, pTask, &missing);
}

int KORRSchedTaskGetById(int id, KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(NULL != pTask);
  if (!InitBackends(__LINE__))
    return -1;
  for (int i = 0; i < gBackendCount; ++i) {
    const KORR_SCHED_BACKEND &backend = gBackends[i];
    if ((backend.owns_id != nullptr && backend.owns_id(id) != 1) || backend.get_by_id == nullptr)
      continue;
    // Result meanings: negative is an error that ends the search, 1 means found, and any other
    // value passes the id on to the next back-end. For example, the general back-end returning 0
    // hands the id to the power back-end.
    int found = backend.get_by_id(id, pTask);
    if (found < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get_by_id for backend [%d] id:[%ld] [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, i, static_cast<long>(id), SCHED_ERR_ARGS);
      return -1;
    }
    if (found == 1)
      return 0;
  }
  syslog(LOG_ERR, "%s:%d No %s backend is found for task [%ld] ", KLIBC_SOURCE_FILE, __LINE__,
         "get_by_id", static_cast<long>(id));
  KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
  return -1;
}

// id -1 asks for the defaults of the back-end already named in pTask->backend. Any id of 0 or more
// is read by id, and ids below -1 fail the precondition.
int KORRSchedTaskLoad(int id, KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(-1 <= id);
  SCHED_REQUIRE(NULL != pTask);
  if (id == -1) {
    if (KORRSchedTaskGetDefault(pTask) < 0) {
      syslog(LOG_ERR, "%s:%d get default task failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             SCHED_ERR_ARGS);
      return -1;
    }
    return 0;
  }
  if (KORRSchedTaskGetById(id, pTask) < 0) {
    syslog(LOG_ERR, "%s:%d get task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(id), SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int KORRSchedTaskCreate(KORR_SCHED_TASK *pTask) {
  // Guarded turns an exception escaping Create into -1 at this C boundary; KORRSchedTaskEdit does
  // the same for Edit.
  return Guarded(-1, [&] { return Create(pTask); });
}

int KORRSchedTaskEdit(KORR_SCHED_TASK *pTask) {
  return Guarded(-1, [&] { return Edit(pTask); });
}

KORR_SCHED_TASK *KORRSchedTaskAlloc(void) {
  KORR_SCHED_TASK *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  if (task == nullptr) {
    syslog(LOG_ERR, "%s:%d Allocate KORR_SCHED_TASK failed. %m", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  task->backend = KORR_SCHED_BACKEND_GENERAL;
  if (KORRSchedTaskGetDefault(task) < 0) {
    syslog(LOG_ERR, "%s:%d Init task to default failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, SCHED_ERR_ARGS);
    // When the default fill fails, the record is released here and null returned; the error code
    // is the one the fill recorded.
    free(task);
    return nullptr;
  }
  return task;
}

// Chooses by id: a task with id -1 is created, and any other id is edited through its stored
// back-end.
int KORRSchedTaskSave(KORR_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (pTask->id == -1) {
    if (KORRSchedTaskCreate(pTask) < 0) {
      syslog(LOG_ERR, "%s:%d Add task failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             SCHED_ERR_ARGS);
      return -1;
    }
    return 0;
  }
  if (KORRSchedTaskEdit(pTask) < 0) {
    syslog(LOG_ERR, "%s:%d Set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(pTask->id), SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int KORRSchedTaskPluginArgInit(KORR_SCHED_PLUGIN_ARG *pArg, const char *szEvent,
                               KORR_SCHED_TASK *pOld, KORR_SCHED_TASK *pNew) {
  if (pArg == nullptr || szEvent == nullptr || (pOld == nullptr && pNew == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // The fields are set before the SDK init, so the record holds both tasks even when that init
  // fails. The caller can then still run POST on it and free it, as Edit does.
  pArg->pPlugin = nullptr;
  pArg->result = 0;
  pArg->pOld = pOld;
  pArg->pNew = pNew;
  if (KLIBPluginSdkInit("task_scheduler", szEvent, &pArg->pPlugin) < 0) {
    syslog(LOG_ERR, "%s:%d Fail to do plugin init[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int KORRSchedTaskPluginRun(int action, KORR_SCHED_PLUGIN_ARG *pArg) {
  // Returns -1 without recording a code when the handle is not initialised, e.g. after a failed
  // KORRSchedTaskPluginArgInit.
  if (pArg == nullptr || !KLIBPluginIsInit(pArg->pPlugin))
    return -1;
  if (pArg->pOld == nullptr && pArg->pNew == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The variables are set again on every run, so POST sees the result RunPost stored and the tasks
  // as they stand after the back-end call.
  if (KLIBPluginSetArgInt(pArg->pPlugin, "RESULT", pArg->result) < 0)
    return -1;
  if (pArg->pOld != nullptr && !SetTaskArgs(pArg->pPlugin, "ORG_", *pArg->pOld))
    return -1;
  if (pArg->pNew != nullptr && !SetTaskArgs(pArg->pPlugin, "NEW_", *pArg->pNew))
    return -1;
  return KLIBPluginAction(pArg->pPlugin, action);
}

int KORRSchedTaskPluginArgFree(KORR_SCHED_PLUGIN_ARG *pArg) {
  if (pArg == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBPluginExit(pArg->pPlugin);
  pArg->pPlugin = nullptr;
  return 0;
}

}  // extern "C"
