// The backup library: stored backup tasks and repositories, per-call
// managers of a repository's destination (targets, versions, transfers),
// progress records and the backup log. The appliance supplies the real
// library; this one keeps tasks and repositories as JSON records under
// "/usr/korr/etc/bkptask/" (folders 0700, records 0600: they hold
// credentials) and serves the "local" transfer type over a real folder:
// the repository's destination is VOLUME/SHARE, where VOLUME is a mounted
// volume of the volume table and SHARE a share of it in the share database
// (every path below VOLUME is walked without following a link, and trees
// are removed by descriptor), a target is a folder there
// with a "target.json" description, and a version is a dated folder of the
// target ("YYYYMMDD-HHMMSS") whose "version.json" manifest names it. Other
// transfer types are stored, but their managers fail every call with
// kErrNotSupported, which the module's mapping tables turn into a code.
// Failure is a false or negative result with the error number in
// getLastError()/getError(); no exception leaves the library.
#ifndef KORR_PLATFORM_BKPTASK_H
#define KORR_PLATFORM_BKPTASK_H

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korr/schedtask.h"

struct sqlite3;

namespace KORR::Backup {

// Error numbers of the library.
inline constexpr int kErrNone = 0;
inline constexpr int kErrBadParam = 2;
// A version a restore reads (or a backup writes) is not deleted.
inline constexpr int kErrBusy = 5;
inline constexpr int kErrNoVersion = 6;
inline constexpr int kErrNoTarget = 28;
inline constexpr int kErrNotSupported = 1005;
inline constexpr int kErrPermission = 1001;
inline constexpr int kErrIO = 1002;

class OptionMap {
 public:
  bool optGet(const std::string &key, std::string &value) const;
  bool optGet(const std::string &key, int &value) const;
  bool optGet(const std::string &key, int64_t &value) const;
  bool optGet(const std::string &key, bool &value) const;
  bool optGet(const std::string &key, Json::Value &value) const;
  void optSet(const std::string &key, const Json::Value &value);
  bool optRemove(const std::string &key);
  // All options as JSON text (for the backup tools).
  std::string optToJsonString() const;
  // A string option, or `def` when it is absent or not a string.
  std::string optString(const std::string &key, const std::string &def = "") const;
  // A list of texts (an array of strings); false when absent or of another
  // form.
  bool optGet(const std::string &key, std::list<std::string> &values) const;
  // A text option; with `decrypt` the plain text of a scrambled option (one
  // stored through Repository::setOption with its scramble flag).
  bool optGet(const std::string &key, std::string &value, bool decrypt) const;
  const Json::Value &json() const { return options_; }
  void assign(const Json::Value &options);

 private:
  Json::Value options_{Json::objectValue};
};

class Task {
 public:
  static const char *const SZK_TRANS_ENCRYPT;
  static const char *const SZK_TRANS_COMPRESS;
  static const char *const SZK_TRANS_DELTA;
  static const char *const SZK_TRANS_BW_LIMIT;
  static const char *const SZK_TRANS_PART_SIZE;
  static const char *const SZK_TRANS_IS_RRS;
  static const char *const SZK_BACKUP_META;
  static const char *const SZK_BACKUP_THUMB;
  static const char *const SZK_DELETE_ON_TARGET;
  static const char *const SZK_DATA_VERSION;
  static const char *const SZK_MULTI_VERSION_ENABLE;
  static const char *const SZK_DEST_AUTO_UNMOUNT;
  static const char *const SZK_MAX_BVS_VERSION;
  static const char *const SZK_MAX_FILE_VERSION;
  static const char *const SZK_MAX_DATA_VERSION;
  static const char *const SZK_KXM4_DEST_ID;

  Task() = default;
  // False when no task has this id, or its record is unreadable (logged).
  bool load(int id);
  static bool list(std::list<Task> &tasks);
  // Stores the task; a new task (id 0 or less) gets the next free id. A
  // stored task is changed under the store's lock by reading the record
  // again and writing back only what this object changed since it was
  // loaded or saved, so saves of other processes are kept; then the object
  // holds the record as stored. A task removed meanwhile is not re-created.
  bool save();
  // Removes the task's record and its scheduled task.
  bool remove();

