// Service descriptors: the three layers of "<service>.cfg", the schema of the
// default layer, key groups, string keys and the run key.
//
// A layer is read whole and parsed with json-c. Only a missing layer file
// counts as empty: a file that exists but cannot be read fails the read, so
// that the next write cannot wipe what it held. Content that does not parse
// is taken as an empty object; an upper layer that parses to something other
// than an object is deleted.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/volume.h"
#include "service_internal.h"

using korr::io::AtBoundary;

// Loads, merges, validates and rewrites the JSON descriptors of services, one "<service>.cfg" per
// service in each of three directories that KLIBServicecfgConfigPathGet indexes as layer 0
// (default), 1 (override) and 2 (runtime). Reads pass through LoadLayer; the merged view starts
// from the default layer and lays the override and then the runtime layer's top-level keys over
// it, so a later layer wins per key. Writers load only the layer they change, edit it and hand it
// to KLIBServicecfgObjectWrite, which swaps the file in through a temporary copy and a rename. The
// schema table drives validation of default-layer files: each row names a key, an optional parent
// object, the json type it needs and whether it may be absent, and a null key ends it; only
// auto_start, init_job_map and its upstart array are required. The C entry points do their work
// through AtBoundary with the value they return on failure, and record causes with KLIBC_ERR.
extern "C" const KLIB_SERVICECFG_KEY_ROW KLIB_SERVICECFG_KEY[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_korrservice", nullptr, json_type_array, 1},
    {"conflict_korrservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {nullptr, nullptr, json_type_null, 0},
};

namespace korr::services {

// A service name is formatted straight into "<dir>/%s.cfg", so it may hold only ASCII letters,
// digits, '.', '_' and '-' and cannot contain '/', which keeps the path inside its layer
// directory. Only the exact names "." and ".." are refused: "foo-bar.1" and "..x" pass, while
// "a/b" and "" fail.
bool IsSafeName(const char *name) {
  if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  // Each byte is compared on its own, so any non-ASCII byte fails the name.
  for (const char *c = name; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '.' || *c == '_' || *c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// An allocation failure is only recorded here; the shown callers test the List itself before they
// use it.
List::List() : list_(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE)) {
  if (list_ == nullptr)
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
}

// Null and empty entries are dropped, so a null list, or one holding only "", gives an empty
// vector; KLIBServicecfgInfoSet relies on this to treat such a list as "remove the key".
std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    const char *item = KLIBCSzListGet(list, i);
    if (item != nullptr && item[0] != '\0')
      items.emplace_back(item);
  }
  return items;
}

bool ServiceNames(List *services) {
  return *services && KLIBServiceEnum(services->out()) == 0;
}

bool GroupItems(const char *service, int key, List *items) {
  return *items && KLIBServicecfgInfoGet(service, key, items->out()) == 0;
}

// Both the pointer and the list it points to must exist, because the entry points append to the
// caller's list rather than allocating or clearing one.
bool ListArgument(KLIBSZLIST **list) {
  if (list != nullptr && *list != nullptr)
    return true;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

// The count test keeps an empty list away from KLIBCSzListFind.
bool Contains(const KLIBSZLIST *list, const char *text) {
  return list != nullptr && list->count > 0 && KLIBCSzListFind(list, text) >= 0;
}

// Returns true when the text is already present, so repeated values, whether from the same array
// or already in the caller's list, are added only once.
bool PushUnique(KLIBSZLIST **list, const char *text) {
  return Contains(*list, text) || KLIBCSzListPush(list, text) >= 0;
}

// The temporary name is the target path plus ".XXXXXX", so it lies in the same directory and the
// rename replaces the target in one step; readers see either the old file or the new one, never a
// partial write.
bool ReplaceFile(const std::string &path, std::string_view text, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  // The data is synced before the rename so that the name never points at content that is not yet
  // on disk; the mode is set on the descriptor so the file has it before it appears under its real
  // name.
  bool written = korr::io::WriteAll(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // A failing close also counts as a failed write, since buffered data may not have reached the
  // file.
  if (close(fd) != 0)
    written = false;
  if (!written) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace korr::services

namespace {

using korr::services::IsSafeName;
using korr::services::JsonPtr;
using korr::services::List;

constexpr int kPathSize = 4095;

// Where a key group lives: number is the key value callers pass, parent is the object holding the
// array (null for a top-level key), and layer is the index of the layer that KLIBServicecfgInfoSet
// writes to.
struct KeyGroup {
  int number;
  const char *key;
  const char *parent;
  int layer;
};

constexpr KeyGroup kKeyGroups[] = {
    {KLIB_SERVICECFG_VOLUME, "volume", "required_resource", 1},
    {KLIB_SERVICECFG_SHARE, "share", "required_resource", 1},
    {KLIB_SERVICECFG_CUSTOM, "custom", nullptr, 2},
    {KLIB_SERVICECFG_UPSTART, "upstart", "init_job_map", 1},
    {KLIB_SERVICECFG_SYSV, "sysv", "init_job_map", 1},
    {KLIB_SERVICECFG_REQUIRED, "required_korrservice", nullptr, 1},
    {KLIB_SERVICECFG_CONFLICT, "conflict_korrservice", nullptr, 1},
    {KLIB_SERVICECFG_FIREWALL, "firewall_section_map", nullptr, 1},
    {KLIB_SERVICECFG_REQUEST, "request_service", nullptr, 1},
};

// Linear scan of the nine groups; an unknown number records bad parameters and gives null, which
// both InfoGet and InfoSet turn into -1.
const KeyGroup *FindKeyGroup(int number) {
  for (const auto &group : kKeyGroups) {
    if (group.number == number)
      return &group;
  }
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return nullptr;
}

enum class ReadResult { kRead, kMissing, kFailed };

// Reads a whole file; only a missing one is kMissing.
ReadResult ReadWhole(const char *path, std::string *text) {
  // ENOTDIR means a path component is not a directory, so the file cannot exist either and counts
  // as missing rather than failed.
  struct stat status {};
  if (stat(path, &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return ReadResult::kMissing;
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return ReadResult::kFailed;
  }
  // Anything that is not a regular file, such as a directory of that name, is treated as absent
  // instead of being read.
  if (!S_ISREG(status.st_mode))
    return ReadResult::kMissing;
  korr::io::UniqueFd fd = korr::io::MakeFd(open(path, O_RDONLY | O_CLOEXEC));
  if (*fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return ReadResult::kFailed;
  }
  // The text is cleared first so that nothing from an earlier use survives; on a read error it may
  // still hold the part already read.
  text->clear();
  char block[8192];
  for (;;) {
    ssize_t n = korr::io::ReadSome(*fd, block, sizeof(block));
    if (n < 0) {
      KLIBC_ERR(KLIBC_ERR_READ_FAILED);
      return ReadResult::kFailed;
    }
    if (n == 0)
      return ReadResult::kRead;
    text->append(block, static_cast<size_t>(n));
  }
}

// Parses text; anything that is not JSON gives null.
JsonPtr Parse(const std::string &text) {
  // The length passed includes the terminating NUL so that the tokener sees the end of input; a
  // bare top-level value such as "42" would otherwise stay incomplete and be reported as an error.
  json_tokener *tokener = json_tokener_new();
  if (tokener == nullptr)
    return nullptr;
  json_object *object =
      json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size() + 1));
  if (json_tokener_get_error(tokener) != json_tokener_success) {
    json_object_put(object);
    object = nullptr;
  }
  json_tokener_free(tokener);
  return JsonPtr(object);
}

// Returns a new reference that the caller must release; a missing upper layer, or one whose
// content does not parse, yields an empty object, so that a later write starts from {}.
json_object *LoadLayer(const char *service, int layer) {
  char path[kPathSize];
  if (KLIBServicecfgConfigPathGet(layer, service, path, sizeof(path)) != 0) {
    // service can still be null here, since the path lookup rejects it; past this point it has
    // passed IsSafeName and is non-null.
    SERVICE_LOG(LOG_ERR, "Fail to get config for service [%s]", service ? service : "(null)");
    return nullptr;
  }
  std::string text;
  ReadResult read = ReadWhole(path, &text);
  if (read == ReadResult::kFailed) {
    SERVICE_LOG(LOG_ERR, "Fail to get config for service [%s]", service);
    return nullptr;
  }
  if (read == ReadResult::kMissing && layer == KLIB_SERVICECFG_LAYER_DEFAULT) {
    SERVICE_LOG(LOG_ERR, "service config for service [%s] is not exist", service);
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return nullptr;
  }
  // A missing upper layer reaches this point as kMissing and, like unparsable text, gets a fresh
  // empty object.
  JsonPtr object = read == ReadResult::kRead ? Parse(text) : nullptr;
  if (!object)
    object.reset(json_object_new_object());
  if (!object) {
    SERVICE_LOG(LOG_ERR, "Failed to create json object for service [%s]", service);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // A layer that parses to an array or a scalar fails the load; for upper layers the file is also
  // deleted, so their next load yields an empty object.
  if (!json_object_is_type(object.get(), json_type_object)) {
    if (layer != KLIB_SERVICECFG_LAYER_DEFAULT) {
      SERVICE_LOG(LOG_ERR,
                  "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                  service, layer, path);
      unlink(path);
    } else {
      SERVICE_LOG(LOG_ERR, "Incorrect object format on service [%s]", service);
    }
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return nullptr;
  }
  // The default layer is checked against the schema by reading the file a second time; a default
  // file that did not parse gets an empty object above but then fails here as "not a json format
  // file", so it still gives null.
  if (layer == KLIB_SERVICECFG_LAYER_DEFAULT && KLIBServicecfgValidate(path, nullptr) != 0) {
    SERVICE_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
    return nullptr;
  }
  return object.release();
}

// Lays every top-level key of upper over base.
void Merge(json_object *base, json_object *upper) {
  // The merge is shallow: a nested object in upper replaces the whole object in base. With default
  // init_job_map {"upstart":[…],"sysv":[…]} and override init_job_map {"sysv":[…]}, the merged
  // init_job_map holds only sysv. json_object_get adds a reference, so the value is shared with
  // upper and survives its release.
  json_object_object_foreach(upper, key, value) {
    json_object_object_del(base, key);
    json_object_object_add(base, key, json_object_get(value));
  }
}

// Runs use(object) on the merged view (layer -1) or one layer of a service,
// at the C boundary; -1 when the object cannot be had.
template <typename Use>
int WithObject(const char *service, int layer, Use &&use) {
  // A negative layer selects the merged view. The object is released when the lambda returns, so
  // use gets a borrowed pointer it must not keep; its return value becomes the result.
  return AtBoundary(-1, [&] {
    JsonPtr object(layer < 0 ? KLIBServicecfgRootObjectGet(service)
                             : KLIBServicecfgTypeObjectGet(service, layer));
    if (!object) {
      if (layer > 0)
        SERVICE_LOG(LOG_ERR, "Failed to get json object for set service config info");
      return -1;
    }
    return use(object.get());
  });
}

// The string value of a top-level key: 1 copied, 0 absent, -1 not a string.
int StringOf(json_object *root, const char *key, char *buf, int size) {
  // snprintf truncates to size-1 bytes and always terminates when size is positive; "pause" just
  // fits in a 6-byte buffer.
  json_object *value = nullptr;
  if (!json_object_object_get_ex(root, key, &value))
    return 0;
  if (!json_object_is_type(value, json_type_string)) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(value));
  return 1;
}

// Checks one schema row against a parsed descriptor; false after printing
// why into message.
bool CheckRow(json_object *root, const KLIB_SERVICECFG_KEY_ROW &row, printbuf *message) {
  // A missing parent skips an optional row but fails a required one. A parent that exists but is
  // not an object fails even an optional row. A present array must be non-empty, so
  // "required_resource": {"volume": []} fails although volume is optional.
  json_object *parent = root;
  if (row.szParent != nullptr) {
    if (!json_object_object_get_ex(root, row.szParent, &parent)) {
      if (row.blOptional)
        return true;
      sprintbuf(message, "required object [%s] is not exist", row.szParent);
      return false;
    }
    if (!json_object_is_type(parent, json_type_object)) {
      sprintbuf(message, "[%s] is not a json type object", row.szParent);
      return false;
    }
  }
  json_object *value = nullptr;
  if (!json_object_object_get_ex(parent, row.szKey, &value)) {
    if (row.blOptional)
      return true;
    sprintbuf(message, "required key [%s] not exist", row.szKey);
    return false;
  }
  if (!json_object_is_type(value, row.type)) {
    sprintbuf(message, "[%s] json type is not correct", row.szKey);
    return false;
  }
  if (row.type == json_type_array && json_object_array_length(value) == 0) {
    sprintbuf(message, "[%s] json array is empty", row.szKey);
    return false;
  }
  return true;
}

// The message is reset and prefixed with the path, and only the first failing check is appended,
// e.g. "<path>: required key [auto_start] not exist".
int ValidateInto(const char *path, printbuf *message) {
  printbuf_reset(message);
  sprintbuf(message, "%s: ", path);
  // Checking access first separates a missing file (wrong file) from an unreadable one (syscall
  // failed) before the content is looked at.
  if (access(path, R_OK) != 0) {
    if (errno == ENOENT) {
      sprintbuf(message, "not found config file.");
      KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    } else {
      sprintbuf(message, "not accessable config file.");
      KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    }
    return -1;
  }
  std::string text;
  // A path that is present but is not a regular file reads as missing and is reported like
  // unparsable content.
  JsonPtr root = ReadWhole(path, &text) == ReadResult::kRead ? Parse(text) : nullptr;
  if (!root) {
    sprintbuf(message, "is not a json format file.");
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  for (const KLIB_SERVICECFG_KEY_ROW *row = KLIB_SERVICECFG_KEY; row->szKey != nullptr; ++row) {
    if (!CheckRow(root.get(), *row, message)) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The layer number is a direct index into kFormats, so only 0, 1 and 2 are accepted; the name must
// pass IsSafeName.
int KLIBServicecfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath) {
  static const char *const kFormats[] = {KLIB_SERVICECFG_DEFAULT_DIR "/%s.cfg",
                                         KLIB_SERVICECFG_OVERRIDE_DIR "/%s.cfg",
                                         KLIB_SERVICECFG_RUNTIME_DIR "/%s.cfg"};
  if (szServ == nullptr || szPath == nullptr || cbPath <= 0 || layer < 0 || layer > 2 ||
      !IsSafeName(szServ)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  snprintf(szPath, static_cast<size_t>(cbPath), kFormats[layer], szServ);
  return 0;
}

json_object *KLIBServicecfgTypeObjectGet(const char *szServ, int layer) {
  // The object returned belongs to the caller, who must release it.
  return AtBoundary<json_object *>(nullptr, [&] { return LoadLayer(szServ, layer); });
}

json_object *KLIBServicecfgRootObjectGet(const char *szServ) {
  return AtBoundary<json_object *>(nullptr, [&]() -> json_object * {
    // Only the default layer is required; an upper layer that fails to load, including one just
    // deleted for not being an object, is skipped and the merge goes on.
    JsonPtr root(LoadLayer(szServ, KLIB_SERVICECFG_LAYER_DEFAULT));
    if (!root)
      return nullptr;
    // Override is merged before runtime, so with auto_start "yes" in default, "no" in override and
    // none in runtime, the merged value is "no".
    for (int layer : {KLIB_SERVICECFG_LAYER_OVERRIDE, KLIB_SERVICECFG_LAYER_RUNTIME}) {
      JsonPtr upper(LoadLayer(szServ, layer));
      if (upper)
        Merge(root.get(), upper.get());
    }
    return root.release();
  });
}

int KLIBServicecfgObjectWrite(const char *szPath, json_object *pObj) {
  if (szPath == nullptr || pObj == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    std::string path(szPath);
    size_t slash = path.rfind('/');
    // 7 is the length of the ".XXXXXX" suffix that ReplaceFile adds; the temporary name plus its
    // NUL must fit in kPathSize, so a path of 4088 characters (4088 + 7 = 4095) is refused. A path
    // with no slash is refused because its directory cannot be derived.
    if (slash == std::string::npos || path.size() + 7 >= kPathSize) {
      SERVICE_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    // A file directly under the root, such as "/x.cfg", has its slash at 0 and gets "/" as its
    // directory.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    // The directory is created when missing; an existing one (EEXIST) is not an error.
    if (KORRFSMkdirP(folder.c_str(), nullptr, 0, 0, 0, 0755) != 0 && errno != EEXIST) {
      SERVICE_LOG(LOG_ERR, "KORRFSMkdirP(%s) failed(%m)[0x%04X %s:%d]", folder.c_str(),
                  SERVICE_ERR_ARGS);
      return -1;
    }
    // The pretty-printed string belongs to pObj, so it must be written before pObj is changed or
    // released.
    const char *text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (text == nullptr) {
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return -1;
    }
    return korr::services::ReplaceFile(path, text, 0644) ? 0 : -1;
  });
}

// The object replaces the whole layer file; the name and layer are checked through the path
// lookup.
int KLIBServicecfgRootObjectSet(const char *szServ, json_object *pObj, int layer) {
  char path[kPathSize];
  if (pObj == nullptr || KLIBServicecfgConfigPathGet(layer, szServ, path, sizeof(path)) != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBServicecfgObjectWrite(path, pObj);
}

int KLIBServicecfgValidate(const char *szPath, struct printbuf *pMsg) {
  if (szPath == nullptr) {
    // With a null path the message, when a buffer is given, names the function instead of a file.
    if (pMsg != nullptr) {
      printbuf_reset(pMsg);
      sprintbuf(pMsg, "%s Bad Parameters.", "KLIBServicecfgValidate");
    }
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    if (pMsg != nullptr)
      return ValidateInto(szPath, pMsg);
    // Without a caller buffer the checks still need somewhere to write their reasons, so a private
    // buffer is used and freed, and only the result is returned.
    printbuf *own = printbuf_new();
    if (own == nullptr) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    int result = ValidateInto(szPath, own);
    printbuf_free(own);
    return result;
  });
}

// Appends the full path of every valid default-layer descriptor to the caller's list. Enumerating
// also moves each invalid ".cfg" file into the error directory, so it drops out of every later
// listing.
int KLIBServicecfgEnum(KLIBSZLIST **ppList) {
  if (!korr::services::ListArgument(ppList))
    return -1;
  return AtBoundary(-1, [&] {
    List names;
    if (!names)
      return -1;
    int listed =
        KLIBCFileEnumDir(KLIB_SERVICECFG_DEFAULT_DIR, nullptr, names.out(), KLIBC_FILE_ENUM_FILE);
    if (listed < 0)
      return -1;
    printbuf *message = printbuf_new();
    if (message == nullptr) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    // The owner frees the message buffer on every return, including a failed push.
    std::unique_ptr<printbuf, void (*)(printbuf *)> owner(message, printbuf_free);
    for (const std::string &name : korr::services::Items(names.get())) {
      // A file named just ".cfg" passes the suffix test, but its empty stem then fails IsSafeName.
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cfg") != 0)
        continue;
      // A file whose name is no service name could never be addressed.
      if (!IsSafeName(name.substr(0, name.size() - 4).c_str()))
        continue;
      char path[256];
      snprintf(path, sizeof(path), KLIB_SERVICECFG_DEFAULT_DIR "/%s", name.c_str());
      if (ValidateInto(path, message) == 0) {
        if (KLIBCSzListPush(ppList, path) < 0)
          return -1;
        continue;
      }
      // The result of mkdir is ignored: an existing error directory is the usual case, and a real
      // failure shows up when the rename fails.
      mkdir(KLIB_SERVICECFG_ERROR_DIR, 0755);
      char moved[256];
      snprintf(moved, sizeof(moved), KLIB_SERVICECFG_ERROR_DIR "/%s", name.c_str());
      if (rename(path, moved) != 0)
        SERVICE_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, moved, errno);
    }
    return 0;
  });
}

int KLIBServiceEnum(KLIBSZLIST **ppList) {
  if (!korr::services::ListArgument(ppList))
    return -1;
  return AtBoundary(-1, [&] {
    List paths;
    if (!paths || KLIBServicecfgEnum(paths.out()) != 0)
      return -1;
    for (const std::string &path : korr::services::Items(paths.get())) {
      // Paths come from KLIBServicecfgEnum, so each ends in ".cfg" with a non-empty stem and the
      // subtraction cannot underflow: "<dir>/nfs.cfg" gives "nfs.cfg" and then "nfs". Names are
      // capped at 254 characters.
      std::string name = path.substr(path.rfind('/') + 1);
      name = name.substr(0, std::min<size_t>(name.size() - 4, 254));
      if (KLIBCSzListPush(ppList, name.c_str()) < 0)
        return -1;
    }
    return 0;
  });
}

int KLIBServicecfgInfoGet(const char *szServ, int key, KLIBSZLIST **ppList) {
  const KeyGroup *group = FindKeyGroup(key);
  if (group == nullptr || szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Reads the merged view, so a group comes from whichever layer last set its parent object. A
  // missing parent, key or array adds nothing and returns 0; a parent that is not an object is an
  // error.
  return WithObject(szServ, -1, [&](json_object *root) {
    json_object *parent = root;
    if (group->parent != nullptr) {
      if (!json_object_object_get_ex(root, group->parent, &parent))
        return 0;
      if (!json_object_is_type(parent, json_type_object)) {
        KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
        return -1;
      }
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(parent, group->key, &array) ||
        !json_object_is_type(array, json_type_array))
      return 0;
    size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
      json_object *item = json_object_array_get_idx(array, i);
      // Items that are not strings are skipped rather than failing the whole group.
      if (!json_object_is_type(item, json_type_string))
        continue;
      if (!korr::services::PushUnique(ppList, json_object_get_string(item)))
        return -1;
    }
    return 0;
  });
}

int KLIBServicecfgInfoSet(const char *szServ, int key, KLIBSZLIST *pList) {
  const KeyGroup *group = FindKeyGroup(key);
  if (group == nullptr || szServ == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Only the group's own layer is loaded, not the merged view, so values from other layers are
  // never copied into it. Because Merge replaces whole top-level keys, the parent object written
  // here stands in the merged view for the lower layers' object of the same name.
  return WithObject(szServ, group->layer, [&](json_object *layer) {
    json_object *parent = layer;
    if (group->parent != nullptr) {
      if (!json_object_object_get_ex(layer, group->parent, &parent) ||
          !json_object_is_type(parent, json_type_object)) {
        parent = json_object_new_object();
        if (parent == nullptr || json_object_object_add(layer, group->parent, parent) != 0) {
          KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
          return -1;
        }
      }
    }
    // The key is removed first so that an empty list clears it. With override
    // {"required_resource":{"volume":["a"]}} and an empty list for volume, both volume and the
    // then-empty required_resource go, and the override file is written as {}.
    json_object_object_del(parent, group->key);
    std::vector<std::string> items = korr::services::Items(pList);
    // An emptied parent object is dropped too, so that the lower layers'
    // object shows through again.
    if (items.empty() && parent != layer && json_object_object_length(parent) == 0)
      json_object_object_del(layer, group->parent);
    if (!items.empty()) {
      json_object *array = json_object_new_array();
      if (array == nullptr || json_object_object_add(parent, group->key, array) != 0) {
        json_object_put(array);
        KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
      }
      for (const std::string &item : items) {
        if (json_object_array_add(array, json_object_new_string(item.c_str())) != 0) {
          KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
          return -1;
        }
      }
    }
    // The layer is written back whole, even when nothing in it changed.
    return KLIBServicecfgRootObjectSet(szServ, layer, group->layer);
  });
}

int KLIBServicecfgInfoFind(const char *szServ, const char *szItem, int key) {
  if (szItem == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  List list;
  if (!korr::services::GroupItems(szServ, key, &list))
    return -1;
  // Returns 1 when the item is in the merged group, 0 when it is not, and -1 when the group cannot
  // be read.
  return korr::services::Contains(list.get(), szItem) ? 1 : 0;
}

int KLIBServicecfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
  if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Returns 1 when the value was copied, 0 when the key is absent from every layer, and -1 on
  // error or when the value is not a string.
  return WithObject(szServ, -1,
                    [&](json_object *root) { return StringOf(root, szKey, szBuf, cbBuf); });
}

int KLIBServicecfgStringValueSet(const char *szServ, const char *szKey, const char *szValue,
                                 int layer) {
  if (szServ == nullptr || szKey == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A null value only removes the key from this layer; a lower layer's value for that key then
  // shows again in the merged view.
  return WithObject(szServ, layer, [&](json_object *object) {
    json_object_object_del(object, szKey);
    if (szValue != nullptr &&
        json_object_object_add(object, szKey, json_object_new_string(szValue)) != 0) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    return KLIBServicecfgRootObjectSet(szServ, object, layer);
  });
}

int KLIBServicecfgRunKeyGet(const char *szServ, int *pRunKey) {
  if (szServ == nullptr || pRunKey == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return WithObject(szServ, -1, [&](json_object *root) {
    // Six bytes hold up to five characters, enough for "yes", "no" and "pause"; a longer value is
    // truncated, matches none of them and is reported as bad content.
    char autoStart[6] = "";
    char pause[6] = "";
    int found = StringOf(root, "auto_start", autoStart, sizeof(autoStart));
    if (found <= 0) {
      if (found == 0)
        KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return -1;
    }
    // A pause value that is not a string counts as absent, so auto_start "yes" then gives ON.
    if (StringOf(root, "pause", pause, sizeof(pause)) < 0)
      pause[0] = '\0';
    // auto_start "yes" gives PAUSE only when pause is exactly "yes"; a missing pause gives ON.
    if (strcmp(autoStart, "yes") == 0) {
      *pRunKey = strcmp(pause, "yes") == 0 ? KLIB_SERVICE_RUNKEY_PAUSE : KLIB_SERVICE_RUNKEY_ON;
      return 0;
    }
    if (strcmp(autoStart, "no") == 0) {
      *pRunKey = KLIB_SERVICE_RUNKEY_OFF;
      return 0;
    }
    if (strcmp(autoStart, "pause") == 0) {
      *pRunKey = KLIB_SERVICE_RUNKEY_PAUSE;
      return 0;
    }
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  });
}

int KLIBServicecfgRunKeySet(const char *szServ, int runKey) {
  const char *pause = nullptr;
  switch (runKey) {
    case KLIB_SERVICE_RUNKEY_ON: {
      // Turning a service on while its custom group has entries keeps it paused: with custom
      // ["x"], auto_start "yes" goes to override and pause "yes" to runtime, and
      // KLIBServicecfgRunKeyGet then reads PAUSE.
      int reasons = KLIBServiceIsContainCustomReason(szServ);
      if (reasons < 0)
        return -1;
      pause = reasons > 0 ? "yes" : "no";
      break;
    }
    // OFF leaves pause as it is; KLIBServicecfgRunKeyGet ignores pause once auto_start is "no".
    case KLIB_SERVICE_RUNKEY_OFF:
      break;
    case KLIB_SERVICE_RUNKEY_PAUSE:
      pause = "yes";
      break;
    default:
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
  }
  const char *autoStart = runKey == KLIB_SERVICE_RUNKEY_OFF ? "no" : "yes";
  // auto_start is written before pause, so a failed pause write leaves the new auto_start already
  // in the override layer.
  if (KLIBServicecfgStringValueSet(szServ, "auto_start", autoStart, KLIB_SERVICECFG_LAYER_OVERRIDE))
    return -1;
  if (pause != nullptr &&
      KLIBServicecfgStringValueSet(szServ, "pause", pause, KLIB_SERVICECFG_LAYER_RUNTIME) != 0)
    return -1;
  return 0;
}

int KLIBServiceIsContainCustomReason(const char *szServ) {
  if (szServ == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  List list;
  if (!korr::services::GroupItems(szServ, KLIB_SERVICECFG_CUSTOM, &list))
    return -1;
  // The custom group is the top-level "custom" key of the merged view; only non-empty entries
  // count.
  return korr::services::Items(list.get()).empty() ? 0 : 1;
}

int KLIBServicecfgActionHookGet(const char *szServ, int action, char *szBuf, int cbBuf) {
  // Action 4 maps to stop_hook just as action 1 does.
  static const char *const kHooks[] = {"start_hook", "stop_hook", "restart_hook", "reload_hook",
                                       "stop_hook"};
  // A zero buffer size passes this check but is refused by KLIBServicecfgStringValueGet.
  if (action < 0 || action > 4 || cbBuf < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBServicecfgStringValueGet(szServ, kHooks[action], szBuf, cbBuf);
}

int KLIBServicecfgStatusHookGet(const char *szServ, char *szBuf, int cbBuf) {
  return KLIBServicecfgStringValueGet(szServ, "status_hook", szBuf, cbBuf);
}

int KLIBServicecfgGlobalConfGet(const char *szKey, const char *szParent, KLIBSZLIST **ppList) {
  if (szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Unlike the layer files, a missing global file is an error (bad content). Missing parent or key
  // objects add nothing and return 0, and unlike KLIBServicecfgInfoGet duplicates are appended as
  // they come.
  return AtBoundary(-1, [&] {
    std::string text;
    JsonPtr root =
        ReadWhole(KLIB_SERVICECFG_GLOBAL_FILE, &text) == ReadResult::kRead ? Parse(text) : nullptr;
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    json_object *parent = root.get();
    if (szParent != nullptr && (!json_object_object_get_ex(root.get(), szParent, &parent) ||
                                !json_object_is_type(parent, json_type_object)))
      return 0;
    json_object *array = nullptr;
    if (!json_object_object_get_ex(parent, szKey, &array) ||
        !json_object_is_type(array, json_type_array))
      return 0;
    size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
      json_object *item = json_object_array_get_idx(array, i);
      if (json_object_is_type(item, json_type_string) &&
          KLIBCSzListPush(ppList, json_object_get_string(item)) < 0)
        return -1;
    }
    return 0;
  });
}

}  // extern "C"

namespace {

// The value rules of the classification keys: exactly "yes" is true, except
// for "is_application", which only "no" makes false.
int Classified(const char *service, const char *key, bool absentMeansYes) {
  if (service == nullptr)
    return 0;
  char value[32] = "";
  // Values longer than 31 characters are truncated before they are compared.
  int found = KLIBServicecfgStringValueGet(service, key, value, sizeof(value));
  // A descriptor that cannot be read, or a value that is not a string, gives 0 for both kinds of
  // key, so such a service does not count as an application either.
  if (found < 0)
    return 0;
  if (absentMeansYes)
    return found == 0 || strcmp(value, "no") != 0 ? 1 : 0;
  return found == 1 && strcmp(value, "yes") == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int KLIBServiceIsApp(const char *szService) {
  return Classified(szService, "is_application", true);
}

int KLIBServiceIsFileProtocol(const char *szService) {
  return Classified(szService, "is_file_protocol", false);
}

int KLIBServiceIsHostnameSensitive(const char *szService) {
  return Classified(szService, "hostname_sensitive", false);
}

int KLIBServiceIsIpSensitive(const char *szService) {
  return Classified(szService, "ip_sensitive", false);
}

int KLIBServiceIsMtuSensitive(const char *szService) {
  return Classified(szService, "mtu_sensitive", false);
}

// The result is the list's count after the pushes, which includes any entries the caller's list
// already held.
int KLIBServiceListByType(int typeMask, KLIBSZLIST **ppList) {
  using Test = int (*)(const char *);
  static const struct {
    int bit;
    Test test;
  } kTests[] = {
      {KLIB_SERVICE_TYPE_IP_SENSITIVE, KLIBServiceIsIpSensitive},
      {KLIB_SERVICE_TYPE_MTU_SENSITIVE, KLIBServiceIsMtuSensitive},
      {KLIB_SERVICE_TYPE_HOSTNAME_SENSITIVE, KLIBServiceIsHostnameSensitive},
      {KLIB_SERVICE_TYPE_FILE_PROTOCOL, KLIBServiceIsFileProtocol},
      {KLIB_SERVICE_TYPE_APPLICATION, KLIBServiceIsApp},
  };
  if (!korr::services::ListArgument(ppList))
    return -1;
  return AtBoundary(-1, [&] {
    List services;
    // Listing names goes through KLIBServicecfgEnum, so this call also moves invalid descriptors
    // into the error directory.
    if (!korr::services::ServiceNames(&services))
      return -1;
    for (const std::string &service : korr::services::Items(services.get())) {
      for (const auto &test : kTests) {
        // A service is added once, at the first test its mask bit selects and it passes; with IP
        // and APPLICATION set, an ip_sensitive "yes" service is pushed and the application test is
        // not run for it.
        if ((typeMask & test.bit) != 0 && test.test(service.c_str()) == 1) {
          if (KLIBCSzListPush(ppList, service.c_str()) < 0)
            return -1;
          break;
        }
      }
    }
    return (*ppList)->count;
  });
}

}  // extern "C"
