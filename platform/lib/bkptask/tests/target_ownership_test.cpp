// A target is used only as its own task's: in a share users can write into
// a user may put her own folder in place of root's target, or exchange the
// names of two targets of root's. The transfer agent, the version manager
// and the target removal then read, change and remove nothing there.
// Targets are made and removed under hidden names: what the next change
// in the share sweeps is only what a cut-off one recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_task.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_destination.h"
#include "local_volume_fixture.h"
#include "platform/json_store.h"

namespace {

using namespace KORR::Backup;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

constexpr uid_t kUser = 1000;
constexpr const char *kShare = "/volume1/backup";

class TargetOwnershipTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    MountVolume();
    // Everybody may write into the share, as into many shares.
    ASSERT_EQ(chmod(kShare, 0777), 0);
    repository_ = SavedRepository("backup");
    for (const char *name : {"a", "b"}) {
      const Task task = MadeTask(repository_, name);
      // A version and the configuration backup kept beside it.
      const std::string target = std::string(kShare) + "/" + name;
      WriteFile(target + "/v_" + name + "/version.json", R"({"time":100,"status":2})");
      WriteFile(target + "/v_" + name + "/docs/report.txt", name);
      WriteFile(target + "/@app/conf.bvs", name);
      tasks_.push_back(task);
    }
  }

  // A stored local repository keeping its targets in the share `share` of
  // /volume1.
  static Repository SavedRepository(const std::string &share) {
    Repository repository;
    repository.setName(share);
    repository.setTransferType(Repository::SZV_TRANS_LOCAL);
    repository.setTargetType(Repository::SZV_TARGET_SHARE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(Repository::SZK_REMOTE_SHARE, share);
    EXPECT_TRUE(repository.save());
    return repository;
  }

  // A task "task TARGET" of `repository` made with TaskCreate.
  static Task MadeTask(const Repository &repository, const std::string &target_id) {
    Task task;
    task.setName("task " + target_id);
    task.setRepositoryId(repository.getId());
    task.setTargetId(target_id);
    int error = 0;
    EXPECT_TRUE(TaskCreate(task, 0, error)) << error;
    return task;
  }

  // Every entry below `root` (the share) with its owner and content.
  static std::string Snapshot(const std::string &root = kShare) {
    std::string all;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st;
      lstat(entry.path().c_str(), &st);
      all += entry.path().string() + " " + std::to_string(st.st_uid);
      if (S_ISREG(st.st_mode))
        all += " " + ReadFile(entry.path());
      all += "\n";
    }
    return all;
  }

  // What the agent, given `task` (or none), reads of the target "a".
  bool AgentReads(const Task &task, std::string &content) {
    auto agent = TransferAgent::factory(repository_);
    std::list<FileInfo> entries;
    EXPECT_TRUE(agent && agent->setTransferOption(task));
    const bool exists = agent->fileExists("a/@app/conf.bvs");
    const bool listed = agent->listDir("a/@app", entries);
    const bool received = agent->receiveFile("a/@app/conf.bvs", "/tmp/received");
    content = received ? ReadFile("/tmp/received") : "";
    std::remove("/tmp/received");
    // The same with the target set on the agent.
    std::list<FileInfo> top;
    const bool in_target = agent->setTargetId("a") && agent->listDir("", top);
    EXPECT_EQ(exists, listed);
    EXPECT_EQ(exists, received);
    EXPECT_EQ(exists, in_target);
    return exists;
  }

  // Hidden folders in the share and records of running target changes.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto &name : korr::testing::ListDir(kShare)) {
      if (name.starts_with("."))
        found.push_back(name);
    }
    const std::string changes = "/usr/korr/etc/bkptask/target_changes";
    if (korr::testing::PathExists(changes)) {
      for (const auto &name : korr::testing::ListDir(changes))
        found.push_back(changes + "/" + name);
    }
    return found;
  }

  // Removes the target `target_id` of `repository` in a child that dies
  // while the folder is emptied (at "docs"), once it has left its name.
  static void CutOffRemoval(const Repository &repository, const std::string &target_id) {
    ASSERT_EQ(korr::testing::RunInChild([&] {
                korr::io::SetRemoveTreeHook([](int, const char *name) {
                  if (std::string(name) == "docs")
                    _exit(0);
                });
                TargetManager::factory(repository)->removeTarget(target_id);
                return 1;
              }),
              0);
  }

  // What a task creation killed between making its target `target_id` and
  // storing the task leaves: the target keyed to `key`, and its record.
  void CutOffTaskCreation(const std::string &target_id, const std::string &key) {
    const internal::Destination dest(repository_);
    ASSERT_EQ(korr::testing::RunInChild([&] {
                internal::PendingTaskTarget pending;
                Json::Value record(Json::objectValue);
                record["link_key"] = key;
                if (!pending.Begin(dest, target_id, key) ||
                    internal::MakeTargetFolder(dest, target_id, record) != kErrNone)
                  return 1;
                _exit(0);  // no Done(): the task was never stored
              }),
              0);
  }

  // Runs `body` in a child, traced, killed right after its `point`-th
  // file-changing call; the number of such calls it made.
  static int KilledAfter(int point, const std::function<int()> &body) {
    int calls = 0;
    korr::testing::TraceTreeInChild(
        body,
        [&](pid_t pid, const korr::testing::SystemCall &call) {
          return korr::testing::ChangesFiles(pid, call) && ++calls == point;
        },
        korr::testing::Stops::kFileChanges);
    return calls;
  }

  // A task "task TARGET" of the repository on the target `target_id`,
  // created in a child; its exit status tells the error (0: none).
  std::function<int()> TaskCreation(const std::string &target_id) const {
    const int repository_id = repository_.getId();
    return [=] {
      Task task;
      task.setName("task " + target_id);
      task.setRepositoryId(repository_id);
      task.setTargetId(target_id);
      int error = 0;
      if (TaskCreate(task, 0, error))
        return 0;
      return error == kErrIO ? 1 : error == kErrNoTarget ? 2 : 3;
    };
  }

  // The stored tasks on the target `target_id`.
  static std::list<Task> TasksOn(const std::string &target_id) {
    std::list<Task> tasks, on;
    EXPECT_TRUE(Task::list(tasks));
    for (const auto &task : tasks) {
      if (task.getTargetId() == target_id)
        on.push_back(task);
    }
    return on;
  }

  Repository repository_;
  std::list<Task> tasks_;
};

