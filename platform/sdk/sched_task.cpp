// Stand-ins for the scheduled-task calls of the platform's SDK: listing the
// general back-end's tasks, the built-in application table, and tasks as
// JSON text and back through the SDK scheduler.
#include "platform/sched_task.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"
#include "platform/sched_json.h"

namespace {

// Pairs an application name with the exact command line of one built-in task.
struct BuiltIn {
  const char *app;
  const char *cmd;
};

// KORRSchedTaskIsBuildInApp searches this table row by row. A task counts as built in only when
// both its app and its cmd equal the same row, so a listed app run with any other command line is
// not built in.
constexpr BuiltIn kBuiltIns[] = {
    {"korr_disk_report", "/usr/korr/bin/korrdiskreport --run"},
    {"korr_recycle_bin", "/usr/korr/bin/korrrecyclebin --empty-all"},
    {"korr_smart_test", "/usr/korr/bin/korrsmarttest --quick"},
};

// Deleter that lets unique_ptr release a task from KORRSchedTaskAlloc through KORRSchedTaskFree on
// every return path.
struct TaskFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};

// Copies a string member into a fixed char array. It fails when the member is missing, is not a
// string, or would not fit with its terminator: a 16-byte field takes at most 15 characters. On
// failure the field is left as it was.
bool CopyText(const Json::Value &json, const char *member, char *field, size_t size) {
  const Json::Value &value = json[member];
  if (!value.isString() || value.asString().size() >= size) {
    return false;
  }
  snprintf(field, size, "%s", value.asCString());
  return true;
}

// Parses the whole text and checks id, owner and state before anything is written to pTask, so a
// bad header leaves pTask untouched. After that the fields are filled in order. The first failing
// text copy or schedule conversion stops the fill and leaves pTask partly written.
bool TaskFromJson(const char *szJson, KORR_SCHED_TASK *pTask) {
  Json::Value json;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (szJson == nullptr || !reader->parse(szJson, szJson + strlen(szJson), &json, &errors) ||
      !json.isObject() || !json["id"].isInt() || !json["owner"].isUInt() ||
      !json["state"].isInt() || (json["state"].asInt() != 0 && json["state"].asInt() != 1)) {
    return false;
  }
  // Every task read from JSON is assigned to the general back-end, whatever the text held.
  pTask->backend = KORR_SCHED_BACKEND_GENERAL;
  // Any negative id collapses to -1 (for example, -7 is stored as -1), so later code only has to
  // test for -1.
  pTask->id = json["id"].asInt() < 0 ? -1 : json["id"].asInt();
  pTask->owner = json["owner"].asUInt();
  pTask->state = json["state"].asInt();
  return CopyText(json, "name", pTask->name, sizeof pTask->name) &&
         CopyText(json, "app", pTask->app, sizeof pTask->app) &&
         CopyText(json, "cmd", pTask->cmd, sizeof pTask->cmd) &&
         KORRSchedTaskConvertFromJson_Schedule(json, pTask);
}

}  // namespace

extern "C" {

// Fills *ppList through the general back-end's list function and returns the number of tasks. The
// count comes from following next to the end of the list. Returns -1 on any failure.
int KORRSchedTaskListGet(KORR_SCHED_TASK **ppList, int (*filter)(KORR_SCHED_TASK *)) {
  if (korr::platform::StandInCall("KORRSchedTaskListGet", {filter != nullptr ? "filter" : "0"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *ppList = nullptr;
  // Zero-initialised so that list stays null when korrschedule_init does not set it; the null
  // check below relies on this.
  KORR_SCHED_BACKEND general{};
  if (korrschedule_init("korrschedule", &general) < 0 || general.list == nullptr ||
      general.list(ppList, filter) < 0) {
    return -1;
  }
  int count = 0;
  for (KORR_SCHED_TASK *task = *ppList; task != nullptr; task = task->next) {
    ++count;
  }
  return count;
}

// Null-tolerant step through the list: it returns null at the end of the list and also for a null
// task.
KORR_SCHED_TASK *KORRSchedTaskNext(KORR_SCHED_TASK *pTask) {
  return pTask != nullptr ? pTask->next : nullptr;
}

int KORRSchedTaskIsBuildInApp(const KORR_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    return 0;
  }
  for (const BuiltIn &each : kBuiltIns) {
    if (strcmp(pTask->app, each.app) == 0 && strcmp(pTask->cmd, each.cmd) == 0) {
      return 1;
    }
  }
  return 0;
}

// Builds a JSON object from the task's fields plus a nested schedule object, writes it as
// single-line text, and copies it with its terminator into szBuf. The buffer needs at least one
// byte more than the text: 40 characters need a cbBuf of 41. On any failure szBuf is not written.
int KORRSchedTaskConvertToJson(const KORR_SCHED_TASK *pTask, char *szBuf, size_t cbBuf) {
  if (korr::platform::StandInCall("KORRSchedTaskConvertToJson",
                                  {pTask != nullptr ? std::to_string(pTask->id) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pTask == nullptr || szBuf == nullptr || cbBuf == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Json::Value json(Json::objectValue);
  json["id"] = pTask->id;
  json["name"] = pTask->name;
  json["owner"] = pTask->owner;
  json["state"] = pTask->state;
  json["app"] = pTask->app;
  json["cmd"] = pTask->cmd;
  Json::Value schedule;
  if (!KORRSchedTaskConvertToJson_Schedule(pTask, schedule)) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  json["schedule"] = schedule;
  Json::StreamWriterBuilder writer;
  // With empty indentation, writeString emits no newlines or indenting, which keeps the text as
  // short as possible for the size check.
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, json);
  if (text.size() >= cbBuf) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(szBuf, text.c_str(), text.size() + 1);
  return 0;
}

// Loads the stored task with this id into a freshly allocated task and then formats it. TaskFree
// releases that task on every return path.
int KORRSchedTaskConvertToJsonById(int id, char *szBuf, size_t cbBuf) {
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> task(KORRSchedTaskAlloc());
  if (!task || KORRSchedTaskGetById(id, task.get()) < 0) {
    return -1;
  }
  return KORRSchedTaskConvertToJson(task.get(), szBuf, cbBuf);
}

// Any failure to parse or validate is reported as BAD_PARAMETERS.
int KORRSchedTaskConvertFromJson(const char *szJson, KORR_SCHED_TASK *pTask) {
  if (pTask == nullptr || !TaskFromJson(szJson, pTask)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return 0;
}

// Parses the text into a temporary task, settles its id according to flags and the store, then
// saves it. Returns 0 or -1.
int KORRSchedTaskSaveFromJson(const char *szJson, int flags) {
  if (korr::platform::StandInCall("KORRSchedTaskSaveFromJson",
                                  {szJson != nullptr ? szJson : "(null)", std::to_string(flags)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> task(KORRSchedTaskAlloc());
  if (!task || !TaskFromJson(szJson, task.get())) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Flags 1 always make a new task; otherwise a task of that id that is
  // gone is made anew.
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> stored(KORRSchedTaskAlloc());
  // With other flags, a negative id stays -1. A non-negative id is kept only when
  // KORRSchedTaskGetById finds it. If the scratch task could not be allocated, the id is reset to
  // -1 as well.
  if (flags == 1) {
    task->id = -1;
  } else if (task->id >= 0 && (!stored || KORRSchedTaskGetById(task->id, stored.get()) < 0)) {
    task->id = -1;
  }
  // Any negative save result becomes -1; every other result becomes 0.
  return KORRSchedTaskSave(task.get()) < 0 ? -1 : 0;
}

}  // extern "C"