  int getId() const { return id_; }
  std::string getName() const { return name_; }
  int getRepositoryId() const { return repository_id_; }
  std::string getTargetId() const { return target_id_; }
  std::string getLinkKey() const { return link_key_; }
  // Never null; valid while the task lives.
  const OptionMap *getOptions() const { return &options_; }

  bool setName(const std::string &name);
  bool setRepositoryId(int id);
  bool setTargetId(const std::string &target_id);
  bool setLinkKey(const std::string &key);
  bool setOption(const std::string &key, const Json::Value &value);
  // The text form: the text as a string option, or with `as_json` parsed as
  // JSON (false when it does not parse).
  bool setOption(const std::string &key, const std::string &text, bool as_json);

  // Backup folders: "/SHARE" or "/SHARE/FOLDER...". False (nothing set) for
  // a path that is not absolute, names no share, or has an empty, "." or
  // ".." component or a NUL.
  bool setBackupFolderDec(const std::list<std::string> &folders);
  std::list<std::string> getBackupFolder() const { return folders_; }
  // The folders as the interface shows them (stored decoded: the same list).
  std::list<std::string> getBackupFolderTryDec() const { return folders_; }
  bool setBackupApp(const std::list<std::string> &apps);
  std::list<std::string> getBackupApp() const { return apps_; }
  // The multi-version option (false when unset).
  bool getMultiVersion() const;

  // The task's scheduled task (general back-end), -1 when it has none.
  int getScheduleId() const { return schedule_id_; }
  // Loads the scheduled task into the record; false without one.
  bool getSchedule(KORR_SCHED_TASK *record) const;
  // Stores the record as the task's scheduled task at once, enabled or not:
  // a task with one edits it and keeps its stored command; a stored task
  // without one gets a new one running "korrbackup --backup ID"; a new task
  // gets a new one without a command (its creator sets it once the task
  // has an id). The record gets the scheduled task's id.
  bool setSchedule(int enabled, KORR_SCHED_TASK *record);

 private:
  bool FromRecord(const Json::Value &record);
  // The record's fields this object changed (all of them when `all`).
  Json::Value Changes(bool all) const;

  int id_ = -1;
  std::string name_;
  int repository_id_ = -1;
  std::string target_id_;
  std::string link_key_;
  std::list<std::string> folders_;
  std::list<std::string> apps_;
  int schedule_id_ = -1;
  OptionMap options_;
  // What changed since load or save: record keys and option keys.
  std::set<std::string> changed_;
  std::set<std::string> changed_options_;
};

class Repository {
 public:
  static const char *const SZV_TRANS_LOCAL;
  static const char *const SZV_TRANS_RSYNC;
  static const char *const SZV_TRANS_RSYNC_BV;
  static const char *const SZV_TRANS_IMAGE_LOCAL;
  static const char *const SZV_TRANS_IMAGE_REMOTE;
  static const char *const SZV_TRANS_AWS_S3;
  static const char *const SZV_TARGET_SHARE;
  static const char *const SZV_TARGET_IMAGE;
  static const char *const SZV_TARGET_CLOUD;
  static const char *const SZV_TARGET_CLOUD_MULTIVERSION;
  static const char *const SZK_REMOTE_VOLUME;
  static const char *const SZK_REMOTE_SHARE;
  static const char *const SZK_REMOTE_ADDR;
  static const char *const SZK_REMOTE_USER;
  static const char *const SZK_REMOTE_KEY;
  static const char *const SZK_REMOTE_SECRET;
  static const char *const SZK_REMOTE_BUCKET;
  static const char *const SZK_REMOTE_REGION;
  static const char *const SZK_REMOTE_RSYNC_COMPATIBLE;

  Repository() = default;
  // False when no repository has this id, or its record is unreadable.
  bool load(int id);
  static bool listId(std::list<int> &ids);
  // Stores the repository; a new one (id 0 or less) gets the next free id.
  // As Task::save, a stored one gets only the changes of this object.
  bool save();
  bool remove();
  // True when it has a known transfer and target type.
  bool isValid() const;

  int getId() const { return id_; }
  std::string getName() const { return name_; }
  std::string getTransferType() const { return transfer_type_; }
  std::string getTargetType() const { return target_type_; }
  // Never null; valid while the repository lives.
  const OptionMap *getOptions() const { return &options_; }

