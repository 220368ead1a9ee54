// "KORR.Backup.Version" and "KORR.Backup.Target.Folder" in process: the
// list options, the version and configuration-backup lists, summary,
// create, delete, folder browsing and the target folder list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "module.h"
#include "platform/json_store.h"
#include "task_fixture.h"
#include "version/version.h"
#include "version_lock.h"

namespace {

using KORR::Backup::ListOption;
using KORR::Backup::Repository;
using KORR::Backup::VersionInfo;
using korr::platform::JsonText;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using task_testing::CallTask;
using task_testing::Json;

constexpr const char *kImageTargetFolder = "/volume1/@img_bkp_repo/pc";

class VersionHandlerTest : public task_testing::TaskHandlerTest {
 protected:
  // Clears injected faults and the TZ setting, so a later test sees the library's normal errors
  // and the process's default local time.
  void TearDown() override {
    KORR::Backup::SetFaults(Json::Value());
    unsetenv("TZ");
    tzset();
    TaskHandlerTest::TearDown();
  }
  // An image repository on /volume1 with the target "pc"; its id.
  int ImageRepository() {
    LocalRepository("unused");  // mounts the volume
    Repository repository;
    repository.setName("img");
    // An image-type local repository whose remote volume is /volume1; its target pc is created
    // right after.
    repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL);
    repository.setTargetType(Repository::SZV_TARGET_IMAGE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    KORR::Backup::TM_ERROR_CODE error = 0;
    EXPECT_TRUE(KORR::Backup::RepoCreate(repository, 0, error));
    EXPECT_TRUE(KORR::Backup::TargetManager::factory(repository)
                    ->createTarget("pc", KORR::Backup::TargetInfo{}));
    return repository.getId();
  }
  // Writes a version's record with its time and status. Status 2 reads success and 3 reads failed
  // in VersionInfoToJson, so Version("v2", 200, 3) is a failed version.
  static void Version(const std::string &id, int time, int status = 2) {
    WriteFile(
        std::string(kImageTargetFolder) + "/" + id + "/version.json",
        R"({"time":)" + std::to_string(time) + R"(,"status":)" + std::to_string(status) + "}");
  }
  // Runs the sqlite3 program with any options placed before the database and the SQL, expects exit
  // status 0, and returns what it printed.
  static std::string Sqlite(const std::string &db, const std::string &sql,
                            const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv{"/usr/bin/sqlite3"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(db);
    argv.push_back(sql);
    int status = -1;
    std::string out = korr::testing::RunOutput(argv, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

// Each case gives the JSON parameters and the options they should yield; fields a case leaves out
// must keep ListOption's defaults.
TEST_F(VersionHandlerTest, ListOptionsFromTheRequest) {
  struct Case {
    const char *params;
    ListOption expected;
  } cases[] = {
      {"{}", {}},
      {R"({"offset":5,"limit":10})", {.offset = 5, .limit = 10}},
      {R"({"time_from":100,"time_to":200})", {.timeTo = 200, .timeFrom = 100}},
      {R"({"time_from":100})", {}},
      {R"({"time_to":200})", {}},
      {R"({"sort_direction":"asc"})", {.sortDirection = 1}},
      {R"({"sort_direction":"desc"})", {}},
      {R"({"sort_direction":"ASC"})", {}},
      {R"({"filter_name":"success"})", {.successOnly = 1}},
      {R"({"filter_name":"failed"})", {}},
  };
  // sortField is 2 in every case. The time bounds apply only as a pair, the direction only for the
  // exact lowercase asc, and the filter only for success.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    KORR::APIRequest request("KORR.Backup.Version", 2, "list", Json(c.params));
    ListOption option;
    ASSERT_TRUE(LoadListOptByRequest(&request, option));
    EXPECT_EQ(option.offset, c.expected.offset);
    EXPECT_EQ(option.limit, c.expected.limit);
    EXPECT_EQ(option.sortField, 2);
    EXPECT_EQ(option.sortDirection, c.expected.sortDirection);
    EXPECT_EQ(option.timeTo, c.expected.timeTo);
    EXPECT_EQ(option.timeFrom, c.expected.timeFrom);
    EXPECT_EQ(option.successOnly, c.expected.successOnly);
  }
  // A direction that is neither word leaves the field as it was.
  KORR::APIRequest request("KORR.Backup.Version", 2, "list", Json(R"({"sort_direction":"up"})"));
  ListOption option;
  option.sortDirection = 1;
  ASSERT_TRUE(LoadListOptByRequest(&request, option));
  EXPECT_EQ(option.sortDirection, 1);
}

// Statuses 0 to 9 map to words through the table, and 7 to 9, like 0, read none.
TEST_F(VersionHandlerTest, VersionRecordsAsJson) {
  const char *words[] = {"none",   "backup",   "success", "failed", "partial",
                         "cancel", "deleting", "none",    "none",   "none"};
  for (int status = 0; status <= 9; ++status) {
    Json::Value object;
    VersionInfoToJson(VersionInfo{"v", status, 0, 0}, object);
    EXPECT_EQ(object["status"], words[status]) << status;
  }
  Json::Value object;
  // UTC makes the name of timestamp 0 the start of the epoch.
  setenv("TZ", "UTC0", 1);
  tzset();
  // modify comes out as a decimal string: 9007199254740993 is 2 to the 53rd plus 1, which a double
  // cannot hold, so only a string keeps every digit.
  VersionInfoToJson(VersionInfo{"20240102", 2, 0, 9007199254740993ull}, object);
  EXPECT_EQ(JsonText(object), R"({"modify":"9007199254740993","name":"1970-01-01 00:00:00",)"
                              R"("status":"success","timestamp":0,"version_id":"20240102"})");
  // With the zone nine hours ahead, the name is the timestamp's UTC reading moved forward nine
  // hours. 18446744073709551615, the largest 64-bit unsigned value, also survives as text.
  setenv("TZ", "XST-9", 1);  // nine hours east of UTC
  tzset();
  VersionInfoToJson(VersionInfo{"v", 2, 1704164645, 18446744073709551615ull}, object);
  EXPECT_EQ(object["name"], "2024-01-02 12:04:05");
  EXPECT_EQ(object["modify"], "18446744073709551615");
}

TEST_F(VersionHandlerTest, VersionListOfAnImageTarget) {
  // Three versions at times 100, 200 and 300, the middle one failed.
  const int repo = ImageRepository();
  const int task = StoredTask("daily", repo, "pc");
  Version("v1", 100, 2);
  Version("v2", 200, 3);
  Version("v3", 300, 2);
  const std::string id = std::to_string(task);
  // The success filter drops v2, so total is 2, and the newest version comes first under the
  // default direction.
  auto reply = CallTask(VersionList_v2, R"({"task_id":)" + id + R"(,"filter_name":"success"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data["total"], 2);
  ASSERT_EQ(reply.data["version_info_list"].size(), 2u);
  EXPECT_EQ(reply.data["version_info_list"][0]["version_id"], "v3");
  // Ascending over times 100 to 300 gives v1, v2 and v3. Offset 1 with limit 1 picks v2, while
  // total still counts all three matches rather than the page.
  reply = CallTask(VersionList_v2, R"({"task_id":)" + id +
                                       R"(,"offset":1,"limit":1,"sort_direction":"asc",)"
                                       R"("time_from":100,"time_to":300})");
  EXPECT_EQ(JsonText(reply.data["version_info_list"][0]["version_id"]), R"("v2")");
  EXPECT_EQ(reply.data["total"], 3);

  // Nothing selects a task: 4437. A repository the loader cannot find: its
  // own answer (4401) is the one the client gets.
  EXPECT_EQ(CallTask(VersionList_v2, "{}").code, 4437);
  // An unknown task id answers 4437 as well.
  EXPECT_EQ(CallTask(VersionList_v2, R"({"task_id":99})").code, 4437);
  EXPECT_EQ(CallTask(VersionList_v2, R"({"target_id":"pc","repo_id":99})").code, 4401);
  // A new task for a target by its repository (no link key to check).
  reply = CallTask(VersionList_v2, R"({"target_id":"pc","repo_id":)" + std::to_string(repo) + "}");
  EXPECT_EQ(reply.data["total"], 3);
  // The target keyed to another task: 4430.
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo)->attachTarget("pc", "other-key"));
  KORR::Backup::Task keyed;
  // Reloading and saving the stored task gives it the link key the list compares.
  ASSERT_TRUE(keyed.load(task));
  keyed.setLinkKey("mine");
  ASSERT_TRUE(keyed.save());
  EXPECT_EQ(CallTask(VersionList_v2, R"({"task_id":)" + id + "}").code, 4430);
  // A target that is gone, and a failing list: 4428.
  EXPECT_EQ(
      CallTask(VersionList_v2, R"({"target_id":"gone","repo_id":)" + std::to_string(repo) + "}")
          .code,
      4428);
  Json::Value faults;
  // An injected listVersions error of 1002, which the general table maps to 4459, still answers
  // 4428 on this path.
  faults["listVersions"]["error"] = 1002;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(
      CallTask(VersionList_v2, R"({"target_id":"pc","repo_id":)" + std::to_string(repo) + "}").code,
      4428);
}

// A share target lists the configuration backups of its index, which a
// real sqlite3 wrote: the reply holds what sqlite3 itself reads.
TEST_F(VersionHandlerTest, ConfigBackupsOfASingleVersionTarget) {
  // The target's @app folder holds either the configuration index or a single backup file, and the
  // list reads whichever is there.
  const int repo = LocalRepository();
  const std::string id = std::to_string(StoredTask("daily", repo, "pc"));
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo)->createTarget("pc", {}));
  korr::testing::MakeDirs("/volume1/backup/pc/@app");
  // Neither file: success with nothing.
  auto reply = CallTask(VersionList_v2, R"({"task_id":)" + id + "}");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_TRUE(reply.data.isNull());
  // A lone configbackup.bvs becomes a single entry with timestamp 0.
  WriteFile("/volume1/backup/pc/@app/configbackup.bvs", "x");
  reply = CallTask(VersionList_v2, R"({"task_id":)" + id + "}");
  EXPECT_EQ(JsonText(reply.data),
            R"({"total":1,"version_info_list":[{"timestamp":0,"version_id":"configbackup.bvs"}]})");

