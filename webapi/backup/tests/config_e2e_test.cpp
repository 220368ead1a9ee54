// Configuration backup and restore end to end: webapi-call loads the module
// as the host does, every reply is checked against the schema of its API,
// the workers run as forked processes and the archive goes through the real
// tar, gzip and gunzip.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "confbkp/confbkp.h"
#include "confbkp/config_webapi.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/option_tree.h"
#include "handler_call.h"
#include "korr/group.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"
#include "platform/account.h"
#include "platform/call_log.h"
#include "platform/json_store.h"
#include "platform/korracl.h"
#include "platform/share_ops.h"
#include "platform/space_build.h"
#include "schema_checker.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::ImportTaskMgr;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using module_testing::Compact;

constexpr const char *kConfigBackup = "KORR.Backup.Config.Backup";
constexpr const char *kConfigRestore = "KORR.Backup.Config.Restore";
constexpr const char *kUpload = "/run/webapi/upload";

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The body of a file reply: what follows the headers.
std::string Body(const std::string &reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::vector<std::string> ImportTasks() {
  std::vector<std::string> ids;
  for (const auto &id : KXM::TaskMgr(ImportTaskMgr::kOwner).getAllTaskId("confbkp_restore_"))
    ids.push_back(id.asString());
  return ids;
}

// The lines of an account file, sorted, each without its last field.
std::vector<std::string> Accounts(const std::string &file) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = file.substr(start, end - start);
    lines.push_back(line.substr(0, line.rfind(':')));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct StatusCase {
  const char *name;
  pid_t pid;  // 0: none
  bool finished;
  int err;   // 0: none
  int code;  // 0: success
  bool removed;
};

class ConfigApiTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    ASSERT_EQ(sethostname("nas-01", 6), 0);
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100:Alice:/var/services/homes/alice:/bin/sh\n"
              "bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
              "alice:$6$salt$hash:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n",
              0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,alice,bob\nadministrators:x:101:admin\n"
              "staff:x:1040:alice\n");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/etc.defaults/korrinfo.conf",
              "maxaccounts=\"100\"\nmaxgroups=\"100\"\nmaxshares=\"100\"\n");
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    // A unit in a workgroup, as the domain row reads it.
    WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = WORK\n\tsecurity = user\n");
    WriteFile("/etc/exports", "");
    // The PHP settings the web service row saves.
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              "[12100000]\n12100041=\"Configuration backup downloaded\"\n");
  }

  struct Reply {
    int status;
    std::string out;
    Json::Value json;
  };

  // One request through webapi-call; the reply must fit `schema` (none for
  // a file reply or a request without answer).
  Reply Api(const char *api, int version, const std::string &method, const std::string &params,
            const char *schema, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, api, std::to_string(version), method, params};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Reply reply{-1, "", Json::Value()};
    reply.out = RunOutput(argv, &reply.status);
    if (schema != nullptr)
      Check(reply, schema, method + " " + params);
    return reply;
  }
  void Check(Reply &reply, const char *schema, const std::string &what) {
    reply.json = module_testing::Parse(reply.out);
    WriteFile("/tmp/reply.json", Compact(reply.json));
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "") << what << ": " << reply.out;
  }

  // A start request of `api` whose worker has ended when this returns: this
  // process reaps what the request leaves running and waits for it, the
  // definite end of the work; then the reply must fit `schema`.
  Reply StartToTheEnd(const char *api, const std::string &params, const char *schema,
                      std::vector<std::string> extra = {}) {
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Reply reply = Api(api, 1, "start", params, nullptr, std::move(extra));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (wait(nullptr) > 0) {
    }
    Check(reply, schema, std::string("start ") + params);
    return reply;
  }
  static int Code(const Reply &reply) { return reply.json["error"]["code"].asInt(); }

  // A backup through start and status; the task id once it has finished.
  std::string FinishedBackup() {
    Reply start = StartToTheEnd(kConfigBackup, "{}", "task_id");
    const std::string id = start.json["data"]["task_id"].asString();
    const std::string params = R"({"task_id":")" + id + R"("})";
    EXPECT_EQ(Api(kConfigBackup, 1, "status", params, "backup_status").json["data"]["finish"],
              true);
    return id;
  }

  // The archive of a finished backup, downloaded into `path`.
  std::string Download(const std::string &id, const std::string &path) {
    Api(kConfigBackup, 1, "download", R"({"task_id":")" + id + R"("})", nullptr,
        {"--output", "/tmp/download"});
    const std::string whole = ReadFile("/tmp/download");
    WriteFile(path, Body(whole), 0600);
    return whole;
  }

  // The archive "/volume1/out/nas.bvs" uploaded: its import task's id.
  std::string UploadedWithAccountsChanged() {
    Reply upload =
        Api(kConfigRestore, 1, "upload", "{}", "upload", {"--upload", "/volume1/out/nas.bvs"});
    AccountsChanged();
    return upload.json["data"]["bvs_id"].asString();
  }
  // The same, uploaded in process: stored as webapi-call's --upload stores
  // it and passed to the same handler.
  static std::string UploadedInProcess(const std::string &path = "/volume1/out/nas.bvs") {
    std::string stored, why;
    EXPECT_TRUE(korr::webapi::StoreUpload(path, &stored, &why)) << why;
    Json::Value params(Json::objectValue);
    params["bvs_file_tmp"] = stored;
    backup_testing::Reply reply =
        backup_testing::Call(ConfigRestoreUpload_v1, Compact(params), false, 0, "root");
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data["bvs_id"].asString();
  }
  // Since the backup, bob and staff got other ids here.
  static void AccountsChanged() {
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100:Alice:/var/services/homes/alice:/bin/sh\n"
              "bob:x:1031:100::/var/services/homes/bob:/bin/sh\n");
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,alice,bob\nadministrators:x:101:admin\n"
              "staff:x:1041:alice\n");
    KORRUserDbRebuild();
    KORRGroupDbRebuild();
  }

  // Replaces the host's gunzip by one that records its arguments and runs
  // the real one.
  static void RecordGunzip() {
    WriteFile("/bin/gunzip",
              "#!/bin/sh\necho \"$*\" >> /tmp/gunzip.calls\nexec /bin/gzip -d \"$@\"\n", 0755);
  }
  static std::string GunzipCalls() {
    return PathExists("/tmp/gunzip.calls") ? ReadFile("/tmp/gunzip.calls") : "";
  }

  // For each case a restore record as the case describes it: its status
  // request answers as the case says, and removes the record where it says.
  void ExpectStatuses(std::span<const StatusCase> cases) {
    for (const StatusCase &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = "confbkp_restore_" + std::to_string(&c - cases.data());
      {
        KXM::Task task(ImportTaskMgr::kOwner, id);
        task.beginUpdate();
        task.setProperty("status", "restoring_service");
        task.setProperty("percentage", 120.5);
        if (c.err != 0) {
          task.setProperty("err_code", c.err);
          task.setProperty("detail_in_log", true);
          task.setProperty("failed_services", module_testing::Parse(R"([{"id":"nfs"}])"));
        }
        ASSERT_TRUE(task.endUpdate());
        if (c.pid != 0) {
          ASSERT_TRUE(task.setCreatePid(c.pid));
        }
        if (c.finished) {
          ASSERT_TRUE(task.finish(false));
        }
      }
      const std::string params = R"({"task_id":")" + id + R"("})";
      if (c.code == 0) {
        Reply reply = Api(kConfigRestore, 1, "status", params, "restore_status");
        EXPECT_EQ(reply.json["data"]["percentage"], 100);
        EXPECT_EQ(reply.json["data"]["finish"], c.finished);
      } else {
        Reply reply = Api(kConfigRestore, 1, "status", params, "error_detail");
        EXPECT_EQ(Code(reply), c.code);
        EXPECT_EQ(reply.json["error"]["errors"]["detail_in_log"], c.err != 0);
        EXPECT_EQ(reply.json["error"]["errors"].isMember("failed_services"), c.err == 4);
      }
      EXPECT_EQ(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id), !c.removed);
    }
  }

  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/config.schema.json"}};
};

