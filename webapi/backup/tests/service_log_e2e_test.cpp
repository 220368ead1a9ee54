// The service switches, the LAN server list and the backup log list end to
// end: webapi-call loads the module as the host does, and every reply is
// checked against the schema of its API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../sdk/services/tests/service_fixture.h"
#include "korr/eventlog.h"
#include "korr/testing/run_output.h"
#include "module_call.h"
#include "platform/hostscan.h"
#include "platform/log_store.h"
#include "platform/netbkp.h"
#include "schema_checker.h"

namespace {

using korr::testing::ListDir;
using korr::testing::ReadFile;
using korr::testing::WriteFile;
using module_testing::Compact;

class ServiceLogEndToEndTest : public korr::testing::ServiceTest {
 protected:
  // ServiceTest::SetUp must run first, because the files and the img_backupd job below are written
  // into the sandbox it sets up.
  void SetUp() override {
    ServiceTest::SetUp();
    korr::testing::Descriptor img;
    // img_backupd is registered as a job that does not start by itself, so its "start/running"
    // state can only come from the version backup "set" request.
    img.upstart = {"img_backupd"};
    img.autoStart = "no";
    AddService("img_backupd", img);
    // The settings file has a hostname and no port or custom configuration keys, so "get" reports
    // the defaults: port "22" and custom configuration off.
    WriteFile("/etc/korrinfo.conf", "hostname=\"nas\"\n");
    // The network backup service already has its volume.
    WriteFile(KORR_NETBKP_STATE_FILE, R"({"services":{"3":{"volume":"/volume1"}}})");
  }

  // One request through webapi-call; the reply must fit `schema`.
  Json::Value Api(const std::string &api, const std::string &method, const std::string &params,
                  const char *schema, const std::vector<std::string> &extra = {}) {
    // `extra` adds webapi-call arguments such as "--demo". The schema check runs before the
    // caller's own expectations, so a reply that breaks its schema is reported even when the later
    // checks pass.
    auto result = module_testing::WebApiCall(KORR_BACKUP_MODULE, api, method, params, extra);
    Check(result.reply, schema);
    return result.reply;
  }
  void Check(const Json::Value &reply, const char *schema) {
    // The validator takes a schema name and a file path per request, not the reply itself. One
    // path is reused for every check, which works because Check waits for each answer before the
    // next write.
    const std::string text = Compact(reply);
    WriteFile("/tmp/reply.json", text);
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "") << text;
  }

  // This is built with the fixture, before SetUp runs, but the validator process starts only at
  // the first Check, when the sandbox exists. The schema file is its last argument, and each
  // request names a schema such as "network_backup".
  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/service_log.schema.json"}};
};

constexpr const char *kNetworkApi = "KORR.Backup.Service.NetworkBackup";
constexpr const char *kChronwellApi = "KORR.Backup.Service.Chronwell";
constexpr const char *kVersionApi = "KORR.Backup.Service.VersionBackup";

// One test per service, each on a unit of its own: no test makes more than
// a few requests.
TEST_F(ServiceLogEndToEndTest, ServiceSwitchesThroughWebApiCall) {
  // Rows 0 and 1.
  Json::Value reply = Api(kNetworkApi, "get", "{}", "network_backup");
  // Port "22" is a string, like the port sent in "set".
  EXPECT_EQ(Compact(reply["data"]),
            R"({"enable":false,"enable_custom_config":false,"rsync_sshd_port":"22"})");
  Api(kNetworkApi, "set", R"({"enable":true,"rsync_sshd_port":"2222"})", "success_null");
  reply = Api(kNetworkApi, "get", "{}", "network_backup");
  EXPECT_EQ(Compact(reply["data"]),
            R"({"enable":true,"enable_custom_config":false,"rsync_sshd_port":"2222"})");
  // With "--demo", webapi-call refuses "set" with code 116, and the reply fits the "error" schema.
  reply = Api(kNetworkApi, "set", R"({"enable":false})", "error", {"--demo"});
  EXPECT_EQ(reply["error"]["code"], 116);
  // A port carrying shell text is refused as a bad parameter (4400), and nothing is written.
  reply = Api(kNetworkApi, "set", R"({"enable":true,"rsync_sshd_port":"22;reboot"})", "error");
  EXPECT_EQ(reply["error"]["code"], 4400);
}

