// The task parameter table: task to hash and back, defaults, the Base64
// command, enumerations and sorting task lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"

namespace {

using Pairs = std::map<std::string, std::string>;

// Owns one string hash from KLIBCSzHashAlloc and frees it when destroyed. The map constructor
// fills it key by key. The setter and KORRSchedTaskToHash both take the address of `hash`, so the
// pointer is passed on as a field rather than copied out.
struct HashHolder {
  HashHolder() : hash(KLIBCSzHashAlloc(512)) {}
  explicit HashHolder(const Pairs &pairs) : HashHolder() {
    for (const auto &[key, value] : pairs)
      KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str());
  }
  ~HashHolder() { KLIBCSzHashFree(hash); }
  // Copies every occupied slot (one with a non-null key) into a sorted map, so tests can compare
  // by key whatever order the slots are in.
  Pairs Get() const {
    Pairs pairs;
    for (int i = 0; i < hash->slots; ++i) {
      if (hash->table[i].key != nullptr)
        pairs[hash->table[i].key] = hash->table[i].value;
    }
    return pairs;
  }
  KLIBSZHASH *hash;
};

// Holds a zero-filled task from calloc, released with free. `operator->` lets tests write
// `task->field` directly.
struct TaskHolder {
  TaskHolder() : task(static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)))) {}
  ~TaskHolder() { free(task); }
  KORR_SCHED_TASK *operator->() { return task; }
  KORR_SCHED_TASK *task;
};

// The zeroed buffer is twice the input plus 8 bytes, more than Base64's growth of 4 output bytes
// per 3 input bytes. For example, "ls" gets 12 bytes and encodes to 4. Building the string from
// `out.data()` stops at the first NUL left by the zero fill.
std::string Base64(const std::string &text) {
  std::vector<char> out(text.size() * 2 + 8);
  KORREncodingBase64Encode(text.data(), static_cast<int>(text.size()), out.data(),
                           static_cast<int>(out.size()), 0, 0);
  return out.data();
}

// The keys every task needs, with the command "ls".
Pairs Required() {
  // Removing "name", "state", "cmd" or "run hour" from this set makes KORRSchedTaskFromHash fail
  // (see the missing-keys test below).
  return {{"id", "4"},          {"run hour", "8"},   {"run min", "15"}, {"name", "Backup"},
          {"app", "app.id"},    {"app name", "App"}, {"action", "run"}, {"cmd", Base64("ls")},
          {"state", "enabled"}, {"type", "weekly"}};
}

class ParamTableTest : public korr::testing::SandboxTest {};

// The task has a newline in its name and a 100-character command with a newline at index 50, to
// check how each is stored.
TEST_F(ParamTableTest, TaskToHashWritesStoredKeysWithTheCommandInBase64) {
  TaskHolder task;
  task->id = 17;
  task->backend = -3;
  task->owner = 1026;
  task->state = 1;
  task->type = 2;
  task->runHour = 8;
  strcpy(task->name, "two\nlines");
  strcpy(task->week, "0100000");
  std::string command(100, 'x');
  command[50] = '\n';
  strcpy(task->cmd, command.c_str());
  strcpy(task->nextTriggerTime, "2014-08-13 10:30");
  HashHolder hash;
  // This call fills a hash that starts empty.
  ASSERT_EQ(KORRSchedTaskToHash(&hash.hash, task.task), 0);
  Pairs pairs = hash.Get();
  EXPECT_EQ(pairs.size(), 29u);
  EXPECT_EQ(pairs["id"], "17");
  EXPECT_EQ(pairs["owner"], "1026");
  EXPECT_EQ(pairs["state"], "enabled");
  EXPECT_EQ(pairs["type"], "weekly");
  // In the stored name, the newline has become a space.
  EXPECT_EQ(pairs["name"], "two lines");
  EXPECT_EQ(pairs["cmd"], Base64(command));
  EXPECT_EQ(pairs.count("backend"), 0u);
  EXPECT_EQ(pairs.count("next trigger time"), 0u);

  // The hash holds no "backend" key, so reading it back leaves the -2 set here untouched.
  TaskHolder back;
  back->backend = -2;
  ASSERT_EQ(KORRSchedTaskFromHash(back.task, hash.hash), 0);
  EXPECT_EQ(std::string(back->cmd), command);
  EXPECT_EQ(back->backend, -2);
  EXPECT_EQ(back->owner, 1026u);
  EXPECT_STREQ(back->week, "0100000");

  // The hash already held "state" from the first call. Afterwards it has none, so writing the same
  // hash again does not keep the earlier value, and the read fails because "state" is required.
  task->state = 5;  // no name: written without "state", and then unreadable
  ASSERT_EQ(KORRSchedTaskToHash(&hash.hash, task.task), 0);
  EXPECT_EQ(hash.Get().count("state"), 0u);
  EXPECT_EQ(KORRSchedTaskFromHash(back.task, hash.hash), -1);
}

// Only the required keys are given; every other field must come back with its default.
TEST_F(ParamTableTest, MissingKeysTakeDefaultsUnlessRequired) {
  HashHolder hash(Required());
  TaskHolder task;
  ASSERT_EQ(KORRSchedTaskFromHash(task.task, hash.hash), 0);
  EXPECT_STREQ(task->week, "1111111");
  EXPECT_EQ(task->startYear, 2012u);
  EXPECT_EQ(task->canRunTaskSameTime, 0);
  EXPECT_EQ(task->listable, 1);
  EXPECT_STREQ(task->editDialog, "KORR.KBV.TaskScheduler.EditDialog");
  EXPECT_STREQ(task->cmd, "ls");

  for (const char *key : {"name", "state", "cmd", "run hour"}) {
    Pairs pairs = Required();
    pairs.erase(key);
    HashHolder without(pairs);
    // Clearing the error before each case keeps one key's failure from carrying into the next. `<<
    // key` names the key that did not fail.
    KLIBCErrSet(0);
    EXPECT_EQ(KORRSchedTaskFromHash(task.task, without.hash), -1) << key;
  }
}

