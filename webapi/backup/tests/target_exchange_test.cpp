// A target answers only to the name it was made under. Users may rename the
// entries of a share they can write into (0777, no sticky bit), and so
// exchange the names of two targets of root's; every call on a target
// through webapi-call (version list, browse, restore without a task, owner,
// privileged users, delete) then acts on the target made under the name it
// was given or refuses, and nothing in the shares changes. Only root moves
// a target into another folder (a user would need write access to the
// target itself): one moved in from another folder of the volume, or
// brought from another volume, serves under its own name, unless a stored
// task of its first place still holds its key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_task.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"
#include "platform/json_store.h"

namespace {

using backup_testing::Call;
using KORR::Backup::Task;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RemoveTree;
using korr::testing::WriteFile;

constexpr const char *kRestored = "/volume1/restore/docs/report.txt";

class TargetExchangeTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
              "alice:x:1030:100::/:/bin/sh\nbob:x:1031:100::/:/bin/sh\n");
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
    // Restores go to the share "restore"; the cancel of running backups
    // before a restore finds none.
    AddShare("restore", "/volume1/restore");
    MakeDirs("/volume1/restore");
    cancel_ = std::make_unique<korr::testing::FakeProgram>("/usr/korr/bin/korrbackup");
    korr::testing::PlaceProgram("/usr/korr/bin/korrlocalbkp",
                                korr::testing::StandInProgram("korrlocalbkp"));
  }

  // A local repository of root's on the share `share` of /volume1, which
  // everybody may write into.
  static int Repository(const std::string &share) {
    if (share != "backup")
      AddShare(share, "/volume1/" + share);
    MakeDirs("/volume1/" + share);
    EXPECT_EQ(chmod(("/volume1/" + share).c_str(), 0777), 0);
    backup_testing::Reply reply =
        Call(RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share",)"
                                  R"("volume":"/volume1","share":")" +
                                      share + "\"}");
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data["repo_id"].asInt();
  }
  static std::string Folder(int repo) {
    KORR::Backup::Repository repository;
    EXPECT_TRUE(repository.load(repo));
    std::string share;
    repository.getOptions()->optGet(KORR::Backup::Repository::SZK_REMOTE_SHARE, share);
    return "/volume1/" + share;
  }
  // The version "v_TAG" of the target, complete, with docs/report.txt
  // holding TAG, and the configuration backup kept beside it (what the
  // version list of a local repository shows).
  static void AddVersion(int repo, const std::string &target, const std::string &tag) {
    const std::string version = Folder(repo) + "/" + target + "/v_" + tag;
    WriteFile(version + "/version.json", R"({"time":100,"status":2})");
    WriteFile(version + "/docs/report.txt", tag);
    WriteFile(Folder(repo) + "/" + target + "/@app/configbackup.bvs", tag);
  }
  // A task's target with the version "v_TAG": the task's id.
  static int TaskTarget(int repo, const std::string &target, const std::string &tag) {
    Task task;
    task.setName("task " + target);
    task.setRepositoryId(repo);
    task.setTargetId(target);
    int error = 0;
    EXPECT_TRUE(KORR::Backup::TaskCreate(task, 0, error)) << error;
    AddVersion(repo, target, tag);
    return task.getId();
  }
  // The target a deleted task left.
  static void LeftTarget(int repo, const std::string &target, const std::string &tag) {
    Task task;
    ASSERT_TRUE(task.load(TaskTarget(repo, target, tag)));
    ASSERT_TRUE(task.remove());
  }
  // A target alice made with Target create, with its version: its id.
  static std::string CreatedTarget(int repo) {
    auto manager = KORR::Backup::TargetManager::factory(repo);
    EXPECT_TRUE(manager && manager->addPrivilegedUsers(false, "", {{false, 1030, true, 5}}));
    backup_testing::Reply reply = Call(
        TargetCreate_v1, Ids(repo, "") + R"(,"name":"pc","source":"pc"})", false, 1030, "alice");
    EXPECT_TRUE(reply.success) << reply.code;
    const std::string target = reply.data["target_id"].asString();
    AddVersion(repo, target, target);
    return target;
  }

  static std::string Ids(int repo, const std::string &target) {
    std::string ids = R"({"repo_id":)" + std::to_string(repo);
    return target.empty() ? ids : ids + R"(,"target_id":")" + target + "\"";
  }
  // One request of root's through webapi-call.
  static Json::Value Api(const std::string &api, int version, const std::string &method,
                         const std::string &params) {
    int status = -1;
    const std::string out = korr::testing::RunOutput(
        {KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, api, std::to_string(version), method, params},
        &status);
    return module_testing::Parse(out);
  }
  // The versions the version list shows of the target (none when it
  // refuses).
  static std::string Listed(int repo, const std::string &target) {
    const Json::Value reply = Api("KORR.Backup.Version", 2, "list", Ids(repo, target) + "}");
    std::string ids;
    for (const auto &version : reply["data"]["version_info_list"])
      ids += version["version_id"].asString() + " ";
    return ids;
  }
  // Restores the folder /docs of the target's version (the newest when
  // none is named) into the share "restore", without a task: what the
  // restore brought. The restore tool runs on after the reply.
  static std::string Restored(int repo, const std::string &target, const std::string &version) {
    RemoveTree("/volume1/restore/docs");
    std::string params =
        Ids(repo, target) + R"(,"share_list":["/docs"],"option":{"dest_folder":"/restore"})";
    if (!version.empty())
      params += R"(,"version_id":")" + version + "\"";
    Api("KORR.Backup.Restore", 2, "restore", params + "}");
    EXPECT_TRUE(korr::testing::WaitUntilAlone());
    return PathExists(kRestored) ? ReadFile(kRestored) : "";
  }

  // Every entry below the folder with its owner, mode and content.
  static std::string Snapshot(const std::string &folder) {
    std::string all;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
      struct stat st;
      lstat(entry.path().c_str(), &st);
      all += entry.path().string() + " " + std::to_string(st.st_uid) + " " +
             std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode))
        all += " " + ReadFile(entry.path());
      all += "\n";
    }
    return all;
  }
  static void Exchange(const std::string &folder, const std::string &x, const std::string &y) {
    ASSERT_EQ(renameat2(AT_FDCWD, (folder + "/" + x).c_str(), AT_FDCWD, (folder + "/" + y).c_str(),
                        RENAME_EXCHANGE),
              0);
  }

  // Under `target` stands a target made under another name or place, with
  // the version `version`: every call on it refuses, says why, and changes
  // nothing (the callers check that no task goes either).
  static void ExpectRefused(int repo, const std::string &target, const std::string &version) {
    SCOPED_TRACE("under [" + target + "]");
    korr::testing::SyslogListener log;
    const std::string one = Ids(repo, target);
    auto refused = [&](const char *api, int api_version, const char *method,
                       const std::string &more) {
      const Json::Value reply = Api(api, api_version, method, one + more + "}");
      EXPECT_FALSE(reply["success"].asBool())
          << api << " " << method << ": " << module_testing::Compact(reply);
    };
    EXPECT_EQ(Listed(repo, target), "");
    refused("KORR.Backup.Version", 2, "list", "");
    refused("KORR.Backup.Version", 1, "list_folder",
            R"(,"version_id":")" + version + R"(","path":"/docs","offset":0,"limit":10)");
    EXPECT_EQ(Restored(repo, target, version), "") << "restore of " << version;
    EXPECT_EQ(Restored(repo, target, ""), "") << "restore of the newest";
    refused("KORR.Backup.Target.Owner", 1, "set", R"(,"owner_id":1030)");
    refused("KORR.Backup.Target.PrivilegedUser", 1, "add", R"(,"user_id":[[1030,"user"]])");
    refused("KORR.Backup.Target", 1, "delete", "");
    EXPECT_TRUE(log.Contains("[" + Folder(repo) + "/" + target + "] refused"));
  }
  // The target under `target` serves its version "v_TAG".
  static void ExpectServes(int repo, const std::string &target, const std::string &tag) {
    SCOPED_TRACE("under [" + target + "]");
    const std::string one = Ids(repo, target);
    EXPECT_EQ(Listed(repo, target), "configbackup.bvs ");
    const Json::Value reply =
        Api("KORR.Backup.Version", 1, "list_folder",
            one + R"(,"version_id":"v_)" + tag + R"(","path":"/docs","offset":0,"limit":10})");
    EXPECT_EQ(reply["data"]["file_list"][0]["file_path"], "/docs/report.txt")
        << module_testing::Compact(reply);
    EXPECT_EQ(Restored(repo, target, "v_" + tag), tag);
    EXPECT_EQ(Restored(repo, target, ""), tag);
  }
  static size_t StoredTasks() {
    std::list<Task> tasks;
    EXPECT_TRUE(Task::list(tasks));
    return tasks.size();
  }

  std::unique_ptr<korr::testing::FakeProgram> cancel_;
};

