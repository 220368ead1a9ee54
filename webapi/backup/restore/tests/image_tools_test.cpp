// The image tools' argument vectors, the application restores of both
// layouts and the restore's cancel flag.
#include "restore/image_tools.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "restore/restore_cancel.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::RestoreProgress;
using korr::testing::FakeCall;
using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

using Args = std::vector<std::string>;

// The password stored in the repository's options. FileRestoreVectors and LayoutOneRestores check
// that no syslog record contains it, so any log line that prints the options unmasked fails those
// tests.
constexpr const char *kImagePassword = "p4ss-w0rd";

// Each test starts with the restore cancel flag cleared and clears it again in TearDown, so a flag
// set by one test never reaches the next. repository_ is a remote image repository carrying a
// password. options_ is that repository's options as JSON text: the exact argument expected after
// "-K" and after "restoreByFile".
class ImageTools : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    RestoreCancelFlagClear();
    repository_.setTransferType(Repository::SZV_TRANS_IMAGE_REMOTE);
    repository_.setTargetType(Repository::SZV_TARGET_IMAGE);
    repository_.setOption("password", kImagePassword, false);
    // options_ is serialized only after setOption, so it includes the password. Serializing
    // earlier would give a string that no tool vector in these tests carries.
    options_ = repository_.getOptions()->optToJsonString();
  }
  void TearDown() override { RestoreCancelFlagClear(); }

  // The single call's vector.
  static Args Only(const FakeProgram &tool) {
    // With no recorded call this returns an empty vector, so the comparison fails with a readable
    // diff instead of indexing past the end. With more than one call, the size check fails and the
    // first call's vector is still returned.
    std::vector<FakeCall> calls = tool.Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Args() : calls[0].argv;
  }

  // The application restore's record.
  static Json::Value AppRecord() {
    Json::Value record;
    // The record is read from the file the application restores write. If the file fails to parse,
    // the test fails and the "app_restore" member comes back null.
    EXPECT_TRUE(Json::Reader().parse(ReadFile("/usr/korr/etc/bkptask/restore"), record));
    return record["app_restore"];
  }

  // Keeps the names in order. An empty list gives an empty JSON array, not a null value.
  static Json::Value Apps(const Args &names) {
    Json::Value apps(Json::arrayValue);
    for (const std::string &name : names) {
      apps.append(name);
    }
    return apps;
  }

  // Work folders and job files left behind.
  static Args Leftovers() {
    Args left;
    for (const std::string &name : ListDir("/tmp")) {
      // rfind(prefix, 0) == 0 is a prefix test: the search starts and ends at position 0. It
      // collects the "korr_app_" work folders and the "restore_file_" job files.
      if (name.rfind("korr_app_", 0) == 0 || name.rfind("restore_file_", 0) == 0) {
        left.push_back(name);
      }
    }
    return left;
  }

  Repository repository_;
  std::string options_;
};

TEST_F(ImageTools, CancelFlag) {
  EXPECT_FALSE(RestoreCancelFlagGet());
  // RestoreCancelFlagSet is installed as the SIGTERM handler. raise delivers the signal to this
  // thread before it returns, so the flag is already set when checked. The previous handler is put
  // back first, so the test runner's own SIGTERM handling is unchanged afterwards.
  struct sigaction action {};
  action.sa_handler = RestoreCancelFlagSet;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGTERM, &action, &old), 0);
  raise(SIGTERM);
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_TRUE(RestoreCancelFlagGet());
  RestoreCancelFlagClear();
  EXPECT_FALSE(RestoreCancelFlagGet());
}

