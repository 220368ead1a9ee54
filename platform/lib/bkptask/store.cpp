// Stored backup tasks and repositories, their options, progress records and
// the backup log.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "korr/eventlog.h"
#include "platform/json_store.h"
#include "platform/log_store.h"
#include "platform/sched_json.h"

namespace KORR::Backup {

// The stored JSON keys of task options. Options saved under a key's old text are no longer found
// if the text changes.
const char *const Task::SZK_TRANS_ENCRYPT = "trans_encrypt";
const char *const Task::SZK_TRANS_COMPRESS = "trans_compress";
const char *const Task::SZK_TRANS_DELTA = "trans_delta";
const char *const Task::SZK_TRANS_BW_LIMIT = "trans_bw_limit";
const char *const Task::SZK_TRANS_PART_SIZE = "trans_part_size";
const char *const Task::SZK_TRANS_IS_RRS = "trans_is_rrs";
const char *const Task::SZK_BACKUP_META = "backup_meta";
const char *const Task::SZK_BACKUP_THUMB = "backup_thumb";
const char *const Task::SZK_DELETE_ON_TARGET = "delete_on_target";
const char *const Task::SZK_DATA_VERSION = "data_version";
const char *const Task::SZK_MULTI_VERSION_ENABLE = "multi_version_enable";
const char *const Task::SZK_DEST_AUTO_UNMOUNT = "dest_auto_unmount";
const char *const Task::SZK_MAX_BVS_VERSION = "max_bvs_version";
const char *const Task::SZK_MAX_FILE_VERSION = "max_file_version";
const char *const Task::SZK_MAX_DATA_VERSION = "max_data_version";
const char *const Task::SZK_KXM4_DEST_ID = "kxm4_dest_id";

// Transfer and target type words that isValid and the setters accept (SZV_), and repository option
// keys (SZK_). They are stored as text in the records.
const char *const Repository::SZV_TRANS_LOCAL = "local";
const char *const Repository::SZV_TRANS_RSYNC = "rsync";
const char *const Repository::SZV_TRANS_RSYNC_BV = "rsync_bv";
const char *const Repository::SZV_TRANS_IMAGE_LOCAL = "image_local";
const char *const Repository::SZV_TRANS_IMAGE_REMOTE = "image_remote";
const char *const Repository::SZV_TRANS_AWS_S3 = "aws_s3";
const char *const Repository::SZV_TARGET_SHARE = "share";
const char *const Repository::SZV_TARGET_IMAGE = "image";
const char *const Repository::SZV_TARGET_CLOUD = "cloud";
const char *const Repository::SZV_TARGET_CLOUD_MULTIVERSION = "cloud_multiversion";
const char *const Repository::SZK_REMOTE_VOLUME = "volume";
const char *const Repository::SZK_REMOTE_SHARE = "share";
const char *const Repository::SZK_REMOTE_ADDR = "hostname";
const char *const Repository::SZK_REMOTE_USER = "username";
const char *const Repository::SZK_REMOTE_KEY = "access_key";
const char *const Repository::SZK_REMOTE_SECRET = "secret_key";
const char *const Repository::SZK_REMOTE_BUCKET = "bucket";
const char *const Repository::SZK_REMOTE_REGION = "region";
const char *const Repository::SZK_REMOTE_RSYNC_COMPATIBLE = "rsync_compatible";

namespace {

using korr::platform::JsonFields;
using korr::platform::JsonStore;

// Each kind has its own folder under kStoreRoot. It is created with mode 0700 only when `create`
// is set.
bool OpenStore(const char *kind, bool create, JsonStore *store) {
  return store->Open(std::string(internal::kStoreRoot) + "/" + kind, create, 0700);
}

// The store's record of the last id handed out: ids are never used twice,
// so a deleted task's id (and what other stores keep under it) never passes
// to a new one.
constexpr const char *kLastIdRecord = "last_id";

// Changes stored under the store's lock. A new record (`*id` 0 or less)
// gets an id above every id handed out before and is written whole; a stored one is read again
// and gets only `changes` ("options" holds the changed option keys, a null
// option value removes the key), so that what other processes saved since
// is kept. A record removed meanwhile stays removed. `*stored` gets the
// record as written.
bool SaveRecord(const char *kind, int *id, const Json::Value &changes, Json::Value *stored) {
  JsonStore store;
  if (!OpenStore(kind, true, &store))
    return false;
  // The lock is held across the whole read-modify-write, so two savers cannot hand out the same id
  // or drop each other's changes.
  internal::StoreLock lock(store);
  Json::Value record(Json::objectValue);
  if (*id <= 0) {
    // The next id is above both the highest record name and last_id. For example, with records 3
    // and 7 and last_id 9, next = max(8, 10) = 10. Names that are not numbers count as 0.
    int next = 1;
    for (const auto &name : store.Names()) {
      next = std::max(next, atoi(name.c_str()) + 1);
    }
    Json::Value last;
    // A last_id record that exists but cannot be read stops the save. Going by the names alone
    // could hand out the id of a deleted record again.
    if (store.Exists(kLastIdRecord) && (!store.Read(kLastIdRecord, &last) || !last["id"].isInt())) {
      syslog(LOG_ERR, "%s:%d %s store: last id unreadable: not saved", __FILE__, __LINE__, kind);
      return false;
    }
    if (last["id"].isInt())
      next = std::max(next, last["id"].asInt() + 1);
    Json::Value mark(Json::objectValue);
    mark["id"] = next;
    // The mark is written before the record. If the record write then fails, the id is still used
    // up and is never handed out again.
    if (!store.Write(kLastIdRecord, mark, 0600))
      return false;
    *id = next;
    record = changes;
  } else {
    // The stored record must still be there: one removed meanwhile makes the save fail instead of
    // being written again.
    if (!store.Read(std::to_string(*id), &record) || !record.isObject()) {
      syslog(LOG_ERR, "%s:%d %s %d is gone or unreadable: not saved", __FILE__, __LINE__, kind,
             *id);
      return false;
    }
    for (const auto &key : changes.getMemberNames()) {
      if (key != "options") {
        record[key] = changes[key];
        continue;
      }
      if (!record["options"].isObject())
        record["options"] = Json::Value(Json::objectValue);
      for (const auto &option : changes["options"].getMemberNames()) {
        // For example, changed options {"a": null, "b": 2} remove "a" and set "b", and every other
        // stored option stays.
        if (changes["options"][option].isNull())
          record["options"].removeMember(option);
        else
          record["options"][option] = changes["options"][option];
      }
    }
  }
  // The id field always matches the file name, whatever `changes` held.
  record["id"] = *id;
  if (!store.Write(std::to_string(*id), record, 0600))
    return false;
  *stored = record;
  return true;
}

// An id of 0 or less is never loaded. A stored value that is not a JSON object counts as
// unreadable.
bool LoadRecord(const char *kind, int id, Json::Value *record) {
  JsonStore store;
  return id > 0 && OpenStore(kind, false, &store) && store.Read(std::to_string(id), record) &&
         record->isObject();
}

// Logs a record whose fields have the wrong types; it is skipped.
bool UsableFields(const JsonFields &fields, const char *kind, int id) {
  if (fields.ok())
    return true;
  syslog(LOG_ERR, "%s:%d %s %d is unreadable: field [%s] has the wrong type", __FILE__, __LINE__,
         kind, id, fields.bad_field().c_str());
  return false;
}

bool RemoveRecord(const char *kind, int id) {
  JsonStore store;
  if (id <= 0 || !OpenStore(kind, false, &store))
    return false;
  internal::StoreLock lock(store);
  // False when the record is absent, so a second removal of the same id fails.
  return store.Exists(std::to_string(id)) && store.Remove(std::to_string(id));
}

// The ids of the records of `kind`, sorted (none when its store is not
// there); false when the store is there but cannot be read.
bool RecordIds(const char *kind, std::list<int> &ids) {
  ids.clear();
  JsonStore store;
  // A store that is not there gives true with no ids (open fails with ENOENT). Any other open
  // failure gives false.
  if (!OpenStore(kind, false, &store))
    return errno == ENOENT;
  for (const auto &name : store.Names()) {
    // Only names made of digits count, which leaves out the last_id record. The ids are sorted as
    // numbers, not as text.
    if (name.find_first_not_of("0123456789") == std::string::npos)
      ids.push_back(atoi(name.c_str()));
  }
  ids.sort();
  return true;
}

// Tasks and repositories are typed records of one shape: a field reader
// (FromRecord), the set fields and option keys since the last load or save,
// and the id the store gave them. These read and write such a record.

// Reads record `id` of `kind` into its object through the type's field reader.
bool LoadTypedRecord(const char *kind, int id, int *object_id,
                     const std::function<bool(const Json::Value &)> &from_record) {
  return internal::AtEdge(false, [&] {
    Json::Value record;
    if (!LoadRecord(kind, id, &record))
      return false;
    // The reader sees the id that was asked for, whatever the id field inside the file says.
    record["id"] = id;
    if (!from_record(record))
      return false;
    *object_id = id;
    return true;
  });
}

// Stores the changes of an object of `kind` (a new one when *object_id <= 0)
// and reads the stored record back into it.
bool SaveTypedRecord(const char *kind, int *object_id, const std::function<Json::Value()> &changes,
                     const std::function<bool(const Json::Value &)> &from_record) {
  return internal::AtEdge(false, [&] {
    Json::Value stored;
    int id = *object_id;
    // The changes are built here, before the object has an id. A new object therefore sends every
    // field, and from_record then loads the merged record, changes cleared.
    if (!SaveRecord(kind, &id, changes(), &stored) || !from_record(stored))
      return false;
    *object_id = id;
    return true;
  });
}

// The options among a typed record's changes: all of them for a new record,
// else the keys set since the last load or save.
void AddOptionChanges(const OptionMap &options, const std::set<std::string> &changed, bool all,
                      Json::Value *changes) {
  // A key set and then removed again is no longer in `options`. It is sent as null, which
  // SaveRecord turns into a removal of the stored key.
  if (all) {
    (*changes)["options"] = options.json();
  } else if (!changed.empty()) {
    Json::Value changed_options(Json::objectValue);
    for (const auto &key : changed)
      changed_options[key] = options.json().isMember(key) ? options.json()[key] : Json::Value();
    (*changes)["options"] = changed_options;
  }
}

// A member that is absent (empty list) or an array of strings.
bool StringList(const Json::Value &record, const char *key, std::list<std::string> *out) {
  out->clear();
  if (!record.isObject() || !record.isMember(key))
    return true;
  const Json::Value &list = record[key];
  // A present member that is not an array, or that holds any item other than a string, makes the
  // record unreadable.
  if (!list.isArray())
    return false;
  for (const auto &item : list) {
    if (!item.isString())
      return false;
    out->push_back(item.asString());
  }
  return true;
}

Json::Value ToJsonList(const std::list<std::string> &list) {
  Json::Value array(Json::arrayValue);
  for (const auto &item : list)
    array.append(item);
  return array;
}

// True when `value` is one of `names`; an empty list gives false.
bool IsOneOf(const std::string &value, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (value == name)
      return true;
  }
  return false;
}

}  // namespace