  bool setName(const std::string &name);
  // False when the type is not one of the SZV_ names.
  bool setTransferType(const std::string &type);
  bool setTargetType(const std::string &type);
  bool setOption(const std::string &key, const Json::Value &value);
  // With `scramble` the text is stored scrambled (passwords, secrets); the
  // option then reads back only through optGet(key, value, true).
  bool setOption(const std::string &key, const std::string &value, bool scramble);

 private:
  bool FromRecord(const Json::Value &record);
  Json::Value Changes(bool all) const;

  int id_ = -1;
  std::string name_;
  std::string transfer_type_;
  std::string target_type_;
  OptionMap options_;
  std::set<std::string> changed_;
  std::set<std::string> changed_options_;
};

struct TargetInfo {
  std::string targetId;
  std::string linkKey;
  std::string ownerName;
  std::string taskName;
  std::string hostName;
  bool supportRemove = false;
  bool supportMultiVersion = false;
  bool supportRelink = false;
  bool hasLinkKey = false;
  bool supportEdit = false;
  bool enableEdit = false;
  bool supportProperty = false;
};

struct TargetProperty {
  std::string targetId;
  std::string taskName;
  std::string hostName;
  std::string sourceIp;
  std::string ownerName;
  std::string bkpFolder;  // the task's folders, ", " between two
  std::string bkpApp;     // the task's applications, ", " between two
  bool enableThumb = false;
  int64_t usedSize = 0;
  bool supportChangeOwner = false;
  bool supportEditWhiteList = false;
  uint32_t ownerId = 0xFFFFFFFFu;
  time_t lastBackupTime = 0;
};

// Privileges of a repository or a target: accounts that may use it besides
// its owner and the repository's creator. `access` is a mask of the
// kAccess bits; an entry with `allow` false grants nothing.
inline constexpr int32_t kAccessRead = 1;    // list versions, restore
inline constexpr int32_t kAccessDelete = 2;  // delete versions
inline constexpr int32_t kAccessWrite = 4;   // back up to it

struct PrivilegeEntry {
  bool isGroup = false;
  uint32_t id = 0;  // uid or gid
  bool allow = true;
  int32_t access = kAccessRead | kAccessWrite;
};

// One privileged account as listPrivilegedUsers gives it; `removable` is
// false for an entry a target inherits from its repository.
struct UserInfo {
  bool isGroup = false;
  uint32_t id = 0;
  std::string name;
  bool removable = true;
};

// One entry of a folder on a target, as TransferAgent::listDir gives it.
struct FileInfo {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  time_t mtime = 0;
  // The entry's path from the agent's root: the listed folder joined with
  // the name.
  std::string relativePath;

  // The entry's name within the listed folder.
  const std::string &getRpath() const { return name; }
  const std::string &getRelativePath() const { return relativePath; }
  bool isDirType() const { return isDir; }
};

// Paths on a target, as the agents and managers take them.
class Path {
 public:
  // `first` and `second` as one path: exactly one "/" between two
  // non-empty parts; an empty part gives the other unchanged.
  static std::string join(const std::string &first, const std::string &second);
};

// Version statuses (VersionInfo::status).
inline constexpr int kVersionNone = 0;
inline constexpr int kVersionBackup = 1;
inline constexpr int kVersionSuccess = 2;
inline constexpr int kVersionFailed = 3;
inline constexpr int kVersionPartial = 4;
inline constexpr int kVersionCancel = 5;
inline constexpr int kVersionDeleting = 6;

// A version whose backup finished: whole, or without what the backup left
// out on purpose (kVersionPartial). Restores read either.
inline bool IsFinishedVersion(int status) {
  return status == kVersionSuccess || status == kVersionPartial;
}

// What VersionManager::listVersions lists. Filters first: a version's time
// lies within [timeFrom, timeTo] (ends included; timeTo -1: no upper
// bound), and with successOnly its status is kVersionSuccess. Then the
// sort: sortField 1 by version id, any other value (2) by time, then id;
// sortDirection 1 ascending, any other value (2) descending. Then the
// page: `offset` versions skipped (a negative offset counts as 0), at most
// `limit` kept (negative: all). `total` is the count after the filters.
struct ListOption {
  int32_t offset = 0;
  int32_t limit = -1;
  int32_t sortField = 2;
  int32_t sortDirection = 2;
  int32_t timeTo = -1;
  int32_t timeFrom = 0;
  int32_t successOnly = 0;
};

struct VersionInfo {
  std::string versionId;  // the version's folder on the target
  int32_t status = kVersionNone;
  int32_t time = 0;
  uint64_t modify = 0;
};

struct BrowseInfo {
  std::string name;
  // The whole size: a 32-bit field would cut files of 4 GiB and more.
  uint64_t size = 0;
  bool isDir = false;
  int64_t mtime = 0;
};

struct VersionSummaryInfo {
  int32_t versionCount = 0;
  int32_t startTime = 0;
  int32_t endTime = 0;
};

class TargetManager {
 public:
  static std::shared_ptr<TargetManager> factory(const Repository &repository);
  static std::shared_ptr<TargetManager> factory(int repository_id);
  virtual ~TargetManager();

