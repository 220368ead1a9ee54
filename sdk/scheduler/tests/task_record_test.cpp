// The scheduled task record's accessors: argument checks, flag and text
// rules, and the shapes the other deliverables rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "korr/error.h"
#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "korr/testing/sandbox.h"
#include "sched_internal.h"

namespace {

using korr::testing::SyslogListener;

// Tests the scheduled-task record's C accessors on a zeroed record made for each test, and the
// ListedRecords pool that listings draw their records from. Flag setters store 1 only when given
// 1. Type setters and type tests agree on one type at a time. Numbers pass through unchanged, and
// texts are cut to both the field and the caller's buffer. Bad arguments return -1, set
// KLIBC_ERR_BAD_PARAMETERS, log the condition that failed and leave outputs untouched. TakeListing
// builds listings through Take and Keep, and Reused counts the record addresses two listings
// share, which shows that freed records come back.
class TaskRecordTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // calloc gives a zeroed record, so every number starts at 0 and every text empty; TearDown
    // releases it through KORRSchedTaskFree.
    task_ = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  }
  void TearDown() override { KORRSchedTaskFree(task_); }
  KORR_SCHED_TASK *task_ = nullptr;
};

TEST_F(TaskRecordTest, FlagSettersStoreOneOnlyForOne) {
  struct Flag {
    int (*set)(KORR_SCHED_TASK *, int);
    int (*test)(int *, const KORR_SCHED_TASK *);
  };
  const Flag flags[] = {
      {KORRSchedCTaskSetEnabled, KORRSchedCTaskIsEnabled},
      {KORRSchedCTaskSetListable, KORRSchedCTaskIsListable},
      {KORRSchedCTaskSetCanEditName, KORRSchedCTaskCanEditName},
      {KORRSchedCTaskSetCanEditOwner, KORRSchedCTaskCanEditOwner},
      {KORRSchedCTaskSetSimpleEditForm, KORRSchedCTaskIsSimpleEditForm},
      {KORRSchedCTaskSetCanRunAppSameTime, KORRSchedCTaskCanRunAppSameTime},
      {KORRSchedCTaskSetCanRunTaskSameTime, KORRSchedCTaskCanRunTaskSameTime},
      {KORRSchedCTaskSetCanRunFromUI, KORRSchedCTaskCanRunFromUI},
      {KORRSchedCTaskSetCanDeleteFromUI, KORRSchedCTaskCanDeleteFromUI},
      {KORRSchedCTaskSetCanEditFromUI, KORRSchedCTaskCanEditFromUI},
  };
  for (const Flag &flag : flags) {
    // -7 is a value no flag test should report, so a test that writes nothing fails the check for
    // 1.
    int value = -7;
    ASSERT_EQ(flag.set(task_, 1), 0);
    ASSERT_EQ(flag.test(&value, task_), 0);
    EXPECT_EQ(value, 1);
    // Each round first sets the flag to 1, so reading 0 afterwards shows that the other value
    // itself stored 0: 2, -1 and 0 all clear the flag.
    for (int other : {2, -1, 0}) {
      flag.set(task_, 1);
      ASSERT_EQ(flag.set(task_, other), 0);
      flag.test(&value, task_);
      EXPECT_EQ(value, 0) << other;
    }
  }
  // Reads the fields directly: Enabled is held in state and Listable in listable, both 0 for
  // values other than 1.
  KORRSchedCTaskSetEnabled(task_, 2);
  EXPECT_EQ(task_->state, 0);
  KORRSchedCTaskSetListable(task_, -1);
  EXPECT_EQ(task_->listable, 0);
}

TEST_F(TaskRecordTest, TypeSettersAndTestsAgree) {
  int (*setters[])(KORR_SCHED_TASK *) = {KORRSchedCTaskSetOnce, KORRSchedCTaskSetDaily,
                                         KORRSchedCTaskSetWeekly, KORRSchedCTaskSetMonthly,
                                         KORRSchedCTaskSetYearly};
  int (*tests[])(int *, const KORR_SCHED_TASK *) = {KORRSchedCTaskIsOnce, KORRSchedCTaskIsDaily,
                                                    KORRSchedCTaskIsWeekly, KORRSchedCTaskIsMonthly,
                                                    KORRSchedCTaskIsYearly};
  // The array index is the stored type, 0 once to 4 yearly; after each setter, only its own test
  // may report 1.
  for (int type = 0; type < 5; ++type) {
    ASSERT_EQ(setters[type](task_), 0);
    EXPECT_EQ(task_->type, type);
    for (int other = 0; other < 5; ++other) {
      int value = -1;
      tests[other](&value, task_);
      EXPECT_EQ(value, other == type ? 1 : 0);
    }
  }
}

