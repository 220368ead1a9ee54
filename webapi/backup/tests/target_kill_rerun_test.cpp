// Targets made and removed through the web API, cut off as a crash would
// cut them: webapi-call and everything it starts are killed together
// right after one of their file-changing system calls, for every such call
// of an uninterrupted request. Then the request is made again (or, for a
// removal that left the name free, the name is taken anew), and the share
// must hold only whole targets: no hidden folder of a made or removed one,
// no name held by what is left of a target, no record in the journal of
// target changes, and a task created again once.
//
// The requests: a target create (a fresh key for no task) and a data task
// create on the named target "nightly" in a local repository's share; a
// target delete of a target with two versions, task-less from its start or
// left by a task deleted before, in a local repository's share and in an
// image repository's folder; a repository delete with its data, of a local
// and of an image repository holding such a target and one more.
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_task.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"

namespace {

namespace fs = std::filesystem;
using KORR::Backup::Repository;
using KORR::Backup::Task;
using korr::testing::ChangedPath;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SystemCall;
using korr::testing::WriteFile;

constexpr const char *kTargetApi = "KORR.Backup.Target";
constexpr const char *kDataTaskApi = "KORR.Backup.Task.Data";
constexpr const char *kRepositoryApi = "KORR.Backup.Repository";
// Where a creation or removal records itself while it runs.
constexpr const char *kJournal = "/usr/korr/etc/bkptask/target_changes";
// What a target is made under before it takes its name.
constexpr const char *kHiddenPrefix = ".target.";
// The root-only file by which a change knows the folder it made or took;
// a change cut off may leave it in a whole target until the next change.
constexpr const char *kTokenFile = ".target_change";

enum class Request { kTargetCreate, kTaskCreate, kTargetDelete, kRepoDelete };
// How the removed target came to be: made by a target create for no task,
// or made by a data task create whose task was deleted since.
enum class Origin { kNone, kTargetCreate, kDeletedTask };

struct Case {
  const char *name;
  Request request;
  bool image;
  Origin origin;
  bool versions;  // the removed target holds the versions v1 and v2
};

constexpr Case kCases[] = {
    {"TargetCreate", Request::kTargetCreate, false, Origin::kNone, false},
    {"TaskCreate", Request::kTaskCreate, false, Origin::kNone, false},
    {"DeleteTasklessTarget", Request::kTargetDelete, false, Origin::kTargetCreate, false},
    {"DeleteTargetOfDeletedTask", Request::kTargetDelete, false, Origin::kDeletedTask, true},
    {"DeleteImageTarget", Request::kTargetDelete, true, Origin::kDeletedTask, true},
    {"DeleteRepositoryWithData", Request::kRepoDelete, false, Origin::kDeletedTask, true},
    {"DeleteImageRepositoryWithData", Request::kRepoDelete, true, Origin::kDeletedTask, true},
};
// Each case's kill points are spread over this many tests, so that the
// program's shards share them.
constexpr int kParts = 4;

// The files and folders below `root`, by relative path: a file's bytes, a
// folder's "/".
using Tree = std::map<std::string, std::string>;
Tree TreeOf(const std::string &root) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    tree[relative] = it->is_directory() ? "/" : ReadFile(it->path().string());
  }
  return tree;
}

// The paths of a tree below `root`, one a line.
std::string Listed(const std::string &root, const Tree &tree) {
  std::string text;
  for (const auto &[path, content] : tree) {
    text += "  " + root + "/" + path + (content == "/" ? "/" : "") + "\n";
  }
  return text;
}

// A unit set up for one request: the repository, its folder of targets, a
// target of another task beside the ones the request touches (and its
// files), and the request.
struct Unit {
  int repo = 0;
  std::string folder;  // VOLUME/SHARE, or VOLUME/@img_bkp_repo
  std::string find;    // the target list's parameters
  std::string api;
  std::string method;
  std::string params;
  std::string target;  // the removed target
  Tree removed;        // its files before the removal
  Tree other;          // the files of the target "other"
};