bool OptionMap::optGet(const std::string &key, std::string &value) const {
  // Any value JsonCpp converts to a string is accepted. For example, the number 5 reads as "5" and
  // true as "true"; an object or array is refused.
  if (!options_.isMember(key) || !options_[key].isConvertibleTo(Json::stringValue))
    return false;
  value = options_[key].asString();
  return true;
}

bool OptionMap::optGet(const std::string &key, int &value) const {
  // Only values that fit in an int are accepted; any other value gives false and leaves `value`
  // unchanged.
  if (!options_.isMember(key) || !options_[key].isInt())
    return false;
  value = options_[key].asInt();
  return true;
}

bool OptionMap::optGet(const std::string &key, int64_t &value) const {
  if (!options_.isMember(key) || !options_[key].isInt64())
    return false;
  value = options_[key].asInt64();
  return true;
}

bool OptionMap::optGet(const std::string &key, bool &value) const {
  // Only real booleans are accepted: 0 and 1 are refused.
  if (!options_.isMember(key) || !options_[key].isBool())
    return false;
  value = options_[key].asBool();
  return true;
}

// Any stored type, null included, is copied as it is.
bool OptionMap::optGet(const std::string &key, Json::Value &value) const {
  if (!options_.isMember(key))
    return false;
  value = options_[key];
  return true;
}

