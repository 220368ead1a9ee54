// The module's entry: the API table the web-API host asks for. A row maps
// (API, version, method) to its handler; the table ends with an all-zero
// row. Rows are added here with their handlers.
#include "module.h"

extern "C" {

const APITableEntry gTable[] = {
    {"KORR.Backup.Task", 1, "list", TaskList_v1},
    {"KORR.Backup.Task", 1, "delete", TaskDelete_v1},
    {"KORR.Backup.Task", 1, "backup", TaskBackup_v1},
    {"KORR.Backup.Task", 1, "relink", TaskRelink_v1},
    {"KORR.Backup.Task", 1, "cancel", TaskCancel_v1},
    {"KORR.Backup.Task.Data", 1, "create", DataTaskCreate_v1},
    {"KORR.Backup.Task.Data", 1, "set", DataTaskSet_v1},
    {"KORR.Backup.Task.Data", 1, "get", DataTaskGet_v1},
    {nullptr, 0, nullptr, nullptr},
};

void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}

}  // extern "C"
