// Storage report profiles ("diskreport") and scheduled tasks ("scheduler")
// in the configuration backup: whole objects as the platform's JSON text,
// one row each in "confbkp_storage_report_table" and
// "confbkp_scheduler_table". Only tasks of built-in applications travel.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H

#include <functional>

#include "confbkp/confbkp.h"

int KORRConfbkpReportExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpReportImport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpSchedulerExport(_tag_korr_confbkp *pConfBkp);
// A row is restored only when its task passes the built-in test; another is
// logged and passed over.
int KORRConfbkpSchedulerImport(_tag_korr_confbkp *pConfBkp);

// ---- the helpers both tables share (json_rows.cpp) ---------------------------

// Runs one insert made by SQLCmdAlloc and frees it: 0, or -1 after the
// failure line under szSource.
int ConfBkpJsonRowInsert(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szCmd);

// Hands each row of the query szCmd (made by SQLCmdAlloc, freed here) to
// funcRow, in order, until it returns false: 0, or -1 when it did or the
// handle is NULL. A backup without the table holds no rows: 0.
int ConfBkpJsonRowsImport(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szCmd,
                          const std::function<bool(const ConfBkpDBResultSet &, int)> &funcRow);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H
