// Account information by id and by substring: the users and groups of every
// directory as the system's name service gives them, read with getpwent_r /
// getgrent_r (the same records `getent passwd` and `getent group` show).
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "korr/error.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

// Local users with ids below this, and local groups below it other than 100 and 101, are left out
// of listings and id lookups. Accounts of other types are listed whatever their id.
constexpr unsigned kFirstLocalId = 1024;

// The name service's walks keep state of their own: one walk at a time.
std::mutex walk_mutex;

// Copies at most size - 1 bytes and always ends the buffer with a terminator, cutting longer text:
// with size 4, "abcdef" becomes "abc". size must be at least 1.
void CopyCut(char *buffer, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

bool IsListedUser(int type, uid_t uid) {
  return type != AUTH_LOCAL || uid >= kFirstLocalId;
}

bool IsListedGroup(int type, gid_t gid) {
  return type != AUTH_LOCAL || gid >= kFirstLocalId || gid == 100 || gid == 101;
}

// True when substring occurs anywhere in name, ignoring case. A null or empty substring matches
// every name, even an empty one.
bool HoldsCaseless(const char *name, const char *substring) {
  if (substring == nullptr || *substring == '\0')
    return true;
  size_t n = strlen(substring);
  for (const char *p = name; *p != '\0'; ++p) {
    if (strncasecmp(p, substring, n) == 0)
      return true;
  }
  return false;
}

bool NoIdOnDemand(int type) {
  // For accounts that are not local, true while a file exists at the path FailMarkerPath gives for
  // "KLIBAccountInfoNoId"; the enumerations then report KLIB_ACCOUNT_NO_ID instead of the id.
  return type != AUTH_LOCAL &&
         access(korr::platform::FailMarkerPath("KLIBAccountInfoNoId").c_str(), F_OK) == 0;
}

void FillUser(const struct passwd &entry, KLIBUSERINFO *info) {
  // The type comes from KORRGetAuthType on the name. The description is the gecos field, or empty
  // when that is null, and both strings are cut to fit the buffers.
  info->type = KORRGetAuthType(entry.pw_name);
  info->uid = entry.pw_uid;
  CopyCut(info->szName, sizeof info->szName, entry.pw_name);
  CopyCut(info->szDesc, sizeof info->szDesc, entry.pw_gecos != nullptr ? entry.pw_gecos : "");
}

void FillGroup(const struct group &entry, KLIBGROUPINFO *info) {
  info->type = KORRGetAuthType(entry.gr_name);
  info->gid = entry.gr_gid;
  CopyCut(info->szName, sizeof info->szName, entry.gr_name);
  info->szDesc[0] = '\0';
  char *desc = nullptr;
  // Each group's description is read fresh and the returned buffer freed here; on a nonzero return
  // the description stays empty.
  if (KORRGroupDescGet(entry.gr_name, &desc, nullptr) == 0) {
    CopyCut(info->szDesc, sizeof info->szDesc, desc);
    free(desc);
  }
}

// Lookups by id walk the name service once and keep an index while the
// account file stays the same (inode, size, times). Times are coarse: an
// index of a file modified within the last two seconds is not reused, as the
// file may change again without another time.
template <typename Record>
struct IdIndex {
  // The stat of the file when byId was last built, compared field by field in Find.
  struct stat status {};
  bool reusable = false;
  std::unordered_map<uint32_t, Record> byId;

  template <typename Build>
  const Record *Find(const char *path, uint32_t id, Build &&build) {
    struct stat now {};
    if (stat(path, &now) != 0)
      return nullptr;
    // Every field must match to the nanosecond; one differing field rebuilds the index.
    bool same = reusable && now.st_ino == status.st_ino && now.st_dev == status.st_dev &&
                now.st_size == status.st_size && now.st_mtim.tv_sec == status.st_mtim.tv_sec &&
                now.st_mtim.tv_nsec == status.st_mtim.tv_nsec &&
                now.st_ctim.tv_sec == status.st_ctim.tv_sec &&
                now.st_ctim.tv_nsec == status.st_ctim.tv_nsec;
    if (!same) {
      byId.clear();
      if (!build(byId))
        return nullptr;
      // status is recorded only after a successful build.
      status = now;
      // Judged at build time: a build at second 100 of a file modified at second 99 sets false, so
      // the next call rebuilds even if nothing changed.
      reusable = time(nullptr) - now.st_mtim.tv_sec >= 2;
    }
    auto found = byId.find(id);
    // The pointer leads into byId and holds only until a later Find rebuilds, so callers copy the
    // record while they hold walk_mutex.
    return found != byId.end() ? &found->second : nullptr;
  }
};

// The page of a walk: which match is delivered, and whether to go on.
struct Page {
  long long offset;
  long long limit;
  long long matches = 0;
  // Wants is true for the matches numbered offset through offset + limit - 1, counting from 0; a
  // negative limit takes every match from offset on. With offset 10 and limit 5, matches 10 to 14
  // are delivered, while matches keeps counting all of them.
  bool Wants() const { return matches >= offset && (limit < 0 || matches < offset + limit); }
};

// Walks the name service for the page's records (under the walk lock), then
// calls back with the walk ended and the lock released: a callback may look
// accounts up itself.
template <typename Info, typename Walk>
int EnumPage(int offset, int limit, int (*callback)(const Info *, int, void *), void *pContext,
             Walk &&walk) {
  if (offset < 0 || callback == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Page page{offset, limit};
  std::vector<Info> records;
  {
    std::lock_guard<std::mutex> hold(walk_mutex);
    if (!walk(page, records)) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // The index passed is offset + i, the record's place among all matches. A negative callback
    // result stops delivery and fails the call, after the earlier records were already delivered.
    if (callback(&records[i], static_cast<int>(offset + static_cast<long long>(i)), pContext) < 0) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
  }
  // Returns the number of matches in the whole walk, not just the page, capped at INT_MAX.
  return page.matches > INT_MAX ? INT_MAX : static_cast<int>(page.matches);
}

}  // namespace

extern "C" int KLIBUserInfoEnumBySubstr(int mask, int, int offset, int limit, const char *szSubstr,
                                        int, KLIBUSERINFO_CB callback, void *pContext) {
  if (korr::platform::StandInCall("KLIBUserInfoEnumBySubstr",
                                  {std::to_string(mask), std::to_string(offset),
                                   std::to_string(limit), szSubstr != nullptr ? szSubstr : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // mask selects the account types by bit, and the unnamed int parameters are ignored.
  return EnumPage<KLIBUSERINFO>(
      offset, limit, callback, pContext, [&](Page &page, std::vector<KLIBUSERINFO> &records) {
        // getpwent_r points entry's strings into buffer; a record that needs more than 16384 bytes
        // gives ERANGE and fails the walk.
        std::vector<char> buffer(16384);
        struct passwd entry, *found = nullptr;
        int result = 0;
        setpwent();
        while ((result = getpwent_r(&entry, buffer.data(), buffer.size(), &found)) == 0) {
          int type = KORRGetAuthType(entry.pw_name);
          if ((type & mask) == 0 || !IsListedUser(type, entry.pw_uid) ||
              !HoldsCaseless(entry.pw_name, szSubstr))
            continue;
          if (page.Wants()) {
            records.emplace_back();
            FillUser(entry, &records.back());
            if (NoIdOnDemand(type))
              records.back().uid = KLIB_ACCOUNT_NO_ID;
          }
          ++page.matches;
        }
        endpwent();
        // Only ENOENT marks the normal end of the walk; any other result fails the call.
        return result == ENOENT;
      });
}

extern "C" int KLIBGroupInfoEnumBySubstr(int mask, int, int offset, int limit, const char *szSubstr,
                                         int, KLIBGROUPINFO_CB callback, void *pContext) {
  if (korr::platform::StandInCall("KLIBGroupInfoEnumBySubstr",
                                  {std::to_string(mask), std::to_string(offset),
                                   std::to_string(limit), szSubstr != nullptr ? szSubstr : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  return EnumPage<KLIBGROUPINFO>(
      offset, limit, callback, pContext, [&](Page &page, std::vector<KLIBGROUPINFO> &records) {
        // Same walk as for users, over getgrent_r, with room for a 65536-byte record.
        std::vector<char> buffer(65536);
        struct group entry, *found = nullptr;
        int result = 0;
        setgrent();
        while ((result = getgrent_r(&entry, buffer.data(), buffer.size(), &found)) == 0) {
          int type = KORRGetAuthType(entry.gr_name);
          if ((type & mask) == 0 || !IsListedGroup(type, entry.gr_gid) ||
              !HoldsCaseless(entry.gr_name, szSubstr))
            continue;
          if (page.Wants()) {
            records.emplace_back();
            FillGroup(entry, &records.back());
            if (NoIdOnDemand(type))
              records.back().gid = KLIB_ACCOUNT_NO_ID;
          }
          ++page.matches;
        }
        endgrent();
        return result == ENOENT;
      });
}

// Looks up pInfo->uid and on success overwrites the whole of *pInfo with the indexed record.
// IsListedUser applies, so a local uid below 1024 is not found.
extern "C" int UserInfoFromUid(KLIBUSERINFO *pInfo) {
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall("UserInfoFromUid", {std::to_string(pInfo->uid)})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // One index for the process, read and rebuilt only under walk_mutex.
  static IdIndex<KLIBUSERINFO> index;
  std::lock_guard<std::mutex> hold(walk_mutex);
  // Whether the index is reused depends on /etc/passwd alone, although it holds users from every
  // source the walk returns.
  const KLIBUSERINFO *found = index.Find("/etc/passwd", pInfo->uid, [](auto &byId) {
    std::vector<char> buffer(16384);
    struct passwd entry, *next = nullptr;
    int result = 0;
    setpwent();
    while ((result = getpwent_r(&entry, buffer.data(), buffer.size(), &next)) == 0) {
      KLIBUSERINFO info;
      FillUser(entry, &info);
      if (IsListedUser(info.type, info.uid))
        byId.emplace(info.uid, info);  // the first account of an id
    }
    endpwent();
    return result == ENOENT;
  });
  if (found == nullptr) {
    KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
    return -1;
  }
  *pInfo = *found;
  return 0;
}

// Fills the type, name and description of *pInfo for pInfo->gid; its other fields keep the values
// passed in.
extern "C" int GroupInfoFromGid(KLIBGROUPINFO *pInfo) {
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall("GroupInfoFromGid", {std::to_string(pInfo->gid)})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Names and ids from the index; the description read fresh.
  struct Group {
    int type;
    std::string name;
  };
  static IdIndex<Group> index;
  // Name and type are copied out under the lock, so the pointer Find returns is not used after the
  // lock is released.
  std::string name;
  int type = 0;
  {
    std::lock_guard<std::mutex> hold(walk_mutex);
    const Group *found = index.Find("/etc/group", pInfo->gid, [](auto &byId) {
      std::vector<char> buffer(65536);
      struct group entry, *next = nullptr;
      int result = 0;
      setgrent();
      while ((result = getgrent_r(&entry, buffer.data(), buffer.size(), &next)) == 0) {
        int kind = KORRGetAuthType(entry.gr_name);
        if (IsListedGroup(kind, entry.gr_gid))
          byId.emplace(entry.gr_gid, Group{kind, entry.gr_name});
      }
      endgrent();
      return result == ENOENT;
    });
    if (found != nullptr) {
      name = found->name;
      type = found->type;
    }
  }
  // An empty name counts as not found.
  if (name.empty()) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  pInfo->type = type;
  CopyCut(pInfo->szName, sizeof pInfo->szName, name.c_str());
  pInfo->szDesc[0] = '\0';
  char *desc = nullptr;
  // The description is looked up after the lock is released, using the name as cut to fit szName.
  if (KORRGroupDescGet(pInfo->szName, &desc, nullptr) == 0) {
    CopyCut(pInfo->szDesc, sizeof pInfo->szDesc, desc);
    free(desc);
  }
  return 0;
}