  const std::string db = "/volume1/backup/pc/@app/_Korr_ConfbkpInfo.db";
  // Once the index exists it is read instead of the single file, so an empty table gives total 0
  // although configbackup.bvs is still there.
  Sqlite(db, "CREATE TABLE conf_file_info_tb (filename TEXT, bkptime TEXT);");
  reply = CallTask(VersionList_v2, R"({"task_id":)" + id + "}");
  EXPECT_EQ(JsonText(reply.data), R"({"total":0,"version_info_list":[]})");
  // The rows mix numeric times with a word and a NULL, to show how times that do not read as
  // numbers come out.
  Sqlite(db,
         "INSERT INTO conf_file_info_tb VALUES ('a.dss','1700000000'),('b.dss','soon'),"
         "('c.dss','1600000000'),('d.dss',NULL);");
  for (const char *direction : {"asc", "desc"}) {
    SCOPED_TRACE(direction);
    // limit 1 is passed, yet every row comes back.
    reply = CallTask(VersionList_v2, R"({"task_id":)" + id + R"(,"sort_direction":")" + direction +
                                         R"(","limit":1})");
    ASSERT_TRUE(reply.success) << reply.code;
    // The peer's own reading of the same query.
    Json::Value rows = Json(Sqlite(db,
                                   std::string("SELECT filename, bkptime FROM conf_file_info_tb "
                                               "ORDER BY bkptime ") +
                                       direction + ";",
                                   {"-json"}));
    ASSERT_EQ(reply.data["version_info_list"].size(), rows.size());
    EXPECT_EQ(reply.data["total"], rows.size());  // no paging on this path
    for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
      const Json::Value &entry = reply.data["version_info_list"][i];
      EXPECT_EQ(entry["version_id"], rows[i]["filename"]);
      // sqlite3 -json prints NULL as null, which becomes the empty string here; strtoll turns both
      // that and "soon" into 0, as the reply does.
      const std::string time = rows[i]["bkptime"].isString() ? rows[i]["bkptime"].asString() : "";
      EXPECT_EQ(entry["timestamp"].asInt64(), std::strtoll(time.c_str(), nullptr, 10));
    }
  }
  EXPECT_EQ(reply.data["version_info_list"][3]["timestamp"], 0);  // "soon" or NULL

  // A trigger stored in the index changes nothing.
  const std::string plain = JsonText(reply.data);
  Sqlite(db,
         "CREATE TABLE log (x TEXT); CREATE TRIGGER t AFTER INSERT ON conf_file_info_tb "
         "BEGIN INSERT INTO log VALUES (1); END;");
  const std::string bytes = ReadFile(db);
  reply = CallTask(VersionList_v2, R"({"task_id":)" + id + R"(,"sort_direction":"desc"})");
  EXPECT_EQ(JsonText(reply.data), plain);
  EXPECT_EQ(ReadFile(db), bytes);
  // A view by that name (over data the index hides) is not read: 4428.
  Sqlite(db,
         "DROP TABLE conf_file_info_tb; CREATE TABLE hidden (filename, bkptime);"
         "INSERT INTO hidden VALUES ('secret', '1');"
         "CREATE VIEW conf_file_info_tb AS SELECT * FROM hidden;");
  EXPECT_EQ(CallTask(VersionList_v2, R"({"task_id":)" + id + "}").code, 4428);
  // Not a database: 4428; the index a link: 4428.
  WriteFile(db, "plain text");
  EXPECT_EQ(CallTask(VersionList_v2, R"({"task_id":)" + id + "}").code, 4428);
  unlink(db.c_str());
  ASSERT_EQ(symlink("/usr/korr/etc/bkptask/repo/1", db.c_str()), 0);
  EXPECT_EQ(CallTask(VersionList_v2, R"({"task_id":)" + id + "}").code, 4428);
}