TEST_F(TargetOwnershipTest, NothingIsTakenFromATargetOfAnotherOrOfAUser) {
  const Task &task_a = tasks_.front();
  const std::string a = std::string(kShare) + "/a";
  struct Case {
    const char *what;
    void (*swap_in)(const std::string &a);
  } cases[] = {
      {"a user's folder with a copy of the description",
       [](const std::string &a) {
         MakeDirs(a + "/@app");
         WriteFile(a + "/target.json", ReadFile(a + ".root/target.json"));
         WriteFile(a + "/@app/conf.bvs", "hers");
         for (const char *path : {"", "/target.json", "/@app", "/@app/conf.bvs"})
           ASSERT_EQ(lchown((a + path).c_str(), kUser, kUser), 0);
       }},
      {"the other task's target",
       [](const std::string &a) {
         ASSERT_EQ(rename((std::string(kShare) + "/b").c_str(), a.c_str()), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(rename(a.c_str(), (a + ".root").c_str()), 0);
    c.swap_in(a);
    const std::string before = Snapshot();
    SyslogListener log;

    std::string content;
    EXPECT_FALSE(AgentReads(task_a, content));
    EXPECT_FALSE(AgentReads(Task(), content));  // the stored tasks of "a" decide
    auto versions = VersionManager::factory(repository_, "a");
    std::list<VersionInfo> listed;
    int total = 0;
    EXPECT_FALSE(versions->listVersions(ListOption(), listed, total));
    VersionSummaryInfo summary;
    EXPECT_FALSE(versions->getSummary(summary));
    for (const char *id : {"v_a", "v_b"}) {
      VersionInfo info;
      std::list<std::string> shares;
      std::list<BrowseInfo> entries;
      EXPECT_FALSE(versions->getVersion(id, info));
      EXPECT_FALSE(versions->listShares(id, shares));
      EXPECT_FALSE(versions->listFolder(id, "/docs", entries));
      EXPECT_FALSE(versions->deleteVersions({id}));
    }
    auto targets = TargetManager::factory(repository_);
    EXPECT_FALSE(targets->removeTarget("a"));
    ASSERT_TRUE(targets->bindTask(task_a));
    EXPECT_FALSE(targets->removeTarget("a"));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(log.Contains("[" + a + "] refused"));

    // Put back, the task's own target serves again.
    if (std::string(c.what).starts_with("the other"))
      ASSERT_EQ(rename(a.c_str(), (std::string(kShare) + "/b").c_str()), 0);
    else
      korr::testing::RemoveTree(a);
    ASSERT_EQ(rename((a + ".root").c_str(), a.c_str()), 0);
    EXPECT_TRUE(AgentReads(task_a, content));
    EXPECT_EQ(content, "a");
    ASSERT_TRUE(versions->listVersions(ListOption(), listed, total));
    EXPECT_EQ(total, 1);
  }
  // The task's own target is removed, folder and all; the other stays.
  auto targets = TargetManager::factory(repository_);
  ASSERT_TRUE(targets->bindTask(task_a));
  EXPECT_TRUE(targets->removeTarget("a"));
  EXPECT_FALSE(korr::testing::PathExists(a));
  EXPECT_TRUE(korr::testing::PathExists(std::string(kShare) + "/b/v_b/docs/report.txt"));
}

TEST_F(TargetOwnershipTest, AnotherTasksTargetUnderTheNameIsNotStamped) {
  const Task &task_a = tasks_.front();
  const std::string a = std::string(kShare) + "/a";
  ASSERT_EQ(rename(a.c_str(), (a + ".root").c_str()), 0);
  ASSERT_EQ(rename((std::string(kShare) + "/b").c_str(), a.c_str()), 0);
  const std::string before = Snapshot();
  SyslogListener log;
  auto targets = TargetManager::factory(repository_);
  EXPECT_FALSE(targets->setTargetTask("a", task_a));
  EXPECT_FALSE(targets->attachTarget("a", task_a.getLinkKey()));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(log.Contains("[" + a + "] refused"));
  // The task's own target takes its name again.
  ASSERT_EQ(rename(a.c_str(), (std::string(kShare) + "/b").c_str()), 0);
  ASSERT_EQ(rename((a + ".root").c_str(), a.c_str()), 0);
  EXPECT_TRUE(targets->setTargetTask("a", task_a));
  EXPECT_TRUE(targets->attachTarget("a", task_a.getLinkKey()));
}

TEST_F(TargetOwnershipTest, AMadeTargetTakesItsNameAndLeavesNothingBeside) {
  auto targets = TargetManager::factory(repository_);
  TargetInfo info;
  info.taskName = "task c";
  const std::string before = Snapshot();
  EXPECT_FALSE(targets->createTarget("a", info));  // the name is taken
  EXPECT_EQ(Snapshot(), before);
  ASSERT_TRUE(targets->createTarget("c", info));
  struct stat st;
  ASSERT_EQ(stat((std::string(kShare) + "/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(targets->getTargetInfo("c", info));
  EXPECT_EQ(info.taskName, "task c");
  // Nothing but the targets stands in the share.
  std::string names;
  for (const auto &entry : std::filesystem::directory_iterator(kShare))
    names += entry.path().filename().string() + " ";
  EXPECT_EQ(names.find(".target."), std::string::npos) << names;
}

// Her target's name exchanged with bob's again and again while root sets
// her target's owner and adds privileged users to it: each change lands in
// her target or is refused, and bob's description never changes.
TEST_F(TargetOwnershipTest, AChangedDescriptionStaysInItsTarget) {
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nalice:x:1000:100::/:/bin/sh\nbob:x:1001:100::/:/bin/sh\n");
  const std::string a = std::string(kShare) + "/a", b = std::string(kShare) + "/b";
  const std::string bobs = ReadFile(b + "/target.json");
  auto exchange = [&] {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  };
  // The child counts its exchanges where the test sees them (-1: it failed);
  // the calls start once the names move.
  void *shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto *exchanges = new (shared) std::atomic<long>(0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (exchange())
      exchanges->fetch_add(1);
    exchanges->store(-1);
    _exit(1);
  }
  while (exchanges->load() == 0) {
  }

  constexpr int kCalls = 200;
  auto targets = TargetManager::factory(repository_);
  uid_t owner = 0;
  std::vector<Json::UInt> added;
  for (int i = 0; i < kCalls; ++i) {
    const uid_t uid = 1000 + i % 2;
    if (targets->setTargetOwner(true, "a", uid))
      owner = uid;
    const uint32_t id = 5000 + i;
    if (targets->addPrivilegedUsers(true, "a", {{false, id, true, 5}}))
      added.push_back(id);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const long done = exchanges->load();
  munmap(shared, sizeof(std::atomic<long>));
  // An odd count (or one cut between the exchange and its count) left the
  // names crossed.
  if (!korr::testing::PathExists(a + "/v_a")) {
    ASSERT_TRUE(exchange());
  }
  ASSERT_TRUE(korr::testing::PathExists(a + "/v_a"));

  SCOPED_TRACE(std::to_string(done) + " exchanges, " + std::to_string(added.size()) +
               " entries added");
  EXPECT_EQ(ReadFile(b + "/target.json"), bobs);
  Json::Value record;
  ASSERT_TRUE(korr::platform::ParseJson(ReadFile(a + "/target.json"), &record));
  EXPECT_EQ(record["task_name"], "task a");
  EXPECT_EQ(record["link_key"], tasks_.front().getLinkKey());
  if (owner != 0) {
    EXPECT_EQ(record["owner_uid"].asUInt(), owner);
  }
  std::vector<Json::UInt> entries;
  for (const auto &entry : record["privileged"])
    entries.push_back(entry["id"].asUInt());
  EXPECT_EQ(entries, added);
}

// What the next change in the share sweeps is only what a cut-off creation
// or removal recorded and can prove: never a target a user renamed to a
// hidden name, nor a user's own empty folder there.
TEST_F(TargetOwnershipTest, ATargetRenamedToAHiddenNameIsNeverSwept) {
  const std::string hidden = std::string(kShare) + "/.target.AB12cd";
  ASSERT_EQ(rename((std::string(kShare) + "/a").c_str(), hidden.c_str()), 0);
  const std::string hers = std::string(kShare) + "/.target.Us3r00";
  ASSERT_EQ(mkdir(hers.c_str(), 0755), 0);
  ASSERT_EQ(chown(hers.c_str(), kUser, kUser), 0);
  // Even a cut-off removal's record of that hidden name, which knew its
  // folder by the device and inode the target has, takes nothing: the
  // target holds no token of the record.
  struct stat st;
  ASSERT_EQ(stat(hidden.c_str(), &st), 0);
  WriteFile("/usr/korr/etc/bkptask/target_changes/remove-Q1w2E3",
            R"({"op":"remove","volume":"/volume1","folder":"backup","name":"a",)"
            R"("hidden":".target.AB12cd","token":"Tq8wX2mN5bL0vC7zR4yH1kJ6","moved":true,"dev":)" +
                std::to_string(st.st_dev) + R"(,"ino":)" + std::to_string(st.st_ino) + "}",
            0600);
  SyslogListener log;
  // A creation and a removal in the share both sweep.
  auto manager = TargetManager::factory(repository_);
  ASSERT_TRUE(manager->createTarget("c", TargetInfo{}));
  ASSERT_TRUE(manager->removeTarget("c"));
  EXPECT_EQ(ReadFile(hidden + "/v_a/docs/report.txt"), "a");
  EXPECT_TRUE(korr::testing::PathExists(hidden + "/target.json"));
  EXPECT_EQ(Leftovers(), (std::vector<std::string>{".target.AB12cd", ".target.Us3r00"}));
  EXPECT_TRUE(log.Contains("[/volume1/backup/.target.AB12cd] left in place"));
}

// alice has a new target's folder renamed away once it is filled (her
// creation fails and its record stays), and it is removed; bob's target
// gets its inode number, and she renames his target to the recorded hidden
// name. The sweep of her next creation leaves his target and every version
// in it.
TEST_F(TargetOwnershipTest, ATargetGivenARecordedFoldersInodeNumberIsNeverSwept) {
  const std::string share(kShare);
  ASSERT_EQ(korr::testing::RunInChild([&] {
              internal::SetTargetFolderFilledHook([](int share_fd, const char *name) {
                if (renameat(share_fd, name, share_fd, "hers") == 0)
                  _exit(0);
              });
              TargetManager::factory(repository_)->createTarget("alice", TargetInfo{});
              return 1;
            }),
            0);
  const std::vector<std::string> records = Leftovers();
  ASSERT_EQ(records.size(), 1u);
  Json::Value record;
  ASSERT_TRUE(korr::platform::ParseJson(ReadFile(records.front()), &record));
  const std::string hidden = record["hidden"].asString();
  ASSERT_EQ(hidden.rfind(".target.", 0), 0u) << hidden;
  struct stat recorded;
  ASSERT_EQ(stat((share + "/hers").c_str(), &recorded), 0);
  // Her request is held up (its record held, as its maker holds it) while
  // the folder is removed and bob's target is made.
  korr::io::UniqueFd held(open(records.front().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  korr::testing::RemoveTree(share + "/hers");
  // Folders take every lower free inode number until one gets hers, which
  // is freed again: bob's target, made next, gets it.
  std::vector<std::string> pads;
  for (int i = 0; i < 100; ++i) {
    const std::string pad = share + "/pad" + std::to_string(i);
    struct stat st;
    ASSERT_EQ(mkdir(pad.c_str(), 0755), 0);
    ASSERT_EQ(stat(pad.c_str(), &st), 0);
    if (st.st_ino == recorded.st_ino) {
      ASSERT_EQ(rmdir(pad.c_str()), 0);
      break;
    }
    pads.push_back(pad);
  }
  MadeTask(repository_, "bob");
  const std::string bobs = share + "/bob";
  struct stat st;
  ASSERT_EQ(stat(bobs.c_str(), &st), 0);
  ASSERT_EQ(st.st_dev, recorded.st_dev);
  ASSERT_EQ(st.st_ino, recorded.st_ino) << "bob's target has another inode number";
  for (const auto &pad : pads)
    ASSERT_EQ(rmdir(pad.c_str()), 0);
  for (const char *version : {"v1", "v2"}) {
    WriteFile(bobs + "/" + version + "/version.json", R"({"time":100,"status":2})");
    WriteFile(bobs + "/" + version + "/docs/report.txt", version);
  }
  held.reset();  // her request ends
  ASSERT_EQ(rename(bobs.c_str(), (share + "/" + hidden).c_str()), 0);
  const std::string before = Snapshot(share + "/" + hidden);
  SyslogListener log;
  EXPECT_TRUE(TargetManager::factory(repository_)->createTarget("alice", TargetInfo{}));
  EXPECT_TRUE(log.Contains("[" + share + "/" + hidden + "] left in place"));
  EXPECT_EQ(Snapshot(share + "/" + hidden), before);
  // Named back, his target serves both versions.
  ASSERT_EQ(rename((share + "/" + hidden).c_str(), bobs.c_str()), 0);
  std::list<VersionInfo> listed;
  int total = 0;
  ASSERT_TRUE(
      VersionManager::factory(repository_, "bob")->listVersions(ListOption(), listed, total));
  EXPECT_EQ(total, 2);
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A user who renames each new target's folder away makes the creation
// fail with an I/O error; nothing of anyone's is lost, and the folder she
// took is left empty.
TEST_F(TargetOwnershipTest, ACreationWhoseNewFolderIsRenamedAwayLosesNothing) {
  const std::string before = Snapshot();
  internal::SetTargetFolderFilledHook([](int share_fd, const char *name) {
    ASSERT_EQ(renameat(share_fd, name, share_fd, "hers"), 0);
  });
  SyslogListener log;
  auto manager = TargetManager::factory(repository_);
  EXPECT_FALSE(manager->createTarget("c", TargetInfo{}));
  internal::SetTargetFolderFilledHook(nullptr);
  EXPECT_EQ(manager->getLastError(), kErrIO);
  EXPECT_TRUE(log.Contains("[/volume1/backup/c] not made"));
  EXPECT_EQ(korr::testing::ListDir(std::string(kShare) + "/hers"), std::vector<std::string>());
  korr::testing::RemoveTree(std::string(kShare) + "/hers");
  EXPECT_EQ(Snapshot(), before);
  // The next creation sweeps its record, and makes the target.
  EXPECT_TRUE(manager->createTarget("c", TargetInfo{}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A folder put under a new target's hidden name before it is opened is not
// taken for the new one: nothing is written into it, nothing of it goes.
TEST_F(TargetOwnershipTest, ACreationNeverFillsAFolderPutUnderItsNewName) {
  const std::string b = std::string(kShare) + "/b";
  const std::string before = ReadFile(b + "/target.json");
  // The user exchanges the fresh folder with b's target.
  internal::SetTargetFolderMadeHook([](int share_fd, const char *name) {
    ASSERT_EQ(renameat2(share_fd, name, share_fd, "b", RENAME_EXCHANGE), 0);
  });
  auto manager = TargetManager::factory(repository_);
  EXPECT_FALSE(manager->createTarget("c", TargetInfo{}));
  internal::SetTargetFolderMadeHook(nullptr);
  // b's folder stood under the hidden name while the creation went on.
  std::string hidden;
  for (const auto &name : korr::testing::ListDir(kShare)) {
    if (name.starts_with(".target."))
      hidden = std::string(kShare) + "/" + name;
  }
  ASSERT_FALSE(hidden.empty());
  EXPECT_EQ(ReadFile(hidden + "/target.json"), before);
  EXPECT_EQ(ReadFile(hidden + "/v_b/docs/report.txt"), "b");
  EXPECT_FALSE(korr::testing::PathExists(std::string(kShare) + "/c"));
}

TEST_F(TargetOwnershipTest, ATaskCreationCutOffAfterItsTargetIsMadeAgain) {
  CutOffTaskCreation("nightly", "never-stored");
  ASSERT_TRUE(korr::testing::PathExists(std::string(kShare) + "/nightly/target.json"));
  const Task task = MadeTask(repository_, "nightly");
  TargetInfo info;
  ASSERT_TRUE(TargetManager::factory(repository_)->getTargetInfo("nightly", info));
  EXPECT_EQ(info.linkKey, task.getLinkKey());
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(TargetOwnershipTest, ARemovalCutOffAfterItsTargetLeftItsNameIsFinished) {
  // The removal dies while it empties the folder.
  CutOffRemoval(repository_, "a");
  EXPECT_FALSE(korr::testing::PathExists(std::string(kShare) + "/a"));
  EXPECT_EQ(Leftovers().size(), 2u);  // the hidden folder and its record
  // Asked again, the removal is done; then nothing is left, and the name
  // takes a new target.
  EXPECT_TRUE(TargetManager::factory(repository_)->removeTarget("a"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
  EXPECT_TRUE(TargetManager::factory(repository_)->createTarget("a", TargetInfo{}));
  // A removal cut off before its target left its name removed nothing: a
  // target renamed away meanwhile is not reported removed.
  WriteFile("/usr/korr/etc/bkptask/target_changes/remove-Q1w2E3",
            R"({"op":"remove","volume":"/volume1","folder":"backup","name":"gone",)"
            R"("hidden":".target.Z9y8X7","token":"Tq8wX2mN5bL0vC7zR4yH1kJ6"})",
            0600);
  EXPECT_FALSE(TargetManager::factory(repository_)->removeTarget("gone"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// The sweep a removal starts may finish another target's cut-off removal:
// that answers nothing about its own.
TEST_F(TargetOwnershipTest, ASweepAnswersARemovalOnlyForItsOwnTarget) {
  CutOffRemoval(repository_, "a");
  ASSERT_EQ(Leftovers().size(), 2u);
  auto manager = TargetManager::factory(repository_);
  ASSERT_TRUE(manager->bindTask(tasks_.back()));
  EXPECT_TRUE(manager->removeTarget("b"));
  EXPECT_FALSE(korr::testing::PathExists(std::string(kShare) + "/b"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A change cut off in another share is that share's to finish: the sweeps
// here leave its record and its folder.
TEST_F(TargetOwnershipTest, ACutOffChangeWaitsForItsOwnShare) {
  AddShare("beta", "/volume1/beta");
  MakeDirs("/volume1/beta");
  const Repository beta = SavedRepository("beta");
  MadeTask(beta, "t");
  WriteFile("/volume1/beta/t/v_t/version.json", R"({"time":100,"status":2})");
  WriteFile("/volume1/beta/t/v_t/docs/report.txt", "t");
  CutOffRemoval(beta, "t");
  auto hidden_in_beta = [] {
    std::vector<std::string> found;
    for (const auto &name : korr::testing::ListDir("/volume1/beta")) {
      if (name.starts_with(".target."))
        found.push_back(name);
    }
    return found;
  };
  ASSERT_EQ(hidden_in_beta().size(), 1u);
  auto manager = TargetManager::factory(repository_);
  ASSERT_TRUE(manager->createTarget("c", TargetInfo{}));
  ASSERT_TRUE(manager->removeTarget("c"));
  EXPECT_EQ(Leftovers().size(), 1u);  // beta's record
  EXPECT_EQ(hidden_in_beta().size(), 1u);
  // Asked again in its own share, the removal is done.
  EXPECT_TRUE(TargetManager::factory(beta)->removeTarget("t"));
  EXPECT_EQ(hidden_in_beta(), std::vector<std::string>());
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A removal killed right after any of its file changes is done when asked
// again (or, killed after its last, answers as a finished one does), and
// leaves nothing behind.
TEST_F(TargetOwnershipTest, ARemovalKilledAnywhereIsDoneWhenAskedAgain) {
  const std::string target = std::string(kShare) + "/k";
  int points = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("killed after file change " + std::to_string(point));
    auto manager = TargetManager::factory(repository_);
    ASSERT_TRUE(manager->createTarget("k", TargetInfo{}));
    WriteFile(target + "/v1/version.json", R"({"time":100,"status":2})");
    WriteFile(target + "/v1/docs/report.txt", "k");
    if (KilledAfter(point, [&] { return manager->removeTarget("k") ? 0 : 1; }) < point)
      break;
    ++points;
    const bool finished = !korr::testing::PathExists(target) && Leftovers().empty();
    EXPECT_EQ(manager->removeTarget("k"), !finished);
    EXPECT_FALSE(korr::testing::PathExists(target));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
  }
  EXPECT_GT(points, 10);
}

// A task creation cut off after its target is made, then cut off again
// anywhere in the creation made anew (in the sweep of that target too):
// the third is stored once, on its target keyed to it.
TEST_F(TargetOwnershipTest, ATaskCreationCutOffTwiceIsMadeAgain) {
  const internal::Destination dest(repository_);
  int points = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("killed after file change " + std::to_string(point));
    const std::string name = "n" + std::to_string(point);
    CutOffTaskCreation(name, "never-stored");
    if (KilledAfter(point, TaskCreation(name)) < point)
      break;
    ++points;
    if (TasksOn(name).empty()) {
      EXPECT_EQ(korr::testing::RunInChild(TaskCreation(name)), 0);
    }
    const std::list<Task> tasks = TasksOn(name);
    ASSERT_EQ(tasks.size(), 1u);
    TargetInfo info;
    ASSERT_TRUE(TargetManager::factory(repository_)->getTargetInfo(name, info));
    EXPECT_EQ(info.linkKey, tasks.front().getLinkKey());
    EXPECT_TRUE(internal::SweepTargetChanges(dest));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
  }
  EXPECT_GT(points, 10);
}

// A sweep that cannot record the removal of a never-stored task's target
// (the disk holding the records is full) fails the task creation with an
// I/O error and changes nothing; with space the creation is made.
TEST_F(TargetOwnershipTest, ATaskCreationWhoseSweepCannotRecordFailsWithAnIOError) {
  CutOffTaskCreation("nightly", "never-stored");
  const std::vector<std::string> before = Leftovers();
  const std::string tree = Snapshot();
  int filled = 0;
  const int status = korr::testing::TraceTreeInChild(
      TaskCreation("nightly"), [](pid_t, const korr::testing::SystemCall &) { return false; },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (!korr::testing::SpaceNeededAt(pid, call).starts_with(
                "/usr/korr/etc/bkptask/target_changes/"))
          return 0;
        ++filled;
        return ENOSPC;
      });
  EXPECT_GT(filled, 0);
  EXPECT_EQ(status, 1);  // kErrIO
  EXPECT_EQ(Leftovers(), before);
  EXPECT_EQ(Snapshot(), tree);
  EXPECT_TRUE(TasksOn("nightly").empty());
  MadeTask(repository_, "nightly");
  EXPECT_EQ(TasksOn("nightly").size(), 1u);
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// A description written before targets recorded their place serves where
// no stored task's key says it is the target of another name, or of a
// repository that keeps its targets in another share of the volume.
TEST_F(TargetOwnershipTest, ADescriptionWithoutItsPlaceServesWhereNoTaskSaysOtherwise) {
  AddShare("beta", "/volume1/beta");
  MakeDirs("/volume1/beta");
  const Task in_beta = MadeTask(SavedRepository("beta"), "t");
  Task naming_w;
  naming_w.setName("task w");
  naming_w.setRepositoryId(repository_.getId());
  naming_w.setTargetId("w");
  naming_w.setLinkKey("another key");
  ASSERT_TRUE(naming_w.save());
  struct Row {
    const char *name;
    std::string key;
    bool served;
  } rows[] = {
      {"x", tasks_.front().getLinkKey(), false},  // task a's target, under another name
      {"t", in_beta.getLinkKey(), false},         // the other share's target "t"
      {"y", "the key of no task", true},
      {"w", "the key of no task", false},  // a stored task names "w" with another key
      {"z", "", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = std::string(kShare) + "/" + row.name;
    WriteFile(target + "/target.json", R"({"task_name":"","host_name":"","owner_name":"",)"
                                       R"("link_key":")" +
                                           row.key + "\"}");
    WriteFile(target + "/v1/version.json", R"({"time":100,"status":2})");
    const std::string written = ReadFile(target + "/target.json");
    std::list<VersionInfo> found;
    int total = 0;
    auto versions = VersionManager::factory(repository_, row.name);
    EXPECT_EQ(versions->listVersions(ListOption(), found, total), row.served);
    EXPECT_EQ(found.size(), row.served ? 1u : 0u);
    // Served, it records its place; refused, it stays as it was.
    Json::Value record;
    ASSERT_TRUE(korr::platform::ParseJson(ReadFile(target + "/target.json"), &record));
    EXPECT_EQ(record.isMember("made_under"), row.served);
    if (!row.served) {
      EXPECT_EQ(ReadFile(target + "/target.json"), written);
    }
  }
  // Its place recorded, "y" renamed by a user answers to its name alone.
  const std::string y = std::string(kShare) + "/y";
  ASSERT_EQ(rename(y.c_str(), (y + "2").c_str()), 0);
  std::list<VersionInfo> found;
  int total = 0;
  EXPECT_FALSE(
      VersionManager::factory(repository_, "y2")->listVersions(ListOption(), found, total));
  ASSERT_EQ(rename((y + "2").c_str(), y.c_str()), 0);
  EXPECT_TRUE(VersionManager::factory(repository_, "y")->listVersions(ListOption(), found, total));
}

// Targets made before descriptions recorded their place: the target list
// lists the stored tasks once for all of them, and each records its place
// there, so that later calls list none.
TEST_F(TargetOwnershipTest, OlderTargetsCostOneTaskListingAndThenNone) {
  for (const char *name : {"x", "y", "z"}) {
    const std::string target = std::string(kShare) + "/" + name;
    WriteFile(target + "/target.json", R"({"task_name":"","host_name":"","owner_name":"",)"
                                       R"("link_key":"the key of a deleted task"})");
    WriteFile(target + "/v1/version.json", R"({"time":100,"status":2})");
  }
  auto ids = [](const std::list<TargetInfo> &targets) {
    std::string all;
    for (const auto &target : targets)
      all += target.targetId + " ";
    return all;
  };
  // The first listing succeeds, every later one fails.
  Json::Value faults;
  faults["listTasks"]["errors"].append(0);
  faults["listTasks"]["errors"].append(5);
  ASSERT_TRUE(SetFaults(faults));
  auto manager = TargetManager::factory(repository_);
  std::list<TargetInfo> targets;
  ASSERT_TRUE(manager->enumTargets(targets));
  EXPECT_EQ(ids(targets), "a b x y z ");
  ASSERT_TRUE(manager->enumTargets(targets));
  EXPECT_EQ(ids(targets), "a b x y z ");
  std::list<VersionInfo> found;
  int total = 0;
  EXPECT_TRUE(VersionManager::factory(repository_, "y")->listVersions(ListOption(), found, total));
  EXPECT_EQ(total, 1);
  ASSERT_TRUE(SetFaults(Json::Value()));
}

}  // namespace