class TargetKill : public LocalVolumeTest,
                   public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  const Case &Scenario() const { return kCases[std::get<0>(GetParam())]; }

  // A fresh unit for the case: a mounted volume with the repository and
  // its target "other"; for a removal, the target to remove (with the
  // versions v1 and v2 when the case asks).
  Unit Fresh() {
    if (used_) {
      MountTest::TearDown();
      korr::testing::ResetSandbox();
    }
    used_ = true;
    const Case &scenario = Scenario();
    MountVolume();
    korr::testing::MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    Unit unit;
    Repository repository;
    repository.setName(scenario.image ? "img" : "local");
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    if (scenario.image) {
      EXPECT_TRUE(repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL));
      EXPECT_TRUE(repository.setTargetType(Repository::SZV_TARGET_IMAGE));
      KORR::Backup::TM_ERROR_CODE error = 0;
      EXPECT_TRUE(KORR::Backup::RepoCreate(repository, 0, error)) << error;
      unit.folder = "/volume1/@img_bkp_repo";
      unit.find = R"({"transfer_type":"image_local","target_type":"image","volume":"/volume1"})";
    } else {
      EXPECT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
      EXPECT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
      repository.setOption(Repository::SZK_REMOTE_SHARE, "backup");
      EXPECT_TRUE(repository.save());
      unit.folder = "/volume1/backup";
      unit.find =
          R"({"transfer_type":"local","target_type":"share","volume":"/volume1","share":"backup"})";
    }
    unit.repo = repository.getId();
    const std::string repo = std::to_string(unit.repo);

    KORR::Backup::TargetInfo other;
    other.linkKey = "another task's key";
    other.hasLinkKey = true;
    EXPECT_TRUE(KORR::Backup::TargetManager::factory(unit.repo)->createTarget("other", other));
    WriteFile(unit.folder + "/other/v1/version.json", R"({"time":1704164645,"status":2})");
    unit.other = TreeOf(unit.folder + "/other");

    switch (scenario.request) {
      case Request::kTargetCreate:
        unit.api = kTargetApi;
        unit.method = "create";
        unit.params = R"({"repo_id":)" + repo + R"(,"name":"pc","source":"pc"})";
        break;
      case Request::kTaskCreate:
        unit.api = kDataTaskApi;
        unit.method = "create";
        unit.params = TaskCreateParams(unit, "docs", "nightly");
        break;
      case Request::kTargetDelete:
      case Request::kRepoDelete:
        unit.target = MadeTarget(unit);
        if (scenario.versions) {
          for (const char *version : {"v1", "v2"}) {
            const std::string folder = unit.folder + "/" + unit.target + "/" + version;
            WriteFile(folder + "/version.json", R"({"time":1704164645,"status":2})");
            WriteFile(folder + "/docs/a.txt", std::string("a of ") + version);
          }
          WriteFile(unit.folder + "/" + unit.target + "/v2/docs/b.txt", "b");
        }
        unit.removed = TreeOf(unit.folder + "/" + unit.target);
        if (scenario.request == Request::kRepoDelete) {
          unit.api = kRepositoryApi;
          unit.method = "delete";
          unit.params = R"({"repo_id_list":[)" + repo + R"(],"remove_repo_data":true})";
          break;
        }
        unit.api = kTargetApi;
        unit.method = "delete";
        unit.params = R"({"repo_id":)" + repo + R"(,"target_id":")" + unit.target + "\"}";
        break;
    }
    return unit;
  }

  static std::string TaskCreateParams(const Unit &unit, const std::string &name,
                                      const std::string &target) {
    return R"({"name":")" + name + R"(","repo_id":)" + std::to_string(unit.repo) +
           R"(,"source":{"file_list":["/backup/docs"]},"backup_params":{"task_dir":")" + target +
           "\"}}";
  }

  // The target the removal takes away, made in process through the same
  // handlers the requests run.
  std::string MadeTarget(const Unit &unit) {
    const std::string repo = std::to_string(unit.repo);
    if (Scenario().origin == Origin::kTargetCreate) {
      backup_testing::Reply made = backup_testing::Call(
          TargetCreate_v1, R"({"repo_id":)" + repo + R"(,"name":"pc","source":"pc"})", false, 0,
          "root");
      EXPECT_TRUE(made.success) << made.code;
      return made.data["target_id"].asString();
    }
    backup_testing::Reply task = backup_testing::Call(
        DataTaskCreate_v1, TaskCreateParams(unit, "docs", "nightly"), false, 0, "root");
    EXPECT_TRUE(task.success) << task.code;
    backup_testing::Reply deleted = backup_testing::Call(
        TaskDelete_v1, R"({"task_id_list":[)" + std::to_string(task.data["task_id"].asInt()) + "]}",
        false, 0, "root");
    EXPECT_TRUE(deleted.success) << deleted.code;
    return "nightly";
  }

  // The unit's request through webapi-call with every process it makes
  // traced; with killAfter > 0 all of them are killed right after the
  // killAfter-th file-changing call. The paths those calls changed, in
  // order; the reply of an uninterrupted run into `reply`.
  std::vector<std::string> Traced(const Unit &unit, int killAfter, Json::Value *reply = nullptr) {
    std::vector<std::string> changed;
    const std::string out = "/tmp/traced-reply.json";
    const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The leak check stops the world through ptrace, which a traced process
    // cannot.
    korr::testing::TraceProgramTree(
        {module_testing::WebApiCallArgv(KORR_BACKUP_MODULE, unit.api, unit.method, unit.params,
                                        {"--uid", "0", "--user", "root"}),
         korr::testing::EnvironmentWith({"ASAN_OPTIONS=detect_leaks=0"}), file, null,
         korr::testing::Stops::kFileChanges},
        [&](pid_t pid, const SystemCall &call) {
          if (!korr::testing::ChangesFiles(pid, call)) {
            return false;
          }
          std::string path = ChangedPath(pid, call);
          // The stand-ins' call logs and the reply are the tests' own.
          if (path.starts_with("/run/platform") || path == out) {
            return false;
          }
          changed.push_back(path);
          return static_cast<int>(changed.size()) == killAfter;
        });
    close(file);
    close(null);
    if (reply != nullptr) {
      *reply = module_testing::Parse(ReadFile(out));
    }
    return changed;
  }

  static Json::Value Api(const std::string &api, const std::string &method,
                         const std::string &params) {
    return module_testing::WebApiCall(KORR_BACKUP_MODULE, api, method, params,
                                      {"--uid", "0", "--user", "root"})
        .reply;
  }
  static Json::Value Again(const Unit &unit) { return Api(unit.api, unit.method, unit.params); }

  // The targets the target list names.
  static std::set<std::string> ListedTargets(const Unit &unit) {
    backup_testing::Reply found = backup_testing::Call(TargetFind_v1, unit.find, false, 0, "root");
    EXPECT_TRUE(found.success) << found.code;
    std::set<std::string> names;
    for (const auto &entry : found.data["target_list"]) {
      names.insert(entry["target_id"].asString());
    }
    return names;
  }

  // What a killed creation or removal may leave only until the next one:
  // hidden folders of the target folder, records of the journal.
  static std::vector<std::string> Leftovers(const Unit &unit) {
    std::vector<std::string> left;
    for (const std::string &name : ListDir(unit.folder)) {
      if (name.starts_with(kHiddenPrefix)) {
        left.push_back(unit.folder + "/" + name);
      }
    }
    if (PathExists(kJournal)) {
      for (const auto &[path, content] : TreeOf(kJournal)) {
        left.push_back(std::string(kJournal) + "/" + path);
      }
    }
    return left;
  }

  static std::string LinkKeyOf(const Unit &unit, const std::string &target) {
    Json::Value record =
        module_testing::Parse(ReadFile(unit.folder + "/" + target + "/target.json"));
    return record["link_key"].asString();
  }

  // Nothing left over (no change's token in a target either), and the
  // other task's target untouched.
  static void ExpectNoLeftovers(const Unit &unit) {
    std::string left;
    for (const std::string &path : Leftovers(unit)) {
      left += "  " + path + "\n" + Listed(path, TreeOf(path));
    }
    for (const std::string &name : ListDir(unit.folder)) {
      const std::string token = unit.folder + "/" + name + "/" + kTokenFile;
      if (PathExists(token)) {
        left += "  " + token + "\n";
      }
    }
    EXPECT_EQ(left, "") << "left over";
    EXPECT_EQ(TreeOf(unit.folder + "/other"), unit.other) << "the target \"other\" was changed";
  }

  void ExpectTargetCreateFinished(const Unit &unit);
  void ExpectTaskCreateFinished(const Unit &unit);
  void ExpectTargetDeleteFinished(const Unit &unit);
  void ExpectRepoDeleteFinished(const Unit &unit);

  bool used_ = false;
};

