// Repositories of the backup library: creation and removal, image
// repositories on data volumes, remote connection parameters, scrambled
// secrets, permissions and failures on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_volume_fixture.h"
#include "platform/json_store.h"

namespace {

using namespace KORR::Backup;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

Repository Described(const char *transfer, const char *target, const Json::Value &params,
                     bool *complete = nullptr) {
  Repository repository;
  EXPECT_TRUE(repository.setTransferType(transfer));
  EXPECT_TRUE(repository.setTargetType(target));
  auto manager = TargetManager::factory(repository);
  EXPECT_NE(manager, nullptr) << transfer << " " << target;
  bool found = false;
  if (manager) {
    EXPECT_TRUE(manager->setRepositoryOptions(repository, params, found));
  }
  if (complete != nullptr)
    *complete = found;
  return repository;
}

Json::Value Params(std::initializer_list<std::pair<const char *, const char *>> members) {
  Json::Value params(Json::objectValue);
  for (const auto &[key, value] : members)
    params[key] = value;
  return params;
}

class RepositoryLibraryTest : public LocalVolumeTest {
 protected:
  Repository Local(const std::string &share = "backup") {
    return Described(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE,
                     Params({{"volume", "/volume1"}, {"share", share.c_str()}}));
  }
};

TEST_F(RepositoryLibraryTest, CreateNeedsAShareOfAMountedVolumeAndRecordsTheCreator) {
  MountVolume();
  korr::testing::RemoveTree("/volume1/backup");
  struct Case {
    const char *volume;
    const char *share;
  };
  // Not mounted, not a share, a share elsewhere, a path as share name.
  AddShare("elsewhere", "/volume2/elsewhere");
  for (const Case &c : {Case{"/volume2", "backup"}, Case{"/volume1", "nothere"},
                        Case{"/volume1", "elsewhere"}, Case{"/volume1", "../etc"}}) {
    bool complete = true;
    Repository repository =
        Described(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE,
                  Params({{"volume", c.volume}, {"share", c.share}}), &complete);
    EXPECT_FALSE(complete) << c.volume << " " << c.share;
    TM_ERROR_CODE error = 0;
    EXPECT_FALSE(RepoCreate(repository, 1024, error));
    EXPECT_EQ(error, kErrBadParam);
  }
  std::list<int> ids;
  ASSERT_TRUE(Repository::listId(ids));
  EXPECT_TRUE(ids.empty());

  Repository repository = Local();
  TM_ERROR_CODE error = -1;
  ASSERT_TRUE(RepoCreate(repository, 1024, error));
  EXPECT_EQ(error, kErrNone);
  EXPECT_GT(repository.getId(), 0);
  EXPECT_TRUE(PathExists("/volume1/backup"));  // the share folder is made
  // A stored repository is not created twice.
  EXPECT_FALSE(RepoCreate(repository, 1024, error));
  EXPECT_EQ(error, kErrBadParam);
}

TEST_F(RepositoryLibraryTest, ImageRepositoriesLiveOnWritableDataVolumes) {
  MountVolume();
  auto probe = TargetManager::factory(
      Described(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE, Params({})));
  OptionMap options;
  ASSERT_TRUE(probe->getAvailableOptions(options));
  std::list<std::string> volumes;
  ASSERT_TRUE(options.optGet(Repository::SZK_REMOTE_VOLUME, volumes));
  EXPECT_EQ(volumes, std::list<std::string>{"/volume1"});

  bool complete = true;
  Described(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE,
            Params({{"volume", "/volume9"}}), &complete);
  EXPECT_FALSE(complete);
  Repository image = Described(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE,
                               Params({{"volume", "/volume1/"}}), &complete);
  EXPECT_TRUE(complete);
  TM_ERROR_CODE error = 0;
  ASSERT_TRUE(RepoCreate(image, 0, error));
  EXPECT_TRUE(PathExists("/volume1/@img_bkp_repo"));
  auto manager = TargetManager::factory(image);
  EXPECT_EQ(manager->getLocalPath(), "/volume1/@img_bkp_repo");
  std::string text;
  EXPECT_EQ(manager->getDestStatus(text), 1);  // ready: "online"
  ASSERT_TRUE(manager->createTarget("machine", TargetInfo{}));
  std::list<TargetInfo> targets;
  ASSERT_TRUE(manager->enumTargets(targets));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets.front().targetId, "machine");
  EXPECT_TRUE(targets.front().supportRemove && targets.front().supportProperty);
  // The same volume is the same repository; a share repository never is.
  EXPECT_TRUE(manager->isSameRepo(image));
  EXPECT_FALSE(manager->isSameRepo(Local()));
}

