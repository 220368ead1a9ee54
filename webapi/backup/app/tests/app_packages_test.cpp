// The photo, blog and surveillance packages' routines: their tools'
// argument vectors, the surveillance version and share queries, and what a
// failing tool leaves behind.
#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using app_testing::AppTest;
using app_testing::FakeProgram;
using app_testing::kFolder;
using app_testing::SzList;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;

using Argvs = std::vector<std::vector<std::string>>;

// Collects each recorded call's argument vector in call order, so a test can compare a fake tool's
// whole sequence of runs, repeats included, with one equality.
Argvs AllRuns(const FakeProgram &tool) {
  Argvs runs;
  for (const auto &call : tool.Calls())
    runs.push_back(call.argv);
  return runs;
}

using AppPackagesTest = AppTest;

TEST_F(AppPackagesTest, PhotoAndBlogToolsGetTheirDataFolders) {
  InstallPhoto();
  const std::string photo = kFolder + std::string("/@photo/");
  const std::string blog = kFolder + std::string("/@blog/");
  APP_APPLY_PARAM param{};
  param.szAppPath = const_cast<char *>(kFolder);
  // blBlog is still zero here, so only the photo tool runs; that is why the blog list below holds
  // one backup run fewer than the photo list.
  EXPECT_EQ(AppBkpPhotoBkp(&param), 0);
  param.blBlog = 1;
  EXPECT_EQ(AppBkpPhotoBkp(&param), 0);
  // blOverwrite adds "-o" after the data folder in the restore runs of both tools; backups never
  // get it.
  param.blOverwrite = 1;
  EXPECT_EQ(AppBkpPhotoRst(&param), 0);
  // Three photo runs (two backups and one restore) against two blog runs: the blog tool only runs
  // once blBlog is set.
  EXPECT_EQ(AllRuns(*photo_), (Argvs{{app_testing::kPhotoTool, "-b", photo},
                                     {app_testing::kPhotoTool, "-b", photo},
                                     {app_testing::kPhotoTool, "-r", photo, "-o"}}));
  EXPECT_EQ(AllRuns(*blog_), (Argvs{{app_testing::kBlogTool, "-b", blog},
                                    {app_testing::kBlogTool, "-r", blog, "-o"}}));

  // A failing blog tool: its status in the message, the backup tool's error.
  blog_->ExitCode(3);
  // The listener is created before the failing call, so the messages checked below are the ones
  // that call writes.
  SyslogListener log;
  // blBlog and blOverwrite are still set from above; the photo tool succeeds and the blog tool
  // exits 3, so the whole backup returns -1 with the backup-tool error, and the log carries the
  // tool path, the status 3 and an "EV19 Blog|" event.
  EXPECT_EQ(AppBkpPhotoBkp(&param), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_BACKUP_TOOL);
  EXPECT_TRUE(log.Contains(
      "KLIBCExec() [/var/packages/Lumivane/target/bin/korrblog_backup] failed with ret=[3]"));
  EXPECT_TRUE(log.Contains("EV19 Blog|"));

  // A failing photo tool skips the blog.
  photo_->ExitCode(1);
  // Clearing the blog fake's recorded calls lets the empty list below prove that the failed photo
  // restore never started the blog tool.
  blog_->Reset();
  // The photo tool exits 1, so the restore stops with the restore-tool error before reaching the
  // blog.
  EXPECT_EQ(AppBkpPhotoRst(&param), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_RESTORE_TOOL);
  EXPECT_TRUE(blog_->Calls().empty());
}

