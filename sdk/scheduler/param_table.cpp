// The task parameter table: one row per task field saying its key, whether
// it is stored and required, its default and how it converts between the
// record and text. Every read, write, default fill and sort of tasks goes
// through it, so the task file's keys and the record stay in one place.
//
// A task becomes a string hash with numbers in decimal, "state" and "type"
// as names, "cmd" in Base64 and newlines turned into blanks (a value never
// spans lines of the task file); reading undoes that.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_rewrite.h"
#include "korr/encoding.h"
#include "korr/schedtask.h"
#include "sched_internal.h"

using korr::core::Guarded;
using korr::sched::CopyText;
using korr::sched::HashPtr;

extern "C" {
// Every enum table ends in a row with a null name, which is where FindValue and FindName stop. Its
// value of -1 is never matched. The position of a name in the table means nothing: a task stores
// the row's value, and text holds the row's name.
const KORR_SCHED_ENUM gKorrSchedStateEnum[] = {
    {0, "disabled"}, {1, "enabled"}, {2, "NotExisted"}, {-1, nullptr}};
const KORR_SCHED_ENUM gKorrSchedTypeEnum[] = {{0, "once"},    {1, "daily"},  {2, "weekly"},
                                              {3, "monthly"}, {4, "yearly"}, {-1, nullptr}};
}