TEST_F(TaskRecordTest, NumbersGoThroughUnchanged) {
  struct Number {
    int (*set)(KORR_SCHED_TASK *, int);
    int (*get)(int *, const KORR_SCHED_TASK *);
  };
  const Number numbers[] = {
      {KORRSchedCTaskSetOwner, KORRSchedCTaskGetOwner},
      {KORRSchedCTaskSetStartYear, KORRSchedCTaskGetStartYear},
      {KORRSchedCTaskSetStartMonth, KORRSchedCTaskGetStartMonth},
      {KORRSchedCTaskSetStartDay, KORRSchedCTaskGetStartDay},
      {KORRSchedCTaskSetRunHour, KORRSchedCTaskGetRunHour},
      {KORRSchedCTaskSetRunMin, KORRSchedCTaskGetRunMin},
      {KORRSchedCTaskSetRepeatHour, KORRSchedCTaskGetRepeatHour},
      {KORRSchedCTaskSetLastWorkHour, KORRSchedCTaskGetLastWorkHour},
      {KORRSchedCTaskSetID, KORRSchedCTaskGetID},
      {KORRSchedCTaskSetBackend, KORRSchedCTaskGetBackend},
  };
  // Each pair gets its own value (77, 84, 91 and so on), so a getter that reads a field other than
  // the one its setter wrote sees a different number.
  int seed = 11;
  for (const Number &number : numbers) {
    int value = 0;
    ASSERT_EQ(number.set(task_, seed * 7), 0);
    ASSERT_EQ(number.get(&value, task_), 0);
    EXPECT_EQ(value, seed * 7);
    ++seed;
  }
  int isNew = 0;
  // An ID of -1 makes IsNew report 1.
  KORRSchedCTaskSetID(task_, -1);
  KORRSchedCTaskIsNew(&isNew, task_);
  EXPECT_EQ(isNew, 1);
}

TEST_F(TaskRecordTest, TextsAreCutToTheFieldAndTheBuffer) {
  ASSERT_EQ(KORRSchedCTaskSetName(task_, "Backup1"), 0);
  // A buffer size of 4 holds three characters and the terminator, so "Backup1" comes back as
  // "Bac".
  char buf[8] = "xxxxxxx";
  ASSERT_EQ(KORRSchedCTaskGetName(buf, 4, task_), 0);
  EXPECT_STREQ(buf, "Bac");

  // The week keeps seven day characters; the eighth character of "10101011" is dropped.
  ASSERT_EQ(KORRSchedCTaskSetWeek(task_, "10101011"), 0);
  char week[16];
  KORRSchedCTaskGetWeek(week, sizeof(week), task_);
  EXPECT_STREQ(week, "1010101");

  // A command far longer than cmd is cut to cmd's size less one, leaving room for the terminator.
  std::string longCommand(20000, 'c');
  ASSERT_EQ(KORRSchedCTaskSetCommand(task_, longCommand.c_str()), 0);
  EXPECT_EQ(strlen(task_->cmd), sizeof(task_->cmd) - 1);

  struct Text {
    int (*set)(KORR_SCHED_TASK *, const char *);
    int (*get)(char *, size_t, const KORR_SCHED_TASK *);
  };
  const Text texts[] = {
      {KORRSchedCTaskSetEditDialog, KORRSchedCTaskGetEditDialog},
      {KORRSchedCTaskSetEditForm, KORRSchedCTaskGetEditForm},
      {KORRSchedCTaskSetAppArgs, KORRSchedCTaskGetAppArgs},
      {KORRSchedCTaskSetAppName, KORRSchedCTaskGetAppName},
      {KORRSchedCTaskSetApp, KORRSchedCTaskGetApp},
      {KORRSchedCTaskSetAction, KORRSchedCTaskGetAction},
      {KORRSchedCTaskSetCommand, KORRSchedCTaskGetCommand},
  };
  for (const Text &text : texts) {
    char out[64] = {};
    ASSERT_EQ(text.set(task_, "some value"), 0);
    ASSERT_EQ(text.get(out, sizeof(out), task_), 0);
    EXPECT_STREQ(out, "some value");
  }
  // Written directly so the getter is tested on its own.
  strcpy(task_->nextTriggerTime, "N/A");
  KORRSchedCTaskGetNextTriggerTime(buf, sizeof(buf), task_);
  EXPECT_STREQ(buf, "N/A");
}

