// The task store: one record per (owner, id) holding JSON properties that
// every process of the unit can read. The appliance supplies the real
// library; this one keeps each record as a JSON file
// "/var/lib/korrtaskmgr/OWNER/ID" (folders root-owned 0755, records 0600),
// rewritten by copy and rename under an exclusive lock of the owner's
// folder, so writers in several processes never lose each other's
// properties. Owners and ids are names of [A-Za-z0-9_.-] (an owner may begin
// with "@"), never "." or ".."; a record that is a link is never followed.
// An object caches the record: getters read the cache, reload() re-reads.
// A field of the wrong type reads as the getter's default and is logged; a
// change to a record that another process removed fails and creates
// nothing.
#ifndef KORR_PLATFORM_TASKMGR_H
#define KORR_PLATFORM_TASKMGR_H

#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace KXM {

class Task {
 public:
  // Opens the record, creating it when it does not exist.
  Task(const std::string &owner, const std::string &id);
  ~Task();
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;

  // False for a hostile owner or id, or when the record cannot be made.
  bool isValid() const { return valid_; }
  const std::string &getOwner() const { return owner_; }
  const std::string &getId() const { return id_; }

  bool setProperty(const std::string &name, const Json::Value &value);
  Json::Value getProperty(const std::string &name) const;
  std::string getStringProperty(const std::string &name, const std::string &def = "") const;
  int getIntProperty(const std::string &name, int def = 0) const;
  bool getBoolProperty(const std::string &name, bool def = false) const;
  bool hasProperty(const std::string &name) const;

  // Several setProperty calls between these are stored together.
  void beginUpdate();
  bool endUpdate();

  bool setCreatePid(pid_t pid);
  pid_t getCreatePid() const;
  bool finish(bool flag);
  bool isFinished() const;

  bool reload();
  bool remove();

 private:
  bool Store(const Json::Value &changes);

  std::string owner_;
  std::string id_;
  bool valid_ = false;
  int updating_ = 0;
  Json::Value record_;   // {"properties":{...},"pid":N,"finished":bool}
  Json::Value pending_;  // changes held between beginUpdate and endUpdate
};

class TaskUtil {
 public:
  // An id that begins with the prefix and that the owner does not use.
  static std::string getUniqueID(const std::string &owner, const std::string &prefix);
  static bool checkTaskExists(const std::string &owner, const std::string &id);
};

class TaskMgr {
 public:
  explicit TaskMgr(const std::string &owner);
  // The owner's ids that begin with the prefix, sorted.
  Json::Value getAllTaskId(const std::string &prefix) const;
  // A new object for an existing record (the caller deletes it), else NULL.
  Task *getTask(const std::string &id) const;

 private:
  std::string owner_;
};

}  // namespace KXM

namespace korr::taskmgr {
// The store's root folder.
inline constexpr const char *kRoot = "/var/lib/korrtaskmgr";
bool IsValidName(const std::string &name, bool owner);
}  // namespace korr::taskmgr

#endif  // KORR_PLATFORM_TASKMGR_H