// A local version's delete killed right after the rename that took the
// version out of the list: the web list, which reads the configuration
// index, finishes that delete first, so neither its reply nor the target
// holds anything of the version. A target the library refuses (open to
// all) answers 4428 and the log says why.
TEST_F(VersionHandlerTest, TheListOfALocalTargetFinishesACutOffDelete) {
  const int repo = LocalRepository();
  const std::string task = std::to_string(StoredTask("daily", repo, "pc"));
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo)->createTarget("pc", {}));
  // The version id also names the version's configuration backup file and its index row.
  const std::string target = "/volume1/backup/pc", version = "20261201-010000";
  WriteFile(target + "/" + version + "/version.json", R"({"time":100,"status":2})");
  WriteFile(target + "/" + version + "/docs/a.txt", "aa");
  WriteFile(target + "/@app/" + version, "configuration");
  Sqlite(target + "/@app/_Korr_ConfbkpInfo.db",
         "CREATE TABLE conf_file_info_tb (filename TEXT, bkptime TEXT);"
         "INSERT INTO conf_file_info_tb VALUES ('" +
             version + "','100');");
  // Before the delete the list shows the one version.
  auto reply = CallTask(VersionList_v2, R"({"task_id":)" + task + "}");
  ASSERT_EQ(reply.data["total"].asInt(), 1) << JsonText(reply.data);

  Repository repository;
  ASSERT_TRUE(repository.load(repo));
  const std::string hidden = target + "/.deleting." + version;
  bool renamed = false;
  // TraceTreeInChild runs the first lambda in a traced child and asks the second about each system
  // call; answering true ends the child there.
  korr::testing::TraceTreeInChild(
      [&] {
        auto manager = KORR::Backup::VersionManager::factory(repository, "pc");
        return manager && manager->deleteVersions({version}) ? 0 : 1;
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        // True only for the file-changing call whose path is the hidden name, the rename that
        // takes the version out of the list.
        renamed = korr::testing::ChangesFiles(pid, call) &&
                  korr::testing::ChangedPath(pid, call) == hidden;
        return renamed;
      });
  ASSERT_TRUE(renamed);
  // The kill left the version's files under the hidden name and its configuration backup in @app.
  ASSERT_TRUE(PathExists(hidden + "/docs/a.txt"));
  ASSERT_TRUE(PathExists(target + "/@app/" + version));

  // What remains is exactly target.json and @app holding only the index: the version's
  // configuration backup went along with its files.
  reply = CallTask(VersionList_v2, R"({"task_id":)" + task + "}");
  EXPECT_EQ(JsonText(reply.data), R"({"total":0,"version_info_list":[]})");
  EXPECT_EQ(korr::testing::ListDir(target), (std::vector<std::string>{"@app", "target.json"}));
  EXPECT_EQ(korr::testing::ListDir(target + "/@app"),
            std::vector<std::string>{"_Korr_ConfbkpInfo.db"});

  // The expected log line quotes the owner and mode the library found on the target.
  ASSERT_EQ(chmod(target.c_str(), 0777), 0);
  SyslogListener log;
  EXPECT_EQ(
      CallTask(VersionList_v2, R"({"target_id":"pc","repo_id":)" + std::to_string(repo) + "}").code,
      4428);
  EXPECT_TRUE(log.Contains("[" + target + "] refused: owner 0, mode 0777"));
}

