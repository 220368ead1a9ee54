// The application restore lists of a backup: image versions of both
// layouts, a local repository's version through a restore context, install
// states of the applications and their packages, application and framework
// errors, and the work folder of fetched descriptions.
#include <gtest/gtest.h>

#include <string>

#include "app/app_restore_list.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "platform/json_store.h"
#include "schema_checker.h"
#include "task_fixture.h"

namespace {

using KORR::Backup::Repository;
using korr::platform::JsonText;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::WriteFile;
using task_testing::CallTask;
using task_testing::Json;

// Folder of target "pc" in the image repository that ImageRepository creates; Version writes the
// versions under it.
constexpr const char *kImageTarget = "/volume1/@img_bkp_repo/pc";
// Descriptions as the image tool fetches them: one that cannot be read.
constexpr const char *kFetched = R"({
  "MariaDB": {"version": "10.3", "name": "Maria DB", "icon": "bWFyaWE=", "shares": []},
  "Wardglass": {"version": "2.0", "name": "Ward Glass", "is_beta": true,
                "shares": ["surveillance", "cam"]},
  "Broken": 5})";

// Each test gets a server package list, where Lumivane depends on PHP, and an installed package at
// 10.1, so behaviors can be install, upgrade or skip.
class AppRestoreListTest : public task_testing::TaskHandlerTest {
 protected:
  void SetUp() override {
    TaskHandlerTest::SetUp();
    // The package server offers these; MariaDB 10.1 is installed.
    WriteFile("/run/platform/pkg/server.json",
              R"({"packages":{"Lumivane":["Lumivane","PHP"],"MariaDB":["MariaDB"]}})");
    // A fetched description at 10.3 for this package therefore answers "upgrade".
    WriteFile("/var/packages/MariaDB/INFO", "version=\"10.1\"\n");
  }
  void TearDown() override {
    // Clearing the injected faults keeps a fault set by one test out of the next.
    KORR::Backup::SetFaults(Json::Value());
    TaskHandlerTest::TearDown();
  }
  // LocalRepository mounts /volume1; the image repository is then created on that volume with
  // target "pc", whose folder is kImageTarget, and its id is returned for Params.
  int ImageRepository() {
    LocalRepository("unused");  // mounts the volume
    Repository repository;
    repository.setName("img");
    repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL);
    repository.setTargetType(Repository::SZV_TARGET_IMAGE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    KORR::Backup::TM_ERROR_CODE error = 0;
    EXPECT_TRUE(KORR::Backup::RepoCreate(repository, 0, error));
    EXPECT_TRUE(KORR::Backup::TargetManager::factory(repository)
                    ->createTarget("pc", KORR::Backup::TargetInfo{}));
    return repository.getId();
  }
  // A version of a target folder with these folders under it.
  static void Version(const std::string &target, const std::string &id,
                      std::initializer_list<const char *> folders) {
    // Every version gets the same time and status unless a test overwrites version.json
    // afterwards.
    WriteFile(target + "/" + id + "/version.json", R"({"time":1000,"status":2})");
    for (const char *folder : folders)
      MakeDirs(target + "/" + id + "/" + folder);
  }
  // extra is inserted before the closing brace and must begin with a comma; for example Params(3,
  // "v1") gives {"repo_id":3,"target_id":"pc","version_id":"v1"}.
  static std::string Params(int repo, const std::string &version, const std::string &extra = "") {
    return R"({"repo_id":)" + std::to_string(repo) + R"(,"target_id":"pc","version_id":")" +
           version + "\"" + extra + "}";
  }
  static std::string Compact(const Json::Value &value) {
    Json::StreamWriterBuilder writer;
    // Empty indentation gives single-line text, so a reply and a hand-written literal compare
    // regardless of the literal's line breaks and spacing.
    writer["indentation"] = "";
    return Json::writeString(writer, value);
  }
  // Each call passes a set naming only this operation with the given error.
  static void Fault(const char *operation, int error) {
    Json::Value faults;
    faults[operation]["error"] = error;
    ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  }
};