TEST_F(ImageTools, FileRestoreVectors) {
  FakeProgram remote("/usr/korr/bin/img_backup");
  FakeProgram local("/usr/korr/bin/korrimgbkp");
  FakeProgram mover("/usr/korr/bin/korrbkpmv");
  // Task -1 with a destination selects "-K" followed by the options JSON, plus a trailing "-d". A
  // task id of 7 selects "-k 7", and an empty destination adds no "-d". The third case shows that
  // the policy "rename" is passed as "skip", and that the debug file adds "--debug" after the
  // policy.
  struct Case {
    int task;
    const char *policy;
    const char *destination;
    bool debug;
    Args expected;
  } cases[] = {
      {-1,
       "overwrite",
       "/volume1/share",
       false,
       {"/usr/korr/bin/img_backup", "-R", "overwrite", "-K", options_, "-v", "4", "-j", "/tmp/j",
        "-d", "/volume1/share"}},
      {7,
       "skip",
       "",
       false,
       {"/usr/korr/bin/img_backup", "-R", "skip", "-k", "7", "-v", "4", "-j", "/tmp/j"}},
      {7,
       "rename",
       "",
       true,
       {"/usr/korr/bin/img_backup", "-R", "skip", "--debug", "-k", "7", "-v", "4", "-j", "/tmp/j"}},
  };
  for (const Case &c : cases) {
    remote.Reset();
    // The debug file is removed before every case, so only the third case runs with it present;
    // there it is written empty.
    korr::testing::RemoveTree("/usr/korr/etc/bkptask/debug");
    if (c.debug) {
      WriteFile("/usr/korr/etc/bkptask/debug", "");
    }
    EXPECT_EQ(RestoreNetImageFile(c.task, repository_, "4", "/tmp/j", c.policy, c.destination), 0);
    EXPECT_EQ(Only(remote), c.expected);
  }

  // The policy is mapped to the local tool's last argument: "overwrite" gives "--overwrite" and
  // anything else here gives "--no-overwrite". The volume goes after "-r" and the task after "-t".
  for (const char *policy : {"overwrite", "skip"}) {
    local.Reset();
    EXPECT_EQ(RestoreLocalImageFile("/volume1", "t1", "4", "/tmp/j", policy), 0);
    EXPECT_EQ(
        Only(local),
        (Args{"/usr/korr/bin/korrimgbkp", "-r", "/volume1", "-t", "t1", "-v", "4", "-j", "/tmp/j",
              std::string(policy) == "overwrite" ? "--overwrite" : "--no-overwrite"}));
  }
  // The cloud file restore returns a bool. It passes the options JSON as one argument right after
  // "restoreByFile".
  EXPECT_TRUE(do_restore_colud_file(repository_, "c1", "9", "/tmp/j"));
  EXPECT_EQ(Only(mover),
            (Args{"/usr/korr/bin/korrbkpmv", "restoreByFile", options_, "c1", "9", "/tmp/j"}));

  // Each tool now exits non-zero. The two int functions return -1 and log the tool's exit status
  // as "binRet=[n]". The cloud function returns false.
  SyslogListener log;
  remote.ExitCode(3);
  local.ExitCode(1);
  mover.ExitCode(2);
  EXPECT_EQ(RestoreNetImageFile(-1, repository_, "4", "/tmp/j", "skip", ""), -1);
  EXPECT_TRUE(log.Contains("Error: restore file: /tmp/j, binRet=[3]"));
  EXPECT_EQ(RestoreLocalImageFile("/volume1", "t1", "4", "/tmp/j", "skip"), -1);
  EXPECT_TRUE(log.Contains("restore file: /tmp/j, binRet=[1]"));
  EXPECT_FALSE(do_restore_colud_file(repository_, "c1", "9", "/tmp/j"));
  // The remote vector for task -1 carries the options, password included, so every record is
  // checked to prove the logging never prints them.
  for (const std::string &line : log.Records()) {
    EXPECT_EQ(line.find(kImagePassword), std::string::npos) << line;
  }
}

TEST_F(ImageTools, LayoutOneFolders) {
  // The blog flag adds "@blog" only after "@photo". A name with no folder, such as "Other", adds
  // nothing, and the folders follow the order of the input names.
  struct Case {
    Args apps;
    bool blog;
    Args folders;
  } cases[] = {
      {{"Lumivane"}, true, {"@photo", "@blog"}},
      {{"Lumivane"}, false, {"@photo"}},
      {{"Wardglass", "Other", "MariaDB"}, true, {"@surveillance", "@mysql"}},
      {{"Other"}, true, {}},
      {{}, true, {}},
  };
  for (const Case &c : cases) {
    std::list<std::string> folders;
    AppV1FolderListGet(Apps(c.apps), c.blog, folders);
    EXPECT_EQ(Args(folders.begin(), folders.end()), c.folders);
  }
  // An object in the array is skipped rather than stopping the walk, so the string after it still
  // yields "@mysql".
  std::list<std::string> folders;
  Json::Value hostile(Json::arrayValue);
  hostile.append(Json::Value(Json::objectValue));
  hostile.append("MariaDB");
  AppV1FolderListGet(hostile, false, folders);
  EXPECT_EQ(Args(folders.begin(), folders.end()), Args{"@mysql"});
}

