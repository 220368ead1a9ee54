// Extra-admin lists: one JSON file per category naming extra users and
// groups with administrator rights.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "account_db.h"
#include "base/io.h"
#include "core/file_rewrite.h"
#include "korr/group.h"
#include "korr/service.h"

namespace korr::accounts {
namespace {

using korr::core::Guarded;

// The category name is appended with no separator, so category "backup" gives
// /usr/korr/etc/extra-admin-backup.
constexpr char kExtraAdminPrefix[] = "/usr/korr/etc/extra-admin-";
// Key i belongs to argument i of both KORRGroupExtraAdminGet and KORRGroupExtraAdminSet, so this
// order must match their parameter order: local uids, local gids, directory uids, directory gids.
constexpr const char *kListKeys[] = {"local_uid", "local_gid", "directory_uid", "directory_gid"};
// The services of this class serve files and check administrator rights.
constexpr int kFileServiceType = 8;

// Dropping the root reference frees the whole tree, including each array added under it, when a
// JsonPtr goes out of scope.
struct JsonDeleter {
  void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// The list file of a category; false for a name that is empty or could
// leave the folder.
bool ListPath(const char *category, std::string *path) {
  if (category == nullptr || *category == '\0') {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szCategory && '\\0' != *szCategory");
    return false;
  }
  std::string_view name(category);
  // Any "/" or any ".." substring is refused, so the file stays directly in the prefix folder; a
  // name such as "a..b" is refused too.
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "category without \"/\" and \"..\"");
    return false;
  }
  *path = std::string(kExtraAdminPrefix) + category;
  // The 4096 limit counts the whole path, prefix included.
  if (path->size() >= 4096) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return false;
  }
  return true;
}

// The ids of one key: integers from 1 to the largest 32-bit id; anything
// else in the array (and a value that is no array) is left out, since 0
// ends the list in memory.
bool ReadList(json_object *root, const char *key, unsigned int **out) {
  json_object *array = nullptr;
  std::vector<unsigned int> ids;
  // A missing key or a value that is not an array yields an empty list, not an error.
  if (json_object_object_get_ex(root, key, &array) && json_object_is_type(array, json_type_array)) {
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
      json_object *item = json_object_array_get_idx(array, i);
      // Strings, doubles and nested values in the array are skipped without an error.
      if (!json_object_is_type(item, json_type_int))
        continue;
      const int64_t id = json_object_get_int64(item);
      // Zero and negatives are dropped because 0 is the terminator; values above UINT32_MAX would
      // not fit the unsigned output.
      if (id > 0 && id <= UINT32_MAX)
        ids.push_back(static_cast<unsigned int>(id));
    }
  }
  // The caller's *out is grown in place, so it must be null or come from malloc. On failure it
  // keeps its old value and owner. An empty list still gets one slot, holding only the 0.
  void *grown = realloc(*out, (ids.size() + 1) * sizeof(unsigned int));
  if (grown == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  auto *list = static_cast<unsigned int *>(grown);
  std::copy(ids.begin(), ids.end(), list);
  list[ids.size()] = 0;
  *out = list;
  return true;
}

// Writes text to a private copy beside path (mkstemp), syncs it and renames
// it over path; the copy is removed on failure.
int ReplaceFile(const std::string &path, std::string_view text) {
  std::string copy = path + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(copy.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  bool written = korr::io::WriteAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close runs even after an earlier failure, because it is evaluated before `written`; its own
  // error also counts as a failed write.
  written = close(fd) == 0 && written;
  // The temporary copy is unlinked, so a failed write leaves path untouched.
  if (!written) {
    unlink(copy.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // rename swaps the whole file in one step, so readers see either the old list or the new one.
  if (rename(copy.c_str(), path.c_str()) != 0) {
    unlink(copy.c_str());
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace korr::accounts

using namespace korr::accounts;

// Returns -1 for a bad category, 1 when every requested list was filled, and 0 otherwise. A null
// output pointer skips that list.
extern "C" int KORRGroupExtraAdminGet(const char *szCategory, unsigned int **ppLocalUids,
                                      unsigned int **ppLocalGids, unsigned int **ppDirectoryUids,
                                      unsigned int **ppDirectoryGids) {
  std::string path;
  if (!ListPath(szCategory, &path))
    return -1;
  return Guarded(0, [&] {
    // A category with no file returns 0 with the outputs untouched and no error code set.
    if (access(path.c_str(), F_OK) != 0)
      return 0;
    JsonPtr root(json_object_from_file(path.c_str()));
    if (root == nullptr) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return 0;
    }
    unsigned int **outs[] = {ppLocalUids, ppLocalGids, ppDirectoryUids, ppDirectoryGids};
    for (int i = 0; i < 4; ++i) {
      // Lists are filled in key order; a failure after the first leaves the earlier outputs
      // already replaced.
      if (outs[i] != nullptr && !ReadList(root.get(), kListKeys[i], outs[i]))
        return 0;
    }
    return 1;
  });
}

// Each input list is read up to its first 0. A null list is written as an empty array, so Set
// always writes all four keys.
extern "C" int KORRGroupExtraAdminSet(const char *szCategory, const unsigned int *pLocalUids,
                                      const unsigned int *pLocalGids,
                                      const unsigned int *pDirectoryUids,
                                      const unsigned int *pDirectoryGids) {
  std::string path;
  if (!ListPath(szCategory, &path))
    return -1;
  return Guarded(-1, [&] {
    JsonPtr root(json_object_new_object());
    if (root == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    const unsigned int *lists[] = {pLocalUids, pLocalGids, pDirectoryUids, pDirectoryGids};
    for (int i = 0; i < 4; ++i) {
      json_object *array = json_object_new_array();
      if (array == nullptr) {
        KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
      }
      for (const unsigned int *id = lists[i]; id != nullptr && *id != 0; ++id)
        json_object_array_add(array, json_object_new_int64(*id));
      json_object_object_del(root.get(), kListKeys[i]);
      json_object_object_add(root.get(), kListKeys[i], array);
    }
    // The text belongs to root and is freed with it, so it is copied into a std::string before
    // root goes out of scope.
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY);
    if (text == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (ReplaceFile(path, std::string(text) + "\n") != 0)
      return -1;
    // Reloads services of type 8 only after the new file is in place; the reload's result is not
    // checked.
    KLIBServiceTypeReload(kFileServiceType);
    return 0;
  });
}