// Changes the map only. Task::setOption and Repository::setOption also mark the key as changed so
// that save writes it.
void OptionMap::optSet(const std::string &key, const Json::Value &value) {
  options_[key] = value;
}

bool OptionMap::optRemove(const std::string &key) {
  if (!options_.isMember(key))
    return false;
  options_.removeMember(key);
  return true;
}

std::string OptionMap::optToJsonString() const {
  return korr::platform::JsonText(options_);
}

void OptionMap::assign(const Json::Value &options) {
  // Anything that is not an object becomes an empty object, so options_ is always an object.
  options_ = options.isObject() ? options : Json::Value(Json::objectValue);
}

// Every field is read and checked before any member is set, so a record that is refused leaves the
// object as it was.
bool Task::FromRecord(const Json::Value &record) {
  JsonFields fields(record);
  std::string name = fields.String("name");
  // A missing repo_id or schedule_id reads as -1.
  int repository_id = fields.Int("repo_id", -1);
  std::string target_id = fields.String("target_id");
  std::string link_key = fields.String("link_key");
  int schedule_id = fields.Int("schedule_id", -1);
  Json::Value options = fields.Object("options");
  std::list<std::string> folders, apps;
  bool lists_ok = StringList(record, "folders", &folders) && StringList(record, "apps", &apps);
  if (!UsableFields(fields, internal::kTaskKind, fields.Int("id", -1)))
    return false;
  if (!lists_ok) {
    syslog(LOG_ERR, "%s:%d task %d is unreadable: folders or apps are not lists of texts", __FILE__,
           __LINE__, fields.Int("id", -1));
    return false;
  }
  name_ = name;
  repository_id_ = repository_id;
  target_id_ = target_id;
  link_key_ = link_key;
  folders_ = folders;
  apps_ = apps;
  schedule_id_ = schedule_id;
  options_.assign(options);
  // After a load or a save, nothing counts as changed until a setter runs.
  changed_.clear();
  changed_options_.clear();
  return true;
}