TEST_F(TaskRecordTest, BadArgumentsFailWithTheirConditionAndChangeNothing) {
  // Captures syslog so each failure can be matched to the condition text it logs.
  SyslogListener syslog;
  char buf[8] = "keep";
  // Clearing the error first shows that the failing call itself set KLIBC_ERR_BAD_PARAMETERS.
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedCTaskGetName(buf, 0, task_), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_STREQ(buf, "keep");
  EXPECT_TRUE(syslog.Contains("Invaild Argument (0 < cbBuf)=[0]"));

  EXPECT_EQ(KORRSchedCTaskSetName(task_, nullptr), -1);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (((void *)0) != szVal)=[0]"));
  EXPECT_EQ(KORRSchedCTaskSetName(nullptr, "x"), -1);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (NULL != pTask)=[0]"));
  int value = 5;
  EXPECT_EQ(KORRSchedCTaskIsEnabled(&value, nullptr), -1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(KORRSchedCTaskIsEnabled(nullptr, task_), -1);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (((void *)0) != pVal)=[0]"));
  EXPECT_EQ(KORRSchedCTaskSetDaily(nullptr), -1);
  EXPECT_EQ(KORRSchedCTaskSetRunHour(nullptr, 3), -1);
  EXPECT_EQ(KORRSchedCTaskSetListable(nullptr, 1), -1);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (((void *)0) != pTask)=[0]"));
  EXPECT_EQ(KORRSchedTaskFree(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// Takes `count` records of one listing, each named by its position, and
// links them as a listing does.
KORR_SCHED_TASK *TakeListing(size_t count, std::set<KORR_SCHED_TASK *> *taken) {
  // Take hands out a record that must read as empty (no name, no next, ID 0). Keep confirms it as
  // part of the listing; a record that is not kept is handed out again, cleared, by the next Take.
  korr::sched::ListedRecords records(count);
  KORR_SCHED_TASK *list = nullptr;
  for (size_t i = 0; i < count; ++i) {
    KORR_SCHED_TASK *task = records.Take();
    EXPECT_NE(task, nullptr);
    if (task == nullptr)
      break;
    EXPECT_EQ(task->name[0], '\0');
    EXPECT_EQ(task->next, nullptr);
    EXPECT_EQ(task->id, 0);
    KORRSchedCTaskSetName(task, std::to_string(i).c_str());
    task->id = static_cast<int32_t>(i);
    // Each record is linked at the head, so the last one taken comes first: the returned list
    // starts at ID count - 1.
    task->next = list;
    records.Keep();
    list = task;
    taken->insert(task);
  }
  return list;
}

// Counts the records of now whose addresses also appear in before.
size_t Reused(const std::set<KORR_SCHED_TASK *> &now, const std::set<KORR_SCHED_TASK *> &before) {
  size_t count = 0;
  for (KORR_SCHED_TASK *task : now)
    count += before.count(task);
  return count;
}

// A freed listing's records serve the next listings, all of them however
// many it held, also after a smaller listing came between; each comes back
// reading as empty.
TEST(ListedRecords, KeepTheRecordsOfTheLargestListingFreed) {
  std::set<KORR_SCHED_TASK *> first, second, small, third;
  KORR_SCHED_TASK *list = TakeListing(1000, &first);
  KORRSchedTaskListFree(&list);
  list = TakeListing(1000, &second);
  // All 1000 records of the second listing are the first listing's freed ones.
  EXPECT_EQ(Reused(second, first), 1000u);
  KORRSchedTaskListFree(&list);
  // A 10-record listing in between must not shrink what is kept: the third 1000-record listing
  // still reuses all of the second's.
  list = TakeListing(10, &small);
  KORRSchedTaskListFree(&list);
  list = TakeListing(1000, &third);
  EXPECT_EQ(Reused(third, second), 1000u);
  KORRSchedTaskListFree(&list);
}

// Every listed record is a whole record: each field holds its full size
// without reaching another record, a record not kept comes back empty, and
// records are freed one by one as well as by list.
TEST(ListedRecords, AreWholeRecordsFreedOneByOne) {
  std::set<KORR_SCHED_TASK *> taken;
  KORR_SCHED_TASK *list = TakeListing(3, &taken);
  // Ten characters longer than cmd, so every setter must cut it; filling cmd, app args and name of
  // each record would reach a neighbouring record if records overlapped.
  const std::string longest(sizeof(list->cmd) + 10, 'c');
  for (KORR_SCHED_TASK *task = list; task != nullptr; task = task->next) {
    KORRSchedCTaskSetCommand(task, longest.c_str());
    KORRSchedCTaskSetAppArgs(task, longest.c_str());
    KORRSchedCTaskSetName(task, longest.c_str());
  }
  // Head-first linking puts the first record taken (ID 0) last, with the second (ID 1) in the
  // middle.
  EXPECT_EQ(list->next->next->id, 0);
  EXPECT_EQ(list->next->id, 1);
  EXPECT_EQ(strlen(list->cmd), sizeof(list->cmd) - 1);
  // Unlinks the middle record and frees it alone; the remaining two are then freed as a list.
  KORR_SCHED_TASK *second = list->next;
  list->next = second->next;
  EXPECT_EQ(KORRSchedTaskFree(second), 0);
  KORRSchedTaskListFree(&list);

  korr::sched::ListedRecords records(2);
  KORR_SCHED_TASK *task = records.Take();
  ASSERT_NE(task, nullptr);
  KORRSchedCTaskSetName(task, "dropped");
  // Gives the record a name and a state, so the repeated Take can show both cleared.
  task->state = 1;
  KORR_SCHED_TASK *again = records.Take();  // the one not kept, cleared
  ASSERT_EQ(again, task);
  EXPECT_STREQ(again->name, "");
  EXPECT_EQ(again->state, 0);
  records.Keep();
  EXPECT_EQ(KORRSchedTaskFree(again), 0);
}

}  // namespace
