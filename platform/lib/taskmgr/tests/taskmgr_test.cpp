/*
 * Exercises the task store through KXM::Task, TaskMgr and TaskUtil, each test running inside a
 * SandboxTest fixture. The cases cover several forked processes writing the same record, a
 * record's whole life from creation to removal, listing ids by prefix and making unique ones,
 * refusing bad ids and owners, links planted in the store, changes made after another process
 * removed the record, and fields of the wrong type. Several tests check what another process sees
 * by running a second Task in a child, through fork or RunInChild.
 */
#include "taskmgr/taskmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The fixture adds nothing to SandboxTest; the tests use its paths as they would the real store.
class TaskStoreTest : public SandboxTest {};

// Each Store re-reads the record under the owner lock and merges only its own property, so all
// eight children's last values must survive together.
TEST_F(TaskStoreTest, PropertiesWrittenByTwoProcessesAreBothKept) {
  KXM::Task task("@administrators", "confbkp_bkp_1");
  ASSERT_TRUE(task.isValid());
  // Several children each store their own property at the same time.
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      KXM::Task mine("@administrators", "confbkp_bkp_1");
      for (int round = 0; round < 20; ++round) {
        // Rounds run from 0 to 19, so each property must end at 19; any failed store makes the
        // child exit with 1.
        if (!mine.setProperty("p" + std::to_string(i), round))
          _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent loaded its record before the children wrote, and reads only its cache until reload.
  EXPECT_FALSE(task.hasProperty("p0"));  // the object reads its cache
  ASSERT_TRUE(task.reload());
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(task.getIntProperty("p" + std::to_string(i), -1), 19);
}

TEST_F(TaskStoreTest, RecordLifecycle) {
  KXM::Task task("@system", "backup");
  // A fresh record gives the getters' fallbacks: pid -1, not finished, and "", 0 and false for a
  // missing property.
  EXPECT_EQ(task.getCreatePid(), -1);
  EXPECT_FALSE(task.isFinished());
  EXPECT_EQ(task.getStringProperty("missing"), "");
  EXPECT_EQ(task.getIntProperty("missing"), 0);
  EXPECT_FALSE(task.getBoolProperty("missing"));

  // Inside beginUpdate and endUpdate, setProperty only changes the cache, so a child opening the
  // same record must not see "stage" yet.
  task.beginUpdate();
  task.setProperty("stage", "users");
  task.setProperty("percent", 40);
  EXPECT_EQ(RunInChild([] {
              KXM::Task other("@system", "backup");
              return other.hasProperty("stage") ? 1 : 0;
            }),
            0);
  ASSERT_TRUE(task.endUpdate());
  ASSERT_TRUE(task.setCreatePid(1234));

  // getTask hands back an owned pointer, or null, which unique_ptr then deletes.
  std::unique_ptr<KXM::Task> copy(KXM::TaskMgr("@system").getTask("backup"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getStringProperty("stage"), "users");
  EXPECT_EQ(copy->getIntProperty("percent"), 40);
  EXPECT_EQ(copy->getCreatePid(), 1234);
  // The change is made through the second object; the first sees it only after reload re-reads the
  // file.
  ASSERT_TRUE(copy->finish(false));
  ASSERT_TRUE(task.reload());
  EXPECT_TRUE(task.isFinished());

  EXPECT_TRUE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
  ASSERT_TRUE(task.remove());
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
  EXPECT_EQ(KXM::TaskMgr("@system").getTask("backup"), nullptr);
}

// Two ids start with "confbkp_restore_" and one does not, so the prefix listing must hold exactly
// two.
TEST_F(TaskStoreTest, IdsByPrefixAndUniqueIds) {
  KXM::Task a("@administrators", "confbkp_restore_1");
  KXM::Task b("@administrators", "confbkp_bkp_2");
  std::string id = KXM::TaskUtil::getUniqueID("@administrators", "confbkp_restore_");
  // rfind with position 0 only checks whether the id starts with the prefix.
  EXPECT_EQ(id.rfind("confbkp_restore_", 0), 0u);
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@administrators", id));
  KXM::Task c("@administrators", id);

  Json::Value ids = KXM::TaskMgr("@administrators").getAllTaskId("confbkp_restore_");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].asString(), "confbkp_restore_1");
  EXPECT_EQ(ids[1].asString(), id);
  EXPECT_EQ(KXM::TaskMgr("@administrators").getAllTaskId("").size(), 3u);
}