TEST_F(ConfigApiTest, BackupListStartStatusAndOneDownloadList) {
  // The services in the tree's order.
  Reply list = Api(kConfigBackup, 1, "list", "{}", "backup_list");
  KORR::Backup::OptionTree tree(nullptr, true);
  KLIBSZLIST *ids = KLIBCSzListAlloc(1024);
  ASSERT_EQ(tree.BackupServiceList(&ids, nullptr), 0);
  ASSERT_EQ(list.json["data"]["services"].size(), static_cast<unsigned>(ids->count));
  for (int i = 0; i < ids->count; ++i)
    EXPECT_EQ(list.json["data"]["services"][i]["id"], KLIBCSzListGet(ids, i));
  KLIBCSzListFree(ids);
  // A status without a task id.
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", R"({"task_id":""})", "error")), 114);
}

TEST_F(ConfigApiTest, BackupListStartStatusAndOneDownload) {
  SyslogListener log;
  const std::string id = FinishedBackup();
  KXM::Task record(ImportTaskMgr::kOwner, id);
  const std::string folder = record.getStringProperty("bvs_folder");
  EXPECT_EQ(folder.rfind("/volume1/@tmp/BKP_TEMP_", 0), 0u) << folder;
  struct stat status {};
  ASSERT_EQ(stat((folder + "tempConfig.bvs").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Named after the host and the day of the download.
  char day[16];
  time_t now = time(nullptr);
  strftime(day, sizeof(day), "%Y%m%d", localtime(&now));
  const std::string whole = Download(id, "/tmp/nas.bvs");
  EXPECT_NE(whole.find(std::string("content-disposition: attachment; filename=\"nas-01_") + day +
                       ".bvs\"\r\n"),
            std::string::npos)
      << whole.substr(0, 200);
  int tar = -1;
  EXPECT_NE(RunOutput({"/bin/tar", "-tzf", "/tmp/nas.bvs"}, &tar).find("ConfigBkp/config_info"),
            std::string::npos);
  EXPECT_EQ(tar, 0);
  EXPECT_TRUE(log.Contains("Configuration backup downloaded"));
  EXPECT_FALSE(PathExists(folder));
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));

  // Once only: a second download sends nothing, status finds no record.
  Download(id, "/tmp/again.bvs");
  EXPECT_EQ(ReadFile("/tmp/download"), "");
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", R"({"task_id":")" + id + R"("})", "error")), 4401);
}