// In the older layout the folders sit directly under "@app"; "@photo" lists as Lumivane with its
// server dependency PHP, "@other" is not listed, and no versions are known, so both are empty
// strings.
TEST_F(AppRestoreListTest, OlderLayoutListsPackagesWithoutVersions) {
  const int repo = ImageRepository();
  Version(kImageTarget, "v1", {"@app/@photo", "@app/@other"});
  task_testing::Reply reply = CallTask(AppRestoreList_v2, Params(repo, "v1"));
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(Compact(reply.data),
            Compact(Json(R"({"app_list":[{"behavior":"install","depend":{"app_list":[
              {"behavior":"install","disabled":false,"id":"PHP","name":"PHP","version":""}],
              "share_list":[]},"disabled":false,"id":"Lumivane","is_beta":false,
              "name":"Lumivane","version":""}]})")));

  // The install list of the same version: the dependency first.
  reply = CallTask(AppRestoreListInstall_v1, Params(repo, "v1", R"(,"app_list":["Lumivane"])"));
  ASSERT_TRUE(reply.success) << reply.code;
  // The install list puts the dependency before the package that needs it.
  EXPECT_EQ(Compact(reply.data), Compact(Json(R"({"app_list":[
      {"behavior":"install","disabled":false,"id":"PHP","name":"PHP","version":""},
      {"behavior":"install","disabled":false,"id":"Lumivane","name":"Lumivane","version":""}]})")));
}

TEST_F(AppRestoreListTest, NewerLayoutFetchesDescriptionsIntoAWorkFolder) {
  const int repo = ImageRepository();
  Version(kImageTarget, "v2", {"@app/@Application/MariaDB", "@app/@Application/Wardglass"});
  korr::testing::FakeProgram tool("/usr/korr/bin/korrimgbkp");
  // The fake writes kFetched into the folder given as argument 12, which is the work folder
  // checked below.
  tool.WritesFile({12}, kFetched, "@Application");

  // Wardglass is skipped with error_code 1 because the server does not offer it, and the
  // unreadable "Broken" entry comes back with error_code 2 and only its id as name.
  task_testing::Reply reply = CallTask(AppRestoreList_v2, Params(repo, "v2"));
  ASSERT_TRUE(reply.success) << reply.code;
  // MariaDB is installed in an older version; the server does not offer
  // Wardglass; the unreadable description is an application error.
  EXPECT_EQ(Compact(reply.data), Compact(Json(R"({"app_list":[
      {"behavior":"upgrade","depend":{"app_list":[],"share_list":[]},"disabled":false,
       "id":"MariaDB","is_beta":false,"name":"Maria DB","version":"10.3"},
      {"behavior":"skip","depend":{"app_list":[],"share_list":["surveillance","cam"]},
       "disabled":true,"error_code":1,"id":"Wardglass","is_beta":true,"name":"Ward Glass",
       "version":"2.0"},
      {"behavior":"skip","disabled":true,"error_code":2,"id":"Broken","name":"Broken"}]})")));
  // The tool was asked for the descriptions only, into a work folder that is
  // gone again; the icons are in the store under (id, version).
  const auto calls = tool.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto &argv = calls[0].argv;
  // Thirteen arguments, the last being a fresh work folder under /volume1/@tmp.
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(argv[12].rfind("/volume1/@tmp/korr_app_", 0), 0u) << argv[12];
  // An empty @tmp after the call shows that the work folder was removed.
  EXPECT_EQ(ListDir("/volume1/@tmp"), std::vector<std::string>{});
  // The description's icon ends up in the icon store under the package id and the fetched version,
  // as the text compared here.
  EXPECT_EQ(ReadFile(KORR::Backup::KORRAppBkpIconTmpPathGet("MariaDB", "10.3")), "maria");

  // The install list for a package without dependencies holds only that package, with the same
  // upgrade behavior.
  reply = CallTask(AppRestoreListInstall_v1, Params(repo, "v2", R"(,"app_list":["MariaDB"])"));
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(Compact(reply.data), Compact(Json(R"({"app_list":[
      {"behavior":"upgrade","disabled":false,"id":"MariaDB","name":"Maria DB",
       "version":"10.3"}]})")));

  // With the debug switch on, the work folder stays.
  WriteFile("/usr/korr/etc/bkptask/debug", "");
  ASSERT_TRUE(CallTask(AppRestoreList_v2, Params(repo, "v2")).success);
  // With the debug file present, one work folder stays behind in @tmp.
  EXPECT_EQ(ListDir("/volume1/@tmp").size(), 1u);
}

TEST_F(AppRestoreListTest, EmptyApplicationFolderListsOnlyErrors) {
  const int repo = ImageRepository();
  Version(kImageTarget, "v3", {"@app/@Application"});
  task_testing::Reply reply = CallTask(AppRestoreList_v2, Params(repo, "v3"));
  ASSERT_TRUE(reply.success) << reply.code;
  // An "@Application" folder with no subfolders answers success with an empty list.
  EXPECT_EQ(Compact(reply.data), R"({"app_list":[]})");
}