namespace {

// Room for the longest command a record holds, and for its Base64 text.
constexpr size_t kCommandMax = sizeof(KORR_SCHED_TASK::cmd) - 1;
// Base64 turns each started group of three bytes into four characters. For example, a 100-byte
// command gives (102 / 3) * 4 = 136 characters. The encode buffer is one byte larger than this,
// for the terminator, and DecodeCommand refuses a longer text.
constexpr size_t kCommandBase64Max = (kCommandMax + 2) / 3 * 4;
// Scratch room for one number's decimal text. ToHashRows reuses it for every number row.
constexpr size_t kNumberBufferSize = 4096;

using ToText = int (*)(const void *field, char *buf, size_t size);
using FromText = int (*)(void *field, const char *str);
using Compare = int (*)(const void *a, const void *b);

// One row of parm_table. The row's kind is chosen by which members are set. A non-null enumTable
// makes it an enum row. A non-null fnFromHashStr makes it a number row. Otherwise it is a text
// row, copied as it stands, with size giving the room CopyText may fill.
struct KORR_SCHED_PARM {
  const char *key;
  // Rows with 0 here are skipped by both hash directions. They can still be found by key for
  // sorting.
  int stored;
  // A required row missing from the hash fails the read. Its defaultValue is then never used by
  // FromRows.
  int required;
  const char *defaultValue;
  // Byte offset of the field inside KORR_SCHED_TASK, applied by FieldOf.
  size_t offset;
  size_t size;  // text rows
  const KORR_SCHED_ENUM *enumTable;
  ToText ToHashStr;
  FromText fnFromHashStr;
  // Gives -1, 0 or 1 for the two fields. SortList orders tasks by it.
  Compare compare;
};

template <typename T>
int Order(T a, T b) {
  // Normalises any comparison to -1, 0 or 1, so every Compare function agrees in range.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int SignedToText(const void *private_data, char *buf, size_t size) {
  SCHED_REQUIRE(((void *)0) != private_data);
  // Widens to long before printing, so the "%ld" format matches the argument on every platform.
  snprintf(buf, size, "%ld", static_cast<long>(*static_cast<const int32_t *>(private_data)));
  return 0;
}

int UnsignedToText(const void *private_data, char *buf, size_t size) {
  SCHED_REQUIRE(((void *)0) != private_data);
  snprintf(buf, size, "%lu",
           static_cast<unsigned long>(*static_cast<const uint32_t *>(private_data)));
  return 0;
}

// Numbers that do not fit their field are refused rather than wrapped: a
// hand-edited or restored task file may hold any text.
int SignedFromText(void *private_data, const char *str) {
  SCHED_REQUIRE(((void *)0) != private_data);
  SCHED_REQUIRE(NULL != str);
  // errno is cleared first, because strtoll sets ERANGE only on overflow and never clears it. For
  // example, "3000000000" fits a long long but exceeds INT32_MAX, so it is refused.
  errno = 0;
  const long long value = strtoll(str, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  *static_cast<int32_t *>(private_data) = static_cast<int32_t>(value);
  return 0;
}

int UnsignedFromText(void *private_data, const char *str) {
  SCHED_REQUIRE(((void *)0) != private_data);
  SCHED_REQUIRE(NULL != str);
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(str, &end, 10);
  // strtoull accepts a leading minus and negates the result, so "-1" would become the largest
  // value. Any '-' is refused for that reason. Trailing characters, as in "12ab", are refused by
  // the end check. An empty text parses as 0 and passes.
  if (*end != '\0' || strchr(str, '-') != nullptr || errno == ERANGE || value > UINT32_MAX) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  *static_cast<uint32_t *>(private_data) = static_cast<uint32_t>(value);
  return 0;
}

int CompareSigned(const void *a, const void *b) {
  return Order(*static_cast<const int32_t *>(a), *static_cast<const int32_t *>(b));
}
int CompareUnsigned(const void *a, const void *b) {
  return Order(*static_cast<const uint32_t *>(a), *static_cast<const uint32_t *>(b));
}
int CompareText(const void *a, const void *b) {
  // strcmp may return any magnitude; Order folds it to -1, 0 or 1.
  int order = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
  return Order(order, 0);
}

#define FIELD(name) offsetof(KORR_SCHED_TASK, name)
// Signed rows have size 0 and no enum table, so FromRows and ToHashRows pick the converter branch.
#define SIGNED(key, stored, required, def, name)                                       \
  {                                                                                    \
    key, stored, required, def, FIELD(name), 0, nullptr, SignedToText, SignedFromText, \
        CompareSigned                                                                  \
  }
// Unsigned rows are always stored, so the macro takes no stored argument.
#define UNSIGNED(key, required, def, name)                                            \
  {                                                                                   \
    key, 1, required, def, FIELD(name), 0, nullptr, UnsignedToText, UnsignedFromText, \
        CompareUnsigned                                                               \
  }
// Text rows carry no converters, so reads copy the text and writes hand the field itself to the
// hash.
#define TEXT(key, stored, required, def, name)                                                \
  {                                                                                           \
    key, stored, required, def, FIELD(name), sizeof(KORR_SCHED_TASK::name), nullptr, nullptr, \
        nullptr, CompareText                                                                  \
  }
// Enum rows are always stored and required. They compare as signed ints, so a sort by "state" or
// "type" follows the numeric value, not the name.
#define ENUM(key, def, name, table) \
  { key, 1, 1, def, FIELD(name), 0, table, nullptr, nullptr, CompareSigned }

// Row order is the order of hash reads and writes. The row with a null key ends every loop over
// the table. "backend" and "next trigger time" are unstored, so they never reach or come from a
// hash.
const KORR_SCHED_PARM parm_table[] = {
    SIGNED("id", 1, 1, "-1", id),
    SIGNED("backend", 0, 0, "-1", backend),
    SIGNED("can edit owner", 1, 0, "1", canEditOwner),
    SIGNED("can edit name", 1, 0, "1", canEditName),
    SIGNED("listable", 1, 0, "1", listable),
    SIGNED("can run from ui", 1, 0, "1", canRunFromUI),
    SIGNED("can delete from ui", 1, 0, "1", canDeleteFromUI),
    SIGNED("can edit from ui", 1, 0, "1", canEditFromUI),
    SIGNED("can run app same time", 1, 0, "1", canRunAppSameTime),
    SIGNED("can run task same time", 1, 0, "0", canRunTaskSameTime),
    SIGNED("simple edit form", 1, 0, "0", simpleEditForm),
    UNSIGNED("owner", 0, "0", owner),
    UNSIGNED("start year", 0, "2012", startYear),
    UNSIGNED("start month", 0, "1", startMonth),
    UNSIGNED("start day", 0, "1", startDay),
    UNSIGNED("run hour", 1, "0", runHour),
    UNSIGNED("run min", 1, "0", runMin),
    UNSIGNED("repeat hour", 0, "0", repeatHour),
    UNSIGNED("last work hour", 0, "0", lastWorkHour),
    TEXT("name", 1, 1, "", name),
    TEXT("edit form", 1, 0, "", editForm),
    TEXT("edit dialog", 1, 0, "KORR.KBV.TaskScheduler.EditDialog", editDialog),
    TEXT("app", 1, 1, "", app),
    TEXT("app name", 1, 1, "", appName),
    TEXT("app args", 1, 0, "", appArgs),
    TEXT("action", 1, 1, "", action),
    TEXT("week", 1, 0, "1111111", week),
    TEXT("cmd", 1, 1, "", cmd),
    TEXT("next trigger time", 0, 0, "", nextTriggerTime),
    ENUM("state", "enabled", state, gKorrSchedStateEnum),
    ENUM("type", "daily", type, gKorrSchedTypeEnum),
    {nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

void *FieldOf(KORR_SCHED_TASK *task, const KORR_SCHED_PARM &row) {
  return reinterpret_cast<char *>(task) + row.offset;
}
const void *FieldOf(const KORR_SCHED_TASK *task, const KORR_SCHED_PARM &row) {
  return reinterpret_cast<const char *>(task) + row.offset;
}

// A linear scan returning the first row whose value matches, or null once the sentinel is reached.
const KORR_SCHED_ENUM *FindValue(const KORR_SCHED_ENUM *table, int value) {
  for (; table->name != nullptr; ++table) {
    if (table->value == value)
      return table;
  }
  return nullptr;
}

const KORR_SCHED_ENUM *FindName(const KORR_SCHED_ENUM *table, const char *name) {
  for (; table->name != nullptr; ++table) {
    if (strcmp(table->name, name) == 0)
      return table;
  }
  return nullptr;
}

// Which text rows a read copies into the record.
enum class Texts {
  kAll,
  // The required check still applies to the other texts, so a section missing "name" or "cmd"
  // fails even though neither is copied.
  kScheduleOnly,  // only "week"; the others are only checked for presence
  // Skipping the copy of an empty text leaves the record's bytes for that field unwritten.
  kNotEmpty,      // the record reads as empty: an empty text is there already
};

// Steps 2 and 3 of reading a hash: every stored row from the hash or from
// its default. `value_of(row, key)` gives the text of row number `row`
// (key `key`) or null.
template <typename ValueOf>
int FromRows(KORR_SCHED_TASK *task, ValueOf &&value_of, Texts texts) {
  for (int i = 0; parm_table[i].key != nullptr; ++i) {
    const KORR_SCHED_PARM &row = parm_table[i];
    if (!row.stored)
      continue;
    // A row is missing only when value_of gives null. The row number lets a caller index its own
    // arrays instead of looking up the key.
    const char *text = value_of(i, row.key);
    if (text == nullptr && row.required) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      syslog(LOG_ERR, "%s:%d Get hash value failed. key:[%s]. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, row.key, SCHED_ERR_ARGS);
      return -1;
    }
    if (text == nullptr)
      text = row.defaultValue;
    void *field = FieldOf(task, row);
    if (row.enumTable != nullptr) {
      const KORR_SCHED_ENUM *entry = FindName(row.enumTable, text);
      // A name absent from the enum table leaves the field with whatever it held before.
      if (entry != nullptr)
        *static_cast<int32_t *>(field) = entry->value;
    } else if (row.fnFromHashStr != nullptr) {
      // A failed conversion stops the read at once. Fields set by earlier rows stay written.
      if (row.fnFromHashStr(field, text) < 0) {
        syslog(LOG_ERR, "%s:%d parm_table[%d].fnFromHashStr failed.", KLIBC_SOURCE_FILE, __LINE__,
               i);
        return -1;
      }
    } else if (texts == Texts::kAll ||
               (texts == Texts::kScheduleOnly && row.offset == offsetof(KORR_SCHED_TASK, week)) ||
               (texts == Texts::kNotEmpty && text[0] != '\0')) {
      CopyText(static_cast<char *>(field), row.size, text);
    }
  }
  return 0;
}

int FromHashRows(KORR_SCHED_TASK *task, const KLIBSZHASH *hash, Texts texts = Texts::kAll) {
  return FromRows(
      task, [hash](int, const char *key) { return KLIBCSzHashGetValue(hash, key); }, texts);
}

// Writes every stored row into the emptied hash.
int ToHashRows(KLIBSZHASH **hash, const KORR_SCHED_TASK *task) {
  // Number rows are printed here one after another, each overwriting the previous text.
  char number[kNumberBufferSize];
  for (int i = 0; parm_table[i].key != nullptr; ++i) {
    const KORR_SCHED_PARM &row = parm_table[i];
    if (!row.stored)
      continue;
    const void *field = FieldOf(task, row);
    const char *text = nullptr;
    if (row.enumTable != nullptr) {
      // A value with no name in the table writes no key, so reading that hash back fails on the
      // required enum row.
      const KORR_SCHED_ENUM *entry = FindValue(row.enumTable, *static_cast<const int32_t *>(field));
      if (entry == nullptr)
        continue;
      text = entry->name;
    } else if (row.ToHashStr != nullptr) {
      // One byte less than the buffer is passed, so snprintf's output always ends inside it.
      if (row.ToHashStr(field, number, sizeof(number) - 1) < 0) {
        syslog(LOG_ERR, "%s:%d parm_table[%d].ToHashStr failed.", KLIBC_SOURCE_FILE, __LINE__, i);
        return -1;
      }
      text = number;
    } else {
      text = static_cast<const char *>(field);
    }
    if (KLIBCSzHashSetValue(hash, row.key, text) < 0) {
      syslog(LOG_ERR, "%s:%d Set hash value failed. key:[%s], val:[%s]. [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, row.key, text, SCHED_ERR_ARGS);
      return -1;
    }
  }
  return 0;
}

// Runs after ToHashRows has put the plain command under "cmd", and replaces it with its Base64
// text. It fails if "cmd" is absent.
int EncodeCommand(KLIBSZHASH **hash) {
  const char *cmd = KLIBCSzHashGetValue(*hash, "cmd");
  if (cmd == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to get cmd in hash", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // The command is copied out: setting the value may move the hash's pool.
  const std::string plain(cmd);
  // A command from a record is at most kCommandMax bytes, so its Base64 text fits here with its
  // terminator.
  std::vector<char> encoded(kCommandBase64Max + 1);
  if (KORREncodingBase64Encode(plain.c_str(), static_cast<int>(plain.size()), encoded.data(),
                               static_cast<int>(encoded.size()), 0, 0) != 1) {
    syslog(LOG_ERR, "%s:%d Base64 encoding failed. [%s] [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, cmd, SCHED_ERR_ARGS);
    return -1;
  }
  if (KLIBCSzHashSetValue(hash, "cmd", encoded.data()) < 0) {
    syslog(LOG_ERR, "%s:%d set hash failed. key:[cmd], val:[%s] [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, encoded.data(), SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

// The stored command is Base64 text; a text longer than any command the
// record holds is refused rather than cut (a cut text would decode into a
// shorter, different command).
int DecodeCommand(KORR_SCHED_TASK *task, const KLIBSZHASH *hash, Texts texts = Texts::kAll) {
  const char *text = KLIBCSzHashGetValue(hash, "cmd");
  // A missing "cmd" is read as an empty command rather than as an error.
  if (text == nullptr)
    text = "";
  size_t length = strlen(text);
  // In the empty-record mode the field is already empty, so nothing is written.
  if (length == 0 && texts == Texts::kNotEmpty)
    return 0;
  // Goes in as the room for the decoded bytes and comes back as their count. The buffer is one
  // byte larger, for the terminator written below.
  int size = static_cast<int>(kCommandMax);
  char decoded[sizeof(KORR_SCHED_TASK::cmd)];
  if (length > kCommandBase64Max) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  } else if (KORREncodingBase64Decode(text, static_cast<int>(length), decoded, &size) == 1) {
    memcpy(task->cmd, decoded, static_cast<size_t>(size));
    task->cmd[size] = '\0';
    return 0;
  } else {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  }
  syslog(LOG_ERR, "%s:%d Base64 decoding failed. [%s] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
         text, SCHED_ERR_ARGS);
  return -1;
}

void BlankNewlines(KLIBSZHASH *hash) {
  // Walks the hash's slots directly and edits values in place. A blank has the same length as a
  // newline, so no value changes size.
  for (int slot = 0; slot < hash->slots; ++slot) {
    KLIBSZHASH_SLOT &pair = hash->table[slot];
    if (pair.key == nullptr)
      continue;
    for (char *c = pair.value; *c != '\0'; ++c) {
      if (*c == '\n')
        *c = ' ';
    }
  }
}

// Searches every row, stored or not, so a list can be sorted by an unstored field.
const KORR_SCHED_PARM *FindRow(const char *key) {
  for (const KORR_SCHED_PARM *row = parm_table; row->key != nullptr; ++row) {
    if (strcmp(row->key, key) == 0)
      return row;
  }
  return nullptr;
}

int SortList(KORR_SCHED_TASK **pTaskList, const char *szKey, int order) {
  SCHED_REQUIRE(((void *)0) != pTaskList);
  SCHED_REQUIRE(NULL != szKey);
  // An empty list is already sorted. An unknown key fails below without touching the list.
  if (*pTaskList == nullptr)
    return 0;
  const KORR_SCHED_PARM *row = FindRow(szKey);
  if (row == nullptr)
    return -1;
  size_t count = 0;
  for (KORR_SCHED_TASK *task = *pTaskList; task != nullptr; task = task->next)
    ++count;
  std::unique_ptr<KORR_SCHED_TASK *, decltype(&free)> array(
      static_cast<KORR_SCHED_TASK **>(calloc(count, sizeof(KORR_SCHED_TASK *))), free);
  if (!array) {
    syslog(LOG_ERR, "%s:%d calloc [%d] failed. %m", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<int>(count));
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  KORR_SCHED_TASK **tasks = array.get();
  size_t i = 0;
  for (KORR_SCHED_TASK *task = *pTaskList; task != nullptr; task = task->next)
    tasks[i++] = task;
  // A stable sort with the row's order: equal keys keep their order, as the
  // neighbour-swapping passes of a bubble sort would leave them.
  std::stable_sort(tasks, tasks + count, [row](KORR_SCHED_TASK *a, KORR_SCHED_TASK *b) {
    // Each task's field is located through the row's offset, so one comparator serves every kind
    // of row.
    return row->compare(FieldOf(a, *row), FieldOf(b, *row)) < 0;
  });
  // Order 1 keeps ascending order; any other value reverses the sorted array.
  if (order != 1)
    std::reverse(tasks, tasks + count);
  for (i = 0; i + 1 < count; ++i)
    tasks[i]->next = tasks[i + 1];
  // The head was non-null, so count is at least 1 and this index is valid.
  tasks[count - 1]->next = nullptr;
  *pTaskList = tasks[0];
  return 0;
}

}  // namespace

namespace korr::sched {

int FillDefaults(KORR_SCHED_TASK *task, const char *name, const char *app_name) {
  HashPtr hash(KLIBCSzHashAlloc(1024));
  if (!hash) {
    syslog(LOG_ERR, "%s:%d Alloc hash failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  // Every required key is present here, so FromHashRows cannot fail on a missing row. Rows left
  // out, such as "week" or "edit dialog", get their table defaults. "start year", "start month"
  // and "start day" are set to "0" instead.
  const char *pairs[][2] = {{"id", "-1"},       {"name", name},      {"run hour", "0"},
                            {"run min", "0"},   {"start year", "0"}, {"start month", "0"},
                            {"start day", "0"}, {"app", ""},         {"app name", app_name},
                            {"action", ""},     {"cmd", ""},         {"state", "enabled"},
                            {"type", "daily"}};
  // KLIBCSzHashSetValue takes the hash by address and may replace it. So it is released for the
  // loop, and the current pointer is handed back to the owner afterwards to be freed.
  KLIBSZHASH *raw = hash.release();
  bool set = true;
  for (const auto &pair : pairs)
    set = set && KLIBCSzHashSetValue(&raw, pair[0], pair[1]) >= 0;
  hash.reset(raw);
  if (!set)
    return -1;
  return FromHashRows(task, hash.get());
}

int TaskFromHash(KORR_SCHED_TASK *task, const KLIBSZHASH *hash, bool empty) {
  const Texts texts = empty ? Texts::kNotEmpty : Texts::kAll;
  // In kAll mode the "cmd" row first copies the Base64 text into the record. DecodeCommand then
  // overwrites it with the decoded command, so decoding must come second.
  if (FromHashRows(task, hash, texts) < 0 || DecodeCommand(task, hash, texts) < 0)
    return -1;
  // A task is read only with the values create and edit accept: nothing
  // computes with a stored time or date out of range.
  if (TaskValuesInRange(*task))
    return 0;
  KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  syslog(LOG_ERR, "%s:%d task [%ld] holds times, dates, state or type out of range",
         KLIBC_SOURCE_FILE, __LINE__, static_cast<long>(task->id));
  return -1;
}

bool ScheduleFromSection(std::string_view lines, KORR_SCHED_TASK *task) {
  // Row numbers by key, made once.
  static const std::unordered_map<std::string_view, int> rows = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; parm_table[i].key != nullptr; ++i)
      map.emplace(parm_table[i].key, i);
    return map;
  }();
  // Each row's text as a hash would hold it: the last line of a key wins.
  constexpr size_t kRows = std::size(parm_table);
  std::string_view texts[kRows];
  bool given[kRows] = {};
  ForEachPair(lines, [&](std::string_view key, std::string_view value) {
    auto found = rows.find(key);
    const int row = found != rows.end() ? found->second : -1;
    if (row >= 0) {
      // Views point into `lines`. They stay valid only for this call.
      texts[row] = value;
      given[row] = true;
    }
    return true;
  });
  std::string value;  // the text of the row asked for last, NUL-ended
  auto value_of = [&](int row, const char *) -> const char * {
    // Each call reuses one string, so a returned text lasts only until the next call. FromRows is
    // done with a row's text before it asks for the next row.
    return given[row] ? value.assign(texts[row]).c_str() : nullptr;
  };
  // Only numbers, enums and "week" reach the record. "cmd" is neither copied nor decoded here.
  return FromRows(task, value_of, Texts::kScheduleOnly) == 0;
}

}  // namespace korr::sched

extern "C" {

const char *KORRSchedEnumNameGet(const KORR_SCHED_ENUM *enum_list, int value) {
  SCHED_REQUIRE_OR(((void *)0) != enum_list, nullptr);
  const KORR_SCHED_ENUM *entry = FindValue(enum_list, value);
  if (entry == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    // The returned name points into the enum table itself.
    return nullptr;
  }
  return entry->name;
}

int KORRSchedEnumValueGet(const KORR_SCHED_ENUM *enum_list, const char *szName) {
  SCHED_REQUIRE(((void *)0) != enum_list);
  SCHED_REQUIRE(NULL != szName);
  const KORR_SCHED_ENUM *entry = FindName(enum_list, szName);
  if (entry == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    // -1 is also the value of each table's sentinel row, and no real row uses it.
    return -1;
  }
  return entry->value;
}

int KORRSchedTaskToHash(KLIBSZHASH **ppHash, const KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != ppHash);
  SCHED_REQUIRE(((void *)0) != *ppHash);
  SCHED_REQUIRE(NULL != pTask);
  return Guarded(-1, [&] {
    *ppHash = KLIBCSzHashRemoveAll(*ppHash);
    // Rows, then encoding, then blanking. The encoding reads the plain "cmd" the rows wrote, and
    // blanking applies to every value that results. On failure the hash keeps whatever was written
    // so far.
    if (ToHashRows(ppHash, pTask) < 0 || EncodeCommand(ppHash) < 0)
      return -1;
    BlankNewlines(*ppHash);
    return 0;
  });
}

int KORRSchedTaskFromHash(KORR_SCHED_TASK *pTask, const KLIBSZHASH *pHash) {
  SCHED_REQUIRE(((void *)0) != pHash);
  SCHED_REQUIRE(NULL != pTask);
  // Passing false copies every text, including empty ones, so nothing the record held before
  // survives in a stored field.
  return korr::sched::TaskFromHash(pTask, pHash, false);
}

int KORRSchedTaskListSort(KORR_SCHED_TASK **pTaskList, const char *szKey, int order) {
  return Guarded(-1, [&] { return SortList(pTaskList, szKey, order); });
}

}  // extern "C"
