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
// Each routine below is declared weak, so if no definition is linked in, its address reads as null
// instead of breaking the link. The Row tables take these addresses, and ExpectTable reports such
// a row by name.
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
// Row 19 of the configuration update table expects this routine at build 3142 in the service-start
// phase.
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
// Row 76 expects this routine at build 4936 in the network-start phase. The table check compares
// only the pointer, never what the routine does.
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
// Row 53 expects this routine at build 4403 in the service-start phase. Without a definition its
// row is reported as not linked, and the rest of the table is still checked.
int UpdateWirelessConf(void) __attribute__((weak));
}

namespace {

// Short names for the boot-phase constants, so each row fits on one line. A row's event must equal
// the value stored in the engine's table, and ExpectTable compares the two as uint32_t.
constexpr uint32_t kTableNetwork = CONFIG_EVENT_BEFORE_NETWORK_START;
constexpr uint32_t kSpace = CONFIG_EVENT_BEFORE_SPACE_ASSEMBLE;
[[maybe_unused]] constexpr uint32_t kKcemd = CONFIG_EVENT_BEFORE_KCEMD_START;
// The phase used by most rows of the configuration update table. It is also the phase that the
// kill test reruns.
constexpr uint32_t kTableService = CONFIG_EVENT_BEFORE_SERVICE_START;
// Rows with this event run in the earliest phase, before any network or space setup, such as rows
// 40 and 41 at build 4355.
constexpr uint32_t kTableRootFs = CONFIG_EVENT_ROOT_FS_READY;

// One expected entry of an engine table. The fields mirror the CONFIG_UPDATE_ITEM fields that
// ExpectTable compares, plus a name used only in messages.
struct Row {
  // The position in the engine table that this row is checked against. Rows are looked up by this
  // value, not by their place in the array. If a row carries the wrong index, another entry's
  // fields are compared against it.
  int index;
  // The build a row is tied to. In the migration table and in the first four configuration rows
  // this is 0. Rows may share a build, such as rows 10 and 11 at 2205, and are then told apart
  // only by index.
  uint32_t build;
  uint32_t event;
  // Null when the weak symbol has no definition. ExpectTable then reports the row instead of
  // comparing it.
  int (*routine)(void);
  // Needed because a null pointer cannot say which routine is missing. The failure message prints
  // this text with the index.
  const char *name;
};

// The eight migration rows, indexes 0 to 7, all at build 0. Their phases mix space-assemble,
// network-start and service-start, so row order does not follow boot order.
const Row kMigrationRows[] = {
    {0, 0, kSpace, MigrateSetConfigureToNo, "MigrateSetConfigureToNo"},
    {1, 0, kTableNetwork, MigrateCheckInfoMaxLanPort, "MigrateCheckInfoMaxLanPort"},
    {2, 0, kSpace, MigrateCheckDomainConf, "MigrateCheckDomainConf"},
    {3, 0, kTableNetwork, MigrateCheckPciWifi, "MigrateCheckPciWifi"},
    {4, 0, kTableService, MigrateSataDeepSleep, "MigrateSataDeepSleep"},
    {5, 0, kTableService, MigrateCheckWinNic, "MigrateCheckWinNic"},
    {6, 0, kTableNetwork, MigrateTruncateDpkgStatus, "MigrateTruncateDpkgStatus"},
    {7, 0, kTableService, MigrateResetNRVJoin, "MigrateResetNRVJoin"},
};

// The configuration update rows, indexes 0 to 104, so the engine table must hold 105 entries
// before its end row. Where several rows share a build, as rows 92 to 94 at 4981, their relative
// order is fixed by index and checked as such.
const Row kConfigUpdateRows[] = {
    {0, 0, kTableService, UpdateUnlinkManUtil, "UpdateUnlinkManUtil"},
    {1, 0, kTableService, UpdateUnlinkOldPHPConf, "UpdateUnlinkOldPHPConf"},
    {2, 0, kTableService, UpdateCrondConf, "UpdateCrondConf"},
    {3, 0, kTableService, UpdateTimeZone, "UpdateTimeZone"},
    {4, 2170, kTableService, UpdateSslInterCrt, "UpdateSslInterCrt"},
    {5, 2173, kTableService, UpdateBkpFoldersConf, "UpdateBkpFoldersConf"},
    {6, 2177, kTableService, UpdateApacheAltPortConf, "UpdateApacheAltPortConf"},
    {7, 2178, kTableService, UpdateEventPassCrypted, "UpdateEventPassCrypted"},
    {8, 2198, kTableService, UpdateSmbpasswdConf, "UpdateSmbpasswdConf"},
    {9, 2201, kTableService, UpdatePkgRcScripts, "UpdatePkgRcScripts"},
    {10, 2205, kTableService, UpdateEventPassEncrypt, "UpdateEventPassEncrypt"},
    {11, 2205, kTableService, UpdateSmsPassEncrypt, "UpdateSmsPassEncrypt"},
    {12, 2532, kTableService, UpdateSnmpdConf, "UpdateSnmpdConf"},
    {13, 2534, kTableService, UpdateRecycleBinConf, "UpdateRecycleBinConf"},
    {14, 2558, kTableService, UpdateMailConfBackup, "UpdateMailConfBackup"},
    {15, 2615, kTableService, UpdateDomainDns, "UpdateDomainDns"},
    {16, 2636, kTableService, UpdateDDNSConfHeartbeat, "UpdateDDNSConfHeartbeat"},
    {17, 3199, kTableService, UpdateNtpConf, "UpdateNtpConf"},
    {18, 3134, kTableService, UpdateSmartTaskToScheduler, "UpdateSmartTaskToScheduler"},
    {19, 3142, kTableService, UpdateGuestNetBridge, "UpdateGuestNetBridge"},
    {20, 3157, kTableService, UpdateNsswitchDirectory, "UpdateNsswitchDirectory"},
    {21, 3174, kTableService, UpdatePoweroffSchedule, "UpdatePoweroffSchedule"},
    {22, 3174, kTableService, UpdateTftpServiceConf, "UpdateTftpServiceConf"},
    {23, 3186, kTableService, UpdateSmbMaxProtocolRemove, "UpdateSmbMaxProtocolRemove"},
    {24, 3187, kTableService, UpdateBackupSchedToTask, "UpdateBackupSchedToTask"},
    {25, 3202, kTableService, UpdateBackupSchedules, "UpdateBackupSchedules"},
    {26, 3716, kTableService, UpdateLogToText, "UpdateLogToText"},
    {27, 3736, kTableService, UpdateAutoUpdateSchedule, "UpdateAutoUpdateSchedule"},
    {28, 3738, kTableNetwork, UpdateHostnameConf, "UpdateHostnameConf"},
    {29, 3744, kTableService, UpdateDDNSConfDNSPod, "UpdateDDNSConfDNSPod"},
    {30, 3763, kTableService, UpdateSmsConf, "UpdateSmsConf"},
    {31, 3763, kTableService, UpdateFolderBkpMetadata, "UpdateFolderBkpMetadata"},
    {32, 3767, kTableService, UpdateInfoWarningPercent, "UpdateInfoWarningPercent"},
    {33, 3768, kTableService, UpdateIpsecPaths, "UpdateIpsecPaths"},
    {34, 3790, kTableService, UpdateOpenVPNClientPlugin, "UpdateOpenVPNClientPlugin"},
    {35, 3792, kTableService, UpdateNfsV4Enable, "UpdateNfsV4Enable"},
    {36, 3798, kTableService, UpdateDDNSConfPassword, "UpdateDDNSConfPassword"},
    {37, 4000, kTableService, UpdateRenameNRVAccount, "UpdateRenameNRVAccount"},
    {38, 4344, kTableService, UpdateShareDBRebuild, "UpdateShareDBRebuild"},
    {39, 4351, kTableService, UpdatePhpConfDir, "UpdatePhpConfDir"},
    {40, 4355, kTableRootFs, UpdateHttpdSitesConf, "UpdateHttpdSitesConf"},
    {41, 4355, kTableRootFs, UpdateUserSitesDir, "UpdateUserSitesDir"},
    {42, 4356, kTableService, UpdatePostgresUser, "UpdatePostgresUser"},
    {43, 4356, kTableService, UpdateMysqlUser, "UpdateMysqlUser"},
    {44, 4359, kTableService, UpdateIscsiTargetChap, "UpdateIscsiTargetChap"},
    {45, 4366, kTableService, UpdateSyslogBuiltIn, "UpdateSyslogBuiltIn"},
    {46, 4372, kTableService, UpdateLunBkpTaskConf, "UpdateLunBkpTaskConf"},
    {47, 4383, kTableService, UpdateVhostPhpSettings, "UpdateVhostPhpSettings"},
    {48, 4386, kTableService, UpdateSmartLogs, "UpdateSmartLogs"},
    {49, 4393, kTableService, UpdateBkpRepositoryConf, "UpdateBkpRepositoryConf"},
    {50, 4401, kTableService, UpdateProfileLocale, "UpdateProfileLocale"},
    {51, 4401, kTableService, UpdateHttpUserGroup, "UpdateHttpUserGroup"},
    {52, 4402, kTableNetwork, UpdateIptablesScript, "UpdateIptablesScript"},
    {53, 4403, kTableService, UpdateWirelessConf, "UpdateWirelessConf"},
    {54, 4408, kTableService, UpdateShadowRoot, "UpdateShadowRoot"},
    {55, 4414, kTableService, UpdateServicePortConflict, "UpdateServicePortConflict"},
    {56, 4416, kTableService, UpdatePgsqlUpgrade, "UpdatePgsqlUpgrade"},
    {57, 4431, kTableService, UpdateInfoSmtpMailEnabled, "UpdateInfoSmtpMailEnabled"},
    {58, 4432, kTableService, UpdateVersionBkpServerPort, "UpdateVersionBkpServerPort"},
    {59, 4436, kTableService, UpdateSessionRemember, "UpdateSessionRemember"},
    {60, 4437, kTableService, UpdateInfoEnableSmb2, "UpdateInfoEnableSmb2"},
    {61, 4438, kTableService, UpdateRelaydConf, "UpdateRelaydConf"},
    {62, 4442, kTableService, UpdateNtpRestrict, "UpdateNtpRestrict"},
    {63, 4444, kTableService, UpdateIndexFolderConf, "UpdateIndexFolderConf"},
    {64, 4444, kTableService, UpdateDhcpBuiltIn, "UpdateDhcpBuiltIn"},
    {65, 4455, kTableService, UpdateSessionNRVDuration, "UpdateSessionNRVDuration"},
    {66, 4456, kTableService, UpdateProfileReset, "UpdateProfileReset"},
    {67, 4485, kTableService, UpdateNetBkpRepoMerge, "UpdateNetBkpRepoMerge"},
    {68, 4702, kTableService, UpdatePhpOpenBasedir, "UpdatePhpOpenBasedir"},
    {69, 4703, kTableService, UpdateUpgradeFetchCron, "UpdateUpgradeFetchCron"},
    {70, 4906, kTableService, UpdatePhpOpenBasedirFix, "UpdatePhpOpenBasedirFix"},
    {71, 4911, kTableService, UpdateIscsiFamilyLunConf, "UpdateIscsiFamilyLunConf"},
    {72, 4921, kTableRootFs, UpdateSshPort, "UpdateSshPort"},
    {73, 4924, kTableService, UpdateNetatalkConf, "UpdateNetatalkConf"},
    {74, 4931, kTableService, UpdateSyslogClientFormat, "UpdateSyslogClientFormat"},
    {75, 4932, kTableNetwork, UpdateSambaTdbRelocate, "UpdateSambaTdbRelocate"},
    {76, 4936, kTableNetwork, UpdateNoOp, "UpdateNoOp"},
    {77, 4938, kTableService, UpdatePkgTrustLevel, "UpdatePkgTrustLevel"},
    {78, 4939, kTableService, UpdateHaStateFiles, "UpdateHaStateFiles"},
    {79, 4939, kTableService, UpdateDDNSConfManual, "UpdateDDNSConfManual"},
    {80, 4941, kTableService, UpdateCupsConf, "UpdateCupsConf"},
    {81, 4943, kTableService, UpdateBackupAppsConf, "UpdateBackupAppsConf"},
    {82, 4944, kTableNetwork, UpdateFtpChrootConf, "UpdateFtpChrootConf"},
    {83, 4952, kTableNetwork, UpdateSmbMaxProtocol, "UpdateSmbMaxProtocol"},
    {84, 4956, kTableNetwork, UpdatePasswdRsync, "UpdatePasswdRsync"},
    {85, 4960, kTableService, UpdateInfoAutoBlock, "UpdateInfoAutoBlock"},
    {86, 4960, kTableService, UpdateInfoStrongPassword, "UpdateInfoStrongPassword"},
    {87, 4962, kTableService, UpdateGatewayDatabase, "UpdateGatewayDatabase"},
    {88, 4962, kTableRootFs, UpdateServiceCfgRestore, "UpdateServiceCfgRestore"},
    {89, 4973, kTableNetwork, UpdateGroupSmmsp, "UpdateGroupSmmsp"},
    {90, 4977, kTableService, UpdateNsswitchConf, "UpdateNsswitchConf"},
    {91, 4977, kTableRootFs, UpdateNtpServerDefault, "UpdateNtpServerDefault"},
    {92, 4981, kTableService, UpdateVhostErrorPage, "UpdateVhostErrorPage"},
    {93, 4981, kTableService, UpdatePfConf, "UpdatePfConf"},
    {94, 4981, kTableRootFs, UpdateAutoDownloadRemove, "UpdateAutoDownloadRemove"},
    {95, 4983, kTableService, UpdateSmtpConf, "UpdateSmtpConf"},
    {96, 4984, kTableRootFs, UpdateSftpPort, "UpdateSftpPort"},
    {97, 4986, kTableRootFs, UpdateRootHomeMode, "UpdateRootHomeMode"},
    {98, 4987, kTableService, UpdateNotifyAdminCenter, "UpdateNotifyAdminCenter"},
    {99, 4989, kTableService, UpdateSyslogServicePorts, "UpdateSyslogServicePorts"},
    {100, 4996, kTableRootFs, UpdateVersionBkpServiceConf, "UpdateVersionBkpServiceConf"},
    {101, 5001, kTableService, UpdateLogArchiveConf, "UpdateLogArchiveConf"},
    {102, 5005, kTableService, UpdateSmtpConfMode, "UpdateSmtpConfMode"},
    {103, 5005, kTableService, UpdateGuestShell, "UpdateGuestShell"},
    {104, 5014, kTableNetwork, UpdateInfoFtpUtf8, "UpdateInfoFtpUtf8"},
};

// Checks one engine table against the expected rows. The table must end in an entry whose routine
// is null, because the counting loop relies on it to stop. Failures are added with EXPECT and
// ADD_FAILURE, so every mismatching row is reported in one run rather than stopping at the first.
void ExpectTable(const CONFIG_UPDATE_ITEM *table, std::span<const Row> rows) {
  // Number of entries before the end row, found by scanning for the first null routine.
  size_t count = 0;
  while (table[count].routine != nullptr)
    ++count;
  // A size mismatch is reported here once. For example, an engine table of 104 entries against 105
  // rows fails this check, and row 104 is then skipped below rather than read past the end row.
  EXPECT_EQ(count, rows.size());
  // Rows are visited in array order, but each is compared with table[row.index], so a duplicated
  // or skipped index shows up as field mismatches.
  for (const Row &row : rows) {
    // A null routine means the weak symbol resolved to nothing. Comparing it would only say the
    // pointer differs, so the row's name is reported and the row is left out.
    if (row.routine == nullptr) {
      ADD_FAILURE() << "row " << row.index << ": " << row.name << " is not linked";
      continue;
    }
    // An index at or beyond count would land on or past the end row. Its absence is already
    // covered by the count check, so the row is not compared.
    if (static_cast<size_t>(row.index) >= count)
      continue;
    const CONFIG_UPDATE_ITEM &item = table[row.index];
    // Each message carries the row's index and name, so a failure can be traced to one line of the
    // expected table.
    EXPECT_EQ(item.build, row.build) << "row " << row.index << " (" << row.name << ")";
    EXPECT_EQ(item.event, row.event) << "row " << row.index << " (" << row.name << ")";
    // Compares function addresses. Both sides name the same linked symbol when the row is right,
    // so a different pointer means another routine sits at this index.
    EXPECT_EQ(item.routine, row.routine) << "row " << row.index << " should be " << row.name;
  }
  // The end row: no routine, build 0, event "all".
  EXPECT_EQ(table[count].build, 0u);
  // The end row must also carry build 0 and the all-phases event, besides its null routine. The
  // check reads table[count], the entry the counting loop stopped on, so it always stays within
  // the table.
  EXPECT_EQ(table[count].event, static_cast<uint32_t>(CONFIG_EVENT_ALL));
}

// Enabled once every update routine is merged into the tables.
TEST(ConfigTableTest, EveryRowAsTheTablesPlaceIt) {
  // The migration table is checked first. Its failures do not stop the configuration table check
  // on the next line, because ExpectTable reports with EXPECT and ADD_FAILURE.
  ExpectTable(gMigrationTable, kMigrationRows);
  // The larger table, checked against the 105 rows above. A failing row reports its own index and
  // name, so one test run lists every mismatch in both tables.
  ExpectTable(gConfigUpdateTable, kConfigUpdateRows);
}

}  // namespace
