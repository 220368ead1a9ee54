// Storage report profiles ("diskreport") and scheduled tasks ("scheduler")
// in the configuration backup: whole objects as the platform's JSON text,
// one row each in "confbkp_storage_report_table" and
// "confbkp_scheduler_table". Only tasks of built-in applications travel.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H

#include "confbkp/confbkp.h"

int KORRConfbkpReportExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpReportImport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpSchedulerExport(_tag_korr_confbkp *pConfBkp);
// A row is restored only when its task passes the built-in test; another is
// logged and passed over.
int KORRConfbkpSchedulerImport(_tag_korr_confbkp *pConfBkp);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_REPORT_SCHED_H