Json::Value Task::Changes(bool all) const {
  Json::Value changes(Json::objectValue);
  auto wanted = [&](const char *key) { return all || changed_.count(key) != 0; };
  if (wanted("name"))
    changes["name"] = name_;
  if (wanted("repo_id"))
    changes["repo_id"] = repository_id_;
  if (wanted("target_id"))
    changes["target_id"] = target_id_;
  if (wanted("link_key"))
    changes["link_key"] = link_key_;
  if (wanted("folders"))
    changes["folders"] = ToJsonList(folders_);
  if (wanted("apps"))
    changes["apps"] = ToJsonList(apps_);
  if (wanted("schedule_id"))
    changes["schedule_id"] = schedule_id_;
  AddOptionChanges(options_, changed_options_, all, &changes);
  return changes;
}

bool Task::load(int id) {
  return LoadTypedRecord(internal::kTaskKind, id, &id_,
                         [this](const Json::Value &record) { return FromRecord(record); });
}

bool Task::list(std::list<Task> &tasks) {
  return internal::AtEdge(false, [&] {
    tasks.clear();
    // When an injected failure named listTasks is set with a nonzero error, the listing fails.
    if (int error = 0; InjectedFailure("listTasks", error) && error != 0)
      return false;
    // A store that is there but cannot be read is no empty one.
    std::list<int> ids;
    if (!RecordIds(internal::kTaskKind, ids)) {
      syslog(LOG_ERR, "%s:%d the task store cannot be read: %m", __FILE__, __LINE__);
      return false;
    }
    // A task that cannot be loaded (removed meanwhile, or with fields of the wrong type) is left
    // out; the listing still succeeds.
    for (int id : ids) {
      Task task;
      if (task.load(id))
        tasks.push_back(std::move(task));
    }
    return true;
  });
}

bool Task::save() {
  return SaveTypedRecord(
      internal::kTaskKind, &id_, [this] { return Changes(id_ <= 0); },
      [this](const Json::Value &record) { return FromRecord(record); });
}

bool Task::remove() {
  return internal::AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("removeTask", error) && error != 0)
      return false;
    // The stored record names the scheduled task (this object may be older).
    Task stored;
    // The schedule id comes from the stored record when it loads, and from this object otherwise.
    int schedule_id = stored.load(id_) ? stored.schedule_id_ : schedule_id_;
    if (!RemoveRecord(internal::kTaskKind, id_))
      return false;
    // The record is removed first. A schedule that cannot be removed is only logged, and the
    // result stays true.
    if (schedule_id >= 0 && KORRSchedTaskRemove(schedule_id) != 0) {
      syslog(LOG_ERR, "%s:%d task %d: scheduled task [%d] not removed", __FILE__, __LINE__, id_,
             schedule_id);
    }
    return true;
  });
}