// A task's target exchanged with the target of a deleted task or one made
// by Target create, or two such targets exchanged: no call takes the target
// under the other's name, and every version of every task stays. Named back,
// each serves again, and the delete of the one no task names removes it
// alone.
TEST_F(TargetExchangeTest, ExchangedTargetsAnswerOnlyToTheirOwnNames) {
  const int repo = Repository("backup");
  const std::string share = "/volume1/backup";
  enum Kind { kTasks, kLeft, kCreated };
  struct Row {
    const char *what;
    Kind first, second;
  } rows[] = {
      {"a task's target and a deleted task's", kTasks, kLeft},
      {"a task's target and one made by Target create", kTasks, kCreated},
      {"the targets of two deleted tasks", kLeft, kLeft},
  };
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    auto make = [&](Kind kind) {
      const std::string name = "t" + std::to_string(++n);
      if (kind == kCreated)
        return CreatedTarget(repo);
      if (kind == kTasks)
        TaskTarget(repo, name, name);
      else
        LeftTarget(repo, name, name);
      return name;
    };
    const std::string x = make(row.first), y = make(row.second);
    const std::string before = Snapshot(share);
    const size_t tasks = StoredTasks();
    Exchange(share, x, y);
    const std::string exchanged = Snapshot(share);

    ExpectRefused(repo, x, "v_" + y);
    ExpectRefused(repo, y, "v_" + x);
    EXPECT_EQ(Snapshot(share), exchanged);
    EXPECT_EQ(StoredTasks(), tasks);

    Exchange(share, x, y);
    EXPECT_EQ(Snapshot(share), before);
    ExpectServes(repo, x, x);
    ExpectServes(repo, y, y);
    EXPECT_TRUE(Api("KORR.Backup.Target", 1, "delete", Ids(repo, y) + "}")["success"].asBool());
    EXPECT_FALSE(PathExists(share + "/" + y));
    EXPECT_EQ(ReadFile(share + "/" + x + "/v_" + x + "/docs/report.txt"), x);
    EXPECT_EQ(StoredTasks(), tasks);
  }
}