// The re-run makes a target, keyed with the secret it answers; beside
// "other" the folder holds that target and perhaps the one the killed run
// completed, both whole.
void TargetKill::ExpectTargetCreateFinished(const Unit &unit) {
  const Json::Value again = Again(unit);
  ASSERT_EQ(again["success"], true) << module_testing::Compact(again);
  const std::string made = again["data"]["target_id"].asString();
  ExpectNoLeftovers(unit);
  const std::set<std::string> listed = ListedTargets(unit);
  std::vector<std::string> made_here;
  for (const std::string &name : ListDir(unit.folder)) {
    if (name != "other") {
      made_here.push_back(name);
    }
    EXPECT_TRUE(listed.contains(name) || name.starts_with(kHiddenPrefix))
        << unit.folder << "/" << name << " is no whole target:\n"
        << Listed(unit.folder + "/" + name, TreeOf(unit.folder + "/" + name));
  }
  EXPECT_TRUE(listed.contains(made)) << made;
  EXPECT_LE(made_here.size(), 2u) << made_here.size() << " entries beside \"other\"";
  EXPECT_EQ(LinkKeyOf(unit, made), again["data"]["secret"].asString());
}

// The task is stored once and "nightly" is its whole target, keyed to it.
// A killed run that had not stored the task is completed by the re-run; one
// that had is answered as the same request after an uninterrupted run is
// (the name is taken), and the next creation in the share sweeps what it
// recorded.
void TargetKill::ExpectTaskCreateFinished(const Unit &unit) {
  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  const bool stored = !tasks.empty();
  const std::string left = Listed(unit.folder, TreeOf(unit.folder));
  const Json::Value again = Again(unit);
  if (stored) {
    EXPECT_EQ(again["error"]["code"], 4401) << module_testing::Compact(again);
  } else {
    EXPECT_EQ(again["success"], true) << module_testing::Compact(again) << "; the killed run left "
                                      << unit.folder << " holding:\n"
                                      << left;
  }
  tasks.clear();
  ASSERT_TRUE(Task::list(tasks));
  ASSERT_EQ(tasks.size(), 1u) << "tasks stored";
  EXPECT_EQ(tasks.front().getName(), "docs");
  EXPECT_EQ(tasks.front().getTargetId(), "nightly");
  if (again["success"] == true) {
    EXPECT_EQ(again["data"]["task_id"], tasks.front().getId());
  }
  EXPECT_EQ(ListedTargets(unit), (std::set<std::string>{"nightly", "other"}));
  EXPECT_EQ(LinkKeyOf(unit, "nightly"), tasks.front().getLinkKey());
  std::vector<std::string> expected = {"nightly", "other"};
  if (stored) {
    const Json::Value next =
        Api(kTargetApi, "create",
            R"({"repo_id":)" + std::to_string(unit.repo) + R"(,"name":"pc","source":"pc"})");
    ASSERT_EQ(next["success"], true) << module_testing::Compact(next);
    expected.push_back(next["data"]["target_id"].asString());
    std::sort(expected.begin(), expected.end());
  }
  ExpectNoLeftovers(unit);
  EXPECT_EQ(ListDir(unit.folder), expected);
}