// Each setter marks its field, and only marked fields are written when a stored task is saved.
bool Task::setName(const std::string &name) {
  name_ = name;
  changed_.insert("name");
  return true;
}

bool Task::setRepositoryId(int id) {
  repository_id_ = id;
  changed_.insert("repo_id");
  return true;
}

bool Task::setTargetId(const std::string &target_id) {
  // A target id names a folder at the destination.
  if (!target_id.empty() && !internal::IsPlainName(target_id))
    return false;
  target_id_ = target_id;
  changed_.insert("target_id");
  return true;
}

bool Task::setOption(const std::string &key, const std::string &text, bool as_json) {
  // Without as_json the text is stored as a JSON string. With it the text is parsed, so "5"
  // becomes the number 5; text that does not parse is refused and nothing changes.
  Json::Value value(text);
  if (as_json && !korr::platform::ParseJson(text, &value))
    return false;
  return setOption(key, value);
}

bool Task::setLinkKey(const std::string &key) {
  link_key_ = key;
  changed_.insert("link_key");
  return true;
}

bool Task::setOption(const std::string &key, const Json::Value &value) {
  options_.optSet(key, value);
  changed_options_.insert(key);
  return true;
}

// As with Task::FromRecord, members are set only after the field types pass.
bool Repository::FromRecord(const Json::Value &record) {
  JsonFields fields(record);
  std::string name = fields.String("name");
  std::string transfer_type = fields.String("transfer_type");
  std::string target_type = fields.String("target_type");
  Json::Value options = fields.Object("options");
  if (!UsableFields(fields, internal::kRepoKind, fields.Int("id", -1)))
    return false;
  name_ = name;
  transfer_type_ = transfer_type;
  target_type_ = target_type;
  options_.assign(options);
  changed_.clear();
  changed_options_.clear();
  return true;
}

Json::Value Repository::Changes(bool all) const {
  Json::Value changes(Json::objectValue);
  auto wanted = [&](const char *key) { return all || changed_.count(key) != 0; };
  if (wanted("name"))
    changes["name"] = name_;
  if (wanted("transfer_type"))
    changes["transfer_type"] = transfer_type_;
  if (wanted("target_type"))
    changes["target_type"] = target_type_;
  AddOptionChanges(options_, changed_options_, all, &changes);
  return changes;
}

bool Repository::load(int id) {
  return LoadTypedRecord(internal::kRepoKind, id, &id_,
                         [this](const Json::Value &record) { return FromRecord(record); });
}

bool Repository::listId(std::list<int> &ids) {
  return internal::AtEdge(false, [&] {
    RecordIds(internal::kRepoKind, ids);
    return true;
  });
}

bool Repository::save() {
  return SaveTypedRecord(
      internal::kRepoKind, &id_, [this] { return Changes(id_ <= 0); },
      [this](const Json::Value &record) { return FromRecord(record); });
}

bool Repository::remove() {
  return internal::AtEdge(false, [&] { return RemoveRecord(internal::kRepoKind, id_); });
}

// Both the transfer type and the target type must be among the listed words.
bool Repository::isValid() const {
  return IsOneOf(transfer_type_,
                 {SZV_TRANS_LOCAL, SZV_TRANS_RSYNC, SZV_TRANS_RSYNC_BV, SZV_TRANS_IMAGE_LOCAL,
                  SZV_TRANS_IMAGE_REMOTE, SZV_TRANS_AWS_S3}) &&
         IsOneOf(target_type_, {SZV_TARGET_SHARE, SZV_TARGET_IMAGE, SZV_TARGET_CLOUD,
                                SZV_TARGET_CLOUD_MULTIVERSION});
}

bool Repository::setName(const std::string &name) {
  name_ = name;
  changed_.insert("name");
  return true;
}

bool Repository::setTransferType(const std::string &type) {
  // A word that is not listed is refused and the field is not marked changed.
  if (!IsOneOf(type, {SZV_TRANS_LOCAL, SZV_TRANS_RSYNC, SZV_TRANS_RSYNC_BV, SZV_TRANS_IMAGE_LOCAL,
                      SZV_TRANS_IMAGE_REMOTE, SZV_TRANS_AWS_S3})) {
    return false;
  }
  transfer_type_ = type;
  changed_.insert("transfer_type");
  return true;
}

