// The application table's walkers: listing, shares, the installed test, and
// the backup and restore runs over the selected applications.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using app_testing::AppTest;
using app_testing::kFolder;
using app_testing::SzList;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::WriteFile;

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

APP_APPLY_PARAM Param(const char *folder, int blog = 0) {
  APP_APPLY_PARAM param{};
  param.szAppPath = const_cast<char *>(folder);
  param.blBlog = blog;
  return param;
}

using AppApplyTest = AppTest;

TEST_F(AppApplyTest, TableWalkers) {
  SzList names{"x"};
  EXPECT_EQ(KORRBackupAppList(&names.p), 0);
  EXPECT_EQ(names.Items(), (std::vector<std::string>{"x", "mysql", "photo", "surveillance"}));

  // No shares routine, or no such application: the list stays as it was.
  SzList shares{"kept"};
  EXPECT_EQ(KORRBackupAppShareGet("mysql", &shares.p), 0);
  EXPECT_EQ(KORRBackupAppShareGet("blog", &shares.p), 0);
  EXPECT_EQ(shares.Items(), std::vector<std::string>{"kept"});
  EXPECT_EQ(KORRBackupAppShareGet("photo", &shares.p), 0);
  EXPECT_EQ(shares.Items(), std::vector<std::string>{"photo"});

  WriteFile("/var/packages/Lumivane", "a file, not a package");
  MakeDirs("/var/packages/Wardglass");
  struct Case {
    const char *app;
    int installed;
  } cases[] = {{"photo", 0}, {"surveillance", 1}, {"mysql", 0}, {"blog", 0}, {nullptr, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(KORRBkpIsAppExist(c.app), c.installed) << (c.app ? c.app : "(null)");
}

TEST_F(AppApplyTest, RunsSelectedApplicationsInTableOrder) {
  InstallPhoto();
  InstallSurveillance();
  SzList selection{"surveillance", "unknown", "photo"};
  APP_APPLY_PARAM param = Param(kFolder, 1);
  ASSERT_EQ(KORRBackupAppApply(selection.p, 0, &param), 0);
  // Photo (then its blog) before surveillance, whatever the selection's order.
  std::vector<std::string> order;
  for (const auto *tool : {photo_.get(), blog_.get(), surv_.get()})
    for (const auto &run : Runs(*tool, "-b"))
      order.push_back(run[2]);
  EXPECT_EQ(order, (std::vector<std::string>{kFolder + std::string("/@photo/"),
                                             kFolder + std::string("/@blog/"),
                                             kFolder + std::string("/@surveillance/")}));
  EXPECT_EQ(ModeOf(kFolder + std::string("/@photo")), 0777u);

  // The database comes first: installed but not enabled, it fails before
  // the photo tool runs.
  MakeDirs("/var/packages/MariaDB");
  photo_->Reset();
  SzList photo_first{"photo", "mysql"};
  EXPECT_EQ(KORRBackupAppApply(photo_first.p, 0, &param), -3);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_NOT_ENABLED);
  EXPECT_TRUE(photo_->Calls().empty());

  // A failing photo tool ends the run with the photo row's number.
  photo_->ExitCode(1);
  surv_->Reset();
  surv_->When({"-v"}, 0, "1.0\n").When({"-n"}, 0, "surveillance\n");
  EXPECT_EQ(KORRBackupAppApply(selection.p, 1, &param), -4);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_RESTORE_TOOL);
  EXPECT_TRUE(surv_->Calls().empty());
}

TEST_F(AppApplyTest, SelectionsAndFoldersThatRunNothing) {
  InstallPhoto();
  SzList unknown{"blog", "Photo"};
  SzList empty;
  SzList photo{"photo"};
  for (int mode : {0, 1, 7}) {
    APP_APPLY_PARAM param = Param(kFolder);
    EXPECT_EQ(KORRBackupAppApply(unknown.p, mode, &param), 0) << mode;
    EXPECT_EQ(KORRBackupAppApply(empty.p, mode, &param), 0) << mode;
  }
  APP_APPLY_PARAM param = Param(kFolder);
  KLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(KORRBackupAppApply(photo.p, 7, &param), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_BAD_PARAM);
  EXPECT_EQ(KORRBackupAppApply(photo.p, 0, nullptr), -1);

  // A folder that is missing or a file: nothing runs, no error recorded.
  WriteFile("/volume1/file", "");
  for (const char *folder : {"/volume1/missing", "/volume1/file"}) {
    KLIBCErrSetEx(0, "", 0);
    APP_APPLY_PARAM other = Param(folder);
    EXPECT_EQ(KORRBackupAppApply(photo.p, 0, &other), -1) << folder;
    EXPECT_EQ(KLIBCErrGet(), 0);
  }
  EXPECT_TRUE(photo_->Calls().empty());
}

TEST_F(AppApplyTest, ExportMakesTheFolderAndImportPassesTheFlags) {
  InstallPhoto();
  // An empty selection only makes the folder; an existing one is reused.
  SzList empty;
  umask(022);
  EXPECT_EQ(KORRBackupAppExport(empty.p, "/volume1/new/", 0), 0);
  EXPECT_EQ(ModeOf("/volume1/new"), 0777u);
  EXPECT_EQ(KORRBackupAppExport(nullptr, kFolder, 0), 0);
  EXPECT_EQ(ModeOf(kFolder), 0777u);
  EXPECT_TRUE(photo_->Calls().empty());

  SzList photo{"photo"};
  EXPECT_EQ(KORRBackupAppExport(photo.p, kFolder, 1), 0);
  EXPECT_EQ(Runs(*blog_, "-b").size(), 1u);
  EXPECT_EQ(KORRBackupAppImport(photo.p, kFolder, 1, 1, 0), 0);
  EXPECT_EQ(Runs(*photo_, "-r"),
            (std::vector<std::vector<std::string>>{
                {app_testing::kPhotoTool, "-r", kFolder + std::string("/@photo/"), "-o"}}));
  EXPECT_EQ(Runs(*blog_, "-r").size(), 1u);
  photo_->ExitCode(2);
  EXPECT_EQ(KORRBackupAppImport(photo.p, kFolder, 0, 0, 0), -1);

  // A link in place of the folder or a data folder is refused, not followed.
  MakeDirs("/volume1/elsewhere", 0700);
  ASSERT_EQ(symlink("/volume1/elsewhere", "/volume1/link"), 0);
  EXPECT_EQ(KORRBackupAppExport(empty.p, "/volume1/link", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_MKDIR);
  photo_->ExitCode(0);
  ASSERT_EQ(symlink("/volume1/elsewhere", "/volume1/new/@photo"), 0);
  EXPECT_EQ(KORRBackupAppExport(photo.p, "/volume1/new", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_MKDIR);
  EXPECT_EQ(ModeOf("/volume1/elsewhere"), 0700u);
}

TEST_F(AppApplyTest, FailedToolOnAFullVolumeBecomesNoSpace) {
  InstallPhoto();
  photo_->ExitCode(1);
  SzList photo{"photo"};
  EXPECT_EQ(KORRBackupAppExport(photo.p, kFolder, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_BACKUP_TOOL);

  // Less than 1 MiB free where the folder lies.
  MountTmpfs("/volume2", "size=256k");
  EXPECT_EQ(KORRBackupAppExport(photo.p, "/volume2/appbkp", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_NO_SPACE);
}

}  // namespace