// The read here is lenient: "12ab" reads as 12 from its leading digits, and an unknown state name
// leaves the field unchanged.
TEST_F(ParamTableTest, NumberTextsFollowTheirKinds) {
  TaskHolder task;
  Pairs pairs = Required();
  pairs["id"] = "12ab";
  pairs["state"] = "sleeping";
  task->state = 0;
  HashHolder lenient(pairs);
  ASSERT_EQ(KORRSchedTaskFromHash(task.task, lenient.hash), 0);
  EXPECT_EQ(task->id, 12);
  EXPECT_EQ(task->state, 0);  // unknown name: left as it was

  // The only change from the lenient set is "owner". A bad number there fails the whole read with
  // KLIBC_ERR_BAD_CONTENT.
  pairs["owner"] = "100x";
  HashHolder strict(pairs);
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedTaskFromHash(task.task, strict.hash), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
}

// The command fills the field but for its terminating NUL and must survive the Base64 round trip
// byte for byte.
TEST_F(ParamTableTest, CommandsOfEveryLengthComeBackAndLongerTextsAreRefused) {
  TaskHolder task;
  std::string longest(sizeof(task->cmd) - 1, 'q');
  longest[0] = 'a';
  strcpy(task->cmd, longest.c_str());
  task->state = 1;
  task->type = 1;
  HashHolder hash;
  ASSERT_EQ(KORRSchedTaskToHash(&hash.hash, task.task), 0);
  TaskHolder back;
  ASSERT_EQ(KORRSchedTaskFromHash(back.task, hash.hash), 0);
  EXPECT_EQ(std::string(back->cmd), longest);

  // A stored text that decodes to more than a command holds is refused
  // rather than cut into a different command.
  Pairs pairs = Required();
  // This decodes to four bytes more than the longest command this field can hold.
  pairs["cmd"] = Base64(longest + "tail");
  HashHolder tooLong(pairs);
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedTaskFromHash(back.task, tooLong.hash), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  // Text that is not Base64 at all is refused as well.
  pairs["cmd"] = "not base64!";
  HashHolder garbage(pairs);
  EXPECT_EQ(KORRSchedTaskFromHash(back.task, garbage.hash), -1);
}

// Lookups go both ways: value to name and name to value. Matching is case-sensitive ("Enabled"
// finds nothing), an unknown value gives nullptr with KLIBC_ERR_NOT_FOUND, and a null table gives
// KLIBC_ERR_BAD_PARAMETERS.
TEST_F(ParamTableTest, EnumerationLookups) {
  EXPECT_STREQ(KORRSchedEnumNameGet(gKorrSchedTypeEnum, 3), "monthly");
  EXPECT_EQ(KORRSchedEnumValueGet(gKorrSchedStateEnum, "NotExisted"), 2);
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedEnumNameGet(gKorrSchedTypeEnum, 9), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KORRSchedEnumValueGet(gKorrSchedStateEnum, "Enabled"), -1);
  EXPECT_EQ(KORRSchedEnumValueGet(nullptr, "enabled"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// Follows the `next` chain from the head and collects each id in list order.
std::vector<int> Ids(const KORR_SCHED_TASK *list) {
  std::vector<int> ids;
  for (; list != nullptr; list = list->next)
    ids.push_back(list->id);
  return ids;
}

// Builds the list back to front, pushing each node on the head, so the list order matches the
// vector order. Every node is calloc'd, and the list is released with KORRSchedTaskListFree.
KORR_SCHED_TASK *MakeList(const std::vector<std::pair<int, const char *>> &tasks) {
  KORR_SCHED_TASK *list = nullptr;
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    auto *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
    task->id = it->first;
    strcpy(task->name, it->second);
    task->next = list;
    list = task;
  }
  return list;
}

// A third argument of 1 sorts ascending and 0 descending.
TEST_F(ParamTableTest, SortingOrdersByTheKeysRow) {
  KORR_SCHED_TASK *list = MakeList({{5, "b"}, {2, "c"}, {9, "a"}, {7, "a"}});
  ASSERT_EQ(KORRSchedTaskListSort(&list, "id", 1), 0);
  EXPECT_EQ(Ids(list), (std::vector<int>{2, 5, 7, 9}));
  ASSERT_EQ(KORRSchedTaskListSort(&list, "id", 0), 0);
  EXPECT_EQ(Ids(list), (std::vector<int>{9, 7, 5, 2}));
  // After the descending id sort, the names run a, a, b, c (ids 9, 7, 5, 2). Ascending by name
  // keeps 9 before 7, which shows equal keys are not swapped.
  ASSERT_EQ(KORRSchedTaskListSort(&list, "name", 1), 0);  // equal names keep their order
  EXPECT_EQ(Ids(list), (std::vector<int>{9, 7, 5, 2}));
  // An unknown key fails and leaves the list as it was.
  EXPECT_EQ(KORRSchedTaskListSort(&list, "colour", 1), -1);
  EXPECT_EQ(Ids(list), (std::vector<int>{9, 7, 5, 2}));
  // Freeing clears the caller's pointer. Sorting that empty list then succeeds, but a null list
  // pointer is refused.
  KORRSchedTaskListFree(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(KORRSchedTaskListSort(&list, "id", 1), 0);
  EXPECT_EQ(KORRSchedTaskListSort(nullptr, "id", 1), -1);
}

}  // namespace
