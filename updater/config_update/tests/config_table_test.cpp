// The two built-in tables of the configuration update engine, row by row:
// index, build, boot phase and routine of every row, and the end row.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "config_update.h"
#include "update_ddns.h"
#include "update_network.h"
#include "update_services.h"
#include "update_web.h"

// The C-linkage routines, declared weak: a routine that is not linked in
// reads as null here, and its row is reported instead of failing the link.
extern "C" {
int MigrateCheckDomainConf(void) __attribute__((weak));
int MigrateCheckInfoMaxLanPort(void) __attribute__((weak));
int MigrateCheckPciWifi(void) __attribute__((weak));
int MigrateCheckWinNic(void) __attribute__((weak));
int MigrateResetNRVJoin(void) __attribute__((weak));
int MigrateSataDeepSleep(void) __attribute__((weak));
int MigrateSetConfigureToNo(void) __attribute__((weak));
int MigrateTruncateDpkgStatus(void) __attribute__((weak));
int UpdateApacheAltPortConf(void) __attribute__((weak));
int UpdateAutoDownloadRemove(void) __attribute__((weak));
int UpdateAutoUpdateSchedule(void) __attribute__((weak));
int UpdateBackupAppsConf(void) __attribute__((weak));
int UpdateBackupSchedToTask(void) __attribute__((weak));
int UpdateBackupSchedules(void) __attribute__((weak));
int UpdateBkpFoldersConf(void) __attribute__((weak));
int UpdateBkpRepositoryConf(void) __attribute__((weak));
int UpdateCrondConf(void) __attribute__((weak));
int UpdateCupsConf(void) __attribute__((weak));
int UpdateDhcpBuiltIn(void) __attribute__((weak));
int UpdateDomainDns(void) __attribute__((weak));
int UpdateEventPassCrypted(void) __attribute__((weak));
int UpdateEventPassEncrypt(void) __attribute__((weak));
int UpdateFolderBkpMetadata(void) __attribute__((weak));
int UpdateFtpChrootConf(void) __attribute__((weak));
int UpdateGroupSmmsp(void) __attribute__((weak));
int UpdateGuestNetBridge(void) __attribute__((weak));
int UpdateGuestShell(void) __attribute__((weak));
int UpdateHaStateFiles(void) __attribute__((weak));
int UpdateHttpUserGroup(void) __attribute__((weak));
int UpdateIndexFolderConf(void) __attribute__((weak));
int UpdateInfoAutoBlock(void) __attribute__((weak));
int UpdateInfoEnableSmb2(void) __attribute__((weak));
int UpdateInfoFtpUtf8(void) __attribute__((weak));
int UpdateInfoSmtpMailEnabled(void) __attribute__((weak));
int UpdateInfoStrongPassword(void) __attribute__((weak));
int UpdateInfoWarningPercent(void) __attribute__((weak));
int UpdateIscsiFamilyLunConf(void) __attribute__((weak));
int UpdateIscsiTargetChap(void) __attribute__((weak));
int UpdateLogToText(void) __attribute__((weak));
int UpdateLunBkpTaskConf(void) __attribute__((weak));
int UpdateMailConfBackup(void) __attribute__((weak));
int UpdateMysqlUser(void) __attribute__((weak));
int UpdateNetBkpRepoMerge(void) __attribute__((weak));
int UpdateNetatalkConf(void) __attribute__((weak));
int UpdateNfsV4Enable(void) __attribute__((weak));
int UpdateNoOp(void) __attribute__((weak));
int UpdateNsswitchConf(void) __attribute__((weak));
int UpdateNsswitchDirectory(void) __attribute__((weak));
int UpdateNtpConf(void) __attribute__((weak));
int UpdateNtpRestrict(void) __attribute__((weak));
int UpdateNtpServerDefault(void) __attribute__((weak));
int UpdateOpenVPNClientPlugin(void) __attribute__((weak));
int UpdatePasswdRsync(void) __attribute__((weak));
int UpdatePgsqlUpgrade(void) __attribute__((weak));
int UpdatePhpOpenBasedirFix(void) __attribute__((weak));
int UpdatePkgRcScripts(void) __attribute__((weak));
int UpdatePkgTrustLevel(void) __attribute__((weak));
int UpdatePostgresUser(void) __attribute__((weak));
int UpdatePoweroffSchedule(void) __attribute__((weak));
int UpdateProfileLocale(void) __attribute__((weak));
int UpdateProfileReset(void) __attribute__((weak));
int UpdateRecycleBinConf(void) __attribute__((weak));
int UpdateRenameNRVAccount(void) __attribute__((weak));
int UpdateRootHomeMode(void) __attribute__((weak));
int UpdateSambaTdbRelocate(void) __attribute__((weak));
int UpdateServicePortConflict(void) __attribute__((weak));
int UpdateSessionNRVDuration(void) __attribute__((weak));
int UpdateSessionRemember(void) __attribute__((weak));
int UpdateSftpPort(void) __attribute__((weak));
int UpdateShadowRoot(void) __attribute__((weak));
int UpdateShareDBRebuild(void) __attribute__((weak));
int UpdateSmartLogs(void) __attribute__((weak));
int UpdateSmartTaskToScheduler(void) __attribute__((weak));
int UpdateSmbMaxProtocol(void) __attribute__((weak));
int UpdateSmbMaxProtocolRemove(void) __attribute__((weak));
int UpdateSmbpasswdConf(void) __attribute__((weak));
int UpdateSmsPassEncrypt(void) __attribute__((weak));
int UpdateSmtpConfMode(void) __attribute__((weak));
int UpdateSshPort(void) __attribute__((weak));
int UpdateSyslogBuiltIn(void) __attribute__((weak));
int UpdateSyslogClientFormat(void) __attribute__((weak));
int UpdateTftpServiceConf(void) __attribute__((weak));
int UpdateTimeZone(void) __attribute__((weak));
int UpdateUnlinkManUtil(void) __attribute__((weak));
int UpdateUpgradeFetchCron(void) __attribute__((weak));
int UpdateUserSitesDir(void) __attribute__((weak));
int UpdateVersionBkpServerPort(void) __attribute__((weak));
int UpdateWirelessConf(void) __attribute__((weak));
}