// The killed removal left the target whole (listed, every version as it
// was: removing it again frees its name) or its name free (asked again,
// the removal answers success, unless the killed run had finished); a
// task then takes the name anew.
void TargetKill::ExpectTargetDeleteFinished(const Unit &unit) {
  const std::string path = unit.folder + "/" + unit.target;
  const bool listed = ListedTargets(unit).contains(unit.target);
  if (!PathExists(path) && !listed) {
    const bool finished = Leftovers(unit).empty();
    const Json::Value again = Again(unit);
    EXPECT_EQ(again["success"], !finished)
        << (finished ? "finished" : "cut off") << ": " << module_testing::Compact(again);
  }
  if (PathExists(path) || listed) {
    Tree left = TreeOf(path);
    left.erase(kTokenFile);
    const bool whole = listed && left == unit.removed;
    EXPECT_TRUE(whole) << path << " is neither whole nor gone; " << (listed ? "" : "not ")
                       << "listed, holding:\n"
                       << Listed(path, left);
    if (whole) {
      const Json::Value again = Again(unit);
      EXPECT_EQ(again["success"], true) << module_testing::Compact(again);
      EXPECT_FALSE(PathExists(path)) << "still there after its removal:\n"
                                     << Listed(path, TreeOf(path));
      EXPECT_FALSE(ListedTargets(unit).contains(unit.target));
    }
  }
  const Json::Value task =
      Api(kDataTaskApi, "create", TaskCreateParams(unit, "again", unit.target));
  EXPECT_EQ(task["success"], true)
      << "a task on the name " << unit.target << ": " << module_testing::Compact(task);
  ExpectNoLeftovers(unit);
  EXPECT_TRUE(ListedTargets(unit).contains(unit.target));
}