// A backup killed before it finished leaves its archive (password hashes
// and all) in the folder its record names: the next backup sweeps it, as
// no live worker holds it. A finished backup's archive waits for its
// download.
TEST_F(ConfigApiTest, NextBackupSweepsAKilledBackupsArchive) {
  WriteFile("/volume1/@tmp/BKP_TEMP_Kill01/tempConfig.bvs", "password hashes");
  WriteFile("/volume1/@tmp/BKP_TEMP_Wait01/tempConfig.bvs", "awaiting download");
  {
    KXM::Task killed(ImportTaskMgr::kOwner, "confbkp_bkp_killed");
    killed.beginUpdate();
    killed.setProperty("bvs_folder", "/volume1/@tmp/BKP_TEMP_Kill01/");
    killed.setProperty("bvs_path", "/volume1/@tmp/BKP_TEMP_Kill01/tempConfig.bvs");
    ASSERT_TRUE(killed.endUpdate());
    ASSERT_TRUE(killed.setCreatePid(DeadPid()));
    KXM::Task waits(ImportTaskMgr::kOwner, "confbkp_bkp_waits");
    waits.beginUpdate();
    waits.setProperty("bvs_folder", "/volume1/@tmp/BKP_TEMP_Wait01/");
    waits.setProperty("bvs_path", "/volume1/@tmp/BKP_TEMP_Wait01/tempConfig.bvs");
    ASSERT_TRUE(waits.endUpdate());
    ASSERT_TRUE(waits.setCreatePid(DeadPid()));
    ASSERT_TRUE(waits.finish(false));
  }
  const std::string id = FinishedBackup();
  EXPECT_FALSE(PathExists("/volume1/@tmp/BKP_TEMP_Kill01"));
  EXPECT_EQ(ReadFile("/volume1/@tmp/BKP_TEMP_Wait01/tempConfig.bvs"), "awaiting download");
  const std::string folder = KXM::Task(ImportTaskMgr::kOwner, id).getStringProperty("bvs_folder");
  EXPECT_TRUE(PathExists(folder + "tempConfig.bvs")) << folder;
}

TEST_F(ConfigApiTest, FailedDeadAndRefusedBackups) {
  // A failed export: its code, and a download that sends and removes nothing.
  WriteFile("/etc/korrinfo.conf", "other=\"1\"\n");
  Reply start = StartToTheEnd(kConfigBackup, "{}", "task_id");
  const std::string id = start.json["data"]["task_id"].asString();
  const std::string params = R"({"task_id":")" + id + R"("})";
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", params, "error")), 4401);
  Download(id, "/tmp/failed.bvs");
  EXPECT_EQ(ReadFile("/tmp/download"), "");
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
}

