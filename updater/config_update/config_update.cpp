// Configuration update engine and its two tables.
//
// Rows are kept in the order in which they must run; the builds are not
// sorted. Update routines add their rows here as they are written.
#include "config_update.h"

#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/error.h>
#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/io.h"
#include "update_account.h"
#include "update_apps_storage_jobs.h"
#include "update_backup_repo.h"
#include "update_backup_sched.h"
#include "update_ddns.h"
#include "update_file_service.h"
#include "update_info.h"
#include "update_network.h"
#include "update_service_files.h"
#include "update_services.h"
#include "update_session.h"
#include "update_share_smb.h"
#include "update_time_log.h"
#include "update_web.h"
#include "update_wireless.h"
#include "version_number.h"

// The closing row of each table. ConfigUpdateTableRun stops at its null routine, so this row's
// build and event are never compared.
#define TABLE_END \
  { 0, nullptr, CONFIG_EVENT_ALL }

// Every row here has build 0, so each runs on every pass of its event, whatever build the unit had
// before. Rows of other events are skipped, and the order of the rest is kept.
const CONFIG_UPDATE_ITEM gMigrationTable[] = {
    {0, MigrateSetConfigureToNo, CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateCheckInfoMaxLanPort, CONFIG_EVENT_BEFORE_NETWORK_START},
    {0, MigrateCheckDomainConf, CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateCheckPciWifi, CONFIG_EVENT_BEFORE_NETWORK_START},
    {0, MigrateSataDeepSleep, CONFIG_EVENT_BEFORE_SERVICE_START},
    {0, MigrateCheckWinNic, CONFIG_EVENT_BEFORE_SERVICE_START},
    {0, MigrateTruncateDpkgStatus, CONFIG_EVENT_BEFORE_NETWORK_START},
    {0, MigrateResetNRVJoin, CONFIG_EVENT_BEFORE_SERVICE_START},
    TABLE_END,
};