bool Repository::setTargetType(const std::string &type) {
  if (!IsOneOf(type, {SZV_TARGET_SHARE, SZV_TARGET_IMAGE, SZV_TARGET_CLOUD,
                      SZV_TARGET_CLOUD_MULTIVERSION})) {
    return false;
  }
  target_type_ = type;
  changed_.insert("target_type");
  return true;
}

bool Repository::setOption(const std::string &key, const Json::Value &value) {
  options_.optSet(key, value);
  changed_options_.insert(key);
  return true;
}

namespace {

// A null result removes the task's record. The results store is created if it is missing, even for
// a removal.
bool StoreResult(int task_id, const Json::Value *result) {
  JsonStore store;
  if (task_id <= 0 || !OpenStore(internal::kResultKind, true, &store))
    return false;
  internal::StoreLock lock(store);
  if (result == nullptr)
    return store.Remove(std::to_string(task_id));
  return store.Write(std::to_string(task_id), *result, 0600);
}

}  // namespace

bool BackupProgress::setLastBackupResultFailed(int task_id) {
  return internal::AtEdge(false, [&] {
    Json::Value result(Json::objectValue);
    result["result"] = "failed";
    // Seconds since the epoch, stored as a 64-bit integer.
    result["time"] = static_cast<Json::Int64>(time(nullptr));
    return StoreResult(task_id, &result);
  });
}

bool BackupProgress::removeLastBackupResult(int task_id) {
  return internal::AtEdge(false, [&] { return StoreResult(task_id, nullptr); });
}