TEST_F(ConfigApiTest, FailedDeadAndRefusedBackupsDeadAndRefused) {
  // A worker gone before it finished; a record a failed fork left without pid.
  {
    KXM::Task dead(ImportTaskMgr::kOwner, "confbkp_bkp_dead");
    ASSERT_TRUE(dead.setCreatePid(DeadPid()));
  }
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", R"({"task_id":"confbkp_bkp_dead"})", "error")),
            4401);
  WriteFile(korr::platform::FailMarkerPath("KLIBCProcFork"), "");
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "start", "{}", "error")), 4401);
  unlink(korr::platform::FailMarkerPath("KLIBCProcFork").c_str());
  for (const auto &left : KXM::TaskMgr(ImportTaskMgr::kOwner).getAllTaskId("confbkp_bkp_")) {
    KXM::Task task(ImportTaskMgr::kOwner, left.asString());
    if (task.getCreatePid() == -1) {
      EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", R"({"task_id":")" + left.asString() + R"("})",
                         "error")),
                4401);
    }
  }

  // A worker killed after it recorded its archive but before it finished:
  // the archive, maybe cut short, is not handed out.
  MakeDirs("/tmp/cut");
  WriteFile("/tmp/cut/nas.bvs", "cut short");
  {
    KXM::Task cut(ImportTaskMgr::kOwner, "confbkp_bkp_cut");
    ASSERT_TRUE(cut.setProperty("bvs_folder", "/tmp/cut"));
    ASSERT_TRUE(cut.setProperty("bvs_path", "/tmp/cut/nas.bvs"));
    ASSERT_TRUE(cut.setCreatePid(DeadPid()));
  }
  Api(kConfigBackup, 1, "download", R"({"task_id":"confbkp_bkp_cut"})", nullptr,
      {"--output", "/tmp/download"});
  EXPECT_TRUE(!PathExists("/tmp/download") ||
              ReadFile("/tmp/download").find("cut short") == std::string::npos);

  // A restore runs; a volume is being built.
  {
    KXM::Task guard("@system", "backup");
    ASSERT_TRUE(guard.setProperty("pid", static_cast<int>(getpid())));
    EXPECT_EQ(Code(Api(kConfigBackup, 1, "start", "{}", "error")), 4408);
    ASSERT_TRUE(guard.remove());
  }
  WriteFile(KORR_SPACE_BUILD_MARKER, "/volume1\n");
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "start", "{}", "error")), 4431);
  unlink(KORR_SPACE_BUILD_MARKER);
}

TEST_F(ConfigApiTest, FailedDeadAndRefusedBackupsForeignRecords) {
  // Another component's task, and a finished record naming a folder no
  // worker made: the file is sent, but only the record goes.
  {
    KXM::Task other(ImportTaskMgr::kOwner, "confbkp_restore_x");
    ASSERT_TRUE(other.setProperty("bvs_path", "/volume1/docs/f"));
    KXM::Task forged(ImportTaskMgr::kOwner, "confbkp_bkp_forged");
    forged.beginUpdate();
    forged.setProperty("bvs_folder", "/volume1/docs/");
    forged.setProperty("bvs_path", "/volume1/docs/f");
    ASSERT_TRUE(forged.endUpdate());
    ASSERT_TRUE(forged.finish(false));
  }
  WriteFile("/volume1/docs/f", "data");
  EXPECT_EQ(Code(Api(kConfigBackup, 1, "status", R"({"task_id":"confbkp_restore_x"})", "error")),
            4401);
  Download("confbkp_restore_x", "/tmp/other");
  EXPECT_EQ(ReadFile("/tmp/download"), "");
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_restore_x"));
  Download("confbkp_bkp_forged", "/tmp/forged");
  EXPECT_EQ(ReadFile("/tmp/forged"), "data");
  EXPECT_EQ(ReadFile("/volume1/docs/f"), "data");
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_bkp_forged"));
}

TEST_F(ConfigApiTest, UploadChecksRepairsAndFormats) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  RecordGunzip();

  // A clean archive: one test, no repair.
  Reply clean =
      Api(kConfigRestore, 1, "upload", "{}", "upload", {"--upload", "/volume1/out/nas.bvs"});
  EXPECT_EQ(clean.json["data"]["bvs_version"], "confbkp_v4");
  std::vector<std::string> uploads = ListDir(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(GunzipCalls(), std::string("-t ") + kUpload + "/" + uploads[0] + "\n");

  // Bytes after the gzip stream: mended by the real tools in a private
  // folder, the upload replaced by a clean stream.
  korr::testing::RemoveTree(kUpload);
  unlink("/tmp/gunzip.calls");
  WriteFile("/tmp/trailing.bvs", ReadFile("/volume1/out/nas.bvs") + "trailing bytes\n");
  Reply repaired =
      Api(kConfigRestore, 1, "upload", "{}", "upload", {"--upload", "/tmp/trailing.bvs"});
  EXPECT_EQ(repaired.json["data"]["bvs_version"], "confbkp_v4");
  uploads = ListDir(kUpload);
  ASSERT_EQ(uploads.size(), 1u) << "no repair folder stays";
  EXPECT_NE(GunzipCalls().find("-S "), std::string::npos) << GunzipCalls();
  int gzip = -1;
  RunOutput({"/bin/gzip", "-t", std::string(kUpload) + "/" + uploads[0]}, &gzip);
  EXPECT_EQ(gzip, 0);
}