  virtual bool bindTask(const Task &task);
  virtual std::string getLocalPath() const;
  virtual bool isValid() const;
  // -1 unusable, 1 online (a reachable local destination), 2 or 6 an error
  // the last error number explains;
  // `text` gets a description.
  virtual int getDestStatus(std::string &text);
  // The values the destination offers for the repository's options (for a
  // local repository its shares, for an image one its volumes).
  virtual bool getAvailableOptions(OptionMap &options);
  virtual bool getCandidateDir(const std::string &name, std::string &dir);
  // The folder (target id) a new target would get: the unit's host name,
  // with "_N" when that is taken.
  virtual bool getCandidateDir(std::string &dir);
  // Attaches the bound task to an existing target: a target with another
  // link key refuses (kErrNoTarget); one without a key takes `link_key`.
  virtual bool attachTarget(const std::string &target_id, const std::string &link_key);
  virtual bool createTarget(const std::string &target_id, const TargetInfo &info);
  // A new target in the candidate folder, owned by `owner`, keyed with a
  // fresh random link key (32 hex digits, from getrandom) that replaces
  // whatever `link_key` held; returns its id, empty on failure.
  virtual std::string createTarget(const std::string &name, std::string &link_key, uid_t owner);
  virtual bool enumTargets(std::list<TargetInfo> &targets);
  virtual bool getTargetInfo(const std::string &target_id, TargetInfo &info);
  virtual bool removeTarget(const std::string &target_id);
  virtual bool setTargetTask(const std::string &target_id, const Task &task);
  virtual bool createRemoteRepository(const Repository &repository);
  virtual bool getRepoInfo(const Repository &repository, Json::Value &info);
  // Takes the connection parameters of the transfer type from `json`;
  // `complete` tells whether all of them were there.
  virtual bool setRepositoryOptions(Repository &repository, const Json::Value &json,
                                    bool &complete);
  virtual bool isSameRepo(const Repository &other);
  virtual bool listRepos(std::list<Repository> &repositories);
  virtual bool listTargets(std::list<TargetInfo> &targets);
  virtual int64_t getTargetSpace(const std::string &target_id);
  virtual int64_t getRepoSpace();
  virtual bool getCreator(std::string &creator, std::string &host);
  virtual bool checkPermission(uid_t uid, int action);
  virtual bool checkBackupTarget(uid_t uid, const std::string &target_id, int flags);
  // Privileges and owner. The leading flag says whether `target_id` names
  // a target (true) or the call is about the repository itself (false).
  // Changes are decided by the caller's effective uid: root, an
  // administrator, the repository's creator or (for a target) its owner
  // may make them, others fail with kErrPermission. Adding an entry of an
  // account already listed replaces it; the id 4294967295 is refused.
  virtual bool addPrivilegedUsers(bool target_level, const std::string &target_id,
                                  const std::list<PrivilegeEntry> &entries);
  virtual bool removePrivilegedUsers(bool target_level, const std::string &target_id,
                                     const std::list<PrivilegeEntry> &entries);
  // The allowed entries whose access holds every bit of `access`; with
  // `inherited` a target's list also holds its repository's entries, not
  // removable there. Names come from the account databases ("" for an
  // account that is gone).
  virtual bool listPrivilegedUsers(bool target_level, const std::string &target_id, bool inherited,
                                   int access, std::list<UserInfo> &users);
  // A target's owner; of the repository itself, its creator.
  virtual bool getTargetOwner(bool target_level, const std::string &target_id, uid_t &uid,
                              std::string &name);
  // Only for a target; the uid must be a user's.
  virtual bool setTargetOwner(bool target_level, const std::string &target_id, uid_t uid);
  virtual bool getTargetProperty(const std::string &target_id, TargetProperty &property);
  virtual int getLastError() const { return last_error_; }
  // The same, with a description of the failure.
  int getLastError(std::string &text) const;