// A single-version target refused (opened to all) once its list has
// begun: before the index is looked for, or after it was found missing
// and before the one configuration backup is. The list answers the code a
// refused target gets, never a list without versions.
TEST_F(VersionHandlerTest, ATargetRefusedWhileItsConfigBackupsAreLookedForIsRefused) {
  using korr::testing::SystemCall;
  const int repo = LocalRepository();
  const std::string task = std::to_string(StoredTask("daily", repo, "pc"));
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo)->createTarget("pc", {}));
  const std::string target = "/volume1/backup/pc";
  const std::string by_task = R"({"task_id":)" + task + "}";
  const std::string by_target = R"({"target_id":"pc","repo_id":)" + std::to_string(repo) + "}";
  // The scratch copy of the index is made right before the first look.
  auto scratch_made = [](pid_t pid, const SystemCall &call) {
    // In openat the second argument is the path, read from the child's memory, and the third holds
    // the flags.
    return call.number == SYS_openat && (call.arguments[2] & O_CREAT) != 0 &&
           korr::testing::TraceeString(pid, call.arguments[1]).starts_with("/tmp/bkptask.");
  };
  auto index_missed = [](pid_t pid, const SystemCall &call) {
    // A failing O_PATH openat of the index by its bare name: the look that finds the index
    // missing.
    return call.number == SYS_openat && (call.arguments[2] & O_PATH) != 0 && call.result < 0 &&
           korr::testing::TraceeString(pid, call.arguments[1]) == "_Korr_ConfbkpInfo.db";
  };
  // Each case puts one kind of file in @app and opens the target to all right after its trigger
  // call. A request by task answers the refusal with 4430, and one by target and repository with
  // 4428.
  const struct {
    const char *name;
    const char *file;  // in "@app"
    std::function<bool(pid_t, const SystemCall &)> refuse_after;
    const std::string &request;
    int code;
  } cases[] = {
      {"index, by task", "_Korr_ConfbkpInfo.db", scratch_made, by_task, 4430},
      {"index, by target", "_Korr_ConfbkpInfo.db", scratch_made, by_target, 4428},
      {"single file, by task", "configbackup.bvs", index_missed, by_task, 4430},
      {"single file, by target", "configbackup.bvs", index_missed, by_target, 4428},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh @app per case, so the previous case's file does not decide which way the list goes.
    korr::testing::RemoveTree(target + "/@app");
    korr::testing::MakeDirs(target + "/@app");
    if (std::string(c.file) == "configbackup.bvs")
      WriteFile(target + "/@app/" + c.file, "x");
    else
      Sqlite(target + "/@app/" + c.file,
             "CREATE TABLE conf_file_info_tb (filename TEXT, bkptime TEXT);");
    // The target is closed again first, so the untraced call can list, showing that each case
    // starts from a listable target.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_TRUE(CallTask(VersionList_v2, c.request).data.isMember("version_info_list"));
    bool refused = false;
    const int status = korr::testing::TraceTreeInChild(
        [&] {
          // Exits 0 on success, else with the code less 4400.
          const auto reply = CallTask(VersionList_v2, c.request);
          return reply.success ? 0 : reply.code - 4400;
        },
        [&](pid_t pid, const SystemCall &call) {
          // chmod runs once, at the first matching call, and refused records whether it worked;
          // answering false lets the child run on to its answer.
          if (!refused && c.refuse_after(pid, call))
            refused = chmod(target.c_str(), 0777) == 0;
          return false;
        });
    ASSERT_TRUE(refused);
    // The exit status is the code less 4400, so 4430 arrives as 30.
    EXPECT_EQ(status, c.code - 4400);
  }
}

// kGoing is the version the tests delete and kKept the one that stays; kKept's later time lists it
// first.
constexpr const char *kGoing = "20261201-010000";
constexpr const char *kKept = "20261202-010000";
constexpr const char *kLocalTarget = "/volume1/backup/pc";

// The local target "pc" of the stored task "daily" with the versions kGoing
// (which the tests delete) and kKept, each with its files, its
// configuration backup and its row in the index.
class LocalVersionDeleteTest : public VersionHandlerTest {
 protected:
  // kKept is added before kGoing, with times 200 and 100.
  void SetUp() override {
    VersionHandlerTest::SetUp();
    repo_ = LocalRepository();
    task_ = std::to_string(StoredTask("daily", repo_, "pc"));
    ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo_)->createTarget("pc", {}));
    korr::testing::MakeDirs(std::string(kLocalTarget) + "/@app");
    Sqlite(Index(), "CREATE TABLE conf_file_info_tb (filename TEXT, bkptime TEXT);");
    AddVersion(kKept, 200);
    AddVersion(kGoing, 100);
  }

  static std::string Index() { return std::string(kLocalTarget) + "/@app/_Korr_ConfbkpInfo.db"; }
  // The time goes both into version.json and into the index's bkptime column.
  static void AddVersion(const std::string &id, int time) {
    const std::string target = kLocalTarget;
    WriteFile(target + "/" + id + "/version.json",
              R"({"time":)" + std::to_string(time) + R"(,"status":2})");
    WriteFile(target + "/" + id + "/docs/a.txt", "aa");
    WriteFile(target + "/" + id + "/docs/b.txt", "bb");
    WriteFile(target + "/@app/" + id, "configuration");
    Sqlite(Index(),
           "INSERT INTO conf_file_info_tb VALUES ('" + id + "','" + std::to_string(time) + "');");
  }

  // The ids the web list shows, and its total.
  std::string Listed() {
    const auto reply = CallTask(VersionList_v2, R"({"task_id":)" + task_ + "}");
    EXPECT_TRUE(reply.success) << reply.code;
    std::string ids;
    for (const auto &entry : reply.data["version_info_list"])
      ids += entry["version_id"].asString() + " ";
    // While both versions exist this gives kKept, then kGoing, then total 2.
    return ids + "total " + reply.data["total"].asString();
  }

  // Deletes kGoing through the library in a traced child, stopped once
  // right after the first call `at` answers true for, while `during` runs;
  // the child's exit status.
  int DeleteStoppedAt(const std::function<bool(pid_t, const korr::testing::SystemCall &)> &at,
                      const std::function<void()> &during) {
    Repository repository;
    EXPECT_TRUE(repository.load(repo_));
    bool stopped = false;
    // during runs while the child is held at the call that at answered true for. Answering false
    // afterwards lets the delete finish, so the status is the delete's own result.
    const int status = korr::testing::TraceTreeInChild(
        [&] {
          auto manager = KORR::Backup::VersionManager::factory(repository, "pc");
          return manager && manager->deleteVersions({kGoing}) ? 0 : 1;
        },
        [&](pid_t pid, const korr::testing::SystemCall &call) {
          if (!stopped && at(pid, call)) {
            stopped = true;
            during();
          }
          return false;
        });
    EXPECT_TRUE(stopped);
    return status;
  }

  // The name a version takes while its delete runs: a .deleting. prefix inside the target.
  static std::string Hidden() { return std::string(kLocalTarget) + "/.deleting." + kGoing; }
  // The rename that takes kGoing out of the list.
  static bool Renamed(pid_t pid, const korr::testing::SystemCall &call) {
    return korr::testing::ChangesFiles(pid, call) &&
           korr::testing::ChangedPath(pid, call) == Hidden();
  }
  // The first removal of one of kGoing's files.
  static bool FileRemoved(pid_t pid, const korr::testing::SystemCall &call) {
    // Only an unlinkat under the hidden folder counts, so neither the index update nor the rename
    // matches.
    return korr::testing::ChangesFiles(pid, call) && call.number == SYS_unlinkat &&
           korr::testing::ChangedPath(pid, call).starts_with(Hidden() + "/");
  }

  int repo_ = 0;
  std::string task_;
};