TEST_F(ConfigApiTest, UploadChecksRepairsAndFormatsRefusals) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  RecordGunzip();

  // A newer format: 4429, no task left behind.
  const std::vector<std::string> before = ImportTasks();
  MakeDirs("/tmp/future/ConfigBkp");
  WriteFile("/tmp/future/ConfigBkp/config_info", "backup_time=\"1\"\nconf_version=\"5\"\n");
  ASSERT_EQ(system("/bin/tar -czf /tmp/future.bvs -C /tmp/future ConfigBkp"), 0);
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "upload", "{}", "error", {"--upload", "/tmp/future.bvs"})),
            4429);
  EXPECT_EQ(ImportTasks(), before);

  // Only files the host stored are touched: nothing runs for others.
  unlink("/tmp/gunzip.calls");
  ASSERT_EQ(symlink("/volume1/out/nas.bvs", (std::string(kUpload) + "/link").c_str()), 0);
  for (const std::string &path :
       {std::string("/volume1/out/nas.bvs"), std::string(kUpload) + "/link",
        std::string(kUpload) + "/../upload/link", std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(
        Code(Api(kConfigRestore, 1, "upload", R"({"bvs_file_tmp":")" + path + R"("})", "error")),
        4401);
  }
  EXPECT_EQ(GunzipCalls(), "");
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "upload", R"({"bvs_file_tmp":7})", "error")), 4401);
}

TEST_F(ConfigApiTest, UploadChecksRepairsAndFormatsNotWhileBusy) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string clean = UploadedInProcess();
  RecordGunzip();

  // Not beside a restore, a configuration backup or a volume build.
  const std::string start = R"({"bvs_id":")" + clean + R"(","category_or_service_ids":["user"]})";
  for (const char *owner : {"@system", ImportTaskMgr::kOwner}) {
    SCOPED_TRACE(owner);
    KXM::Task busy(owner, owner == std::string("@system") ? "backup" : "confbkp_bkp_live");
    ASSERT_TRUE(busy.setCreatePid(getpid()));
    EXPECT_EQ(
        Code(Api(kConfigRestore, 1, "upload", "{}", "error", {"--upload", "/volume1/out/nas.bvs"})),
        4409);
    EXPECT_EQ(Code(Api(kConfigRestore, 1, "start", start, "error")), 4409);
    ASSERT_TRUE(busy.remove());
  }
  WriteFile(KORR_SPACE_BUILD_MARKER, "/volume1\n");
  EXPECT_EQ(
      Code(Api(kConfigRestore, 1, "upload", "{}", "error", {"--upload", "/volume1/out/nas.bvs"})),
      4431);
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "start", start, "error")), 4431);
  EXPECT_EQ(GunzipCalls(), "");
}

TEST_F(ConfigApiTest, ListsFromAPathAnUploadAndAVersion) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::vector<std::string> before = ImportTasks();

  // A temporary task from a path on a volume, gone after the request.
  Reply tree =
      Api(kConfigRestore, 1, "list", R"({"bvs_path":"/volume1/out/nas.bvs"})", "restore_tree");
  EXPECT_GT(tree.json["data"].size(), 0u);
  EXPECT_EQ(ImportTasks(), before);
  WriteFile("/tmp/nas.bvs", ReadFile("/volume1/out/nas.bvs"));
  for (const char *path : {"/tmp/nas.bvs", "/volume1/../tmp/nas.bvs", "/volume1/none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Code(Api(kConfigRestore, 1, "list", std::string(R"({"bvs_path":")") + path + R"("})",
                       "error")),
              4401);
  }
}

TEST_F(ConfigApiTest, ListsFromAPathAnUploadAndAVersionUpload) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedWithAccountsChanged();
  const std::string task = R"("bvs_id":")" + id + R"(")";
  Reply v2 = Api(kConfigRestore, 2, "list", "{" + task + R"(,"is_show_shared_folder":true})",
                 "restore_list_v2");
  EXPECT_EQ(v2.json["data"]["bvs_id"], id);
  const std::string share_node = R"("id":"share")";
  EXPECT_NE(Compact(v2.json).find(share_node), std::string::npos);
  v2 = Api(kConfigRestore, 2, "list", "{" + task + "}", "restore_list_v2");
  EXPECT_EQ(Compact(v2.json).find(share_node), std::string::npos);
}