 protected:
  explicit TargetManager(const Repository &repository) : repository_(repository) {}
  bool Fail(int error) const;

  Repository repository_;
  Task task_;
  bool task_bound_ = false;
  mutable int last_error_ = kErrNone;
};

// The versions of one target. A version is a folder of the target whose
// name is its id (a plain name) and which holds the manifest
// "version.json": {"time": seconds, "status": 0-6, "modify": counter}.
// The error number of an unknown version is kErrNoVersion.
class VersionManager {
 public:
  static std::shared_ptr<VersionManager> factory(const Repository &repository,
                                                 const std::string &target_id);
  virtual ~VersionManager();

  virtual bool isValid() const;
  virtual bool listVersions(const ListOption &option, std::list<VersionInfo> &versions, int &total);
  virtual bool getVersion(const std::string &version_id, VersionInfo &version);
  virtual bool getSummary(VersionSummaryInfo &summary);
  // Removes each version by descriptor, taking it out of the list in one
  // step before anything of it goes; on any failure the others are still
  // removed and the call fails. A version a restore reads (or a backup
  // writes) is left whole: kErrBusy. A version whose delete was cut off is
  // finished first (so are all such of the target, as by every list and
  // read): it counts as deleted once it is gone, and fails while it is not.
  virtual bool deleteVersions(const std::list<std::string> &version_ids);
  // The share folders a version holds, sorted.
  virtual bool listShares(const std::string &version_id, std::list<std::string> &names);
  // The entries of a folder of a version ("" or "/" its top, "/share/sub"
  // below), sorted by name; the manifest is not listed. Plain components
  // only; a link anywhere on the way is refused.
  virtual bool listFolder(const std::string &version_id, const std::string &path,
                          std::list<BrowseInfo> &entries);
  // The last error number; `text` gets its description.
  virtual int getError(std::string &text) const;

 protected:
  VersionManager(const Repository &repository, std::string target_id)
      : repository_(repository), target_id_(std::move(target_id)) {}
  bool Fail(int error, std::string text) const;

  Repository repository_;
  std::string target_id_;
  mutable int error_ = kErrNone;
  mutable std::string error_text_;
};

// Files of a repository's destination. Paths are relative to the
// destination's folder, or to the target's folder once setTargetId named
// one; plain components only, and a link on the way is never followed.
class TransferAgent {
 public:
  static std::shared_ptr<TransferAgent> factory(const Repository &repository);
  virtual ~TransferAgent();

  virtual bool isValid() const;
  virtual bool setTransferOption(const Task &task);
  virtual bool setTargetId(const std::string &target_id);
  // Copies a file of the target to a local path.
  virtual bool receiveFile(const std::string &remote_path, const std::string &local_path);
  virtual bool fileExists(const std::string &remote_path);
  virtual bool listDir(const std::string &remote_path, std::list<FileInfo> &entries);
  int getLastError() const { return last_error_; }

 protected:
  explicit TransferAgent(const Repository &repository) : repository_(repository) {}
  bool Fail(int error) const;

