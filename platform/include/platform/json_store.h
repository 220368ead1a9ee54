// A folder of JSON records, one file a record, shared by the platform's
// stores (the task store, the backup library). A record is written to a
// private temporary in the folder, synced, and renamed over the old one; the
// folder is synced after. Names are plain file names (no "/", no leading
// dot: those are the store's temporaries); a record or folder that is a link
// is never followed. Lock() serialises read-change-write cycles of several
// processes.
#ifndef KORR_PLATFORM_JSON_STORE_H
#define KORR_PLATFORM_JSON_STORE_H

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korr::platform {

class JsonStore {
 public:
  JsonStore() = default;
  ~JsonStore();
  JsonStore(const JsonStore &) = delete;
  JsonStore &operator=(const JsonStore &) = delete;

  // Opens the folder; with create, makes it (and missing parents) with `mode`.
  bool Open(const std::string &path, bool create, mode_t mode = 0755);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }

  // False when the record is absent, not a regular file, or not JSON.
  bool Read(const std::string &name, Json::Value *value) const;
  bool Write(const std::string &name, const Json::Value &value, mode_t mode = 0600) const;
  bool Exists(const std::string &name) const;
  bool Remove(const std::string &name) const;
  // The names of the records, sorted.
  std::vector<std::string> Names() const;

  // An exclusive lock of the folder, held while the object lives.
  class Lock {
   public:
    explicit Lock(const JsonStore &store);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    int fd_;
  };

  // True for a name a record may have.
  static bool IsRecordName(const std::string &name);

 private:
  int fd_ = -1;
  std::string path_;
};

// Compact JSON text of a value (one line).
std::string JsonText(const Json::Value &value);
// Parses JSON text; false when it is not JSON.
bool ParseJson(const std::string &text, Json::Value *value);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_JSON_STORE_H