// Rows run in the order listed, not by build. With a previous build of 3150 and
// before_service_start, the walk runs UpdateNtpConf (3199), then skips UpdateSmartTaskToScheduler
// (3134) and UpdateGuestNetBridge (3142), then runs UpdateNsswitchDirectory (3157). Rows that
// share a build, such as the two 2205 rows, run in the order listed, and the build-0 rows at the
// top run on every pass.
const CONFIG_UPDATE_ITEM gConfigUpdateTable[] = {
    {0, UpdateUnlinkManUtil, CONFIG_EVENT_BEFORE_SERVICE_START},
    {0, UpdateUnlinkOldPHPConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {0, UpdateCrondConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {0, UpdateTimeZone, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2170, UpdateSslInterCrt, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2173, UpdateBkpFoldersConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2177, UpdateApacheAltPortConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2178, UpdateEventPassCrypted, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2198, UpdateSmbpasswdConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2201, UpdatePkgRcScripts, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2205, UpdateEventPassEncrypt, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2205, UpdateSmsPassEncrypt, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2532, UpdateSnmpdConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2534, UpdateRecycleBinConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2558, UpdateMailConfBackup, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2615, UpdateDomainDns, CONFIG_EVENT_BEFORE_SERVICE_START},
    {2636, UpdateDDNSConfHeartbeat, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3199, UpdateNtpConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3134, UpdateSmartTaskToScheduler, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3142, UpdateGuestNetBridge, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3157, UpdateNsswitchDirectory, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3174, UpdatePoweroffSchedule, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3174, UpdateTftpServiceConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3186, UpdateSmbMaxProtocolRemove, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3187, UpdateBackupSchedToTask, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3202, UpdateBackupSchedules, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3716, UpdateLogToText, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3736, UpdateAutoUpdateSchedule, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3738, UpdateHostnameConf, CONFIG_EVENT_BEFORE_NETWORK_START},
    {3744, UpdateDDNSConfDNSPod, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3763, UpdateSmsConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3763, UpdateFolderBkpMetadata, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3767, UpdateInfoWarningPercent, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3768, UpdateIpsecPaths, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3790, UpdateOpenVPNClientPlugin, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3792, UpdateNfsV4Enable, CONFIG_EVENT_BEFORE_SERVICE_START},
    {3798, UpdateDDNSConfPassword, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4000, UpdateRenameNRVAccount, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4344, UpdateShareDBRebuild, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4351, UpdatePhpConfDir, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4355, UpdateHttpdSitesConf, CONFIG_EVENT_ROOT_FS_READY},
    {4355, UpdateUserSitesDir, CONFIG_EVENT_ROOT_FS_READY},
    {4356, UpdatePostgresUser, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4356, UpdateMysqlUser, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4359, UpdateIscsiTargetChap, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4366, UpdateSyslogBuiltIn, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4372, UpdateLunBkpTaskConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4383, UpdateVhostPhpSettings, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4386, UpdateSmartLogs, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4393, UpdateBkpRepositoryConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4401, UpdateProfileLocale, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4401, UpdateHttpUserGroup, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4402, UpdateIptablesScript, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4403, UpdateWirelessConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4408, UpdateShadowRoot, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4414, UpdateServicePortConflict, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4416, UpdatePgsqlUpgrade, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4431, UpdateInfoSmtpMailEnabled, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4432, UpdateVersionBkpServerPort, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4436, UpdateSessionRemember, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4437, UpdateInfoEnableSmb2, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4438, UpdateRelaydConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4442, UpdateNtpRestrict, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4444, UpdateIndexFolderConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4444, UpdateDhcpBuiltIn, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4455, UpdateSessionNRVDuration, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4456, UpdateProfileReset, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4485, UpdateNetBkpRepoMerge, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4702, UpdatePhpOpenBasedir, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4703, UpdateUpgradeFetchCron, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4906, UpdatePhpOpenBasedirFix, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4911, UpdateIscsiFamilyLunConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4921, UpdateSshPort, CONFIG_EVENT_ROOT_FS_READY},
    {4924, UpdateNetatalkConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4931, UpdateSyslogClientFormat, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4932, UpdateSambaTdbRelocate, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4936, UpdateNoOp, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4938, UpdatePkgTrustLevel, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4939, UpdateHaStateFiles, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4939, UpdateDDNSConfManual, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4941, UpdateCupsConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4943, UpdateBackupAppsConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4944, UpdateFtpChrootConf, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4952, UpdateSmbMaxProtocol, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4956, UpdatePasswdRsync, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4960, UpdateInfoAutoBlock, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4960, UpdateInfoStrongPassword, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4962, UpdateGatewayDatabase, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4962, UpdateServiceCfgRestore, CONFIG_EVENT_ROOT_FS_READY},
    {4973, UpdateGroupSmmsp, CONFIG_EVENT_BEFORE_NETWORK_START},
    {4977, UpdateNsswitchConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4977, UpdateNtpServerDefault, CONFIG_EVENT_ROOT_FS_READY},
    {4981, UpdateVhostErrorPage, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4981, UpdatePfConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4981, UpdateAutoDownloadRemove, CONFIG_EVENT_ROOT_FS_READY},
    {4983, UpdateSmtpConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4984, UpdateSftpPort, CONFIG_EVENT_ROOT_FS_READY},
    {4986, UpdateRootHomeMode, CONFIG_EVENT_ROOT_FS_READY},
    {4987, UpdateNotifyAdminCenter, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4989, UpdateSyslogServicePorts, CONFIG_EVENT_BEFORE_SERVICE_START},
    {4996, UpdateVersionBkpServiceConf, CONFIG_EVENT_ROOT_FS_READY},
    {5001, UpdateLogArchiveConf, CONFIG_EVENT_BEFORE_SERVICE_START},
    {5005, UpdateSmtpConfMode, CONFIG_EVENT_BEFORE_SERVICE_START},
    {5005, UpdateGuestShell, CONFIG_EVENT_BEFORE_SERVICE_START},
    {5014, UpdateInfoFtpUtf8, CONFIG_EVENT_BEFORE_NETWORK_START},
    TABLE_END,
};

namespace {

// Pairs a boot-phase name, as the caller spells it, with its CONFIG_EVENT_* code.
struct EventName {
  const char *name;
  int code;
};

// The names ConfigUpdateOriginGet accepts. "all" gives CONFIG_EVENT_ALL, which RowIsChosen treats
// as matching every row's event. No code here is 0, so EventCodeOf can use 0 for "not found".
constexpr EventName kEventNames[] = {
    {"before_service_start", CONFIG_EVENT_BEFORE_SERVICE_START},
    {"before_network_start", CONFIG_EVENT_BEFORE_NETWORK_START},
    {"before_space_assemble", CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE},
    {"before_kcemd_start", CONFIG_EVENT_BEFORE_KCEMD_START},
    {"root_fs_ready", CONFIG_EVENT_ROOT_FS_READY},
    {"all", CONFIG_EVENT_ALL},
};

// The event code of an exactly matching name, or 0.
int EventCodeOf(const char *name) {
  // A linear scan with strcmp. The match is exact and case-sensitive, so "Root_FS_Ready" or a name
  // with trailing blanks is unknown.
  for (const EventName &event : kEventNames) {
    if (strcmp(event.name, name) == 0) {
      return event.code;
    }
  }
  // ConfigUpdateOriginGet refuses 0, so a misspelt phase runs nothing rather than falling back to
  // some other phase.
  return 0;
}

// A decimal key of the version file; false when it is missing, empty or too long.
bool ReadKey(const char *path, const char *key, char (&buffer)[64]) {
  // The buffer size comes from the array type, so a caller can only pass a 64-byte buffer, like
  // the locals in ConfigUpdateOriginGet.
  return KLIBCFileGetKeyValue(path, key, buffer, sizeof(buffer), 0) > 0;
}

// A row is chosen by two tests. Its event must match, or the caller must have asked for every
// event. It must also be unconditional (build 0) or not older than the previous build. With
// previousBuild 4960 and before_service_start, {4960, UpdateInfoAutoBlock} runs because equality
// counts, and {4943, UpdateBackupAppsConf} is skipped for its build alone.
bool RowIsChosen(const CONFIG_UPDATE_ITEM &row, unsigned int previousBuild, int event) {
  const bool eventMatches =
      static_cast<int>(row.event) == event || event == static_cast<int>(CONFIG_EVENT_ALL);
  return eventMatches && (row.build == 0 || row.build >= previousBuild);
}

// Runs one chosen row; false when its routine failed.
bool RunRow(const CONFIG_UPDATE_ITEM &row, unsigned int previousBuild) {
  // A build-0 row runs silently and logs only a failure. The log names the previous build, since
  // the row has none of its own.
  if (row.build == 0) {
    if (row.routine() >= 0) {
      return true;
    }
    syslog(LOG_ERR, "%s:%d failed to update config for version: %d", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<int>(previousBuild));
    return false;
  }
  // A row tied to a build is logged before its routine is called, so the log records each
  // build-specific routine tried, whether or not it then fails.
  syslog(LOG_ERR, "%s:%d update config for version: %d", KLIBC_SOURCE_FILE, __LINE__,
         static_cast<int>(row.build));
  if (row.routine() >= 0) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d failed to exec %d", KLIBC_SOURCE_FILE, __LINE__,
         static_cast<int>(row.build));
  return false;
}

}  // namespace

// Checks run in a fixed order: pointers, phase name, build number, then the optional smallfix
// number. Each refusal returns -1 at once.
int ConfigUpdateOriginGet(const char *szVersionFile, const char *szEvent,
                          CONFIG_UPDATE_ORIGIN *pOrigin) {
  // All three pointers are required; there is no default version file or phase.
  if (szVersionFile == nullptr || szEvent == nullptr || pOrigin == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  const int event = EventCodeOf(szEvent);
  if (event == 0) {
    syslog(LOG_ERR, "%s:%d bad parameters: %s", KLIBC_SOURCE_FILE, __LINE__, szEvent);
    return -1;
  }
  char build[64] = {};
  // A buildnumber key that is missing or empty fails here, before any parsing.
  if (!ReadKey(szVersionFile, "buildnumber", build)) {
    syslog(LOG_ERR, "%s:%d failed to get buildnumber from %s", KLIBC_SOURCE_FILE, __LINE__,
           szVersionFile);
    return -1;
  }
  long long number = 0;
  // UpdtVersionNumber is given the whole int range as its bounds, matching the int the value is
  // cast to below. When it returns false, the call ends with -1.
  if (!UpdtVersionNumber(szVersionFile, "buildnumber", build, INT_MIN, INT_MAX, &number)) {
    return -1;
  }
  const int buildnumber = static_cast<int>(number);
  // Build 0 is refused because every row's build is at least 0: as the previous build, it would
  // select every row of the phase and rerun the whole table.
  if (buildnumber == 0) {
    syslog(LOG_ERR, "%s:%d bad original version number: %s, event: %s", KLIBC_SOURCE_FILE, __LINE__,
           build, szEvent);
    return -1;
  }
  char smallfix[64] = {};
  // The smallfix key is optional. When it is absent, smallfixnumber stays -1. When it is present
  // but UpdtVersionNumber rejects it, the whole call fails.
  long long smallfixnumber = -1;
  if (ReadKey(szVersionFile, "smallfixnumber", smallfix) &&
      !UpdtVersionNumber(szVersionFile, "smallfixnumber", smallfix, INT_MIN, INT_MAX,
                         &smallfixnumber)) {
    return -1;
  }
  // Reached only after every check, so the caller finds all three fields filled or none of them
  // changed.
  pOrigin->buildnumber = buildnumber;
  pOrigin->smallfixnumber = static_cast<int>(smallfixnumber);
  pOrigin->event = event;
  syslog(LOG_ERR,
         "%s:%d Original info before upgrade, kxmversion: %d, smallfixnumber: %d, event: %s",
         KLIBC_SOURCE_FILE, __LINE__, buildnumber, pOrigin->smallfixnumber, szEvent);
  return 0;
}

// Walks the table once, in order, running each chosen row. A failing row sets the result to -1,
// but the walk goes on, so later rows still run and earlier changes stay.
int ConfigUpdateTableRun(unsigned int previousBuild, int event, const CONFIG_UPDATE_ITEM *table) {
  // A null table counts as empty: nothing runs and the result is success.
  if (table == nullptr) {
    return 0;
  }
  int result = 0;
  // The end is found by the null routine alone, so every table passed in must end with its
  // TABLE_END row.
  for (const CONFIG_UPDATE_ITEM *row = table; row->routine != nullptr; ++row) {
    // Because of the short-circuit &&, RunRow is reached only for chosen rows, so a skipped row's
    // routine is never called.
    if (RowIsChosen(*row, previousBuild, event) && !RunRow(*row, previousBuild)) {
      result = -1;
    }
  }
  return result;
}

// Sweeps a fixed list of configuration folders for temporary copies left by a rewrite that was cut
// short, and logs each name removed.
void ConfigUpdateRemoveCutOffCopies(void) {
  // The folders the routines of the boot phases rewrite files in, each with
  // how many levels of subfolders hold such files.
  constexpr std::pair<const char *, int> kFolders[] = {
      {"/etc", 2}, {"/usr/korr/etc", 2}, {"/usr/korr/etc.defaults", 0}, {"/usr/local/etc", 1}};
  // Each folder is handled on its own. One that is missing or cannot be opened is skipped, and the
  // rest are still swept.
  for (const auto &[path, depth] : kFolders) {
    // O_DIRECTORY and O_NOFOLLOW make the open fail when the path is not a folder or its last part
    // is a symbolic link, so a link standing in for one of these folders is skipped.
    korr::io::UniqueFd folder =
        korr::io::MakeFd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok())
      continue;
    // The depth limits how far below the folder the search reaches. The callback only logs; which
    // entries go is decided by RemoveTemporaryCopies and its naming rule.
    korr::io::RemoveTemporaryCopies(*folder, depth, [](const std::string &name) {
      syslog(LOG_INFO, "%s:%d removed %s left by an interrupted run", KLIBC_SOURCE_FILE, __LINE__,
             name.c_str());
    });
  }
}
