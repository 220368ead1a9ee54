// "KORR.Backup.App.Backup" and the checks of "KORR.Backup.App.Restore" end to
// end: webapi-call loads the module as the host does, and every reply is
// checked against the schema of its method.
#include <string>
#include <vector>

#include "app_fixture.h"
#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/run_output.h"
#include "local_volume_fixture.h"
#include "module_call.h"
#include "platform/netbkp.h"
#include "schema_checker.h"

namespace {

using app_testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::WriteFile;
using module_testing::Compact;

// The two API names the tests call; the mysql_check and surveillance_check rows of both are
// checked against each other.
constexpr const char *kBackup = "KORR.Backup.App.Backup";
constexpr const char *kRestore = "KORR.Backup.App.Restore";

class AppBackupEndToEndTest : public app_testing::AppTest {
 protected:
  // One request through webapi-call; the reply must fit `schema`.
  Json::Value Api(const char *api, int version, const std::string &method,
                  const std::string &params, const char *schema,
                  const std::vector<std::string> &extra = {}) {
    // The request as webapi-call takes it: the program, the module, the API, its version as text,
    // the method and the JSON parameters; `extra` adds options such as "--demo".
    std::vector<std::string> argv{
        KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, api, std::to_string(version), method, params};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int status = -1;
    // The exit status is not checked; only the reply printed on standard output counts.
    Json::Value reply = module_testing::Parse(korr::testing::RunOutput(argv, &status));
    const std::string text = Compact(reply);
    // The checker reads the reply from a file and checks it against the named definition of the
    // one schema file. The reply is returned even when the check fails, so the caller's own
    // expectations still run.
    WriteFile("/tmp/reply.json", text);
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "") << method << ": " << text;
    return reply;
  }
  // Reads 0 when the reply has no error member, because jsoncpp converts a missing member to 0.
  static int Code(const Json::Value &reply) { return reply["error"]["code"].asInt(); }
  // The database application enabled, and a volume for the restore.
  void EnabledDatabaseOnAVolume() {
    MakeDirs("/var/packages/MariaDB");
    WriteFile("/var/packages/MariaDB/enabled", "");
    MountDataVolume(1);
    // The state file names /volume1 for the entry "7"; the tests below that pass need both the
    // enabled marker and this file.
    WriteFile(KORR_NETBKP_STATE_FILE, R"({"services":{"7":{"volume":"/volume1"}}})");
  }
  // The ids of the top-level nodes in the order of the reply, so that a test checks the order as
  // well as the set.
  static std::vector<std::string> Ids(const Json::Value &reply) {
    std::vector<std::string> ids;
    for (const auto &node : reply["data"])
      ids.push_back(node["id"].asString());
    return ids;
  }

  // One checker process serves every request of a test; each Check names a definition in
  // app_backup.schema.json, such as "list_v1", "error" or "success_null".
  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/app_backup.schema.json"}};
};

TEST_F(AppBackupEndToEndTest, ListsThroughWebApiCall) {
  // Row 53: only the root node has children.
  for (const char *params : {"{}", R"({"node":"photo"})"})
    EXPECT_EQ(Api(kBackup, 1, "list", params, "list_v1")["data"].size(), 0u) << params;
  // A node given as an array instead of a string is refused with 4400.
  EXPECT_EQ(Code(Api(kBackup, 1, "list", R"({"node":["app_root"]})", "error")), 4400);

  // The database package has only its folder and no enabled marker, yet it is listed as "mysql".
  MakeDirs("/var/packages/MariaDB");
  InstallPhoto();
  InstallSurveillance("1.0\n", "surveillance\nrecords\n");
  AddShare("surveillance", "/volume1/surveillance");
  AddShare("records", "/volume1/records");
  const std::string root = R"({"node":"app_root"})";
  // Without its share "photo" the photo application is left out.
  Json::Value reply = Api(kBackup, 1, "list", root, "list_v1");
  EXPECT_EQ(Ids(reply), (std::vector<std::string>{"mysql", "surveillance"}));
  AddShare("photo", "/volume1/photo");
  reply = Api(kBackup, 1, "list", root, "list_v1");
  ASSERT_EQ(Ids(reply), (std::vector<std::string>{"mysql", "photo", "surveillance"}));
  EXPECT_EQ(Compact(reply["data"][0]["depend"]),
            R"({"children":false,"parent":false,"shares":[]})");
  EXPECT_EQ(reply["data"][0]["children"][0]["id"], "mysql_pwd");
  // The photo entry's first child depends on the node "photo" and not on a share.
  EXPECT_EQ(Compact(reply["data"][1]["children"][0]["depend"]),
            R"({"children":false,"nodes":["photo"],"parent":false})");
  const Json::Value &surveillance = reply["data"][2];
  // The share names come from the tool's "-n" output, in the order it printed them.
  EXPECT_EQ(Compact(surveillance["depend"]["shares"]), R"(["surveillance","records"])");
  EXPECT_EQ(Compact(surveillance["children"][0]["text_param"]), R"(["surveillance","records"])");
  EXPECT_EQ(Compact(surveillance["children"][0]["qtip_param"]), R"(["surveillance","records"])");
}