TEST_F(ServiceLogEndToEndTest, ServiceSwitchesThroughWebApiCallChronwell) {
  // Rows 2 and 3.
  EXPECT_EQ(Api(kChronwellApi, "get", "{}", "enable")["data"]["enable"], false);
  Api(kChronwellApi, "set", R"({"enable":true})", "success_null");
  EXPECT_EQ(Api(kChronwellApi, "get", "{}", "enable")["data"]["enable"], true);
  // The Chronwell switch is stored as this one line of its server configuration file.
  EXPECT_EQ(ReadFile("/usr/korr/etc/chronwell/server.conf"), "enable_server=yes\n");
}

TEST_F(ServiceLogEndToEndTest, ServiceSwitchesThroughWebApiCallVersionBackup) {
  // Rows 4 and 5.
  EXPECT_EQ(Api(kVersionApi, "get", "{}", "enable")["data"]["enable"], false);
  Api(kVersionApi, "set", R"({"enable":true})", "success_null");
  EXPECT_EQ(Api(kVersionApi, "get", "{}", "enable")["data"]["enable"], true);
  EXPECT_EQ(JobState("img_backupd"), "start/running");
}

TEST_F(ServiceLogEndToEndTest, ServersAndLogsThroughWebApiCall) {
  // Row 74.
  WriteFile(KORR_HOSTSCAN_FOUND_FILE, "nas-b 10.0.0.2\nnas-a 10.0.0.1\n");
  // The list is sorted by name: nas-a comes first even though the scan file lists nas-b first.
  Json::Value reply = Api("KORR.Backup.Server", "list", "{}", "host_list");
  EXPECT_EQ(Compact(reply["data"]), R"({"host_list":[{"host":"nas-a","ip":"10.0.0.1"},)"
                                    R"({"host":"nas-b","ip":"10.0.0.2"}]})");

  // Row 45.
  std::string lines;
  // There are 200 entries. Every third one has "3" in its first field, the others "1". The time is
  // 10:MM:SS from i / 60 and i % 60, zero-padded. For example, i = 61 gives "1\tbkp\t2026/03/01
  // 10:01:01\tnas\tadmin\tTask 61".
  for (int i = 0; i < 200; ++i)
    lines += std::string(i % 3 == 0 ? "3" : "1") +
             "\tbkp\t2026/03/01 10:" + (i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
             (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "\tnas\tadmin\tTask " +
             std::to_string(i) + "\n";
  WriteFile(KORR_LOG_STORE_DIR "/backup", lines);
  // This entry does not contain the keyword, so it cannot add to the expected total.
  WriteFile(KORR_LOG_STORE_DIR "/netbackup", "2\tnb\t2026/03/02 00:00:00\tnas\tbob\tslow link\n");
  const std::string params = R"({"offset":10,"limit":5,"filter_keyword":"task 1"})";
  reply = Api("KORR.Backup.Log", "list", params, "log_list");
  // "Task 1", "Task 10".."Task 19" and "Task 100".."Task 199": 111 entries.
  EXPECT_EQ(reply["data"]["total"], 111);
  // The reply's offset is the request's 10 plus the 5 entries returned: 15, where the next page
  // starts.
  EXPECT_EQ(reply["data"]["offset"], 15);
  EXPECT_EQ(reply["data"]["log_list"].size(), 5u);

  // Two requests at once: each its own export, the same answer.
  const std::string command = std::string(
      "\"$0\" \"$1\" KORR.Backup.Log 1 list \"$2\" >/tmp/a.json &"
      "\"$0\" \"$1\" KORR.Backup.Log 1 list \"$2\" >/tmp/b.json;"
      "wait");
  // Starting at -1 makes the ASSERT fail if RunOutput never sets the status.
  int status = -1;
  // In the shell script, $0 is webapi-call, $1 the module and $2 the same parameters. The first
  // call runs in the background while the second runs, and "wait" holds the script until both have
  // ended.
  korr::testing::RunOutput({"/bin/sh", "-c", command, KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, params},
                           &status);
  ASSERT_EQ(status, 0);
  for (const char *file : {"/tmp/a.json", "/tmp/b.json"}) {
    Json::Value other = module_testing::Parse(ReadFile(file));
    Check(other, "log_list");
    // Running at the same time changes nothing: each reply equals the single request's reply.
    EXPECT_EQ(other, reply) << file;
  }
  for (const std::string &name : ListDir("/tmp"))
    EXPECT_NE(name.rfind("korrlog", 0), 0u) << name;
}

}  // namespace
