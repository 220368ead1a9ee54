// Versions and target folders end to end: webapi-call loads the module as
// the host does, and every reply is checked against the schema of its API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module_call.h"
#include "schema_checker.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;
using module_testing::Compact;

constexpr const char *kVersion = "KORR.Backup.Version";

// Requests go through the webapi-call program with the built module, so each reply is the text the
// host would get, parsed back to JSON.
class VersionEndToEndTest : public LocalVolumeTest {
 protected:
  // The test sets TZ, so it is cleared before the base tear-down, leaving later tests on the
  // default zone.
  void TearDown() override {
    unsetenv("TZ");
    LocalVolumeTest::TearDown();
  }
  // One request through webapi-call; the reply must fit `schema`.
  Json::Value Api(const std::string &api, int version, const std::string &method,
                  const std::string &params, const char *schema) {
    int status = -1;
    std::string out = korr::testing::RunOutput(
        {KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, api, std::to_string(version), method, params},
        &status);
    Json::Value reply = module_testing::Parse(out);
    // The checker reads the reply from a file. It answers an empty string when the reply fits the
    // named schema; otherwise its message is printed with the raw output.
    WriteFile("/tmp/reply.json", Compact(reply));
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "")
        << api << " " << method << " " << params << "\n"
        << out;
    return reply;
  }
  static int Code(const Json::Value &reply) { return reply["error"]["code"].asInt(); }

  // One checker process serves the whole test, loaded with the version schema file; each call
  // names the definition to check against.
  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/version.schema.json"}};
};

TEST_F(VersionEndToEndTest, VersionsAndTargetFoldersThroughWebApiCall) {
  MountVolume();
  // The delete log is checked for v1's time, 1704164645, written in UTC.
  setenv("TZ", "UTC0", 1);  // the times in the log below are UTC
  // An image repository with the target "pc" and two versions.
  KORR::Backup::Repository repository;
  ASSERT_TRUE(repository.setTransferType(KORR::Backup::Repository::SZV_TRANS_IMAGE_LOCAL));
  ASSERT_TRUE(repository.setTargetType(KORR::Backup::Repository::SZV_TARGET_IMAGE));
  repository.setName("img");
  repository.setOption(KORR::Backup::Repository::SZK_REMOTE_VOLUME, "/volume1");
  KORR::Backup::TM_ERROR_CODE error = 0;
  ASSERT_TRUE(KORR::Backup::RepoCreate(repository, 0, error));
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repository)->createTarget("pc", {}));
  const std::string target = "/volume1/@img_bkp_repo/pc";
  WriteFile(target + "/v1/version.json", R"({"time":1704164645,"status":2,"modify":7})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the list returns it as
  // the string of its digits.
  WriteFile(target + "/v2/version.json",
            R"({"time":1704250945,"status":4,"modify":9007199254740993})");
  WriteFile(target + "/v2/docs/a.txt", "aa");
  const std::string repo = std::to_string(repository.getId());
  const std::string select = R"("target_id":"pc","repo_id":)" + repo;

  // List (37): version 2 only.
  Json::Value reply = Api(kVersion, 2, "list", "{" + select + "}", "version_list");
  // v2, which has the later time, comes first, and its status 4 reads partial.
  EXPECT_EQ(reply["data"]["total"], 2);
  EXPECT_EQ(reply["data"]["version_info_list"][0]["modify"], "9007199254740993");
  EXPECT_EQ(reply["data"]["version_info_list"][0]["status"], "partial");
  // API version 1 of list is refused, and a request without a target and a repository gets its own
  // error code.
  EXPECT_EQ(Code(Api(kVersion, 1, "list", "{" + select + "}", "error")), 103);
  EXPECT_EQ(Code(Api(kVersion, 2, "list", "{}", "error")), 4437);

  // Summary (41), create (38).
  reply = Api(kVersion, 1, "summary", "{" + select + "}", "summary");
  // Start and end are the earliest and latest version times.
  EXPECT_EQ(Compact(reply["data"]),
            R"({"end_time":1704250945,"start_time":1704164645,"version_count":2})");
  Api(kVersion, 1, "create", "{" + select + R"(,"name":"n"})", "success_null");

  // Browse (40): a folder of a version; "../" refused.
  reply = Api(kVersion, 1, "list_folder",
              "{" + select + R"(,"version_id":"v2","path":"/docs","offset":0,"limit":10})",
              "file_list");
  EXPECT_EQ(reply["data"]["file_list"][0]["file_path"], "/docs/a.txt");
  EXPECT_EQ(reply["data"]["file_list"][0]["size"], 2);
  // A path that leaves the version folder is refused with the general error.
  EXPECT_EQ(Code(Api(kVersion, 1, "list_folder",
                     "{" + select + R"(,"version_id":"v2","path":"../","offset":0,"limit":10})",
                     "error")),
            4401);

  // Target folders (76).
  reply = Api("KORR.Backup.Target.Folder", 1, "list", "{" + select + R"(,"node":"pc/v2"})",
              "target_folder_list");
  // Each child's path is the node plus its name; folders are typed dir and files file.
  EXPECT_EQ(Compact(reply["data"]), R"([{"name":"docs","path":"pc/v2/docs","type":"dir"},)"
                                    R"({"name":"version.json","path":"pc/v2/version.json",)"
                                    R"("type":"file"}])");

  // Delete (39): the log names the version by its time.
  Api(kVersion, 1, "delete",
      R"({"repo_id":)" + repo + R"(,"target_id":"pc","version_id_list":["v1"]})", "success_null");
  EXPECT_FALSE(PathExists(target + "/v1"));
  EXPECT_NE(ReadFile("/var/log/korrlog/backup").find("2024-01-02 03:04:05"), std::string::npos);
  reply = Api(kVersion, 2, "list", "{" + select + "}", "version_list");
  EXPECT_EQ(reply["data"]["total"], 1);

  // A single-version target: its configuration backups.
  const int share_repo = [] {
    // A second repository, of share type, on the same volume.
    KORR::Backup::Repository local;
    local.setName("local");
    local.setTransferType(KORR::Backup::Repository::SZV_TRANS_LOCAL);
    local.setTargetType(KORR::Backup::Repository::SZV_TARGET_SHARE);
    local.setOption(KORR::Backup::Repository::SZK_REMOTE_VOLUME, "/volume1");
    local.setOption(KORR::Backup::Repository::SZK_REMOTE_SHARE, "backup");
    EXPECT_TRUE(local.save());
    return local.getId();
  }();
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(share_repo)->createTarget("pc", {}));
  // A configuration backup under @app is what a single-version target lists. Its file name is the
  // version id, and the reply fits the config_list schema.
  WriteFile("/volume1/backup/pc/@app/configbackup.bvs", "x");
  reply = Api(kVersion, 2, "list",
              R"({"target_id":"pc","repo_id":)" + std::to_string(share_repo) + "}", "config_list");
  EXPECT_EQ(reply["data"]["version_info_list"][0]["version_id"], "configbackup.bvs");
}

}  // namespace