TEST_F(RepositoryLibraryTest, RemoveWithDataTakesOnlyTheRepositorysTargets) {
  MountVolume();
  Repository repository = Local();
  TM_ERROR_CODE error = 0;
  ASSERT_TRUE(RepoCreate(repository, 0, error));
  auto manager = TargetManager::factory(repository);
  ASSERT_TRUE(manager->createTarget("daily", TargetInfo{}));
  WriteFile("/volume1/backup/daily/20261201-010000/data", "x");
  WriteFile("/volume1/backup/photos/keep.jpg", "user data");
  // A link that looks like a target leads out of the share: never followed.
  WriteFile("/tmp/outside/target.json", "{}");
  WriteFile("/tmp/outside/precious", "y");
  ASSERT_EQ(symlink("/tmp/outside", "/volume1/backup/linked"), 0);
  ASSERT_TRUE(RepoRemove(repository.getId(), error, true));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
  EXPECT_TRUE(PathExists("/volume1/backup/photos/keep.jpg"));
  EXPECT_TRUE(PathExists("/tmp/outside/precious"));
  EXPECT_TRUE(PathExists("/volume1/backup"));
  EXPECT_FALSE(repository.load(repository.getId()));
  // Gone already.
  EXPECT_FALSE(RepoRemove(repository.getId(), error, false));
  EXPECT_EQ(error, kErrNoTarget);

  // Without the flag the data stays; a remote repository's data cannot be
  // reached here (1005), and its record then stays too.
  Repository kept = Local();
  ASSERT_TRUE(RepoCreate(kept, 0, error));
  ASSERT_TRUE(TargetManager::factory(kept)->createTarget("weekly", TargetInfo{}));
  ASSERT_TRUE(RepoRemove(kept.getId(), error, false));
  EXPECT_TRUE(PathExists("/volume1/backup/weekly/target.json"));
  Repository rsync = Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
                               Params({{"dest", "nas"}, {"account", "bob"}, {"pwd", "pw"}}));
  ASSERT_TRUE(RepoCreate(rsync, 0, error));
  EXPECT_FALSE(RepoRemove(rsync.getId(), error, true));
  EXPECT_EQ(error, kErrNotSupported);
  EXPECT_TRUE(RepoRemove(rsync.getId(), error, false));
}

// Two repositories on one share, as a unit may hold them from before such
// a change was refused: the removal of one with its data takes the targets
// there that no stored task of another repository names, and leaves those
// another's task names by its key, or by its name in a repository on the
// same share. Nothing goes when the stored tasks cannot be listed.
TEST_F(RepositoryLibraryTest, RemoveWithDataLeavesTheTargetsOfAnotherRepositorysTasks) {
  MountVolume();
  AddShare("other", "/volume1/other");
  MakeDirs("/volume1/other");
  TM_ERROR_CODE error = 0;
  Repository removed = Local(), beside = Local(), elsewhere = Local("other");
  ASSERT_TRUE(RepoCreate(removed, 0, error));
  ASSERT_TRUE(beside.save());  // stored as given, on the same share
  ASSERT_TRUE(RepoCreate(elsewhere, 0, error));
  struct Row {
    const char *target;
    const Repository *task_of;  // the repository of a task naming the target; null: none
    bool keyed;                 // that task carries the target's key
    bool stays;
  } rows[] = {
      {"no_task", nullptr, false, false},
      {"own_task", &removed, true, false},
      {"beside_keyed", &beside, true, true},
      {"beside_other_key", &beside, false, true},
      {"elsewhere_keyed", &elsewhere, true, true},
      {"elsewhere_other_key", &elsewhere, false, false},
  };
  auto manager = TargetManager::factory(removed);
  for (const Row &row : rows) {
    const std::string key = std::string("key-") + row.target;
    TargetInfo info;
    info.linkKey = key;
    info.hasLinkKey = true;
    ASSERT_TRUE(manager->createTarget(row.target, info)) << row.target;
    WriteFile(std::string("/volume1/backup/") + row.target + "/v1/data", "x");
    if (row.task_of == nullptr)
      continue;
    Task task;
    task.setName(row.target);
    task.setRepositoryId(row.task_of->getId());
    ASSERT_TRUE(task.setTargetId(row.target));
    ASSERT_TRUE(task.setLinkKey(row.keyed ? key : "another " + key));
    ASSERT_TRUE(task.save());
  }

  Json::Value faults;
  faults["listTasks"]["error"] = kErrIO;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(RepoRemove(removed.getId(), error, true));
  EXPECT_EQ(error, kErrIO);
  ASSERT_TRUE(SetFaults(Json::Value()));
  for (const Row &row : rows)
    EXPECT_TRUE(PathExists(std::string("/volume1/backup/") + row.target + "/v1/data"))
        << row.target;
  ASSERT_TRUE(removed.load(removed.getId()));

  korr::testing::SyslogListener log;
  ASSERT_TRUE(RepoRemove(removed.getId(), error, true));
  for (const Row &row : rows) {
    EXPECT_EQ(PathExists(std::string("/volume1/backup/") + row.target + "/v1/data"), row.stays)
        << row.target;
  }
  EXPECT_TRUE(log.Contains("/volume1/backup/beside_keyed] kept: it is the target of task ["));
  EXPECT_FALSE(removed.load(removed.getId()));
}