TEST_F(AppBackupEndToEndTest, ListsThroughWebApiCallVersion2) {
  // The applications of the first version's list are here too.
  MakeDirs("/var/packages/MariaDB");
  InstallPhoto();
  InstallSurveillance("1.0\n", "surveillance\nrecords\n");
  AddShare("surveillance", "/volume1/surveillance");
  AddShare("records", "/volume1/records");
  AddShare("photo", "/volume1/photo");

  // Row 54: nothing to back up needs no volume; something does.
  EXPECT_EQ(Api(kBackup, 2, "list", "{}", "list_v2")["data"].size(), 0u);
  WriteFile(
      "/var/packages/Lumivane/INFO",
      "version=\"1.2\"\ndisplayname=\"Lumi Vane\"\nbackup=\"yes\"\nbackup_shares=\"photo\"\n");
  WriteFile("/var/packages/Lumivane/PACKAGE_ICON.PNG", "icon");
  // Once an application asks for a backup, the list fails with 4494 until a volume is mounted.
  EXPECT_EQ(Code(Api(kBackup, 2, "list", "{}", "error")), 4494);
  MountDataVolume(1);
  Json::Value reply = Api(kBackup, 2, "list", "{}", "list_v2");
  // The entry's shares come from backup_shares in the package's INFO file.
  EXPECT_EQ(Compact(reply["data"]),
            R"([{"depend":{"share_list":["photo"]},"disable":true,"id":"Lumivane",)"
            R"("is_beta":false,"name":"Lumi Vane","version":"1.2"}])");
  // The list copies the package icon to the temporary path for that name and version.
  EXPECT_EQ(korr::testing::ReadFile(KORR::Backup::KORRAppBkpIconTmpPathGet("Lumivane", "1.2")),
            "icon");
  Json::Value faults;
  // A fault set on backupListApplication makes the list reply with 4401.
  faults["backupListApplication"]["error"] = 1;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(Code(Api(kBackup, 2, "list", "{}", "error")), 4401);
}

TEST_F(AppBackupEndToEndTest, ChecksThroughWebApiCall) {
  FakeProgram client(app_testing::kMysqlClient);
  // The fake client exits 1 unless MYSQL_PWD holds exactly the right password, and then exits 0.
  client.ExitCode(1).WhenEnv("MYSQL_PWD", "right \"one\"", 0);
  MakeDirs("/var/packages/MariaDB");
  const std::string right = R"({"mysql_pwd":"right \"one\""})";
  // Rows 55 and 60: one handler.
  for (const char *api : {kBackup, kRestore}) {
    // Names the API in any failure of this pass of the loop.
    SCOPED_TRACE(api);
    EXPECT_EQ(Code(Api(api, 1, "mysql_check", right, "error")), 4426);
    EXPECT_EQ(Code(Api(api, 1, "mysql_check", right, "error", {"--demo"})), 116);
  }
  WriteFile("/var/packages/MariaDB/enabled", "");
  // Once the package is enabled, but with no volume or state file, the reply becomes 4427.
  EXPECT_EQ(Code(Api(kBackup, 1, "mysql_check", right, "error")), 4427);
}

TEST_F(AppBackupEndToEndTest, ChecksThroughWebApiCallMysqlPassword) {
  FakeProgram client(app_testing::kMysqlClient);
  client.ExitCode(1).WhenEnv("MYSQL_PWD", "right \"one\"", 0);
  const std::string right = R"({"mysql_pwd":"right \"one\""})";
  EnabledDatabaseOnAVolume();
  // A wrong password, one with a trailing newline, one with text after a NUL, and no password at
  // all are each refused with 4415.
  for (const char *params : {R"({"mysql_pwd":"wrong"})", R"({"mysql_pwd":"right \"one\"\n"})",
                             R"({"mysql_pwd":"right \"one\"\u0000x"})", R"({})"})
    EXPECT_EQ(Code(Api(kRestore, 1, "mysql_check", params, "error")), 4415) << params;
  // No refused password may leave a password file behind.
  EXPECT_FALSE(PathExists("/etc/mysql.pass"));
  EXPECT_EQ(Code(Api(kBackup, 1, "mysql_check", R"({"mysql_pwd":7})", "error")), 4400);
  // Only the right password succeeds, and it is stored exactly as it was sent, quotes included.
  Api(kRestore, 1, "mysql_check", right, "success_null");
  char stored[769];
  ASSERT_EQ(KORRBackupMySQLPassGet(stored, sizeof stored), 0);
  EXPECT_EQ(std::string(stored), "right \"one\"");
}

TEST_F(AppBackupEndToEndTest, ChecksThroughWebApiCallSurveillance) {
  FakeProgram client(app_testing::kMysqlClient);
  client.ExitCode(1).WhenEnv("MYSQL_PWD", "right \"one\"", 0);
  EnabledDatabaseOnAVolume();
  // Rows 56 and 61.
  InstallSurveillance("1.4\n", "surveillance\n");
  // With version 1.4 and the database on a volume, both checks pass.
  Api(kBackup, 1, "surveillance_check", "{}", "success_null");
  Api(kRestore, 1, "surveillance_check", "{}", "success_null");
  WriteFile("/var/packages/Wardglass/enabled", "");
  // Once the surveillance package is enabled, only the restore check is refused, with 4417.
  EXPECT_EQ(Code(Api(kRestore, 1, "surveillance_check", "{}", "error")), 4417);
  // Reset drops the scripted answers, so from here only "-v" is answered, with version 2.0; both
  // checks then refuse it with 4412.
  surv_->Reset();
  surv_->When({"-v"}, 0, "2.0\n");
  EXPECT_EQ(Code(Api(kBackup, 1, "surveillance_check", "{}", "error")), 4412);
  EXPECT_EQ(Code(Api(kRestore, 1, "surveillance_check", "{}", "error")), 4412);
}

}  // namespace