TEST_F(TaskStoreTest, HostileIdsAndOwnersAreRefused) {
  // Each id fails IsValidName: dot forms, separators, a space, a newline or the empty text. No
  // record is made and no call succeeds.
  for (const char *id : {"..", ".", "../x", "a/b", "", ".hidden", "a b", "x\n"}) {
    KXM::Task task("@system", id);
    EXPECT_FALSE(task.isValid()) << id;
    EXPECT_FALSE(task.setProperty("a", 1)) << id;
    EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", id)) << id;
  }
  // "@" and "@.." fail because their body is empty or starts with a dot once the '@' is removed.
  for (const char *owner : {"..", "@..", "a/b", "@", ""}) {
    KXM::Task task(owner, "x");
    EXPECT_FALSE(task.isValid()) << owner;
  }
  // Nothing may appear outside the store root, as ".." as an owner would otherwise reach /var/lib.
  EXPECT_FALSE(korr::testing::PathExists("/var/lib/x"));
}

TEST_F(TaskStoreTest, PlantedLinksAreNotFollowed) {
  WriteFile("/etc/victim", "untouched\n");
  mkdir("/var/lib/korrtaskmgr", 0755);
  mkdir("/var/lib/korrtaskmgr/@system", 0755);
  // The link sits exactly where the record file of "backup" would go.
  ASSERT_EQ(symlink("/etc/victim", "/var/lib/korrtaskmgr/@system/backup"), 0);
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@system", "backup"));
  // The link is replaced by a record of the store's own; its target stays.
  KXM::Task task("@system", "backup");
  ASSERT_TRUE(task.setProperty("pid", 1));
  struct stat st;
  ASSERT_EQ(lstat("/var/lib/korrtaskmgr/@system/backup", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The record must be a regular file of mode 0600, not the link, with the link's target left
  // unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile("/etc/victim"), "untouched\n");

  // A linked owner folder is refused as well.
  ASSERT_EQ(symlink("/etc", "/var/lib/korrtaskmgr/@evil"), 0);
  // The owner folder itself is a link to /etc, so opening the store there must fail.
  KXM::Task evil("@evil", "victim");
  EXPECT_FALSE(evil.isValid());
  EXPECT_EQ(ReadFile("/etc/victim"), "untouched\n");
}

TEST_F(TaskStoreTest, APropertySetAfterRemovalCreatesNothing) {
  KXM::Task task("@administrators", "confbkp_bkp_9");
  ASSERT_TRUE(task.setProperty("stage", "users"));
  // Another process removes the record while this one still holds it.
  EXPECT_EQ(RunInChild([] {
              KXM::Task other("@administrators", "confbkp_bkp_9");
              return other.remove() ? 0 : 1;
            }),
            0);
  // Every change fails, because Store never writes a record it can no longer read.
  EXPECT_FALSE(task.setProperty("percent", 50));
  EXPECT_FALSE(task.finish(false));
  EXPECT_FALSE(task.setCreatePid(12));
  // A batched change fails as well, once endUpdate tries to store it.
  task.beginUpdate();
  task.setProperty("percent", 60);
  EXPECT_FALSE(task.endUpdate());
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@administrators", "confbkp_bkp_9"));
}

TEST_F(TaskStoreTest, MistypedFieldsReadAsDefaultsAndAreLogged) {
  // The record is written with the wrong types on purpose; "pid" also appears inside properties,
  // as a separate field.
  WriteFile("/var/lib/korrtaskmgr/@system/typed",
            R"({"properties":{"stage":1,"percent":"x","done":"yes","pid":3},)"
            R"("pid":"12","finished":"x"})",
            0600);
  SyslogListener log;
  std::unique_ptr<KXM::Task> task(KXM::TaskMgr("@system").getTask("typed"));
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(task->isFinished());
  EXPECT_EQ(task->getCreatePid(), -1);
  EXPECT_EQ(task->getStringProperty("stage", "none"), "none");
  EXPECT_EQ(task->getIntProperty("percent", 7), 7);
  EXPECT_FALSE(task->getBoolProperty("done", false));
  // The property "pid" is an int and reads as 3, while the record's top-level "pid" is text and
  // reads as -1.
  EXPECT_EQ(task->getIntProperty("pid"), 3);
  EXPECT_TRUE(log.Contains("task field [finished] has the wrong type"));
  EXPECT_TRUE(log.Contains("task field [percent] has the wrong type"));

  // A record nested past the limit is unreadable, as a missing one: never a
  // crash.
  WriteFile("/var/lib/korrtaskmgr/@system/deep",
            R"({"properties":{"a":)" + std::string(2000, '[') + std::string(2000, ']') + "}}",
            0600);
  // The file exists, so getTask returns a task; the unreadable record is replaced by a fresh one,
  // which has no "a".
  std::unique_ptr<KXM::Task> deep(KXM::TaskMgr("@system").getTask("deep"));
  ASSERT_NE(deep, nullptr);
  EXPECT_FALSE(deep->hasProperty("a"));
}

}  // namespace
