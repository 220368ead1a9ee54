// The helpers the report profiles and the scheduled tasks share: both keep
// whole objects as JSON text, a row each, in a table of their own.
#include "confbkp/service/confbkp_report_sched.h"

int ConfBkpJsonRowInsert(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szCmd) {
  if (szCmd == nullptr || SQLCmdExec(pConfBkp, szCmd, nullptr) != 0) {
    confbkp_message(0, "%s:%d Cann't exec cmd: %s", szSource, __LINE__,
                    szCmd != nullptr ? szCmd : "");
    SQLCmdFree(szCmd);
    return -1;
  }
  SQLCmdFree(szCmd);
  return 0;
}

int ConfBkpJsonRowsImport(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szCmd,
                          const std::function<bool(const ConfBkpDBResultSet &, int)> &funcRow) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", szSource, __LINE__);
    SQLCmdFree(szCmd);
    return -1;
  }
  if (szCmd == nullptr) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", szSource, __LINE__, "");
    return -1;
  }
  ConfBkpDBResultSet result{};
  int ret = 0;
  if (ConfBkpDBQuery(pConfBkp, szCmd, &result) == 0) {
    for (int row = 1; ret == 0 && row <= result.nRow; ++row) {
      ret = funcRow(result, row) ? 0 : -1;
    }
  }  // else a backup without the table: no rows
  SQLCmdFree(szCmd);
  ConfBkpDBResultFree(result.table);
  return ret;
}