// Two repositories on two shares of the volume, each with the target "t":
// repository A's moved by root into B's share in place of B's (a task's, or
// one a deleted task left) is not served as B's while A's task holds it.
TEST_F(TargetExchangeTest, ATargetMovedInFromAnotherRepositoryIsRefused) {
  const int repo_a = Repository("alpha"), repo_b = Repository("beta");
  for (bool b_has_task : {true, false}) {
    SCOPED_TRACE(b_has_task ? "B's target is its task's" : "B's task is deleted");
    const std::string t = b_has_task ? "t" : "u";
    TaskTarget(repo_a, t, "alpha");
    if (b_has_task)
      TaskTarget(repo_b, t, "beta");
    else
      LeftTarget(repo_b, t, "beta");
    const std::string a = "/volume1/alpha/" + t, b = "/volume1/beta/" + t;
    ASSERT_EQ(rename(b.c_str(), (b + ".away").c_str()), 0);
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    const std::string moved = Snapshot("/volume1/beta");
    const size_t tasks = StoredTasks();

    ExpectRefused(repo_b, t, "v_alpha");
    EXPECT_EQ(Snapshot("/volume1/beta"), moved);
    EXPECT_EQ(StoredTasks(), tasks);

    ASSERT_EQ(rename(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(rename((b + ".away").c_str(), b.c_str()), 0);
    ExpectServes(repo_a, t, "alpha");
    ExpectServes(repo_b, t, "beta");
  }
}

// The administrator renamed a share and added a repository on the new
// name: the targets whose tasks went with the old repository serve the new
// one (version list, browse, restore, delete); one whose task still stands
// in the old repository stays that task's.
TEST_F(TargetExchangeTest, TargetsOfARenamedShareServeTheRepositoryThere) {
  const int old_repo = Repository("aold");
  const int gone = TaskTarget(old_repo, "t", "t");
  TaskTarget(old_repo, "u", "u");
  ASSERT_EQ(rename("/volume1/aold", "/volume1/anew"), 0);
  Task task;
  ASSERT_TRUE(task.load(gone));
  ASSERT_TRUE(task.remove());
  const int new_repo = Repository("anew");
  const size_t tasks = StoredTasks();

  ExpectServes(new_repo, "t", "t");
  ExpectRefused(new_repo, "u", "v_u");
  EXPECT_TRUE(Api("KORR.Backup.Target", 1, "delete", Ids(new_repo, "t") + "}")["success"].asBool());
  EXPECT_FALSE(PathExists("/volume1/anew/t"));
  EXPECT_EQ(ReadFile("/volume1/anew/u/v_u/docs/report.txt"), "u");
  EXPECT_EQ(StoredTasks(), tasks);
}

// Descriptions written by root by hand: one made under another volume (a
// target brought from another unit or disk) serves under its own name; one
// made under another folder of this volume (moved by root, its share
// renamed) serves unless a task of another repository holds its key; one
// made under another name never; one written before places were recorded
// serves only while the stored tasks can be listed (one of them may name it
// elsewhere), and then records its place.
TEST_F(TargetExchangeTest, ADescriptionServesOnlyWhereItWasMade) {
  const int repo = Repository("backup");
  const int beta = Repository("beta");
  enum Listing { kListed, kStoreNoFolder, kListingFails };
  // The stored task that names the target.
  enum Claim { kKeyedHere, kKeyedOtherwise, kKeyedInBeta, kNoTask };
  struct Row {
    const char *what;
    const char *made_under;  // NAME: the target's id; null: not recorded
    Listing listing;
    bool served;
    Claim claim = kKeyedHere;
  } rows[] = {
      {"made under another volume", R"({"name":"NAME","volume":"/volume2","folder":"backup"})",
       kListed, true},
      {"made under another volume, in a folder of another name, a task of that name keyed to it",
       R"({"name":"NAME","volume":"/volume2","folder":"beta"})", kListed, true, kKeyedInBeta},
      {"made under another folder of the volume, its task here keyed to it",
       R"({"name":"NAME","volume":"/volume1","folder":"beta"})", kListed, true},
      {"made under another folder of the volume, no task keyed to it",
       R"({"name":"NAME","volume":"/volume1","folder":"beta"})", kListed, true, kNoTask},
      {"made under another folder of the volume, the task here keyed otherwise",
       R"({"name":"NAME","volume":"/volume1","folder":"beta"})", kListed, true, kKeyedOtherwise},
      {"made under another folder of the volume, the task there keyed to it",
       R"({"name":"NAME","volume":"/volume1","folder":"beta"})", kListed, false, kKeyedInBeta},
      {"made under another name", R"({"name":"other","volume":"/volume1","folder":"backup"})",
       kListed, false},
      {"without its place, its tasks listed", nullptr, kListed, true},
      {"without its place, the task store no folder", nullptr, kStoreNoFolder, false},
      {"without its place, the listing failing", nullptr, kListingFails, false},
  };
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "h" + std::to_string(++n);
    // Its task, keyed as the row says.
    if (row.claim != kNoTask) {
      Task task;
      task.setName("task " + name);
      task.setRepositoryId(row.claim == kKeyedInBeta ? beta : repo);
      ASSERT_TRUE(task.setTargetId(name));
      ASSERT_TRUE(task.setLinkKey((row.claim == kKeyedOtherwise ? "another key-" : "key-") + name));
      ASSERT_TRUE(task.save());
    }
    std::string description = R"({"task_name":"task )" + name +
                              R"(","host_name":"elsewhere","owner_name":"","link_key":"key-)" +
                              name + "\"";
    if (row.made_under != nullptr) {
      std::string place = row.made_under;
      if (const size_t at = place.find("NAME"); at != std::string::npos)
        place.replace(at, 4, name);
      description += R"(,"made_under":)" + place;
    }
    MakeDirs("/volume1/backup/" + name, 0755);
    WriteFile("/volume1/backup/" + name + "/target.json", description + "}", 0644);
    AddVersion(repo, name, name);
    const size_t tasks = StoredTasks();
    const std::string store = "/usr/korr/etc/bkptask/task";
    if (row.listing == kStoreNoFolder) {
      ASSERT_EQ(rename(store.c_str(), (store + ".away").c_str()), 0);
      WriteFile(store, "", 0600);
    }
    Json::Value fault;
    fault["listTasks"]["error"] = 5;
    if (row.listing == kListingFails) {
      ASSERT_TRUE(KORR::Backup::SetFaults(fault));
    }
    const std::string before = Snapshot("/volume1/backup");

    if (row.served)
      ExpectServes(repo, name, name);
    else
      ExpectRefused(repo, name, "v_" + name);
    // An older description served has its place recorded, and nothing else
    // changed; any other stays as it was.
    const std::string written = "/volume1/backup/" + name + "/target.json";
    if (row.served && row.made_under == nullptr) {
      Json::Value recorded, original;
      ASSERT_TRUE(korr::platform::ParseJson(ReadFile(written), &recorded));
      ASSERT_TRUE(korr::platform::ParseJson(description + "}", &original));
      EXPECT_EQ(korr::platform::JsonText(recorded["made_under"]),
                R"({"folder":"backup","name":")" + name + R"(","volume":"/volume1"})");
      recorded.removeMember("made_under");
      EXPECT_EQ(recorded, original);
      WriteFile(written, description + "}", 0644);
    }
    EXPECT_EQ(Snapshot("/volume1/backup"), before);

    if (row.listing == kStoreNoFolder) {
      ASSERT_EQ(unlink(store.c_str()), 0);
      ASSERT_EQ(rename((store + ".away").c_str(), store.c_str()), 0);
    }
    ASSERT_TRUE(KORR::Backup::SetFaults(Json::Value()));
    EXPECT_EQ(StoredTasks(), tasks);
  }
}

}  // namespace