// Users may rename the repository's targets within the share: to a dot
// name no listing shows, or by exchanging two names. A delete with data
// then leaves them, names each in the log with why, fails and keeps the
// repository, so that it can be asked again; renamed back, they go.
TEST_F(RepositoryLibraryTest, RemoveWithDataTellsOfTheTargetsUsersRenamed) {
  MountVolume();
  Repository repository = Local();
  TM_ERROR_CODE error = 0;
  ASSERT_TRUE(RepoCreate(repository, 0, error));
  auto manager = TargetManager::factory(repository);
  const std::string share = "/volume1/backup/";
  for (const char *name : {"daily", "weekly", "monthly"}) {
    ASSERT_TRUE(manager->createTarget(name, TargetInfo{}));
    WriteFile(share + name + "/v1/data", name);
  }
  auto exchange = [&](const std::string &a, const std::string &b, unsigned flags) {
    return renameat2(AT_FDCWD, (share + a).c_str(), AT_FDCWD, (share + b).c_str(), flags) == 0;
  };
  ASSERT_TRUE(exchange("daily", ".daily", RENAME_NOREPLACE));
  ASSERT_TRUE(exchange("weekly", "monthly", RENAME_EXCHANGE));

  korr::testing::SyslogListener log;
  EXPECT_FALSE(RepoRemove(repository.getId(), error, true));
  EXPECT_EQ(error, kErrIO);
  EXPECT_TRUE(repository.load(repository.getId()));
  for (const char *name : {".daily", "weekly", "monthly"}) {
    EXPECT_TRUE(PathExists(share + name + "/v1/data")) << name;
    EXPECT_TRUE(log.Contains(share + name + "] left: it is the target [")) << name;
  }

  ASSERT_TRUE(exchange(".daily", "daily", RENAME_NOREPLACE));
  ASSERT_TRUE(exchange("weekly", "monthly", RENAME_EXCHANGE));
  ASSERT_TRUE(RepoRemove(repository.getId(), error, true)) << error;
  EXPECT_EQ(korr::testing::ListDir("/volume1/backup"), std::vector<std::string>{});
  EXPECT_FALSE(repository.load(repository.getId()));
}