TEST_F(AppRestoreListTest, FailuresAnswerTheirCodes) {
  const int repo = ImageRepository();
  Version(kImageTarget, "v1", {"@app/@photo"});
  Version(kImageTarget, "v2", {"@app/@Application/MariaDB"});
  korr::testing::FakeProgram tool("/usr/korr/bin/korrimgbkp");
  tool.WritesFile({12}, kFetched, "@Application");
  struct Case {
    const char *operation;  // the library call made to fail
    int error;
    const char *version;
    int list_code;
    int install_code;
  };
  // Each case fails one library call; restoreListApplication errors 13, 17, 20 and 21 answer
  // distinct codes, while 15 and 30 both answer 4401, the same code as the bad parameters below.
  // Faults in the description fetch (v2) hit the list and the install calls alike, and a code of 0
  // is expected from the call the faulted operation does not belong to.
  const Case cases[] = {
      {"restoreListApplication", 13, "v1", 4493, 0},
      {"restoreListApplication", 17, "v1", 4484, 0},
      {"restoreListApplication", 20, "v1", 4497, 0},
      {"restoreListApplication", 21, "v1", 4494, 0},
      {"restoreListApplication", 15, "v1", 4401, 0},
      {"restoreListApplication", 30, "v1", 4401, 0},
      {"restoreListInstallApplication", 20, "v1", 0, 4401},
      {"KORRSearchAppTmpVolume", 1, "v2", 4494, 4494},
      {"KORRAppTmpPathGetByVolume", 28, "v2", 4497, 4497},
      {"KORRAppTmpPathGetByVolume", 13, "v2", 4401, 4401},
  };
  for (const Case &c : cases) {
    Fault(c.operation, c.error);
    task_testing::Reply list = CallTask(AppRestoreList_v2, Params(repo, c.version));
    EXPECT_EQ(list.code, c.list_code) << c.operation << " " << c.error;
    task_testing::Reply install =
        CallTask(AppRestoreListInstall_v1, Params(repo, c.version, R"(,"app_list":["MariaDB"])"));
    EXPECT_EQ(install.code, c.install_code) << c.operation << " " << c.error;
  }
  // The faults are cleared so the parameter checks below run without injected errors.
  KORR::Backup::SetFaults(Json::Value());
  // A version without a readable "@app", an unknown repository, bad types.
  EXPECT_EQ(CallTask(AppRestoreList_v2, Params(repo, "nosuch")).code, 4401);
  EXPECT_EQ(CallTask(AppRestoreList_v2, R"({"repo_id":999,"target_id":"pc"})").code, 4401);
  EXPECT_EQ(CallTask(AppRestoreList_v2, R"({"repo_id":)" + std::to_string(repo) +
                                            R"(,"target_id":"pc","version_id":5})")
                .code,
            4401);
  // An app_list that is a string rather than an array answers 4400, which is kept apart from 4401.
  EXPECT_EQ(CallTask(AppRestoreListInstall_v1, Params(repo, "v1", R"(,"app_list":"MariaDB")")).code,
            4400);
}

TEST_F(AppRestoreListTest, LocalRepositoryListsTheNewestVersionThroughAContext) {
  const int repo = LocalRepository();
  const std::string target = "/volume1/backup/pc";
  ASSERT_TRUE(
      KORR::Backup::TargetManager::factory(repo)->createTarget("pc", KORR::Backup::TargetInfo{}));
  // Only the first version is created without a version.json overwrite, so it keeps the shared
  // time 1000.
  Version(target, "20260101-000000", {"@app/@mysql"});
  Version(target, "20260102-000000", {"@app/@Application/Lumivane"});
  // For a local repository the description is read straight from the version's own INFO file, with
  // no image tool involved.
  WriteFile(target + "/20260102-000000/@app/@Application/Lumivane/INFO",
            R"({"version":"3.1","name":"Lumi Vane","shares":["photo"]})");
  // The later time makes this the version chosen when no version_id is given.
  WriteFile(target + "/20260102-000000/version.json", R"({"time":2000,"status":2})");
  task_testing::Reply reply = CallTask(
      AppRestoreList_v2, R"({"repo_id":)" + std::to_string(repo) + R"(,"target_id":"pc"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(Compact(reply.data), Compact(Json(R"({"app_list":[{"behavior":"install","depend":{
      "app_list":[{"behavior":"install","disabled":false,"id":"PHP","name":"PHP","version":""}],
      "share_list":["photo"]},"disabled":false,"id":"Lumivane","is_beta":false,
      "name":"Lumi Vane","version":"3.1"}]})")));
  reply = CallTask(AppRestoreListInstall_v1, R"({"repo_id":)" + std::to_string(repo) +
                                                 R"(,"target_id":"pc","app_list":["Lumivane"]})");
  ASSERT_TRUE(reply.success) << reply.code;
  // Two entries: the PHP dependency and Lumivane.
  EXPECT_EQ(reply.data["app_list"].size(), 2u);
  // A target whose newest version holds no application data.
  Version(target, "20260103-000000", {});
  // Once the newest version, by time, holds no "@app", the list fails with 4401 instead of falling
  // back to an older version.
  WriteFile(target + "/20260103-000000/version.json", R"({"time":3000,"status":2})");
  EXPECT_EQ(
      CallTask(AppRestoreList_v2, R"({"repo_id":)" + std::to_string(repo) + R"(,"target_id":"pc"})")
          .code,
      4401);
}

TEST_F(AppRestoreListTest, OptionTreeOfThePagesListHoldsInstalledApplications) {
  for (const char *package : {"Lumivane", "Wardglass"})
    MakeDirs(std::string("/var/packages/") + package);
  // The list mixes well-formed entries with malformed ones (a numeric name, a bare number, a
  // nested array); the fixture tree is the expected answer to all of them, given that the Lumivane
  // and Wardglass packages exist.
  const char *apps = R"([{"name":"photo"},
      {"name":"surveillance","depend_shares":["surveillance","cam"]},
      {"name":"mysql","depend_shares":[]}, {"name":"blog"}, {"name":7}, 5, ["photo"]])";
  task_testing::Reply reply =
      CallTask(AppRestoreList_v1, std::string(R"({"node":"app_root","app_list":)") + apps + "}");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data, Json(ReadFile(KORR_BACKUP_FIXTURES "/app_restore_tree.json")))
      << JsonText(reply.data);
  // Another node, or a list that is no array, gives an empty tree.
  for (const char *params :
       {R"({"node":"root","app_list":[{"name":"photo"}]})", R"({"app_list":[{"name":"photo"}]})",
        R"({"node":"app_root","app_list":{"name":"photo"}})", R"({"node":"app_root"})",
        R"({"node":5})"}) {
    // Each of these answers success with an empty array rather than an error.
    reply = CallTask(AppRestoreList_v1, params);
    EXPECT_TRUE(reply.success) << params;
    EXPECT_EQ(JsonText(reply.data), "[]") << params;
  }
}