// A version leaves the web list, which reads the configuration index, the
// moment its delete takes it out of the list, and its row is gone from the
// index before any of its files goes.
TEST_F(LocalVersionDeleteTest, AVersionBeingDeletedIsNotListed) {
  const std::string both = std::string(kKept) + " " + kGoing + " total 2";
  const std::string kept = std::string(kKept) + " total 1";
  ASSERT_EQ(Listed(), both);
  // Held right after the rename, with its files still present, the list already shows only kKept;
  // the delete then finishes and exits 0.
  EXPECT_EQ(DeleteStoppedAt(Renamed,
                            [&] {
                              ASSERT_TRUE(PathExists(Hidden() + "/docs/a.txt"));
                              EXPECT_EQ(Listed(), kept);
                            }),
            0);
  EXPECT_EQ(Listed(), kept);

  // kGoing is restored so that the second run can stop at its first file removal.
  AddVersion(kGoing, 100);
  ASSERT_EQ(Listed(), both);
  EXPECT_EQ(DeleteStoppedAt(FileRemoved,
                            [&] {
                              EXPECT_EQ(Sqlite(Index(), "SELECT filename FROM conf_file_info_tb;"),
                                        std::string(kKept) + "\n");
                              EXPECT_EQ(Listed(), kept);
                            }),
            0);
  EXPECT_EQ(Listed(), kept);
  // Afterwards only kKept's folder, @app and target.json remain.
  EXPECT_EQ(korr::testing::ListDir(kLocalTarget),
            (std::vector<std::string>{kKept, "@app", "target.json"}));
}

// The same version deleted again while its first delete runs: busy (4425,
// library error 5), logged as a restore holding it is; the first delete
// goes on.
TEST_F(LocalVersionDeleteTest, ASecondDeleteOfTheSameVersionIsBusyAndLogged) {
  const std::string request = R"({"repo_id":)" + std::to_string(repo_) +
                              R"(,"target_id":"pc","version_id_list":[")" + kGoing + R"("]})";
  // The prefix both expected log lines share.
  const std::string version = std::string("version [") + kGoing + "] of [pc] ";
  Repository repository;
  ASSERT_TRUE(repository.load(repo_));
  auto manager = KORR::Backup::VersionManager::factory(repository, "pc");
  SyslogListener log;
  // Both entry points are tried while the first delete is held: the handler and a direct library
  // call on the same manager each see the running delete and fail.
  auto again = [&] {
    EXPECT_EQ(CallTask(VersionDelete_v1, request).code, 4425);
    EXPECT_TRUE(log.Contains(version + "is busy: a delete of it runs"));
    std::string text;
    EXPECT_FALSE(manager->deleteVersions({kGoing}));
    EXPECT_EQ(manager->getError(text), KORR::Backup::kErrBusy);
    EXPECT_TRUE(log.Contains(version + "not removed: another delete of it runs"));
  };
  // The first delete still exits 0 and removes the hidden folder, leaving only kKept listed.
  EXPECT_EQ(DeleteStoppedAt(Renamed, again), 0);
  EXPECT_FALSE(PathExists(Hidden()));
  EXPECT_EQ(Listed(), std::string(kKept) + " total 1");
}

TEST_F(VersionHandlerTest, SummaryAndCreate) {
  const int repo = ImageRepository();
  Version("v1", 100);
  Version("v2", 300);
  const std::string r = std::to_string(repo);
  // The summary gives the earliest and latest version times and the count.
  auto reply = CallTask(VersionSummary_v1, R"({"repo_id":)" + r + R"(,"target_id":"pc"})");
  EXPECT_EQ(JsonText(reply.data), R"({"end_time":300,"start_time":100,"version_count":2})");
  // A missing or unknown target answers 4400, and an unknown repository 4401.
  EXPECT_EQ(CallTask(VersionSummary_v1, R"({"repo_id":)" + r + "}").code, 4400);
  EXPECT_EQ(CallTask(VersionSummary_v1, R"({"repo_id":)" + r + R"(,"target_id":"gone"})").code,
            4400);
  EXPECT_EQ(CallTask(VersionSummary_v1, R"({"repo_id":99,"target_id":"pc"})").code, 4401);
  Json::Value faults;
  // Library number 3 maps through the version table to 4418; 1, which that table does not list,
  // answers 4430.
  faults["getSummary"]["error"] = 3;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CallTask(VersionSummary_v1, R"({"repo_id":)" + r + R"(,"target_id":"pc"})").code, 4418);
  faults["getSummary"]["error"] = 1;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CallTask(VersionSummary_v1, R"({"repo_id":)" + r + R"(,"target_id":"pc"})").code, 4430);

  // Create needs a name; with one it succeeds with no data.
  reply = CallTask(VersionCreate_v1, R"({"repo_id":1,"target_id":"pc","name":"n"})");
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(reply.data.isNull());
  EXPECT_EQ(CallTask(VersionCreate_v1, R"({"repo_id":1,"target_id":"pc"})").code, 4400);
}

