// The scheduler core: new and saved records, dispatch to back-ends, and the
// "task_scheduler" plug-ins around an edit and a create nobody takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "korr/error.h"
#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "sched_fixture.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// A plug-in that records its argument and the task variables it was given.
constexpr char kRecorder[] =
    "#!/bin/sh\n"
    "if [ \"$1\" = --sdk-mod-ver ]; then echo 1.0; exit 0; fi\n"
    "env | grep -E '^(RESULT|ORG_|NEW_)' | sort > /tmp/plugin$1.tmp\n"
    "mv /tmp/plugin$1.tmp /tmp/plugin$1\n";

// What the plug-in recorded for "--pre" or "--post" (a detached run may
// still be on its way: every process the call left has ended first).
std::string Recorded(const std::string &action) {
  // The plug-in may run detached, so the test waits until every process the call started has ended
  // before reading. A file that never appeared reads as an empty string.
  const std::string path = "/tmp/plugin" + action;
  EXPECT_TRUE(korr::testing::WaitUntilAlone());
  return PathExists(path) ? ReadFile(path) : "";
}

// Requires the text to end a line, so "NEW_HOUR=9" does not match "NEW_HOUR=90".
bool Holds(const std::string &text, const std::string &line) {
  return text.find(line + "\n") != std::string::npos;
}

struct Task {
  // Allocated and released through the scheduler's own functions rather than calloc and free.
  Task() : task(KORRSchedTaskAlloc()) {}
  ~Task() { KORRSchedTaskFree(task); }
  KORR_SCHED_TASK *operator->() { return task; }
  KORR_SCHED_TASK *task;
};

class SchedCoreTest : public korr::sched::testing::SchedTest {};

// A record is new until its first save. Calling the back-end init twice succeeds both times.
TEST_F(SchedCoreTest, ANewRecordIsCreatedBySavingIt) {
  Task task;
  ASSERT_NE(task.task, nullptr);
  int isNew = 0;
  KORRSchedCTaskIsNew(&isNew, task.task);
  EXPECT_EQ(isNew, 1);
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  KORRSchedCTaskIsNew(&isNew, task.task);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(KORRSchedBackendInit(), 0);
  EXPECT_EQ(KORRSchedBackendInit(), 0);
}

TEST_F(SchedCoreTest, BadArgumentsAndMissingBackends) {
  SyslogListener syslog;
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedTaskSave(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KORR_SCHED_TASK *zeroed = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  KLIBCErrSet(0);
  // -2 is below the lowest accepted id, -1, so it is refused before any back-end is looked up, and
  // the refusal is logged.
  EXPECT_EQ(KORRSchedTaskLoad(-2, zeroed), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (-1 <= id)=[0]"));
  // The zeroed record names back-end 0, which no back-end takes, so even id -1 cannot be given
  // defaults.
  EXPECT_EQ(KORRSchedTaskLoad(-1, zeroed), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_TRUE(syslog.Contains("No get_default backend (0) is found for task [0] "));
  EXPECT_EQ(KORRSchedTaskLoad(3, zeroed), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KORRSchedTaskEdit(nullptr), -1);
  EXPECT_EQ(KORRSchedTaskPluginArgFree(nullptr), -1);
  KORR_SCHED_PLUGIN_ARG arg{};
  // A plug-in argument without its tasks is refused, and running plug-ins with that unset argument
  // fails too.
  EXPECT_EQ(KORRSchedTaskPluginArgInit(&arg, "task_edit", nullptr, nullptr), -1);
  EXPECT_TRUE(syslog.Contains("Bad parameters"));
  EXPECT_EQ(KORRSchedTaskPluginRun(KORR_SCHED_PLUGIN_PRE, &arg), -1);
  free(zeroed);
}

TEST_F(SchedCoreTest, AnEditRunsThePluginsBeforeAndAfter) {
  WriteFile("/usr/libexec/task_edit/recorder", kRecorder, 0755);
  Task task;
  KORRSchedCTaskSetName(task.task, "A rather long name for a task, cut short");
  KORRSchedCTaskSetRunHour(task.task, 4);
  KORRSchedCTaskSetApp(task.task, "app.id");
  // The first save is a create; the second save below is an edit of the same record, which runs
  // the "--pre" and "--post" plug-ins.
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  EXPECT_FALSE(PathExists("/tmp/plugin--pre"));  // a create runs none

  KORRSchedCTaskSetRunHour(task.task, 9);
  KORRSchedCTaskSetWeek(task.task, "0101010");
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  std::string pre = Recorded("--pre");
  EXPECT_TRUE(Holds(pre, "RESULT=0"));
  // The ORG_ values come from the stored task with id 1, and the NEW_ values from the record being
  // saved.
  EXPECT_TRUE(Holds(pre, "ORG_TASK_ID=1"));
  EXPECT_TRUE(Holds(pre, "ORG_HOUR=4"));
  EXPECT_TRUE(Holds(pre, "NEW_HOUR=9"));
  EXPECT_TRUE(Holds(pre, "ORG_WEEK=1111111"));
  EXPECT_TRUE(Holds(pre, "NEW_WEEK=0101010"));
  EXPECT_TRUE(Holds(pre, "NEW_BACKEND=-2"));
  EXPECT_TRUE(Holds(pre, "NEW_STATE=1"));
  EXPECT_TRUE(Holds(pre, "NEW_APP=app.id"));
  EXPECT_TRUE(Holds(pre, "NEW_NAME=A rather long name for a task, "));  // 31 bytes
  std::string post = Recorded("--post");
  EXPECT_TRUE(Holds(post, "RESULT=0"));
  EXPECT_TRUE(Holds(post, "NEW_HOUR=9"));
}

TEST_F(SchedCoreTest, EditsThatCannotBeMadeRunNoPlugin) {
  WriteFile("/usr/libexec/task_edit/recorder", kRecorder, 0755);
  Task task;
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  const std::string stored = ReadFile("/tmp/scheduled_tasks");

  Task missing;
  missing->id = 77;
  // Saving a record with an id nobody stores fails.
  EXPECT_EQ(KORRSchedTaskSave(missing.task), -1);

  // The stored task is the general back-end's: the power back-end must not
  // take its edit.
  task->backend = -3;
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedTaskEdit(task.task), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ReadFile("/tmp/scheduled_tasks"), stored);
  ASSERT_TRUE(korr::testing::WaitUntilAlone());
  EXPECT_FALSE(PathExists("/tmp/plugin--pre"));
  EXPECT_FALSE(PathExists("/tmp/plugin--post"));
}

TEST_F(SchedCoreTest, ACreateNoBackendTakesTellsThePlugins) {
  WriteFile("/usr/libexec/task_create/recorder", kRecorder, 0755);
  Task task;
  // No back-end takes -9, so the create fails with KLIBC_ERR_NOT_FOUND.
  task->backend = -9;
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedTaskSave(task.task), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  // Only the "--post" plug-in output is checked: it sees RESULT=-1 and the requested back-end.
  // There is no ORG_ variable, since a create has no stored task.
  std::string post = Recorded("--post");
  EXPECT_TRUE(Holds(post, "RESULT=-1"));
  EXPECT_TRUE(Holds(post, "NEW_BACKEND=-9"));
  EXPECT_EQ(post.find("ORG_"), std::string::npos);
}

}  // namespace