// A removal that fails once its target left its name leaves the rest to
// the next sweep, and the removal of the next target sweeps it: the delete
// then answers success and logs nothing as left. A failure that keeps a
// target, or its change record (a full disk when the record is removed),
// is still told, and the delete asked again finishes it.
TEST_F(RepositoryLibraryTest, RemoveWithDataTellsOnlyOfWhatStays) {
  using korr::testing::SystemCall;
  MountVolume();
  const std::string share = "/volume1/backup/";
  const std::string changes = "/usr/korr/etc/bkptask/target_changes";
  // The first file removed from a target under its hidden name.
  auto hidden_file = [](pid_t pid, const SystemCall &call) {
    return korr::testing::ChangedPath(pid, call).find("/.target.") != std::string::npos;
  };
  // The first removal's change record.
  auto change_record = [&](pid_t pid, const SystemCall &call) {
    return korr::testing::ChangedPath(pid, call).starts_with(changes + "/remove-");
  };
  struct Case {
    const char *name;
    std::function<bool(pid_t, const SystemCall &)> fails;  // an unlinkat
    int error;
    std::vector<const char *> targets;  // removed in this order
    bool removed;                       // the delete succeeds
  } cases[] = {
      {"a later removal finishes it", hidden_file, EIO, {"first", "second"}, true},
      {"no later removal", hidden_file, EIO, {"first"}, false},
      {"a later removal takes the record", change_record, ENOSPC, {"first", "second"}, true},
      {"no later removal takes the record", change_record, ENOSPC, {"first"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repository = Local();
    TM_ERROR_CODE error = 0;
    ASSERT_TRUE(RepoCreate(repository, 0, error));
    auto manager = TargetManager::factory(repository);
    for (const char *name : c.targets) {
      ASSERT_TRUE(manager->createTarget(name, TargetInfo{}));
      WriteFile(share + name + "/v1/data", name);
    }
    korr::testing::SyslogListener log;
    int refused = 0;
    const int status = korr::testing::TraceTreeInChild(
        [&] {
          TM_ERROR_CODE code = 0;
          return RepoRemove(repository.getId(), code, true) ? 0 : 1;
        },
        [](pid_t, const SystemCall &) { return false; },
        [&](pid_t pid, const SystemCall &call) {
          if (refused > 0 || call.number != SYS_unlinkat || !c.fails(pid, call))
            return 0;
          ++refused;
          return c.error;
        });
    ASSERT_EQ(refused, 1);
    EXPECT_EQ(status, c.removed ? 0 : 1);
    EXPECT_EQ(log.Contains("] left: "), !c.removed);
    EXPECT_EQ(repository.load(repository.getId()), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(log.Contains("[" + share + "first] left: its removal failed"));
      ASSERT_TRUE(RepoRemove(repository.getId(), error, true)) << error;
    }
    EXPECT_EQ(korr::testing::ListDir("/volume1/backup"), std::vector<std::string>{});
    korr::platform::JsonStore records;
    ASSERT_TRUE(records.Open(changes, false));
    EXPECT_EQ(records.Names(), std::vector<std::string>{});
  }
}

TEST_F(RepositoryLibraryTest, RemoteParametersAreCompleteScrambledAndCompared) {
  struct Case {
    const char *transfer;
    const char *target;
    Json::Value params;
    bool complete;
  };
  const Case cases[] = {
      {Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
       Params({{"dest", "nas"}, {"account", "bob"}, {"pwd", "s3cr3t-pw"}}), true},
      {Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
       Params({{"dest", "nas"}, {"account", "bob"}}), false},
      {Repository::SZV_TRANS_IMAGE_REMOTE, Repository::SZV_TARGET_IMAGE,
       Params({{"dest", "nas"}, {"account", "bob"}, {"pwd", ""}, {"volume", "/volume1"}}), true},
      {Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD,
       Params({{"key", "AK"}, {"secret", "s3cr3t-key"}, {"bucket", "b"}}), true},
      {Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD,
       Params({{"key", "AK"}, {"bucket", "b"}, {"region", "EU"}}), false},
  };
  for (const Case &c : cases) {
    bool complete = !c.complete;
    Repository repository = Described(c.transfer, c.target, c.params, &complete);
    EXPECT_EQ(complete, c.complete) << c.params.toStyledString();
  }
  // A password and a secret are stored scrambled and described as set.
  Repository rsync =
      Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE, cases[0].params);
  Repository s3 =
      Described(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, cases[3].params);
  TM_ERROR_CODE error = 0;
  ASSERT_TRUE(RepoCreate(rsync, 0, error));
  ASSERT_TRUE(RepoCreate(s3, 0, error));
  for (const auto &name : korr::testing::ListDir("/usr/korr/etc/bkptask/repo")) {
    std::string record = ReadFile("/usr/korr/etc/bkptask/repo/" + name);
    EXPECT_EQ(record.find("s3cr3t"), std::string::npos) << record;
  }
  Repository loaded;
  ASSERT_TRUE(loaded.load(rsync.getId()));
  std::string password;
  EXPECT_FALSE(loaded.getOptions()->optGet("password", password));
  ASSERT_TRUE(loaded.getOptions()->optGet("password", password, true));
  EXPECT_EQ(password, "s3cr3t-pw");
  Json::Value info;
  ASSERT_TRUE(TargetManager::factory(loaded)->getRepoInfo(loaded, info));
  EXPECT_EQ(info["password_set"], true);
  EXPECT_EQ(info.toStyledString().find("s3cr3t"), std::string::npos);
  ASSERT_TRUE(TargetManager::factory(s3)->getRepoInfo(s3, info));
  EXPECT_EQ(info["secret_key_set"], true);
  EXPECT_EQ(info["access_key_set"], true);
  EXPECT_FALSE(info.isMember("access_key"));

  // Comparison: address, user and share; key and bucket.
  struct Same {
    Json::Value params;
    bool same;
  };
  auto rsync_manager = TargetManager::factory(
      Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
                Params({{"dest", "nas"}, {"account", "bob"}, {"pwd", "other"}})));
  for (const Same &c : {Same{Params({{"dest", "nas"}, {"account", "bob"}}), true},
                        Same{Params({{"dest", "nas"}, {"account", "eve"}}), false},
                        Same{Params({{"dest", "nas"}, {"account", "bob"}, {"share", "s"}}), false},
                        Same{Params({{"dest", "NAS"}, {"account", "bob"}}), false}}) {
    Repository other =
        Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE, c.params);
    EXPECT_EQ(rsync_manager->isSameRepo(other), c.same) << c.params.toStyledString();
  }
  auto s3_manager = TargetManager::factory(s3);
  EXPECT_TRUE(
      s3_manager->isSameRepo(Described(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD,
                                       Params({{"key", "AK"}, {"bucket", "b"}}))));
  EXPECT_FALSE(s3_manager->isSameRepo(Described(Repository::SZV_TRANS_AWS_S3,
                                                Repository::SZV_TARGET_CLOUD_MULTIVERSION,
                                                Params({{"key", "AK"}, {"bucket", "b"}}))));
  // Everything else is not served: 1005.
  std::string text;
  EXPECT_EQ(rsync_manager->getDestStatus(text), -1);
  EXPECT_EQ(rsync_manager->getLastError(text), kErrNotSupported);
  OptionMap options;
  EXPECT_FALSE(s3_manager->getAvailableOptions(options));
  EXPECT_EQ(s3_manager->getLastError(), kErrNotSupported);
}

