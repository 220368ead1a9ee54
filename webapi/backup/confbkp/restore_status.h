// The progress of a configuration restore, kept in its import task's record
// of the task store so that status requests in other processes can read it.
//
// RestoreStatus is the writer: the import task manager sets the number of
// steps (init), the import engine moves the status through
// initializing -> stopping_system_service -> restoring_service (once per
// service) -> starting_system_service and records failures. Several objects
// on one id, in one process or several, share the stored record: every
// operation reads the stored values afresh before it changes them.
// "percentage" and "next_percentage" are reals; the percentage lags one step
// behind the next one, which a progress bar moves towards.
//
// Error codes ("err_code"): 1 the run failed, 2 the backup cannot be read,
// 3 port conflict, 4 some services failed (listed in "failed_services").
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_STATUS_H
#define KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_STATUS_H

#include <json/json.h>

#include <string>

#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

class RestoreStatus : public KXM::Task {
 public:
  explicit RestoreStatus(const char *szTaskId);

  // "initializing" with no service counted and `total` steps; the result of
  // storing them.
  int init(int total);
  // Only "initializing", "stopping_system_service" and
  // "starting_system_service" change anything.
  void statusSet(const char *szStatus);
  // The next service starts: {"id", "text"} becomes "current_service".
  void currentServiceSet(const char *szId, const char *szText);
  void errSet(int code, bool detailInLog);
  // Error 1 unless an error is recorded already.
  void failedSet();
  // Appends {"id", "text"} to "failed_services"; the first one sets error 4.
  void failedServiceSet(const char *szId, const char *szText);
  // True while no service has failed.
  bool isServiceOK();
};

}  // namespace KORR::Backup

// The status answer of a restore from its import task's record: "status"
// ("initializing" when absent), with the counts and "current_service"
// unless initializing, and "percentage" as a whole number capped at 100.
// False for a NULL task.
__attribute__((visibility("default"))) bool ConfigRestoreStatusGet(KXM::Task *task,
                                                                   Json::Value &out);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_RESTORE_STATUS_H