bool BackupProgress::removeProgressFile(int task_id) {
  if (task_id <= 0)
    return false;
  std::string path = std::string(internal::kProgressFolder) + "/" + std::to_string(task_id);
  // A progress file that is already gone counts as removed.
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string BackupProgress::getLastBackupResult(int task_id) {
  // Any failure to open the store or read the record gives "none".
  return internal::AtEdge(std::string("none"), [&]() -> std::string {
    JsonStore store;
    Json::Value result;
    if (!OpenStore(internal::kResultKind, false, &store) ||
        !store.Read(std::to_string(task_id), &result)) {
      return "none";
    }
    JsonFields fields(result);
    // A record without a result field reads as "none", as does one whose field has the wrong type.
    std::string text = fields.String("result", "none");
    return UsableFields(fields, internal::kResultKind, task_id) ? text : "none";
  });
}

namespace {

// Appends one entry to the platform's backup log (the file the log store
// names for it) in the store's line form: level, tab, "backup", tab, local
// time, tab, host, tab, user, tab, event text. Failures are errors and a
// canceled or partial backup a warning. Texts come from users (task and
// repository names): line ends and tabs become blanks.
bool WriteLog(const std::string &event, const std::string &text) {
  char path[4096];
  if (KORRLogFilePathGet(KORR_LOG_TYPE_BACKUP, path, sizeof path) != 0)
    return false;
  int level = KORR_LOG_LEVEL_INFO;
  // For example, "backup_start_failed" and "target_delete_failed", and writeLogBackupResult with
  // "failed", which gives "backup_failed", are all logged as errors.
  if (event.ends_with("_failed"))
    level = KORR_LOG_LEVEL_ERROR;
  else if (event == "backup_cancel" || event == "backup_partial")
    level = KORR_LOG_LEVEL_WARN;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  char host[256] = "";
  // The buffer starts zeroed and at most size-1 bytes are given, so the last byte stays a
  // terminator even when the name is cut.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    snprintf(host, sizeof host, "%s", "localhost");
  // An empty field would shift the ones after it.
  const char *user = KORRLogUserNameGet();
  std::string entry = event + ": " + text;
  for (char &c : entry) {
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  }
  // For example, "<level>\tbackup\t2020/01/02 03:04:05\tnas\tSYSTEM\ttask_create: task [daily] (id
  // 4)\n", with the level as a number.
  std::string line = std::to_string(level) + "\tbackup\t" + stamp + "\t" + host + "\t" +
                     (user != nullptr && user[0] != '\0' ? user : "SYSTEM") + "\t" + entry + "\n";
  std::string folder(path);
  // The folder part of the log path, for example "/var/log" for "/var/log/backup.log"; a path
  // without a slash gives none.
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  // A mkdir failure is ignored, and open below reports any real problem.
  if (!folder.empty())
    mkdir(folder.c_str(), 0755);
  // O_APPEND adds each line at the end. O_NOFOLLOW refuses a symlink as the log file itself.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool ok = korr::io::WriteAll(fd, line.data(), line.size(), EIO);
  // A failed close counts as a failed write as well.
  return close(fd) == 0 && ok;
}

std::string Describe(const Task &task) {
  return "task [" + task.getName() + "] (id " + std::to_string(task.getId()) + ")";
}

std::string Describe(const Repository &repository) {
  return "repository [" + repository.getName() + "] (id " + std::to_string(repository.getId()) +
         ")";
}

}  // namespace

bool writeLogTaskCreate(const Task &task) {
  return WriteLog("task_create", Describe(task));
}
bool writeLogTaskEdit(const Task &old_task, const Task &new_task) {
  return WriteLog("task_edit", Describe(old_task) + " -> " + Describe(new_task));
}
bool writeLogTaskDelete(const Task &task) {
  return WriteLog("task_delete", Describe(task));
}
bool writeLogBackupStartFailed(const Task &task, const std::string &reason) {
  return WriteLog("backup_start_failed", Describe(task) + ": " + reason);
}
bool writeLogBackupResult(const Task &task, const std::string &result, const std::string &text) {
  // The result word makes the event name, for example "partial" gives "backup_partial", which is
  // logged as a warning.
  return WriteLog("backup_" + result, Describe(task) + (text.empty() ? "" : ": " + text));
}
bool writeLogRepositoryCreate(const Repository &repository) {
  return WriteLog("repository_create", Describe(repository));
}
bool writeLogRepositoryEdit(const Repository &old_repository, const Repository &new_repository) {
  return WriteLog("repository_edit", Describe(old_repository) + " -> " + Describe(new_repository));
}
bool writeLogRepositoryDelete(const Repository &repository) {
  return WriteLog("repository_delete", Describe(repository));
}
bool writeLogTargetDelete(const std::string &text, const Repository &repository) {
  return WriteLog("target_delete", Describe(repository) + ": " + text);
}
bool writeLogTargetDeleteFailed(const std::string &text, const Repository &repository) {
  return WriteLog("target_delete_failed", Describe(repository) + ": " + text);
}
bool writeLogVersionDelete(const Repository &repository, const std::string &target_id,
                           const std::string &text) {
  return WriteLog("version_delete", Describe(repository) + " target [" + target_id + "]: " + text);
}
bool writeLogVersionDeleteFailed(const Repository &repository, const std::string &target_id,
                                 const std::string &text) {
  return WriteLog("version_delete_failed",
                  Describe(repository) + " target [" + target_id + "]: " + text);
}

namespace internal {

void SweepCutOffWrites(const JsonStore &store) {
  korr::io::UniqueFd folder(
      open(store.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok())
    return;
  // Removes the temporary copies of the store's records left by writes that were cut off, and logs
  // each removal by name.
  korr::io::RemoveTemporaryCopies(
      folder.get(), 0,
      [&](const std::string &name) {
        syslog(LOG_INFO, "%s:%d removed [%s/%s], left by a write that was cut off", __FILE__,
               __LINE__, store.path().c_str(), name.c_str());
      },
      korr::io::kEveryOrphan);
}

}  // namespace internal

ScopedTempFile::ScopedTempFile(const std::string &name, bool auto_remove)
    : auto_remove_(auto_remove) {
  // A name that is not a plain name is replaced by "bkptask".
  std::string prefix = internal::IsPlainName(name) ? name : "bkptask";
  std::string path = "/tmp/" + prefix + ".XXXXXX";
  // mkstemp replaces the XXXXXX and creates the file with mode 0600. If it fails, path_ stays
  // empty.
  int fd = mkstemp(path.data());
  if (fd < 0)
    return;
  close(fd);
  path_ = path;
}

ScopedTempFile::~ScopedTempFile() {
  // Only a file that was created is removed, and only when auto_remove was asked for.
  if (auto_remove_ && !path_.empty())
    unlink(path_.c_str());
}

}  // namespace KORR::Backup