TEST_F(AppRestoreListTest, ListsThroughWebApiCall) {
  const int repo = ImageRepository();
  Version(kImageTarget, "v2", {"@app/@Application/MariaDB"});
  korr::testing::FakeProgram tool("/usr/korr/bin/korrimgbkp");
  tool.WritesFile({12}, kFetched, "@Application");
  MakeDirs("/var/packages/Lumivane");
  // One checker process serves every check; Check returns an empty string when the reply file
  // matches the named schema.
  SchemaChecker checker({"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                         KORR_BACKUP_SCHEMAS "/app_source.schema.json"});
  struct Case {
    const char *version;
    const char *method;
    std::string params;
    const char *schema;
  };
  const Case cases[] = {
      {"1", "list", R"({"node":"app_root","app_list":[{"name":"photo"}]})", "restore_tree"},
      {"2", "list", Params(repo, "v2"), "restore_apps"},
      {"1", "list_install", Params(repo, "v2", R"(,"app_list":["MariaDB"])"), "install_packages"},
      {"2", "list", R"({"repo_id":999,"target_id":"pc"})", "error"},
  };
  for (const Case &c : cases) {
    int status = -1;
    // Each case runs the handler through the web API call program, so the checked reply is the
    // full output text and not the handler's in-process data.
    std::string out =
        korr::testing::RunOutput({KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, "KORR.Backup.App.Restore",
                                  c.version, c.method, c.params},
                                 &status);
    WriteFile("/tmp/reply.json", out);
    // Even the unknown repository's reply must match the "error" schema.
    EXPECT_EQ(checker.Check({c.schema, "/tmp/reply.json"}), "") << c.method << " " << out;
  }
}

TEST(AppBehavior, InstallStatesSetDisabledAndBehavior) {
  const char *const expected[] = {
      R"({"behavior":"skip","disabled":true})",     R"({"behavior":"skip","disabled":false})",
      R"({"behavior":"install","disabled":false})", R"({"behavior":"reinstall","disabled":false})",
      R"({"behavior":"upgrade","disabled":false})",
  };
  // States 0 to 4 map in order to skip disabled, skip, install, reinstall and upgrade.
  for (int state = 0; state <= 4; ++state) {
    Json::Value node(Json::objectValue);
    AppBehaviorSet(state, node);
    EXPECT_EQ(JsonText(node), expected[state]) << state;
  }
  Json::Value node(Json::objectValue);
  node["behavior"] = "kept";
  // States 5 and -1 leave the node unchanged, so an existing behavior stays and no "disabled" key
  // is added.
  AppBehaviorSet(5, node);
  AppBehaviorSet(-1, node);
  EXPECT_EQ(JsonText(node), R"({"behavior":"kept"})");
}

}  // namespace