TEST_F(ImageTools, LayoutTwoDownloads) {
  FakeProgram local("/usr/korr/bin/korrimgbkp");
  ASSERT_TRUE(DownloadAppImgLocal("/tmp/work/", Apps({"A"}), "/volume1", true, "t1", "5"));
  Args argv = Only(local);
  // The job file is named per call under the "/tmp/restore_file_" prefix. The test reads it back
  // from argv[10] and then expects it deleted once the call returns.
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(argv[10].rfind("/tmp/restore_file_", 0), 0u);
  EXPECT_EQ(argv,
            (Args{"/usr/korr/bin/korrimgbkp", "--restore-app", "--overwrite", "--repo-volume",
                  "/volume1", "-t", "t1", "-v", "5", "-j", argv[10], "--app-path", "/tmp/work/"}));
  EXPECT_TRUE(Leftovers().empty());

  SyslogListener log;
  local.ExitCode(1);
  // On failure the tool's exit status is logged, and then each argument with its index, for
  // example argv[12] holding the app path. The job file is removed on this path too.
  EXPECT_FALSE(DownloadAppImgLocal("/tmp/work/", Apps({"A"}), "/volume1", false, "t1", "5"));
  EXPECT_TRUE(log.Contains("restore app failed, ret = [1]"));
  EXPECT_TRUE(log.Contains("argv[12]=[/tmp/work/]"));
  EXPECT_TRUE(Leftovers().empty());

  // The remote tool: the input file stays only while debugging.
  FakeProgram remote("/usr/korr/bin/img_backup");
  // Without debugging the job path is at index 8. The debug file's text "-x" is inserted at index
  // 3, right after the policy, which moves the job path to index 9. The job file is kept only
  // while the debug file exists, and that file stays in place for the failing call below.
  for (bool debug : {false, true}) {
    remote.Reset();
    if (debug) {
      WriteFile("/usr/korr/etc/bkptask/debug", "-x");
    }
    ASSERT_TRUE(DownloadAppImgRemote("/tmp/work/", Apps({"A"}), true, repository_, 3, "5"));
    argv = Only(remote);
    ASSERT_GE(argv.size(), 10u);
    std::string job = argv[debug ? 9 : 8];
    Args expected = {"/usr/korr/bin/img_backup",
                     "-R",
                     "overwrite",
                     "-k",
                     "3",
                     "-v",
                     "5",
                     "-j",
                     job,
                     "-d",
                     "/tmp/work/"};
    if (debug) {
      expected.insert(expected.begin() + 3, "-x");
    }
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(PathExists(job), debug);
  }
  // The failure log shows empty parentheses followed by the work folder.
  remote.ExitCode(1);
  EXPECT_FALSE(DownloadAppImgRemote("/tmp/work/", Apps({"A"}), false, repository_, 3, "5"));
  EXPECT_TRUE(log.Contains("failed to download app file of img_backup (), tmp_dir(/tmp/work/)"));
}

TEST_F(ImageTools, LayoutTwoRestoreAndCancel) {
  RestoreProgress progress;
  // The progress record is started under this process's pid, and restore_app_v2 writes its
  // "app_restore" results into it.
  ASSERT_TRUE(progress.setStart(getpid()));
  EXPECT_TRUE(restore_app_v2(Apps({"A", "B"}), "/tmp/work/", progress, "enu"));
  Json::Value record = AppRecord();
  EXPECT_EQ(record["layout"].asInt(), 2);
  EXPECT_EQ(record["folder"].asString(), "/tmp/work/");
  EXPECT_EQ(record["results"]["A"].asString(), "success");
  EXPECT_EQ(record["results"]["B"].asString(), "success");

  // Each line of app_restore_fail names an application that must fail. Because B fails, the whole
  // call returns false while A's result is unaffected.
  WriteFile("/usr/korr/etc/bkptask/app_restore_fail", "B\n");
  EXPECT_FALSE(restore_app_v2(Apps({"A", "B"}), "/tmp/work/", progress, "enu"));
  EXPECT_EQ(AppRecord()["results"]["B"].asString(), "failed");

  // The cancel flag is the library's cancel poll.
  RestoreCancelFlagSet(SIGTERM);
  // The flag stays set until TearDown. With it set, the only application is recorded as "canceled"
  // and the call returns false.
  EXPECT_FALSE(restore_app_v2(Apps({"A"}), "/tmp/work/", progress, "enu"));
  EXPECT_EQ(AppRecord()["results"]["A"].asString(), "canceled");
}

