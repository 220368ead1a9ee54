// Storage report profiles in the configuration backup: each profile's JSON
// text as a row of the report table.
#include <cstring>
#include <vector>

#include "confbkp/service/confbkp_report_sched.h"
#include "korr/error.h"
#include "korr/szlist.h"
#include "platform/diskreport.h"

namespace {

// Tag put in front of this file's log messages.
constexpr char kSource[] = "service/report";
constexpr char kReportTable[] = "confbkp_storage_report_table";
// Size of the buffer for one profile's JSON: 0x14000 is 81920 bytes.
constexpr size_t kReportJsonSize = 0x14000;

// A null or empty profile name is rejected before any command is built.
int ReportInfoInsertDB(_tag_korr_confbkp *pConfBkp, const char *szProfile, const char *szJson) {
  if (szProfile == nullptr || szProfile[0] == '\0') {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  return ConfBkpJsonRowInsert(
      pConfBkp, kSource,
      SQLCmdAlloc("insert into %q values('%q', '%q');", kReportTable, szProfile, szJson));
}

}  // namespace

// Writes one row per profile the platform enumerates. A profile that fails to convert to JSON is
// skipped. The first failed insert ends the loop and the export with -1.
int KORRConfbkpReportExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  int count = KorrDarEnumProfile(&list, 1);
  if (count < 0 || list->count < 0) {
    confbkp_message(0, "%s:%d Enum report profile failed!", kSource, __LINE__);
    KLIBCSzListFree(list);
    return -1;
  }
  // One buffer is reused for all profiles. It is cleared before each one, so text left from a
  // longer earlier JSON cannot follow a shorter one.
  std::vector<char> json(kReportJsonSize);
  int ret = 0;
  for (int i = 0; i < list->count && ret == 0; ++i) {
    const char *profile = KLIBCSzListGet(list, i);
    std::fill(json.begin(), json.end(), '\0');
    if (KorrDarProfileToJson(profile, json.data(), json.size()) < 0) {
      confbkp_message(0, "%s:%d report profile to json failed, profile=%s", kSource, __LINE__,
                      profile);
      continue;
    }
    if (ReportInfoInsertDB(pConfBkp, profile, json.data()) != 0) {
      confbkp_message(0, "%s:%d ReportInfoInsertDB fail", kSource, __LINE__);
      ret = -1;
    }
  }
  KLIBCSzListFree(list);
  return ret;
}

int KORRConfbkpReportImport(_tag_korr_confbkp *pConfBkp) {
  // A profile the platform could not store (not one it refused) fails the
  // import once the others are saved.
  bool saveFailed = false;
  // A row missing either column returns false to ConfBkpJsonRowsImport. A row with an empty
  // profile or empty JSON is skipped.
  const int ret = ConfBkpJsonRowsImport(
      pConfBkp, kSource, SQLCmdAlloc("SELECT * FROM '%q';", kReportTable),
      [&saveFailed](const ConfBkpDBResultSet &result, int row) {
        const char *profile =
            ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "profile");
        const char *json =
            ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "json_config");
        if (profile == nullptr || json == nullptr) {
          confbkp_message(0, "%s:%d ParseQueryResult fail, i=[%d]", kSource, __LINE__, row);
          return false;
        }
        if (profile[0] != '\0' && json[0] != '\0' && KorrDarProfileSaveByJson(profile, json) < 0) {
          confbkp_message(0, "%s:%d Save config failed, profile=[%s], json=[%s]", kSource, __LINE__,
                          profile, json);
          // Only errors other than KLIBC_ERR_BAD_PARAMETERS set saveFailed, and a profile that
          // fails this way does not stop the remaining rows.
          saveFailed = saveFailed || KLIBCErrGet() != KLIBC_ERR_BAD_PARAMETERS;
        }
        return true;
      });
  // A failure of the row walk itself is returned as it is. Otherwise saveFailed turns success into
  // -1.
  return ret == 0 && saveFailed ? -1 : ret;
}