TEST_F(VersionHandlerTest, DeleteVersions) {
  const int repo = ImageRepository();
  const std::string r = std::to_string(repo);
  // UTC, so that the times in the log text match the readings noted beside each version.
  setenv("TZ", "UTC0", 1);
  tzset();
  auto request = [&](const std::string &list) {
    return R"({"repo_id":)" + r + R"(,"target_id":"pc","version_id_list":)" + list + "}";
  };
  // Reads the module's backup log, which is empty when the file does not exist.
  auto log = [] {
    return PathExists("/var/log/korrlog/backup") ? ReadFile("/var/log/korrlog/backup") : "";
  };
  Version("v1", 1704164645);  // 2024-01-02 03:04:05
  Version("v2", 1704250945);  // 2024-01-03 03:02:25

  // Each case must leave v1 in place and write nothing to the log. An empty list and ids that
  // match nothing succeed with 0, and ../v1 is not taken as a path to v1.
  struct Case {
    const char *name;
    std::string params;
    bool demo;
    int code;  // 0: success
  } refused[] = {
      {"no list", R"({"repo_id":)" + r + R"(,"target_id":"pc"})", false, 4400},
      {"no target", R"({"repo_id":)" + r + R"(,"version_id_list":[]})", false, 4400},
      {"demo", request(R"(["v1"])"), true, 116},
      {"no repository", R"({"repo_id":99,"target_id":"pc","version_id_list":["v1"]})", false, 4401},
      {"no target folder",
       R"({"repo_id":)" + r + R"(,"target_id":"gone","version_id_list":["v1"]})", false, 4401},
      {"empty list", request("[]"), false, 0},
      {"none found", request(R"(["x","../v1"])"), false, 0},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = CallTask(VersionDelete_v1, c.params, c.demo);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(PathExists(std::string(kImageTargetFolder) + "/v1"));
  }
  // A caller the backup library refuses (not root, an administrator or the
  // repository's creator): nothing deleted, nothing logged.
  EXPECT_EQ(backup_testing::Call(VersionDelete_v1, request(R"(["v1"])"), false, 1031, "bob").code,
            4454);
  EXPECT_TRUE(PathExists(std::string(kImageTargetFolder) + "/v1"));
  EXPECT_EQ(log(), "");
  // A lookup failing with another number after an earlier id was found:
  // its mapped code, nothing deleted, nothing logged.
  Json::Value faults;
  // Each getVersion lookup takes the next injected error: the first, 0, passes and the second, 4,
  // fails.
  faults["getVersion"]["errors"] = Json::Value(Json::arrayValue);
  faults["getVersion"]["errors"].append(0);  // the first lookup goes through
  faults["getVersion"]["errors"].append(4);
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  // 4 maps to 4419 through the version table, and the failure ends the request before anything is
  // deleted.
  EXPECT_EQ(CallTask(VersionDelete_v1, request(R"(["v1","v2"])")).code, 4419);
  EXPECT_TRUE(PathExists(std::string(kImageTargetFolder) + "/v1"));
  EXPECT_TRUE(PathExists(std::string(kImageTargetFolder) + "/v2"));
  EXPECT_EQ(log(), "");
  KORR::Backup::SetFaults(Json::Value());

  // The deletion fails: mapped code, both entries written.
  faults = Json::Value();
  // Library error 5 maps to 4425. The log gets the attempt naming v2's time, not the unknown x,
  // and then the failure.
  faults["deleteVersions"]["error"] = 5;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CallTask(VersionDelete_v1, request(R"(["x","v2"])")).code, 4425);
  std::string written = log();
  EXPECT_NE(written.find("\tversion_delete: repository [img] (id " + r +
                         ") target [pc]: 2024-01-03 03:02:25\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\tversion_delete_failed: "), std::string::npos);
  KORR::Backup::SetFaults(Json::Value());
  // Removing the log lets the next check see only its own entries.
  unlink("/var/log/korrlog/backup");

  // A restore reads v2 (it holds the version's lock shared): the library
  // answers busy, mapped to 4425, and v2 stays.
  {
    const std::string v2 = std::string(kImageTargetFolder) + "/v2";
    // A shared lock on the version's folder, as a restore takes it.
    const int held = open(v2.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(KORR::Backup::internal::LockVersionShared(held));
    EXPECT_EQ(CallTask(VersionDelete_v1, request(R"(["v2"])")).code, 4425);
    KORR::Backup::internal::UnlockVersion(held);
    close(held);
    EXPECT_TRUE(PathExists(v2 + "/version.json"));
    EXPECT_NE(log().find("\tversion_delete_failed: "), std::string::npos);
    unlink("/var/log/korrlog/backup");
  }

  // An unknown id first, two found: the text names both, in request order.
  auto reply = CallTask(VersionDelete_v1, request(R"(["x","v2","v1"])"));
  EXPECT_TRUE(reply.success);
  // Times are listed in request order, and no failure is logged.
  EXPECT_NE(log().find(": 2024-01-03 03:02:25, 2024-01-02 03:04:05\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("failed"), std::string::npos);
  EXPECT_FALSE(PathExists(std::string(kImageTargetFolder) + "/v1"));
  EXPECT_FALSE(PathExists(std::string(kImageTargetFolder) + "/v2"));
  unlink("/var/log/korrlog/backup");

  // Three asked, a restore reads the second: busy, the other two go, and
  // the failed entry names only the one that stays.
  Version("v1", 1704164645);
  Version("v2", 1704250945);
  Version("v3", 1704337345);  // 2024-01-04 03:02:25
  {
    const std::string v2 = std::string(kImageTargetFolder) + "/v2";
    const int held = open(v2.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(KORR::Backup::internal::LockVersionShared(held));
    EXPECT_EQ(CallTask(VersionDelete_v1, request(R"(["v1","v2","v3"])")).code, 4425);
    KORR::Backup::internal::UnlockVersion(held);
    close(held);
    EXPECT_FALSE(PathExists(std::string(kImageTargetFolder) + "/v1"));
    EXPECT_TRUE(PathExists(v2 + "/version.json"));
    EXPECT_FALSE(PathExists(std::string(kImageTargetFolder) + "/v3"));
    written = log();
    // The attempt names all three versions, the failure only v2.
    EXPECT_NE(written.find(": 2024-01-02 03:04:05, 2024-01-03 03:02:25, 2024-01-04 03:02:25\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("\tversion_delete_failed: repository [img] (id " + r +
                           ") target [pc]: 2024-01-03 03:02:25\n"),
              std::string::npos)
        << written;
  }
}

// What the backup library logs is what the module's backup log lists: the
// result of each backup (a failure as an error) and a version's deletion.
TEST_F(VersionHandlerTest, BackupResultsShowInTheBackupLog) {
  const int repo = ImageRepository();
  const int id = StoredTask("nightly", repo, "pc");
  KORR::Backup::Task task;
  ASSERT_TRUE(task.load(id));
  // Two results are written straight through the library, then a delete goes through the handler,
  // so the log holds three events.
  ASSERT_TRUE(KORR::Backup::writeLogBackupResult(task, "success", "version [v1]"));
  ASSERT_TRUE(KORR::Backup::writeLogBackupResult(task, "failed", ""));
  Version("v1", 1704164645);
  ASSERT_TRUE(CallTask(VersionDelete_v1, R"({"repo_id":)" + std::to_string(repo) +
                                             R"(,"target_id":"pc","version_id_list":["v1"]})")
                  .success);
  // limit -1 asks for every entry. Sorted by event ascending, backup_failed, backup_success and
  // version_delete come in that order.
  auto reply =
      CallTask(LogList_v1, R"({"offset":0,"limit":-1,"sort_by":"event","sort_dir":"ASC"})");
  ASSERT_TRUE(reply.success) << reply.code;
  const Json::Value &list = reply.data["log_list"];
  ASSERT_EQ(list.size(), 3u) << list;
  const std::string name = "task [nightly] (id " + std::to_string(id) + ")";
  EXPECT_EQ(list[0]["event"], "backup_failed: " + name);
  EXPECT_EQ(list[0]["level"], "err");
  EXPECT_EQ(list[1]["event"], "backup_success: " + name + ": version [v1]");
  EXPECT_EQ(list[1]["level"], "info");
  EXPECT_EQ(list[2]["event"].asString().rfind("version_delete: repository [img]", 0), 0u)
      << list[2];
  for (const Json::Value &entry : list) {
    EXPECT_EQ(entry["log_type"], "bkplog");
    EXPECT_EQ(entry["user"], "root");
  }
  // The failure counts as the one error, while the success and the delete count as info.
  EXPECT_EQ(reply.data["error_count"], 1);
  EXPECT_EQ(reply.data["info_count"], 2);
}

TEST_F(VersionHandlerTest, BrowseAVersionFolder) {
  const int repo = ImageRepository();
  const std::string task = std::to_string(StoredTask("daily", repo, "pc"));
  Version("v1", 100);
  const std::string top = std::string(kImageTargetFolder) + "/v1/share1";
  WriteFile(top + "/a.txt", "aa");
  // Folders named exactly @xaDir are left out of listings while other spellings stay: @XaDir
  // differs in case and @xaDir2 in length, and a file of that name is still listed.
  korr::testing::MakeDirs(top + "/@xaDir");
  korr::testing::MakeDirs(top + "/@XaDir");
  korr::testing::MakeDirs(top + "/@xaDir2");
  korr::testing::MakeDirs(top + "/empty");
  WriteFile(top + "/sub/@xaDir", "a file of that name");
  {
    int fd = open((top + "/big.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);  // 5 GiB, sparse
    close(fd);
  }
  // Browses a path of v1 with offset 0 and limit 50 unless more replaces them.
  auto browse = [&](const std::string &path,
                    const std::string &more = R"(,"offset":0,"limit":50)") {
    return CallTask(
        VersionListFolder_v1,
        R"({"task_id":)" + task + R"(,"version_id":"v1","path":")" + path + "\"" + more + "}");
  };
  auto reply = browse("/share1");
  ASSERT_TRUE(reply.success) << reply.code;
  std::string names;
  for (const auto &entry : reply.data["file_list"])
    names += entry["name"].asString() + " ";
  EXPECT_EQ(names, "@XaDir @xaDir2 a.txt big.img empty sub ");
  // Index 3 is big.img in the listing order checked above.
  const Json::Value &big = reply.data["file_list"][3];
  EXPECT_EQ(big["file_path"], "/share1/big.img");
  EXPECT_EQ(big["size"].asUInt64(), 5ull << 30);  // not cut to 32 bits
  EXPECT_EQ(big["is_dir"], false);
  // Index 0, @XaDir, is a folder.
  EXPECT_EQ(reply.data["file_list"][0]["is_dir"], true);
  reply = browse("/share1/sub");
  ASSERT_EQ(reply.data["file_list"].size(), 1u);
  EXPECT_EQ(reply.data["file_list"][0]["name"], "@xaDir");  // a file: listed
  reply = browse("/");
  EXPECT_EQ(reply.data["file_list"][0]["file_path"], "//share1");
  EXPECT_EQ(JsonText(browse("/share1/empty").data), R"({"file_list":[]})");

  EXPECT_EQ(browse("/share1", R"(,"offset":0)").code, 4400);  // no "limit"
  // Paths climbing out of the version, and missing paths or versions, answer 4401.
  EXPECT_EQ(browse("../").code, 4401);
  EXPECT_EQ(browse("/share1/../../..").code, 4401);
  EXPECT_EQ(browse("/nosuch").code, 4401);
  EXPECT_EQ(
      CallTask(VersionListFolder_v1,
               R"({"task_id":)" + task + R"(,"version_id":"v9","path":"/","offset":0,"limit":1})")
          .code,
      4401);
  SyslogListener log;
  // Without a task the loader fails, which answers 4400 and logs the failure.
  EXPECT_EQ(
      CallTask(VersionListFolder_v1, R"({"version_id":"v1","path":"/","offset":0,"limit":1})").code,
      4400);
  EXPECT_TRUE(log.Contains("task and repo load failed"));
}

TEST_F(VersionHandlerTest, TargetFolderList) {
  const int repo = LocalRepository();
  const std::string task = std::to_string(StoredTask("daily", repo, "pc"));
  // Only a target that root made is listed.
  ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo)->createTarget("pc", {}));
  korr::testing::MakeDirs("/volume1/backup/pc/@app");
  korr::testing::MakeDirs("/volume1/backup/pc/@tmp");
  korr::testing::MakeDirs("/volume1/backup/pc/empty");
  WriteFile("/volume1/backup/pc/docs/a.txt", "a");
  WriteFile("/volume1/backup/other/x", "x");
  // Listing pc shows its folders and target.json by relative name, each path prefixed by the node.
  auto reply = CallTask(TargetFolderList_v1, R"({"task_id":)" + task + R"(,"node":"pc"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(JsonText(reply.data),
            R"([{"name":"@app","path":"pc/@app","type":"dir"},)"
            R"({"name":"@tmp","path":"pc/@tmp","type":"dir"},)"
            R"({"name":"docs","path":"pc/docs","type":"dir"},)"
            R"({"name":"empty","path":"pc/empty","type":"dir"},)"
            R"({"name":"target.json","path":"pc/target.json","type":"file"}])");
  reply = CallTask(TargetFolderList_v1, R"({"task_id":)" + task + R"(,"node":"pc/docs"})");
  EXPECT_EQ(JsonText(reply.data), R"([{"name":"a.txt","path":"pc/docs/a.txt","type":"file"}])");
  EXPECT_EQ(
      JsonText(
          CallTask(TargetFolderList_v1, R"({"task_id":)" + task + R"(,"node":"pc/empty"})").data),
      "[]");
  // Without "node": the repository's folder.
  reply = CallTask(TargetFolderList_v1, R"({"task_id":)" + task + "}");
  ASSERT_TRUE(reply.success);
  // The repository's folder lists other before pc.
  EXPECT_EQ(reply.data[0]["path"], "other");
  // A node that climbs out of the repository or names nothing fails the listing, which answers
  // 4401.
  EXPECT_EQ(CallTask(TargetFolderList_v1, R"({"task_id":)" + task + R"(,"node":"../"})").code,
            4401);
  EXPECT_EQ(CallTask(TargetFolderList_v1, R"({"task_id":)" + task + R"(,"node":"nosuch"})").code,
            4401);
  // A task without a target id: 4400, whatever the agent could list.
  const std::string bare = std::to_string(StoredTask("bare", repo, ""));
  EXPECT_EQ(CallTask(TargetFolderList_v1, R"({"task_id":)" + bare + "}").code, 4400);
  EXPECT_EQ(CallTask(TargetFolderList_v1, "{}").code, 4400);
  // A repository whose type this library does not serve: no valid agent.
  const std::string far = std::to_string(StoredTask("far", BareRepository(), "pc"));
  EXPECT_EQ(CallTask(TargetFolderList_v1, R"({"task_id":)" + far + "}").code, 4400);
}

// Values of the wrong JSON type never end the host: each handler answers
// 4400.
TEST_F(VersionHandlerTest, HostileParameterTypes) {
  // Each case gives one parameter the wrong JSON type: strings for numbers, arrays or objects for
  // scalars, a number for a string, null for a path.
  const int repo = ImageRepository();
  const std::string r = std::to_string(repo);
  const std::string t = std::to_string(StoredTask("daily", repo, "pc"));
  Version("v1", 100);
  struct Case {
    task_testing::Handler handler;
    std::string params;
  } cases[] = {
      {VersionList_v2, R"({"task_id":"1"})"},
      {VersionList_v2, R"({"task_id":)" + t + R"(,"offset":"1"})"},
      {VersionList_v2, R"({"task_id":)" + t + R"(,"limit":1.5})"},
      {VersionList_v2, R"({"task_id":)" + t + R"(,"time_from":[1],"time_to":2})"},
      {VersionList_v2, R"({"task_id":)" + t + R"(,"sort_direction":1})"},
      {VersionList_v2, R"({"task_id":)" + t + R"(,"filter_name":{"a":1}})"},
      {VersionSummary_v1, R"({"repo_id":)" + r + R"(,"target_id":7})"},
      {VersionSummary_v1, R"({"repo_id":"x","target_id":"pc"})"},
      {VersionDelete_v1, R"({"repo_id":"1","target_id":"pc","version_id_list":["v1"]})"},
      {VersionDelete_v1, R"({"repo_id":)" + r + R"(,"target_id":["pc"],"version_id_list":["v1"]})"},
      {VersionDelete_v1, R"({"repo_id":)" + r + R"(,"target_id":"pc","version_id_list":"v1"})"},
      {VersionDelete_v1, R"({"repo_id":)" + r + R"(,"target_id":"pc","version_id_list":[1]})"},
      {VersionListFolder_v1,
       R"({"task_id":)" + t + R"(,"version_id":1,"path":"/","offset":0,"limit":1})"},
      {VersionListFolder_v1,
       R"({"task_id":)" + t + R"(,"version_id":"v1","path":null,"offset":0,"limit":1})"},
      {TargetFolderList_v1, R"({"task_id":)" + t + R"(,"node":true})"},
      {TargetFolderList_v1, R"({"task_id":[1]})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    auto reply = CallTask(c.handler, c.params);
    // The list answers 4437 for a task id it cannot read, as for any task
    // it cannot load.
    EXPECT_EQ(reply.code,
              c.handler == VersionList_v2 && c.params == R"({"task_id":"1"})" ? 4437 : 4400);
  }
  // v1 survives, so no delete case went through.
  EXPECT_TRUE(PathExists(std::string(kImageTargetFolder) + "/v1"));
}

}  // namespace