TEST_F(ConfigApiTest, ListsFromAPathAnUploadAndAVersionKeptWithAVersion) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  AccountsChanged();

  // The configuration backup kept with a version of a local repository.
  KORR::Backup::Repository local;
  local.setName("local");
  ASSERT_TRUE(local.setTransferType(KORR::Backup::Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(local.setTargetType(KORR::Backup::Repository::SZV_TARGET_SHARE));
  local.setOption(KORR::Backup::Repository::SZK_REMOTE_VOLUME, "/volume1");
  local.setOption(KORR::Backup::Repository::SZK_REMOTE_SHARE, "backup");
  ASSERT_TRUE(local.save());
  AddShare("backup", "/volume1/backup");
  MakeDirs("/volume1/backup");
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(local)->createTarget("pc", {}));
  WriteFile("/volume1/backup/pc/@app/nas_20261201.bvs", ReadFile("/volume1/out/nas.bvs"));
  const std::string version = R"({"repo_id":)" + std::to_string(local.getId()) +
                              R"(,"target_id":"pc","version_id":"nas_20261201.bvs"})";
  Reply kept = Api(kConfigRestore, 2, "list", version, "restore_list_v2");
  const std::string kept_id = kept.json["data"]["bvs_id"].asString();
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, kept_id));
  EXPECT_NE(kept_id, id);
  const std::string missing = R"({"repo_id":)" + std::to_string(local.getId()) +
                              R"(,"target_id":"pc","version_id":"none.bvs"})";
  EXPECT_EQ(Code(Api(kConfigRestore, 2, "list", missing, "error")), 4401);
}

TEST_F(ConfigApiTest, ConflictsChecksAndDelete) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  AccountsChanged();
  const std::string task = R"("bvs_id":")" + id + R"(")";

  // bob and staff would be renamed.
  Reply conflicts = Api(kConfigRestore, 1, "list_conflict",
                        "{" + task +
                            R"(,"types":["user","group"],)"
                            R"("category_or_service_ids":["user,group"]})",
                        "conflict");
  EXPECT_EQ(conflicts.json["data"]["user"].size(), 1u) << conflicts.out;
  EXPECT_EQ(conflicts.json["data"]["group"].size(), 1u) << conflicts.out;
  Reply users =
      Api(kConfigRestore, 1, "list_conflict",
          "{" + task + R"(,"types":["user"],"category_or_service_ids":["all"]})", "conflict");
  EXPECT_FALSE(users.json["data"].isMember("group"));
  for (const char *bad :
       {R"("types":"user")", R"("types":["user"],"category_or_service_ids":"user")",
        R"("types":["user"],"category_or_service_ids":["user"],"overwrite":1)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Code(Api(kConfigRestore, 1, "list_conflict", "{" + task + "," + bad + "}", "error")),
              4401);
  }
}

TEST_F(ConfigApiTest, ConflictsChecksAndDeleteCheckAndDelete) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  AccountsChanged();
  const std::string task = R"("bvs_id":")" + id + R"(")";

  // A restore that renames the operator's own account: bob's, an
  // administrator (only they may restore a configuration).
  WriteFile("/etc/group",
            "root:x:0:\nusers:x:100:admin,alice,bob\nadministrators:x:101:admin,bob\n"
            "staff:x:1041:alice\n");
  KORRGroupDbRebuild();
  EXPECT_EQ(
      Code(Api(kConfigRestore, 1, "check", "{" + task + R"(,"category_or_service_ids":["user"]})",
               "error", {"--user", "bob", "--uid", "1030"})),
      4416);
  Api(kConfigRestore, 1, "check", "{" + task + R"(,"category_or_service_ids":["group"]})",
      "success_null", {"--user", "bob", "--uid", "1030"});

  // Ids of other kinds are no record; delete removes only import tasks.
  {
    KXM::Task backup(ImportTaskMgr::kOwner, "confbkp_bkp_keep");
    ASSERT_TRUE(backup.setProperty("x", 1));
  }
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "list", R"({"bvs_id":"confbkp_bkp_keep"})", "error")),
            4401);
  Api(kConfigRestore, 1, "delete", R"({"bvs_id":"confbkp_bkp_keep"})", nullptr);
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, "confbkp_bkp_keep"));
  Api(kConfigRestore, 1, "delete", "{" + task + "}", nullptr);
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
}

TEST_F(ConfigApiTest, RestoreStatusReportsAnEndOnce) {
  const StatusCase cases[] = {
      {"running", getpid(), false, 0, 0, false},
      {"worker gone", DeadPid(), false, 0, 4401, true},
      {"never started", 0, false, 0, 4401, true},
      {"done", DeadPid(), true, 0, 0, true},
  };
  ExpectStatuses(cases);
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "status", R"({"task_id":""})", "error_detail")), 114);
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "status", R"({"task_id":["x"]})", "error_detail")), 4401);
}