// Asked again, the repository delete answers success while the repository
// is stored, else that there is none (4401: the killed run had removed it,
// last); either way nothing of its targets is left, neither whole nor under
// a hidden name, nor a record in the journal.
void TargetKill::ExpectRepoDeleteFinished(const Unit &unit) {
  Repository repository;
  const bool stored = repository.load(unit.repo);
  const std::string left = Listed(unit.folder, TreeOf(unit.folder));
  const Json::Value again = Again(unit);
  if (stored) {
    EXPECT_EQ(again["success"], true) << module_testing::Compact(again) << "; the killed run left "
                                      << unit.folder << " holding:\n"
                                      << left;
  } else {
    EXPECT_EQ(again["error"]["code"], 4401) << module_testing::Compact(again);
  }
  EXPECT_FALSE(repository.load(unit.repo)) << "the repository is still stored";
  EXPECT_TRUE(PathExists(unit.folder));
  EXPECT_EQ(Leftovers(unit), std::vector<std::string>{});
  for (const std::string &name : ListDir(unit.folder)) {
    EXPECT_TRUE(name != "other" && name != unit.target)
        << "left of a target:\n"
        << Listed(unit.folder + "/" + name, TreeOf(unit.folder + "/" + name));
  }
}

// The kill points: every file-changing call but those in /tmp, the memory
// file system where the user database keeps its copies; a kill there leaves
// the targets, the tasks and the journal as the call before did.
std::vector<int> KillPoints(const std::vector<std::string> &changed) {
  std::vector<int> points;
  for (size_t i = 0; i < changed.size(); ++i) {
    if (!changed[i].starts_with("/tmp/")) {
      points.push_back(static_cast<int>(i) + 1);
    }
  }
  return points;
}

// The file-changing calls of each case's uninterrupted request, traced once
// per program run: every part's unit is set up alike.
std::map<int, std::vector<std::string>> gReference;

TEST_P(TargetKill, KilledAfterAnyFileChangeTheNextRequestFinishes) {
  const int index = std::get<0>(GetParam());
  if (!gReference.contains(index)) {
    Unit unit = Fresh();
    Json::Value reply;
    std::vector<std::string> changed = Traced(unit, 0, &reply);
    ASSERT_EQ(reply["success"], true) << module_testing::Compact(reply);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(Leftovers(unit), std::vector<std::string>{});
    gReference[index] = std::move(changed);
  }
  const std::vector<std::string> &changed = gReference[index];
  const std::vector<int> points = KillPoints(changed);
  std::string listed;
  for (int point : points) {
    listed += std::to_string(point) + " " + changed[point - 1] + "\n";
  }
  RecordProperty("kill_points", listed);

  for (size_t i = static_cast<size_t>(std::get<1>(GetParam())); i < points.size(); i += kParts) {
    const int point = points[i];
    SCOPED_TRACE(std::string(Scenario().name) + " killed after file-changing call " +
                 std::to_string(point) + " of " + std::to_string(changed.size()) + ", " +
                 changed[point - 1]);
    const Unit unit = Fresh();
    if (static_cast<int>(Traced(unit, point).size()) < point) {
      continue;  // this run made fewer calls: it simply ended
    }
    switch (Scenario().request) {
      case Request::kTargetCreate:
        ExpectTargetCreateFinished(unit);
        break;
      case Request::kTaskCreate:
        ExpectTaskCreateFinished(unit);
        break;
      case Request::kTargetDelete:
        ExpectTargetDeleteFinished(unit);
        break;
      case Request::kRepoDelete:
        ExpectRepoDeleteFinished(unit);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, TargetKill,
                         ::testing::Combine(::testing::Range(0,
                                                             static_cast<int>(std::size(kCases))),
                                            ::testing::Range(0, kParts)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                           return std::string(kCases[std::get<0>(info.param)].name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