TEST_F(ImageTools, LayoutOneRestores) {
  FakeProgram remote("/usr/korr/bin/img_backup");
  FakeProgram local("/usr/korr/bin/korrimgbkp");
  RestoreProgress progress;
  ASSERT_TRUE(progress.setStart(getpid()));
  Json::Value apps = Apps({"Lumivane", "MariaDB"});

  // Blog is true here, so the "-a" folders are "@photo", "@blog" and "@mysql", in that order. The
  // work folder is made under "/tmp/korr_app_" and ends with a slash. The record stores layout 1
  // and that folder, and the folder itself is deleted once the call succeeds.
  ASSERT_EQ(RestoreAppV1Remote(apps, true, 6, repository_, "2", progress, "enu"), 0);
  Args argv = Only(remote);
  ASSERT_EQ(argv.size(), 15u);
  std::string folder = argv[6];
  EXPECT_EQ(folder.rfind("/tmp/korr_app_", 0), 0u);
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(argv, (Args{"/usr/korr/bin/img_backup", "-R", "overwrite", "-k", "6", "-d", folder,
                        "-v", "2", "-a", "@photo", "-a", "@blog", "-a", "@mysql"}));
  EXPECT_EQ(AppRecord()["layout"].asInt(), 1);
  EXPECT_EQ(AppRecord()["folder"].asString(), folder);
  EXPECT_TRUE(Leftovers().empty());

  // The local tool gets the folders joined with commas in a single "--app-list" argument; blog is
  // false, so there is no "@blog". The work folder is the last argument.
  ASSERT_EQ(RestoreAppV1Local(apps, false, "/volume1", "t1", "2", progress, "enu"), 0);
  argv = Only(local);
  ASSERT_EQ(argv.size(), 13u);
  folder = argv[12];
  EXPECT_EQ(argv, (Args{"/usr/korr/bin/korrimgbkp", "--restore-app", "--overwrite", "--repo-volume",
                        "/volume1", "-t", "t1", "-v", "2", "--app-list", "@photo,@mysql",
                        "--app-path", folder}));
  EXPECT_TRUE(Leftovers().empty());

  // Failures: the tool's vector logged, the options masked; the folder gone.
  SyslogListener log;
  remote.Reset();
  remote.ExitCode(1);
  // Task -1 puts "-K" and the options into the remote vector. The failure log prints every
  // argument by index, with index 4 replaced by "***".
  EXPECT_EQ(RestoreAppV1Remote(apps, false, -1, repository_, "2", progress, "enu"), -1);
  EXPECT_TRUE(log.Contains("restore config failed, ret = [1]"));
  EXPECT_TRUE(log.Contains("argv[4]=[***]"));
  EXPECT_TRUE(log.Contains("argv[3]=[-K]"));
  for (const std::string &line : log.Records()) {
    EXPECT_EQ(line.find(kImagePassword), std::string::npos) << line;
  }
  // When the download fails, the call returns -1 before any application restore, and the work
  // folder is still removed.
  local.ExitCode(2);
  EXPECT_EQ(RestoreAppV1Local(apps, false, "/volume1", "t1", "2", progress, "enu"), -1);
  EXPECT_TRUE(log.Contains("download app failed, ret = [2]"));
  EXPECT_TRUE(Leftovers().empty());
  // Here the tool succeeds but the restore of one listed application fails, and that alone makes
  // the call return -1.
  local.ExitCode(0);
  WriteFile("/usr/korr/etc/bkptask/app_restore_fail", "MariaDB\n");
  EXPECT_EQ(RestoreAppV1Local(apps, false, "/volume1", "t1", "2", progress, "enu"), -1);
  EXPECT_TRUE(log.Contains("failed to restore application of V1"));

  // With debugging on the work folder stays.
  WriteFile("/usr/korr/etc/bkptask/debug", "");
  korr::testing::RemoveTree("/usr/korr/etc/bkptask/app_restore_fail");
  local.Reset();
  // With the debug file present, the work folder named at argv[12] is left in place.
  ASSERT_EQ(RestoreAppV1Local(apps, false, "/volume1", "t1", "2", progress, "enu"), 0);
  EXPECT_TRUE(PathExists(Only(local)[12]));

  // Canceled before: no tool runs.
  remote.Reset();
  local.Reset();
  // When the flag is set before the call, both layouts return -1 without running their tool.
  // TearDown clears the flag.
  RestoreCancelFlagSet(SIGTERM);
  EXPECT_EQ(RestoreAppV1Remote(apps, true, 6, repository_, "2", progress, "enu"), -1);
  EXPECT_EQ(RestoreAppV1Local(apps, true, "/volume1", "t1", "2", progress, "enu"), -1);
  EXPECT_TRUE(log.Contains("restore app canceled, before app restore"));
  EXPECT_TRUE(remote.Calls().empty());
  EXPECT_TRUE(local.Calls().empty());
}

}  // namespace