TEST_F(ConfigApiTest, RestoreStatusReportsAnEndOnceWithErrors) {
  const StatusCase cases[] = {
      {"unreadable backup", DeadPid(), true, 2, 4437, true},
      {"port conflict", DeadPid(), true, 3, 4438, true},
      {"services failed", DeadPid(), true, 4, 4439, true},
      {"run failed", DeadPid(), true, 1, 4401, true},
  };
  ExpectStatuses(cases);
}

TEST_F(ConfigApiTest, ServiceIdsOfARequest) {
  struct Case {
    const char *ids;
    bool ok;
    bool share;  // "share" among the services
    std::vector<std::string> first;
  } cases[] = {
      {R"(["user,group"])", true, false, {"user", "group"}},
      {R"(["cifs,afp",5,"nfs"])", true, false, {"cifs", "afp", "nfs"}},
      {R"([",x"])", true, false, {"", "x"}},
      {R"(["all","share"])", true, false, {"user"}},
      {R"("user")", false, false, {}},
      {R"(null)", false, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ids);
    Json::Value ids = module_testing::Parse(c.ids);
    KLIBSZLIST *list = KLIBCSzListAlloc(1024);
    EXPECT_EQ(ServiceIdListParse(ids, &list), c.ok);
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i)
      items.emplace_back(KLIBCSzListGet(list, i));
    KLIBCSzListFree(list);
    EXPECT_EQ(std::find(items.begin(), items.end(), "share") != items.end(), c.share);
    ASSERT_GE(items.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + c.first.size()), c.first);
  }
}

// One worker per import task: a start while the task's worker runs is
// refused.
TEST_F(ConfigApiTest, RoundTripOntoACleanedUnitOneWorkerPerImportTask) {
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  const std::string start =
      R"({"bvs_id":")" + id +
      R"(","overwrite":true,"category_or_service_ids":["user,group","share"]})";
  KXM::Task task(ImportTaskMgr::kOwner, id);
  ASSERT_TRUE(task.setCreatePid(getpid()));
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "start", start, "error", {"--user", "admin"})), 4409);
  ASSERT_TRUE(task.setCreatePid(-1));
}

// A status request right after the start, while the worker has not yet
// recorded itself (it waits for the restore guard's store, held here),
// finds the restore running: no 4401, the task stays, the restore ends.
TEST_F(ConfigApiTest, RoundTripOntoACleanedUnitStatusBeforeTheWorkerRecordsItself) {
  korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                              korr::testing::StandInProgram("korrconfbkp"));
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  korr::platform::JsonStore guardStore;
  ASSERT_TRUE(guardStore.Open(std::string(korr::taskmgr::kRoot) + "/@system", true));
  auto held = std::make_unique<korr::platform::JsonStore::Lock>(guardStore);
  Reply start = Api(kConfigRestore, 1, "start",
                    R"({"bvs_id":")" + id + R"(","category_or_service_ids":["user,group"]})",
                    "task_id", {"--user", "admin"});
  const std::string status = R"({"task_id":")" + id + R"("})";
  Reply running = Api(kConfigRestore, 1, "status", status, "restore_status");
  EXPECT_EQ(running.json["success"], true) << running.out;
  EXPECT_EQ(running.json["data"]["finish"], false);
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
  held.reset();
  Reply ended{-1, "", Json::Value()};
  ASSERT_TRUE(korr::testing::Eventually([&] {
    ended = Api(kConfigRestore, 1, "status", status, nullptr);
    ended.json = module_testing::Parse(ended.out);
    return ended.json["success"] == false || ended.json["data"]["finish"] == true;
  }));
  EXPECT_EQ(ended.json["success"], true) << ended.out;
}

