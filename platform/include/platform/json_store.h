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

#include <cstdint>
#include <string>
#include <string_view>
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
  // Takes an open folder's descriptor (a folder a caller found with the path
  // walker); `path` only names it in messages.
  bool Adopt(int folder_fd, const std::string &path);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }

  // False when the record is absent, not a regular file, or not JSON.
  bool Read(const std::string &name, Json::Value *value) const;
  // Texts are stored with their bytes as given, also bytes that are not
  // UTF-8, and Read gives them back unchanged.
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

// How deep arrays and objects may nest in records and request parameters.
inline constexpr int kJsonDepthLimit = 64;
// Parses JSON text: false (never an exception) when it is not one JSON
// value, nests deeper than kJsonDepthLimit, or has text after the value.
bool ParseJson(const std::string &text, Json::Value *value);

// True when the text is valid UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF). JsonText turns invalid bytes into U+FFFD, so text
// that is not valid UTF-8 would not reach a reply as it came.
bool IsValidUtf8(std::string_view text);
// True when every string and member name in the value is valid UTF-8.
bool HasValidUtf8(const Json::Value &value);

// Typed reads of a record's fields. A field that is present with another
// type than the one asked for gives the default and marks the read bad, so
// that a mistyped record is treated like an unreadable one instead of
// throwing from the JSON library.
class JsonFields {
 public:
  // A value that is not an object is bad as a whole.
  explicit JsonFields(const Json::Value &record);
  std::string String(const char *key, const std::string &def = "");
  int Int(const char *key, int def = 0);
  int64_t Int64(const char *key, int64_t def = 0);
  bool Bool(const char *key, bool def = false);
  // An object field (an empty object when absent).
  Json::Value Object(const char *key);
  bool Has(const char *key) const;
  bool ok() const { return bad_.empty(); }
  // The first field of a wrong type ("" when none; "(record)" for a record
  // that is no object).
  const std::string &bad_field() const { return bad_; }

 private:
  const Json::Value *Field(const char *key, bool (Json::Value::*is)() const);

  const Json::Value &record_;
  std::string bad_;
};

}  // namespace korr::platform

#endif  // KORR_PLATFORM_JSON_STORE_H
