// The module's API table as the host sees it: the rows it serves, in their
// order, each pointing to the exported handler of its name, and the end row.
// Every row must be there: a missing one is named in the failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace {

// The table is complete: a missing row fails.
constexpr bool kEveryRowRequired = true;

// One row the table must hold; `handler` is the name of the exported symbol that the row's handler
// pointer must equal, looked up in the loaded module with dlsym.
struct ExpectedRow {
  const char *api;
  int version;
  const char *method;
  const char *handler;
};

// Every row of the table, in the table's order.
const ExpectedRow kRows[] = {
    {"KORR.Backup.Service.NetworkBackup", 1, "get", "NetworkBackupGet_v1"},
    {"KORR.Backup.Service.NetworkBackup", 1, "set", "NetworkBackupSet_v1"},
    {"KORR.Backup.Service.Chronwell", 1, "get", "ChronwellGet_v1"},
    {"KORR.Backup.Service.Chronwell", 1, "set", "ChronwellSet_v1"},
    {"KORR.Backup.Service.VersionBackup", 1, "get", "VersionBackupGet_v1"},
    {"KORR.Backup.Service.VersionBackup", 1, "set", "VersionBackupSet_v1"},
    {"KORR.Backup.Task", 1, "list", "TaskList_v1"},
    {"KORR.Backup.Task", 1, "delete", "TaskDelete_v1"},
    {"KORR.Backup.Task", 1, "backup", "TaskBackup_v1"},
    {"KORR.Backup.Task", 1, "relink", "TaskRelink_v1"},
    {"KORR.Backup.Task", 1, "cancel", "TaskCancel_v1"},
    {"KORR.Backup.Task.Data", 1, "create", "DataTaskCreate_v1"},
    {"KORR.Backup.Task.Data", 1, "set", "DataTaskSet_v1"},
    {"KORR.Backup.Task.Data", 1, "get", "DataTaskGet_v1"},
    {"KORR.Backup.Source.Folder", 1, "list", "SourceFolderList_v1"},
    {"KORR.Backup.Repository", 1, "list", "RepoList_v1"},
    {"KORR.Backup.Repository", 1, "delete", "RepoDelete_v1"},
    {"KORR.Backup.Repository", 1, "create", "RepositoryCreate_v1"},
    {"KORR.Backup.Repository", 1, "get", "RepositoryGet_v1"},
    {"KORR.Backup.Repository", 1, "set", "RepositorySet_v1"},
    {"KORR.Backup.Repository", 1, "find", "RepositoryFind_v1"},
    {"KORR.Backup.Repository", 1, "check_permission", "RepositoryPermissionCheck_v1"},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "list", "RepositoryPrivilegedUserList_v1"},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "add", "RepositoryPrivilegedUserAdd_v1"},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "delete", "RepositoryPrivilegedUserDel_v1"},
    {"KORR.Backup.Target", 1, "create", "TargetCreate_v1"},
    {"KORR.Backup.Target", 1, "set", "TargetSet_v1"},
    {"KORR.Backup.Target", 1, "delete", "TargetDelete_v1"},
    {"KORR.Backup.Target", 1, "find", "TargetFind_v1"},
    {"KORR.Backup.Target", 1, "get_candidate_dir", "TargetGetCandidateDir_v1"},
    {"KORR.Backup.Target", 1, "get_property", "TargetGetProperty_v1"},
    {"KORR.Backup.Target", 1, "get_space", "TargetSpaceGet_v1"},
    {"KORR.Backup.Target.Owner", 1, "get", "TargetGetOwner_v1"},
    {"KORR.Backup.Target.Owner", 1, "set", "TargetSetOwner_v1"},
    {"KORR.Backup.Target.PrivilegedUser", 1, "list", "TargetPrivilegedUserList_v1"},
    {"KORR.Backup.Target.PrivilegedUser", 1, "add", "TargetPrivilegedUserAdd_v1"},
    {"KORR.Backup.Target.PrivilegedUser", 1, "delete", "TargetPrivilegedUserDel_v1"},
    {"KORR.Backup.Version", 2, "list", "VersionList_v2"},
    {"KORR.Backup.Version", 1, "create", "VersionCreate_v1"},
    {"KORR.Backup.Version", 1, "delete", "VersionDelete_v1"},
    {"KORR.Backup.Version", 1, "list_folder", "VersionListFolder_v1"},
    {"KORR.Backup.Version", 1, "summary", "VersionSummary_v1"},
    {"KORR.Backup.Restore", 2, "restore", "Restore_v2"},
    {"KORR.Backup.Restore", 1, "cancel", "RestoreCancel_v1"},
    {"KORR.Backup.Restore", 1, "status", "RestoreStatus_v1"},
    {"KORR.Backup.Log", 1, "list", "LogList_v1"},
    {"KORR.Backup.Storage.Volume.Local", 1, "list", "LocalVolumeList_v1"},
    {"KORR.Backup.Storage.Share.Local", 1, "list", "LocalShareList_v1"},
    {"KORR.Backup.Storage.S3.Bucket", 1, "list", "S3BucketList_v1"},
    {"KORR.Backup.Storage.S3.Bucket", 1, "create", "S3BucketCreate_v1"},
    {"KORR.Backup.Storage.S3.Region", 1, "list", "S3RegionList_v1"},
    {"KORR.Backup.Storage.Connect.Network", 1, "list", "NetworkConnectList_v1"},
    {"KORR.Backup.App", 1, "get_icon", "AppGetIcon_v1"},
    {"KORR.Backup.App.Backup", 1, "list", "AppBkpList_v1"},
    {"KORR.Backup.App.Backup", 2, "list", "AppBkpList_v2"},
    {"KORR.Backup.App.Backup", 1, "mysql_check", "AppBkpMysqlCheck_v1"},
    {"KORR.Backup.App.Backup", 1, "surveillance_check", "AppBackupSurveillanceCheck_v1"},
    {"KORR.Backup.App.Restore", 1, "list", "AppRestoreList_v1"},
    {"KORR.Backup.App.Restore", 2, "list", "AppRestoreList_v2"},
    {"KORR.Backup.App.Restore", 1, "list_install", "AppRestoreListInstall_v1"},
    {"KORR.Backup.App.Restore", 1, "mysql_check", "AppBkpMysqlCheck_v1"},
    {"KORR.Backup.App.Restore", 1, "surveillance_check", "AppRestoreSurveillanceCheck_v1"},
    {"KORR.Backup.Config.Backup", 1, "list", "ConfigBackupList_v1"},
    {"KORR.Backup.Config.Backup", 1, "start", "ConfigBackupStart_v1"},
    {"KORR.Backup.Config.Backup", 1, "status", "ConfigBackupStatus_v1"},
    {"KORR.Backup.Config.Backup", 1, "download", "ConfigBackupDownload_v1"},
    {"KORR.Backup.Config.Restore", 1, "upload", "ConfigRestoreUpload_v1"},
    {"KORR.Backup.Config.Restore", 1, "list", "ConfigRestoreList_v1"},
    {"KORR.Backup.Config.Restore", 2, "list", "ConfigRestoreList_v2"},
    {"KORR.Backup.Config.Restore", 1, "delete", "ConfigRestoreDelete_v1"},
    {"KORR.Backup.Config.Restore", 1, "list_conflict", "ConfigRestoreListConflict_v1"},
    {"KORR.Backup.Config.Restore", 1, "check", "ConfigRestoreCheck_v1"},
    {"KORR.Backup.Config.Restore", 1, "start", "ConfigRestoreStart_v1"},
    {"KORR.Backup.Config.Restore", 1, "status", "ConfigRestoreStatus_v1"},
    {"KORR.Backup.Server", 1, "list", "HostServerEnum_v1"},
    {"KORR.Backup.Share.Restore", 1, "list", "ShareRestoreList_v1"},
    {"KORR.Backup.Target.Folder", 1, "list", "TargetFolderList_v1"},
};