// A task whose earlier run ended and was never asked about, started again
// with the same id: its status reports the new run (here held before it
// records itself, as the worker waits for the restore guard's store) and
// never the earlier end, so the task is not removed mid-restore; the new
// run's end is reported once it has come.
TEST_F(ConfigApiTest, RestartedTaskReportsItsNewRunOnly) {
  korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                              korr::testing::StandInProgram("korrconfbkp"));
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  const std::string id = UploadedInProcess();
  const std::string untar = KXM::Task(ImportTaskMgr::kOwner, id).getStringProperty("untar_folder");
  {
    KXM::Task earlier(ImportTaskMgr::kOwner, id);
    earlier.beginUpdate();
    earlier.setProperty("status", "restoring_service");
    earlier.setProperty("percentage", 70.0);
    earlier.setProperty("err_code", 3);
    earlier.setProperty("detail_in_log", true);
    ASSERT_TRUE(earlier.endUpdate());
    ASSERT_TRUE(earlier.setCreatePid(DeadPid()));
    ASSERT_TRUE(earlier.finish(false));
  }
  korr::platform::JsonStore guardStore;
  ASSERT_TRUE(guardStore.Open(std::string(korr::taskmgr::kRoot) + "/@system", true));
  auto held = std::make_unique<korr::platform::JsonStore::Lock>(guardStore);
  // The worker, once the request has ended, is this process's child.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Reply start = Api(kConfigRestore, 1, "start",
                    R"({"bvs_id":")" + id + R"(","category_or_service_ids":["user,group"]})",
                    nullptr, {"--user", "admin"});
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t worker = KXM::Task(ImportTaskMgr::kOwner, id).getCreatePid();
  const std::string status = R"({"task_id":")" + id + R"("})";
  Reply running = Api(kConfigRestore, 1, "status", status, nullptr);
  running.json = module_testing::Parse(running.out);
  EXPECT_EQ(running.json["success"], true) << running.out;
  EXPECT_EQ(running.json["data"]["finish"], false) << running.out;
  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
  {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    EXPECT_FALSE(task.hasProperty("err_code"));
    EXPECT_EQ(task.getStringProperty("untar_folder"), untar);
  }
  held.reset();
  ASSERT_GT(worker, 0);
  EXPECT_EQ(waitpid(worker, nullptr, 0), worker);
  Check(start, "task_id", "start");
  Reply ended = Api(kConfigRestore, 1, "status", status, "restore_status");
  EXPECT_EQ(ended.json["data"]["finish"], true) << ended.out;
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id));
}

TEST_F(ConfigApiTest, RoundTripOntoACleanedUnit) {
  korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                              korr::testing::StandInProgram("korrconfbkp"));
  KORRSHARE share{};
  share.szName = const_cast<char *>("docs");
  share.szPath = const_cast<char *>("/volume1/docs");
  share.szComment = const_cast<char *>("Documents");
  share.szReadList = const_cast<char *>("alice,@staff");
  share.szWriteList = const_cast<char *>("");
  share.szInvalidUsers = const_cast<char *>("");
  share.nFixed = 2;
  share.blBrowseable = 1;
  ASSERT_EQ(KORRShareCreate(&share), 0);
  // The first unit's backup, made in process as the backup's worker makes
  // it (the backup and its download through the API are tested above).
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/tmp/unit1.bvs"), 0);
  ASSERT_EQ(chmod("/tmp/unit1.bvs", 0600), 0);
  const std::string passwd = ReadFile("/etc/passwd");
  const std::string group = ReadFile("/etc/group");
  const std::string smb =
      RunOutput({"/usr/bin/testparm", "-s", "--section-name", "docs", KORR_SMB_CONF});

  // The second unit: without alice, staff and the share.
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
            "bob:x:1030:100::/var/services/homes/bob:/bin/sh\n");
  WriteFile("/etc/shadow",
            "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
            "bob:!:19000:0:99999:7:::\n",
            0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,bob\nadministrators:x:101:admin\n");
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  KORRGroupDbRebuild();
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  KORRShareDBDelete(db, "docs");
  KORRShareDBDump(db);
  KORRShareDBClose(db);
  ASSERT_NE(KORRShareGet("docs", nullptr), 0);

  Reply upload = Api(kConfigRestore, 1, "upload", "{}", "upload", {"--upload", "/tmp/unit1.bvs"});
  const std::string id = upload.json["data"]["bvs_id"].asString();
  const std::string start =
      R"({"bvs_id":")" + id +
      R"(","overwrite":true,"category_or_service_ids":["user,group","share"]})";
  EXPECT_EQ(
      StartToTheEnd(kConfigRestore, start, "task_id", {"--user", "admin"}).json["data"]["task_id"],
      id);
  // The end, reported once.
  const std::string status = R"({"task_id":")" + id + R"("})";
  Api(kConfigRestore, 1, "status", status, "restore_status");
  EXPECT_EQ(Code(Api(kConfigRestore, 1, "status", status, "error_detail")), 4401);
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));

  // The same accounts; the restore gives restored users no login shell.
  EXPECT_EQ(Accounts(ReadFile("/etc/passwd")), Accounts(passwd));
  EXPECT_NE(ReadFile("/etc/group").find("staff:x:1040:alice"), std::string::npos)
      << ReadFile("/etc/group") << "\nwas\n"
      << group;
  KORRSHARE *docs = nullptr;
  ASSERT_EQ(KORRShareGet("docs", &docs), 0);
  EXPECT_STREQ(docs->szComment, "Documents");
  EXPECT_STREQ(docs->szReadList, "alice,@staff");
  KORRShareFree(docs);
  EXPECT_EQ(RunOutput({"/usr/bin/testparm", "-s", "--section-name", "docs", KORR_SMB_CONF}), smb);
}

}  // namespace