// No InstallPhoto here, so the backup succeeds but writes nothing into the folder, even with
// blBlog set.
TEST_F(AppPackagesTest, PhotoNotInstalledBacksUpNothing) {
  APP_APPLY_PARAM param{};
  param.szAppPath = const_cast<char *>(kFolder);
  param.blBlog = 1;
  EXPECT_EQ(AppBkpPhotoBkp(&param), 0);
  EXPECT_TRUE(ListDir(kFolder).empty());
  // A restore asks the tool, whose absence is the failure.
  EXPECT_EQ(KORRBackupLumivaneRcvr(kFolder, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_RESTORE_TOOL);
  // A null folder is rejected as a bad parameter.
  EXPECT_EQ(KORRBackupLumivaneBkp(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_BAD_PARAM);
}

TEST_F(AppPackagesTest, SurveillanceVersionsAndShares) {
  struct Case {
    const char *what;
    std::string version, shares;
    int share_status;
    std::string gvolume, gshare;  // "" : the cluster tools are not installed
    int valid;
    // Shares in the order the query printed them, trimmed and with blank lines dropped.
    std::vector<std::string> listed;
    // Whether the cluster volume tool must have run; this is only checked when that fake exists.
    bool cluster_asked;
  } cases[] = {
      {"own share only", "  1.2-345\n", "surveillance\n", 0, "", "", 1, {"surveillance"}, false},
      {"version 10.1", "10.1\n", "surveillance\n", 0, "", "", 0, {"surveillance"}, false},
      {"version 2.0", "2.0\n1.0\n", "surveillance\n", 0, "", "", 0, {"surveillance"}, false},
      {"no version line", "", "surveillance\n", 0, "", "", 0, {"surveillance"}, false},
      {"second share",
       "1.0\n",
       " surveillance \nrecords\n",
       0,
       "1.1\n",
       "1.9\n",
       1,
       {"surveillance", "records"},
       true},
      {"second share, old cluster tool",
       "1.0\n",
       "records\nsurveillance\n",
       0,
       "1.1\n",
       "2.0\n",
       0,
       {"records", "surveillance"},
       true},
      {"second share, no cluster tools", "1.0\n", "records\n", 0, "", "", 0, {"records"}, false},
      {"empty lines", "1.0\n", "\nsurveillance\n  \n", 0, "", "", 1, {"surveillance"}, false},
      {"query fails", "1.0\n", "records\n", 1, "", "", 1, {"surveillance"}, false},
  };
  // The cases cover a version with leading spaces and a build suffix that is valid, versions 10.1
  // and 2.0 and an empty answer that are not, a second share that is valid only with cluster tool
  // versions 1.1 and 1.9 (2.0 makes it invalid), and a failing share query that falls back to the
  // single "surveillance" share.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the package tree keeps state from the previous case from carrying over.
    korr::testing::RemoveTree("/var/packages/Shardwick");
    FakeProgram surv(app_testing::kSurvTool);
    surv.Reset();
    // "-v" answers with the case's version text and status 0; "-n" answers with the share text and
    // the case's status.
    surv.When({"-v"}, 0, c.version).When({"-n"}, c.share_status, c.shares);
    std::unique_ptr<FakeProgram> gvolume, gshare;
    // An empty gvolume text stands for cluster tools that are not installed, so no fakes are
    // created.
    if (!c.gvolume.empty()) {
      gvolume = std::make_unique<FakeProgram>(app_testing::kGvolumeTool);
      gvolume->Reset();
      gvolume->Stdout(c.gvolume);
      gshare = std::make_unique<FakeProgram>(app_testing::kGshareTool);
      gshare->Stdout(c.gshare);
    }
    EXPECT_EQ(KORRBackupSurveillanceVersionCheck(), c.valid);
    // The list starts with "old", and no expected list contains it, so the getter replaces the
    // list's content rather than appending to it.
    SzList shares{"old"};
    EXPECT_EQ(AppBkpSurveillanceSharesGet(&shares.p), 0);
    EXPECT_EQ(shares.Items(), c.listed);
    if (gvolume) {
      EXPECT_EQ(!gvolume->Calls().empty(), c.cluster_asked);
    }
  }
}

TEST_F(AppPackagesTest, SurveillanceBackupWritesItsShareList) {
  InstallSurveillance("1.0\n", "surveillance\nrecords\n");
  // Both cluster tools report 1.0, so the second share "records" is allowed and appears in the
  // written list.
  FakeProgram gvolume(app_testing::kGvolumeTool), gshare(app_testing::kGshareTool);
  gvolume.Stdout("1.0\n");
  gshare.Stdout("1.0\n");
  ASSERT_EQ(KORRBackupSurveillanceBkp(kFolder), 0);
  // The share list is written as one comma-joined depend_shares line, in the order the query
  // printed the shares.
  EXPECT_EQ(ReadFile(kFolder + std::string("/_Korr_app_surveillance")),
            "depend_shares=\"surveillance,records\"\n");
  ASSERT_EQ(KORRBackupSurveillanceRcvr(kFolder), 0);
  const std::string data = kFolder + std::string("/@surveillance/");
  // Backup and restore each run the tool once, with the "@surveillance/" data folder under
  // kFolder.
  EXPECT_EQ(AppTest::Runs(*surv_, "-b"), (Argvs{{app_testing::kSurvTool, "-b", data}}));
  EXPECT_EQ(AppTest::Runs(*surv_, "-r"), (Argvs{{app_testing::kSurvTool, "-r", data}}));

  // A share query that fails names the package's own share.
  surv_->Reset();
  // The share query exits with status 2, so the printed "records" is ignored and only the
  // package's own share is written, while the backup still succeeds.
  surv_->When({"-v"}, 0, "1.0\n").When({"-n"}, 2, "records\n");
  ASSERT_EQ(KORRBackupSurveillanceBkp(kFolder), 0);
  EXPECT_EQ(ReadFile(kFolder + std::string("/_Korr_app_surveillance")),
            "depend_shares=\"surveillance\"\n");

  // A version that is not valid stops both before any folder is made.
  korr::testing::RemoveTree(kFolder);
  // The folder is recreated empty, so the empty listing at the end shows that neither call created
  // anything.
  korr::testing::MakeDirs(kFolder);
  surv_->Reset();
  // The version text 2.0 is not valid.
  surv_->When({"-v"}, 0, "2.0\n").When({"-n"}, 0, "surveillance\n");
  // The error is reset first, so the check below shows that an invalid version leaves the error
  // code at 0 and is reported only through the log.
  KLIBCErrSetEx(0, "", 0);
  SyslogListener log;
  EXPECT_EQ(KORRBackupSurveillanceBkp(kFolder), -1);
  EXPECT_EQ(KORRBackupSurveillanceRcvr(kFolder), -1);
  EXPECT_EQ(KLIBCErrGet(), 0);
  const char *reason = "The installed version of Ward Glass or its related package is not valid.";
  // The backup and the restore each log their own event with the same reason text.
  EXPECT_TRUE(log.Contains(std::string("EV1A Ward Glass|") + reason));
  EXPECT_TRUE(log.Contains(std::string("EV1C Ward Glass|") + reason));
  EXPECT_TRUE(ListDir(kFolder).empty());
  // No backup run reached the tool.
  EXPECT_TRUE(AppTest::Runs(*surv_, "-b").empty());
}

}  // namespace