namespace {

constexpr uint32_t kNetwork = CONFIG_EVENT_BEFORE_NETWORK_START;
constexpr uint32_t kSpace = CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE;
[[maybe_unused]] constexpr uint32_t kKcemd = CONFIG_EVENT_BEFORE_KCEMD_START;
constexpr uint32_t kService = CONFIG_EVENT_BEFORE_SERVICE_START;
constexpr uint32_t kRootFs = CONFIG_EVENT_ROOT_FS_READY;

struct Row {
  int index;
  uint32_t build;
  uint32_t event;
  int (*routine)(void);
  const char *name;
};

const Row kMigrationRows[] = {
    {0, 0, kSpace, MigrateSetConfigureToNo, "MigrateSetConfigureToNo"},
    {1, 0, kNetwork, MigrateCheckInfoMaxLanPort, "MigrateCheckInfoMaxLanPort"},
    {2, 0, kSpace, MigrateCheckDomainConf, "MigrateCheckDomainConf"},
    {3, 0, kNetwork, MigrateCheckPciWifi, "MigrateCheckPciWifi"},
    {4, 0, kService, MigrateSataDeepSleep, "MigrateSataDeepSleep"},
    {5, 0, kService, MigrateCheckWinNic, "MigrateCheckWinNic"},
    {6, 0, kNetwork, MigrateTruncateDpkgStatus, "MigrateTruncateDpkgStatus"},
    {7, 0, kService, MigrateResetNRVJoin, "MigrateResetNRVJoin"},
};

const Row kConfigUpdateRows[] = {
    {0, 0, kService, UpdateUnlinkManUtil, "UpdateUnlinkManUtil"},
    {1, 0, kService, UpdateUnlinkOldPHPConf, "UpdateUnlinkOldPHPConf"},
    {2, 0, kService, UpdateCrondConf, "UpdateCrondConf"},
    {3, 0, kService, UpdateTimeZone, "UpdateTimeZone"},
    {4, 2170, kService, UpdateSslInterCrt, "UpdateSslInterCrt"},
    {5, 2173, kService, UpdateBkpFoldersConf, "UpdateBkpFoldersConf"},
    {6, 2177, kService, UpdateApacheAltPortConf, "UpdateApacheAltPortConf"},
    {7, 2178, kService, UpdateEventPassCrypted, "UpdateEventPassCrypted"},
    {8, 2198, kService, UpdateSmbpasswdConf, "UpdateSmbpasswdConf"},
    {9, 2201, kService, UpdatePkgRcScripts, "UpdatePkgRcScripts"},
    {10, 2205, kService, UpdateEventPassEncrypt, "UpdateEventPassEncrypt"},
    {11, 2205, kService, UpdateSmsPassEncrypt, "UpdateSmsPassEncrypt"},
    {12, 2532, kService, UpdateSnmpdConf, "UpdateSnmpdConf"},
    {13, 2534, kService, UpdateRecycleBinConf, "UpdateRecycleBinConf"},
    {14, 2558, kService, UpdateMailConfBackup, "UpdateMailConfBackup"},
    {15, 2615, kService, UpdateDomainDns, "UpdateDomainDns"},
    {16, 2636, kService, UpdateDDNSConfHeartbeat, "UpdateDDNSConfHeartbeat"},
    {17, 3199, kService, UpdateNtpConf, "UpdateNtpConf"},
    {18, 3134, kService, UpdateSmartTaskToScheduler, "UpdateSmartTaskToScheduler"},
    {19, 3142, kService, UpdateGuestNetBridge, "UpdateGuestNetBridge"},
    {20, 3157, kService, UpdateNsswitchDirectory, "UpdateNsswitchDirectory"},
    {21, 3174, kService, UpdatePoweroffSchedule, "UpdatePoweroffSchedule"},
    {22, 3174, kService, UpdateTftpServiceConf, "UpdateTftpServiceConf"},
    {23, 3186, kService, UpdateSmbMaxProtocolRemove, "UpdateSmbMaxProtocolRemove"},
    {24, 3187, kService, UpdateBackupSchedToTask, "UpdateBackupSchedToTask"},
    {25, 3202, kService, UpdateBackupSchedules, "UpdateBackupSchedules"},
    {26, 3716, kService, UpdateLogToText, "UpdateLogToText"},
    {27, 3736, kService, UpdateAutoUpdateSchedule, "UpdateAutoUpdateSchedule"},
    {28, 3738, kNetwork, UpdateHostnameConf, "UpdateHostnameConf"},
    {29, 3744, kService, UpdateDDNSConfDNSPod, "UpdateDDNSConfDNSPod"},
    {30, 3763, kService, UpdateSmsConf, "UpdateSmsConf"},
    {31, 3763, kService, UpdateFolderBkpMetadata, "UpdateFolderBkpMetadata"},
    {32, 3767, kService, UpdateInfoWarningPercent, "UpdateInfoWarningPercent"},
    {33, 3768, kService, UpdateIpsecPaths, "UpdateIpsecPaths"},
    {34, 3790, kService, UpdateOpenVPNClientPlugin, "UpdateOpenVPNClientPlugin"},
    {35, 3792, kService, UpdateNfsV4Enable, "UpdateNfsV4Enable"},
    {36, 3798, kService, UpdateDDNSConfPassword, "UpdateDDNSConfPassword"},
    {37, 4000, kService, UpdateRenameNRVAccount, "UpdateRenameNRVAccount"},
    {38, 4344, kService, UpdateShareDBRebuild, "UpdateShareDBRebuild"},
    {39, 4351, kService, UpdatePhpConfDir, "UpdatePhpConfDir"},
    {40, 4355, kRootFs, UpdateHttpdSitesConf, "UpdateHttpdSitesConf"},
    {41, 4355, kRootFs, UpdateUserSitesDir, "UpdateUserSitesDir"},
    {42, 4356, kService, UpdatePostgresUser, "UpdatePostgresUser"},
    {43, 4356, kService, UpdateMysqlUser, "UpdateMysqlUser"},
    {44, 4359, kService, UpdateIscsiTargetChap, "UpdateIscsiTargetChap"},
    {45, 4366, kService, UpdateSyslogBuiltIn, "UpdateSyslogBuiltIn"},
    {46, 4372, kService, UpdateLunBkpTaskConf, "UpdateLunBkpTaskConf"},
    {47, 4383, kService, UpdateVhostPhpSettings, "UpdateVhostPhpSettings"},
    {48, 4386, kService, UpdateSmartLogs, "UpdateSmartLogs"},
    {49, 4393, kService, UpdateBkpRepositoryConf, "UpdateBkpRepositoryConf"},
    {50, 4401, kService, UpdateProfileLocale, "UpdateProfileLocale"},
    {51, 4401, kService, UpdateHttpUserGroup, "UpdateHttpUserGroup"},
    {52, 4402, kNetwork, UpdateIptablesScript, "UpdateIptablesScript"},
    {53, 4403, kService, UpdateWirelessConf, "UpdateWirelessConf"},
    {54, 4408, kService, UpdateShadowRoot, "UpdateShadowRoot"},
    {55, 4414, kService, UpdateServicePortConflict, "UpdateServicePortConflict"},
    {56, 4416, kService, UpdatePgsqlUpgrade, "UpdatePgsqlUpgrade"},
    {57, 4431, kService, UpdateInfoSmtpMailEnabled, "UpdateInfoSmtpMailEnabled"},
    {58, 4432, kService, UpdateVersionBkpServerPort, "UpdateVersionBkpServerPort"},
    {59, 4436, kService, UpdateSessionRemember, "UpdateSessionRemember"},
    {60, 4437, kService, UpdateInfoEnableSmb2, "UpdateInfoEnableSmb2"},
    {61, 4438, kService, UpdateRelaydConf, "UpdateRelaydConf"},
    {62, 4442, kService, UpdateNtpRestrict, "UpdateNtpRestrict"},
    {63, 4444, kService, UpdateIndexFolderConf, "UpdateIndexFolderConf"},
    {64, 4444, kService, UpdateDhcpBuiltIn, "UpdateDhcpBuiltIn"},
    {65, 4455, kService, UpdateSessionNRVDuration, "UpdateSessionNRVDuration"},
    {66, 4456, kService, UpdateProfileReset, "UpdateProfileReset"},
    {67, 4485, kService, UpdateNetBkpRepoMerge, "UpdateNetBkpRepoMerge"},
    {68, 4702, kService, UpdatePhpOpenBasedir, "UpdatePhpOpenBasedir"},
    {69, 4703, kService, UpdateUpgradeFetchCron, "UpdateUpgradeFetchCron"},
    {70, 4906, kService, UpdatePhpOpenBasedirFix, "UpdatePhpOpenBasedirFix"},
    {71, 4911, kService, UpdateIscsiFamilyLunConf, "UpdateIscsiFamilyLunConf"},
    {72, 4921, kRootFs, UpdateSshPort, "UpdateSshPort"},
    {73, 4924, kService, UpdateNetatalkConf, "UpdateNetatalkConf"},
    {74, 4931, kService, UpdateSyslogClientFormat, "UpdateSyslogClientFormat"},
    {75, 4932, kNetwork, UpdateSambaTdbRelocate, "UpdateSambaTdbRelocate"},
    {76, 4936, kNetwork, UpdateNoOp, "UpdateNoOp"},
    {77, 4938, kService, UpdatePkgTrustLevel, "UpdatePkgTrustLevel"},
    {78, 4939, kService, UpdateHaStateFiles, "UpdateHaStateFiles"},
    {79, 4939, kService, UpdateDDNSConfManual, "UpdateDDNSConfManual"},
    {80, 4941, kService, UpdateCupsConf, "UpdateCupsConf"},
    {81, 4943, kService, UpdateBackupAppsConf, "UpdateBackupAppsConf"},
    {82, 4944, kNetwork, UpdateFtpChrootConf, "UpdateFtpChrootConf"},
    {83, 4952, kNetwork, UpdateSmbMaxProtocol, "UpdateSmbMaxProtocol"},
    {84, 4956, kNetwork, UpdatePasswdRsync, "UpdatePasswdRsync"},
    {85, 4960, kService, UpdateInfoAutoBlock, "UpdateInfoAutoBlock"},
    {86, 4960, kService, UpdateInfoStrongPassword, "UpdateInfoStrongPassword"},
    {87, 4962, kService, UpdateGatewayDatabase, "UpdateGatewayDatabase"},
    {88, 4962, kRootFs, UpdateServiceCfgRestore, "UpdateServiceCfgRestore"},
    {89, 4973, kNetwork, UpdateGroupSmmsp, "UpdateGroupSmmsp"},
    {90, 4977, kService, UpdateNsswitchConf, "UpdateNsswitchConf"},
    {91, 4977, kRootFs, UpdateNtpServerDefault, "UpdateNtpServerDefault"},
    {92, 4981, kService, UpdateVhostErrorPage, "UpdateVhostErrorPage"},
    {93, 4981, kService, UpdatePfConf, "UpdatePfConf"},
    {94, 4981, kRootFs, UpdateAutoDownloadRemove, "UpdateAutoDownloadRemove"},
    {95, 4983, kService, UpdateSmtpConf, "UpdateSmtpConf"},
    {96, 4984, kRootFs, UpdateSftpPort, "UpdateSftpPort"},
    {97, 4986, kRootFs, UpdateRootHomeMode, "UpdateRootHomeMode"},
    {98, 4987, kService, UpdateNotifyAdminCenter, "UpdateNotifyAdminCenter"},
    {99, 4989, kService, UpdateSyslogServicePorts, "UpdateSyslogServicePorts"},
    {100, 4996, kRootFs, UpdateVersionBkpServiceConf, "UpdateVersionBkpServiceConf"},
    {101, 5001, kService, UpdateLogArchiveConf, "UpdateLogArchiveConf"},
    {102, 5005, kService, UpdateSmtpConfMode, "UpdateSmtpConfMode"},
    {103, 5005, kService, UpdateGuestShell, "UpdateGuestShell"},
    {104, 5014, kNetwork, UpdateInfoFtpUtf8, "UpdateInfoFtpUtf8"},
};

void ExpectTable(const CONFIG_UPDATE_ITEM *table, std::span<const Row> rows) {
  size_t count = 0;
  while (table[count].routine != nullptr)
    ++count;
  EXPECT_EQ(count, rows.size());
  for (const Row &row : rows) {
    if (row.routine == nullptr) {
      ADD_FAILURE() << "row " << row.index << ": " << row.name << " is not linked";
      continue;
    }
    if (static_cast<size_t>(row.index) >= count)
      continue;
    const CONFIG_UPDATE_ITEM &item = table[row.index];
    EXPECT_EQ(item.build, row.build) << "row " << row.index << " (" << row.name << ")";
    EXPECT_EQ(item.event, row.event) << "row " << row.index << " (" << row.name << ")";
    EXPECT_EQ(item.routine, row.routine) << "row " << row.index << " should be " << row.name;
  }
  // The end row: no routine, build 0, event "all".
  EXPECT_EQ(table[count].build, 0u);
  EXPECT_EQ(table[count].event, static_cast<uint32_t>(CONFIG_EVENT_ALL));
}

// Enabled once every update routine is merged into the tables.
TEST(ConfigTableTest, EveryRowAsTheTablesPlaceIt) {
  ExpectTable(gMigrationTable, kMigrationRows);
  ExpectTable(gConfigUpdateTable, kConfigUpdateRows);
}

}  // namespace