TEST_F(RepositoryLibraryTest, PermissionIsForRootAdministratorsAndTheCreator) {
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
            "alice:x:1026:100::/:/bin/sh\nbob:x:1027:100::/:/bin/sh\n");
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
  Repository repository = Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE,
                                    Params({{"dest", "nas"}, {"account", "a"}, {"pwd", "p"}}));
  TM_ERROR_CODE error = 0;
  ASSERT_TRUE(RepoCreate(repository, 1026, error));
  auto manager = TargetManager::factory(repository);
  struct Case {
    uid_t uid;
    int action;
    bool allowed;
  };
  for (const Case &c : {Case{0, kActionDelete, true}, Case{1024, kActionEditPermission, true},
                        Case{1026, kActionBackup, true}, Case{1026, kActionList, true},
                        Case{1027, kActionRestore, false}, Case{4242, kActionList, false},
                        Case{0, 5, false}, Case{1026, -1, false}}) {
    EXPECT_EQ(manager->checkPermission(c.uid, c.action), c.allowed) << c.uid << " " << c.action;
  }
}

TEST_F(RepositoryLibraryTest, FaultsCanFailSuccessiveCallsWithChosenNumbers) {
  MountVolume();
  Json::Value faults;
  faults["listRepos"]["errors"] = Json::Value(Json::arrayValue);
  faults["listRepos"]["errors"].append(30);
  faults["listRepos"]["errors"].append(0);
  faults["listRepos"]["errors"].append(44);
  ASSERT_TRUE(SetFaults(faults));
  auto manager = TargetManager::factory(Local());
  std::list<Repository> found;
  EXPECT_FALSE(manager->listRepos(found));
  EXPECT_EQ(manager->getLastError(), 30);
  EXPECT_TRUE(manager->listRepos(found));  // 0: the call works as it would
  EXPECT_FALSE(manager->listRepos(found));
  EXPECT_EQ(manager->getLastError(), 44);
  EXPECT_FALSE(manager->listRepos(found));  // the last number stays
  EXPECT_EQ(manager->getLastError(), 44);

  // Offered values on demand for a type this library does not serve.
  faults = Json::Value(Json::objectValue);
  faults["getAvailableOptions"]["error"] = 0;
  faults["getAvailableOptions"]["options"]["share"].append("remote1");
  ASSERT_TRUE(SetFaults(faults));
  auto rsync = TargetManager::factory(
      Described(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE, Params({})));
  OptionMap options;
  ASSERT_TRUE(rsync->getAvailableOptions(options));
  std::list<std::string> shares;
  ASSERT_TRUE(options.optGet("share", shares));
  EXPECT_EQ(shares, std::list<std::string>{"remote1"});
}

}  // namespace
