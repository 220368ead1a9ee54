// The progress record of a configuration restore.
#include "confbkp/restore_status.h"

#include <cmath>
#include <cstring>

#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"

namespace KORR::Backup {

namespace {

// Tag put before every log line of this file, together with the line number.
constexpr char kSource[] = "confbkp/restore_status";

// Reads a stored property as a real. A property that is missing or not numeric (a string "5", say)
// answers 0, so the percentage arithmetic below always has a number to work on.
double RealProperty(const KXM::Task &task, const char *name) {
  Json::Value value = task.getProperty(name);
  return value.isNumeric() ? value.asDouble() : 0.0;
}

// Stores the changes held since beginUpdate in one write; a failed write
// leaves the record as it was and is logged with what it would have set.
bool StoreUpdate(KXM::Task &task, const char *what) {
  if (task.endUpdate())
    return true;
  confbkp_message(0, "%s:%d storing %s of restore task [%s] failed", kSource, __LINE__, what,
                  task.getId().c_str());
  return false;
}

}  // namespace

// A null id is turned into the empty id, so the base constructor is never handed a null pointer.
RestoreStatus::RestoreStatus(const char *szTaskId)
    : KXM::Task(ImportTaskMgr::kOwner, szTaskId != nullptr ? szTaskId : "") {}

// Sets the status and percentages through statusSet, then the counts, and stores them. It answers
// 0 when the store succeeds and -1 when it fails; the failure is logged by StoreUpdate.
int RestoreStatus::init(int total) {
  beginUpdate();
  statusSet("initializing");
  setProperty("current_service_count", 0);
  setProperty("total_service_count", total);
  return StoreUpdate(*this, "the initial status") ? 0 : -1;
}

void RestoreStatus::statusSet(const char *szStatus) {
  if (szStatus == nullptr)
    return;
  // How far next_percentage runs ahead of the new percentage. A full run adds up to 100: 5 before
  // stopping, then 10, 65 shared among the services, and 20.
  double step = 0;
  // "initializing" resets the percentages rather than advancing them, so it has nothing to reload
  // first.
  if (strcmp(szStatus, "initializing") == 0) {
    beginUpdate();
    setProperty("status", szStatus);
    setProperty("percentage", 0.0);
    setProperty("next_percentage", 5.0);
    StoreUpdate(*this, "the status");
    return;
  }
  if (strcmp(szStatus, "stopping_system_service") == 0) {
    step = 10;
  } else if (strcmp(szStatus, "starting_system_service") == 0) {
    step = 20;
  } else {
    return;
  }
  // The base is the stored next_percentage, which another object or process may have moved. For
  // example, with 80 stored, "starting_system_service" sets percentage 80 and next 100.
  reload();
  double next = RealProperty(*this, "next_percentage");
  beginUpdate();
  setProperty("status", szStatus);
  setProperty("percentage", next);
  setProperty("next_percentage", next + step);
  StoreUpdate(*this, "the status");
}

// The percentage catches up with the stored next_percentage, and the next one advances by this
// service's share of 65. With a total of 5 and next 15, percentage becomes 15 and next 28; after
// all five services, next is 80.
void RestoreStatus::currentServiceSet(const char *szId, const char *szText) {
  reload();
  double next = RealProperty(*this, "next_percentage");
  double total = RealProperty(*this, "total_service_count");
  // An absent count starts from 0.
  int count = getIntProperty("current_service_count", 0);
  Json::Value current(Json::objectValue);
  current["id"] = szId != nullptr ? szId : "";
  current["text"] = szText != nullptr ? szText : "";
  beginUpdate();
  setProperty("status", "restoring_service");
  setProperty("current_service", current);
  setProperty("percentage", next);
  // Without steps counted the share of a step is none, never an infinite
  // number that no JSON reader takes.
  setProperty("next_percentage", total > 0 ? next + 65.0 / total : next);
  setProperty("current_service_count", count + 1);
  StoreUpdate(*this, "the current service");
}

// Overwrites any error code stored before.
void RestoreStatus::errSet(int code, bool detailInLog) {
  beginUpdate();
  setProperty("err_code", code);
  setProperty("detail_in_log", detailInLog);
  StoreUpdate(*this, "the error code");
}

void RestoreStatus::failedSet() {
  // Reloads so that an error stored by another writer, such as 4 from a failed service, is kept
  // rather than replaced by 1.
  reload();
  if (!hasProperty("err_code"))
    errSet(1, false);
}

void RestoreStatus::failedServiceSet(const char *szId, const char *szText) {
  reload();
  Json::Value failed(Json::objectValue);
  failed["id"] = szId != nullptr ? szId : "";
  failed["text"] = szText != nullptr ? szText : "";
  // Read after the reload, so the append extends the list as it is stored now.
  Json::Value list = getProperty("failed_services");
  beginUpdate();
  // The first failure, or a stored value that is not an array, starts a new list and records error
  // 4 with its detail in the log.
  if (!hasProperty("failed_services") || !list.isArray()) {
    errSet(4, true);
    list = Json::Value(Json::arrayValue);
  }
  list.append(failed);
  setProperty("failed_services", list);
  StoreUpdate(*this, "the failed services");
}

bool RestoreStatus::isServiceOK() {
  reload();
  // Any stored "failed_services", even an empty one, answers false.
  return !hasProperty("failed_services");
}

}  // namespace KORR::Backup

bool ConfigRestoreStatusGet(KXM::Task *task, Json::Value &out) {
  if (task == nullptr)
    return false;
  std::string status = task->getStringProperty("status", "");
  if (status.empty())
    status = "initializing";
  out["status"] = status;
  // While initializing, the counts and current service are left out of the answer.
  if (status != "initializing") {
    out["total_service_count"] = task->getProperty("total_service_count");
    out["current_service_count"] = task->getProperty("current_service_count");
    out["current_service"] = task->getProperty("current_service");
  }
  Json::Value percentage = task->getProperty("percentage");
  double value = percentage.isNumeric() ? percentage.asDouble() : 0.0;
  // A value that is not finite, or is above 100, is shown as 100. Other values are rounded down,
  // so 99.7 shows as 99.
  if (!std::isfinite(value) || value > 100)
    value = 100;
  out["percentage"] = static_cast<int>(std::floor(value));
  return true;
}