// Matches on api, version and method only; the handler is checked by the caller once the row
// matches. The end row has a null api and method, so it never matches and strcmp is never handed a
// null pointer.
bool Same(const APITableEntry &row, const ExpectedRow &expected) {
  return row.api != nullptr && row.method != nullptr && strcmp(row.api, expected.api) == 0 &&
         row.version == expected.version && strcmp(row.method, expected.method) == 0;
}

// The label of a missing row in the failure text, for example "KORR.Backup.Version 2 list"; the
// caller puts the row's index in kRows in front of it.
std::string Name(const ExpectedRow &row) {
  return std::string(row.api) + " " + std::to_string(row.version) + " " + row.method;
}

class ApiTableTest : public ::testing::Test {
 protected:
  // RTLD_NOW makes every undefined symbol resolve at load, so a module that cannot link fails here
  // with dlerror's text instead of later in a handler. An ASSERT in SetUp ends the test before its
  // body runs.
  void SetUp() override {
    module_ = dlopen(KORR_BACKUP_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto get_table = reinterpret_cast<void *(*)()>(dlsym(module_, "GetAPITable"));
    ASSERT_NE(get_table, nullptr);
    table_ = static_cast<const APITableEntry *>(get_table());
    // The host may ask for the table more than once, so the second call must return the same
    // table, not another one built for that call.
    ASSERT_EQ(get_table(), table_);
  }
  // module_ stays null when dlopen failed, and then there is nothing to close; table_ points into
  // the module and must not be read after dlclose.
  void TearDown() override {
    if (module_ != nullptr)
      dlclose(module_);
  }
  void *module_ = nullptr;
  const APITableEntry *table_ = nullptr;
};

// The table pointer moves only when a row matches. A row missing from the table leaves it in
// place, so the next expected row is tried against the same table row. If table row 2 is missing,
// table[2] already holds Chronwell set, kRows[3] matches it, and the walk goes on. A row the list
// does not know never matches again, so every later expected row is recorded as missing.
TEST_F(ApiTableTest, RowsComeInOrderWithTheirNamedHandlers) {
  std::vector<std::string> missing;
  const APITableEntry *row = table_;
  size_t rows = 0;
  // When the table is shorter than kRows, the pointer stops on the end row, which matches nothing,
  // so it never runs past the table's end.
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const ExpectedRow &expected = kRows[i];
    if (!Same(*row, expected)) {
      missing.push_back(std::to_string(i) + " " + Name(expected));
      continue;
    }
    void *handler = dlsym(module_, expected.handler);
    EXPECT_NE(handler, nullptr) << expected.handler << " is not exported";
    EXPECT_EQ(reinterpret_cast<void *>(row->handler), handler) << "row " << i;
    ++row;
    ++rows;
  }
  // A row the list does not know, or one out of its place, stops the walk.
  EXPECT_EQ(row->api, nullptr) << "row " << rows << " (" << row->api << " " << row->version << " "
                               << (row->method ? row->method : "") << ") is out of place";
  // Skips any rows left after an out-of-place one so that the end row's other fields are still
  // checked.
  while (row->api != nullptr)
    ++row;
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->handler, nullptr);

  // Each missing row goes on a line of its own, indented, after the failure's heading.
  std::string names;
  for (const auto &name : missing)
    names += "\n  " + name;
  // With every row required this branch is the one taken, and each missing row fails the test; the
  // else branch only prints them.
  if (kEveryRowRequired)
    EXPECT_TRUE(missing.empty()) << "missing rows:" << names;
  else if (!missing.empty())
    std::cout << "rows not built yet (" << missing.size() << "):" << names << std::endl;
}

// FindRow's lookup is run against the table as the module returns it; only the rows it returns are
// checked, not `code`.
TEST_F(ApiTableTest, VersionsAndTheSharedHandlerAreThoseOfTheirRows) {
  int code = 0;
  // Version 1 of these two methods does not exist.
  EXPECT_EQ(korr::webapi::FindRow(table_, "KORR.Backup.Version", 1, "list", &code), nullptr);
  EXPECT_EQ(korr::webapi::FindRow(table_, "KORR.Backup.Restore", 1, "restore", &code), nullptr);
  // Both check methods reach the one handler.
  const APITableEntry *backup =
      korr::webapi::FindRow(table_, "KORR.Backup.App.Backup", 1, "mysql_check", &code);
  const APITableEntry *restore =
      korr::webapi::FindRow(table_, "KORR.Backup.App.Restore", 1, "mysql_check", &code);
  // The handlers are compared only when both rows were found; in kRows both rows name
  // AppBkpMysqlCheck_v1.
  if (backup != nullptr && restore != nullptr)
    EXPECT_EQ(backup->handler, restore->handler);
  else if (kEveryRowRequired)
    ADD_FAILURE() << "a mysql_check row is missing";
}

}  // namespace