  Repository repository_;
  std::string target_id_;
  mutable int last_error_ = kErrNone;
};

// The library's error numbers as its repository calls report them.
using TM_ERROR_CODE = int;

// Checks and stores a new repository (for a local or image repository it
// also makes the folder its targets go to); the creator is recorded for the
// permission check. The repository gets its id. False with `error` set.
bool RepoCreate(Repository &repository, uid_t creator, TM_ERROR_CODE &error);
// Removes a stored repository; with `remove_data` first the targets it
// keeps at the destination (never the share or volume folder itself).
bool RepoRemove(int id, TM_ERROR_CODE &error, bool remove_data);

// Per-repository cache: "/usr/korr/etc/bkptask/cache/repo/<id>".
class BasicCache {
 public:
  static bool removeCache(int repository_id);
  // The cache of one target: ".../cache/repo/<id>/<target id>".
  static bool removeCache(int repository_id, const std::string &target_id);
};

// Actions of TargetManager::checkPermission.
inline constexpr int kActionBackup = 0;
inline constexpr int kActionRestore = 1;
inline constexpr int kActionDelete = 2;
inline constexpr int kActionList = 3;
inline constexpr int kActionEditPermission = 4;

// A scratch file under /tmp (the name is a hint for its prefix); with
// auto_remove it is removed when the object ends.
class ScopedTempFile {
 public:
  ScopedTempFile(const std::string &name, bool auto_remove);
  ~ScopedTempFile();
  ScopedTempFile(const ScopedTempFile &) = delete;
  ScopedTempFile &operator=(const ScopedTempFile &) = delete;
  bool isValid() const { return !path_.empty(); }
  const std::string &getPath() const { return path_; }

 private:
  std::string path_;
  bool auto_remove_;
};

// Progress and last results of backups, one record per task.
class BackupProgress {
 public:
  static bool setLastBackupResultFailed(int task_id);
  static bool removeLastBackupResult(int task_id);
  static bool removeProgressFile(int task_id);
  // The stored last result ("none" when there is none).
  static std::string getLastBackupResult(int task_id);
  // Marks the last result "modified" (the task changed since), keeping its
  // times.
  static bool setLastBackupResultModified(int task_id);
  // True while a task's backup job backs up.
  static bool isBackingup();
};

// The backup log: one line per entry in "/var/log/korrbackup.log".
bool writeLogTaskCreate(const Task &task);
bool writeLogTaskEdit(const Task &old_task, const Task &new_task);
bool writeLogTaskDelete(const Task &task);
bool writeLogBackupStartFailed(const Task &task, const std::string &reason);
// The end of a backup: its result word ("success", "failed", "cancel") and
// what it made.
bool writeLogBackupResult(const Task &task, const std::string &result, const std::string &text);
bool writeLogRepositoryCreate(const Repository &repository);
bool writeLogRepositoryEdit(const Repository &old_repository, const Repository &new_repository);
bool writeLogRepositoryDelete(const Repository &repository);
bool writeLogTargetDelete(const std::string &text, const Repository &repository);
bool writeLogTargetDeleteFailed(const std::string &text, const Repository &repository);
// A deletion of versions of a target (named by `text`), and its failure.
bool writeLogVersionDelete(const Repository &repository, const std::string &target_id,
                           const std::string &text);
bool writeLogVersionDeleteFailed(const Repository &repository, const std::string &target_id,
                                 const std::string &text);

// A small SQLite file read as untrusted input: opened read-only and
// immutable, defensive, without extensions, triggers, views or
// schema-declared functions, so a file fetched from a destination can only
// be read.
class SmallSqliteTable {
 public:
  // The text of a cell ("" for NULL, an unknown column or row).
  std::string getValue(size_t row, const std::string &column) const;
  size_t getRowCount() const { return rows_.size(); }

 private:
  friend class SmallSqliteDb;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

class SmallSqliteDb {
 public:
  SmallSqliteDb();
  ~SmallSqliteDb();
  SmallSqliteDb(const SmallSqliteDb &) = delete;
  SmallSqliteDb &operator=(const SmallSqliteDb &) = delete;
  bool open(const std::string &path);
  // Runs one query, made printf-style (SQLite's %q and %Q quote a text),
  // and fills `table` with its rows.
  bool getTable(SmallSqliteTable &table, const char *format, ...)
      __attribute__((format(printf, 3, 4)));

 private:
  ::sqlite3 *db_ = nullptr;
};

// The backup tools' debug switch (here: on while the file
// "/usr/korr/etc/bkptask/debug" exists). DebugEnable fills the argument the
// tools get when it is on.
namespace Protocol {
class DebugHelper {
 public:
  static bool DebugEnable(std::string &argument);
};
}  // namespace Protocol
bool KORRAppBkpIsDebug();

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_H
