// Scheduled tasks in the configuration backup: the tasks of built-in
// applications, each as its JSON text in a row of the scheduler table.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "confbkp/service/confbkp_report_sched.h"
#include "korr/error.h"
#include "korr/korrschedgetter.h"
#include "korr/schedtask.h"
#include "platform/sched_task.h"

namespace {

// Prefix of every log line in this file, also handed to ConfBkpJsonRowInsert and
// ConfBkpJsonRowsImport.
constexpr char kSource[] = "service/scheduler";
constexpr char kSchedulerTable[] = "confbkp_scheduler_table";
// Byte size of the one JSON buffer that export reuses for every task and hands whole to
// KORRSchedTaskConvertToJson (0x14000 = 81920 bytes).
constexpr size_t kSchedulerJsonSize = 0x14000;

// A null or empty JSON text is rejected with -1 before any command is built; otherwise the id is
// written as decimal text through %ld next to the JSON, and ConfBkpJsonRowInsert's result is
// returned.
int SchedulerInfoInsertDB(_tag_korr_confbkp *pConfBkp, long id, const char *szJson) {
  if (szJson == nullptr || szJson[0] == '\0') {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  return ConfBkpJsonRowInsert(
      pConfBkp, kSource,
      SQLCmdAlloc("insert into %q values('%ld', '%q');", kSchedulerTable, id, szJson));
}

// The stored text runs as root through cron once saved: only a task of a
// built-in application, with that application's own command, is restored.
bool RestorableTask(const char *szJson) {
  // calloc zeroes the task so fields the JSON does not set start at zero, and unique_ptr frees it
  // on every return; a failed allocation leaves task null, so the text is refused.
  std::unique_ptr<KORR_SCHED_TASK, decltype(&free)> task(
      static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK))), &free);
  return task && KORRSchedTaskConvertFromJson(szJson, task.get()) == 0 &&
         KORRSchedTaskIsBuildInApp(task.get()) != 0;
}

}  // namespace

// Tasks whose id cannot be read, that are not of a built-in application, or whose JSON conversion
// fails are skipped and export goes on; only a failed row insert ends the loop and returns -1,
// with the rows written before it kept.
int KORRConfbkpSchedulerExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  KORR_SCHED_TASK *list = nullptr;
  // Only the sign of count is used; the loop walks the linked list itself. The list is freed on
  // this failure path too.
  int count = KORRSchedTaskListGet(&list, nullptr);
  if (count < 0) {
    confbkp_message(0, "%s:%d Enum scheduler task failed!", kSource, __LINE__);
    KORRSchedTaskListFree(&list);
    return -1;
  }
  std::vector<char> json(kSchedulerJsonSize);
  int ret = 0;
  for (KORR_SCHED_TASK *task = list; task != nullptr && ret == 0; task = KORRSchedTaskNext(task)) {
    // Cleared for each task so no byte of a longer earlier text stays behind the new one.
    std::fill(json.begin(), json.end(), '\0');
    int id = -1;
    if (KORRSchedCTaskGetID(&id, task) < 0) {
      confbkp_message(0, "%s:%d get task id failed", kSource, __LINE__);
      continue;
    }
    // Import checks the stored text again through RestorableTask before it saves anything.
    if (KORRSchedTaskIsBuildInApp(task) == 0) {
      continue;
    }
    if (KORRSchedTaskConvertToJson(task, json.data(), json.size()) < 0) {
      confbkp_message(0, "%s:%d scheduler task to json failed, task=%ld", kSource, __LINE__,
                      static_cast<long>(id));
      continue;
    }
    // Setting ret stops the loop at its next condition check.
    if (SchedulerInfoInsertDB(pConfBkp, id, json.data()) != 0) {
      confbkp_message(0, "%s:%d SchedulerInfoInsertDB fail", kSource, __LINE__);
      ret = -1;
    }
  }
  KORRSchedTaskListFree(&list);
  return ret;
}

int KORRConfbkpSchedulerImport(_tag_korr_confbkp *pConfBkp) {
  // A task the platform could not store (not one it or the check refused)
  // fails the import once the others are saved.
  bool saveFailed = false;
  const int ret = ConfBkpJsonRowsImport(
      pConfBkp, kSource, SQLCmdAlloc("SELECT * FROM '%q' order by id;", kSchedulerTable),
      [&saveFailed](const ConfBkpDBResultSet &result, int row) {
        const char *idText =
            ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "id");
        if (idText == nullptr) {
          confbkp_message(0, "%s:%d cannot get scheduler task id!, row=%d", kSource, __LINE__, row);
        }
        const char *json =
            ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "json_config");
        if (json == nullptr) {
          confbkp_message(0, "%s:%d cannot get json_config!, row=%d", kSource, __LINE__, row);
        }
        if (idText == nullptr || json == nullptr) {
          confbkp_message(0, "%s:%d ParseQueryResult fail, i=[%d]", kSource, __LINE__, row);
          return false;
        }
        // strtol has no end check: text that is not a number gives 0, which passes the id >= 0
        // test; a negative id or an empty json_config is skipped and the row still counts as
        // handled.
        long id = strtol(idText, nullptr, 10);
        if (id >= 0 && json[0] != '\0') {
          const bool refused = !RestorableTask(json);
          if (refused || KORRSchedTaskSaveFromJson(json, 0) < 0) {
            confbkp_message(0, "%s:%d Save config failed, id=[%ld], json=[%s]", kSource, __LINE__,
                            id, json);
            // Example: of three rows, one refused by RestorableTask, one saved and one whose save
            // fails with an error other than KLIBC_ERR_BAD_PARAMETERS, all three are tried and
            // saveFailed ends true.
            saveFailed = saveFailed || (!refused && KLIBCErrGet() != KLIBC_ERR_BAD_PARAMETERS);
          }
        }
        return true;
      });
  // Parsed as (ret == 0 && saveFailed) ? -1 : ret, so a nonzero result of the row walk is returned
  // as it is.
  return ret == 0 && saveFailed ? -1 : ret;
}
