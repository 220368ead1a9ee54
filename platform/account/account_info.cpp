// Account information by id and by substring: the users and groups of every
// directory as the system's name service gives them, read with getpwent_r /
// getgrent_r (the same records `getent passwd` and `getent group` show).
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korr/error.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

// Local accounts with an id below this are left out of both walks and lookups. Accounts of any
// other type are listed whatever their id.
constexpr unsigned kFirstLocalId = 1024;

// The name service's walks keep state of their own: one walk at a time.
std::mutex walk_mutex;

// Copies at most size - 1 bytes and always writes the terminator, so size must be at least 1. With
// size 4, "abcdef" becomes "abc".
void CopyCut(char *buffer, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Only AUTH_LOCAL users are filtered by id: a local uid 1000 is hidden and a local uid 1024 is
// shown. Every other type passes.
bool IsListedUser(int type, uid_t uid) {
  return type != AUTH_LOCAL || uid >= kFirstLocalId;
}

bool IsListedGroup(int type, gid_t gid) {
  // Same rule as IsListedUser, except that the local gids 100 and 101 are listed as well.
  return type != AUTH_LOCAL || gid >= kFirstLocalId || gid == 100 || gid == 101;
}

bool HoldsCaseless(const char *name, const char *substring) {
  // A null or empty substring matches every name. Otherwise each start position of name is
  // compared caselessly over strlen(substring) bytes, so "Alice" holds "LIC".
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
  // Only non-local accounts can lose their id, and only while a file exists at the marker path.
  // Local accounts always keep theirs.
  return type != AUTH_LOCAL &&
         access(korr::platform::FailMarkerPath("KLIBAccountInfoNoId").c_str(), F_OK) == 0;
}

void FillUser(const struct passwd &entry, KLIBUSERINFO *info) {
  // The type comes from the account name. A null gecos field gives an empty description rather
  // than a null copy.
  info->type = KORRGetAuthType(entry.pw_name);
  info->uid = entry.pw_uid;
  CopyCut(info->szName, sizeof info->szName, entry.pw_name);
  CopyCut(info->szDesc, sizeof info->szDesc, entry.pw_gecos != nullptr ? entry.pw_gecos : "");
}

void FillGroup(const struct group &entry, KLIBGROUPINFO *info) {
  info->type = KORRGetAuthType(entry.gr_name);
  info->gid = entry.gr_gid;
  CopyCut(info->szName, sizeof info->szName, entry.gr_name);
  // The description is cleared first and stays empty when KORRGroupDescGet does not return 0. On
  // success, the text it handed back is freed here after the copy.
  info->szDesc[0] = '\0';
  char *desc = nullptr;
  if (KORRGroupDescGet(entry.gr_name, &desc, nullptr) == 0) {
    CopyCut(info->szDesc, sizeof info->szDesc, desc);
    free(desc);
  }
}

// The page of a walk: which match is delivered, and whether to go on.
struct Page {
  long long offset;
  long long limit;
  long long matches = 0;
  // Matches are numbered from 0 across the whole walk. Wants selects numbers offset to offset +
  // limit - 1, or every one from offset on when limit is negative. With offset 2 and limit 3,
  // matches 2, 3 and 4 reach the callback.
  bool Wants() const { return matches >= offset && (limit < 0 || matches < offset + limit); }
};

}  // namespace

extern "C" int KLIBUserInfoEnumBySubstr(int mask, int, int offset, int limit, const char *szSubstr,
                                        int, KLIBUSERINFO_CB callback, void *pContext) {
  // The call fails with OPEN_FAILED when StandInCall answers true for this name and these
  // arguments. A null substring is passed to it as an empty string.
  if (korr::platform::StandInCall("KLIBUserInfoEnumBySubstr",
                                  {std::to_string(mask), std::to_string(offset),
                                   std::to_string(limit), szSubstr != nullptr ? szSubstr : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (offset < 0 || callback == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // getpwent_r advances one process-wide passwd stream, so the lock covers everything from
  // setpwent to endpwent. The guard is destroyed after endpwent on each return path.
  std::lock_guard<std::mutex> hold(walk_mutex);
  Page page{offset, limit};
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  int result = 0;
  setpwent();
  // getpwent_r returns ENOENT at the normal end of the stream. Any other nonzero value, such as
  // ERANGE for a record larger than the 16384-byte buffer, ends the loop and fails the call below.
  while ((result = getpwent_r(&entry, buffer.data(), buffer.size(), &found)) == 0) {
    int type = KORRGetAuthType(entry.pw_name);
    if ((type & mask) == 0 || !IsListedUser(type, entry.pw_uid) ||
        !HoldsCaseless(entry.pw_name, szSubstr))
      continue;
    if (page.Wants()) {
      KLIBUSERINFO info;
      FillUser(entry, &info);
      if (NoIdOnDemand(type))
        info.uid = KLIB_ACCOUNT_NO_ID;
      // The second argument is the match's number in the whole walk, not in the page. A negative
      // callback result stops at once, and the stream is closed before the error is returned.
      if (callback(&info, static_cast<int>(page.matches), pContext) < 0) {
        endpwent();
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
      }
    }
    // Unwanted matches are counted too, which is what moves the walk toward the page's first
    // match.
    ++page.matches;
  }
  endpwent();
  if (result != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The result is the total number of matches, whether delivered or not, clamped to INT_MAX.
  return page.matches > INT_MAX ? INT_MAX : static_cast<int>(page.matches);
}

extern "C" int KLIBGroupInfoEnumBySubstr(int mask, int, int offset, int limit, const char *szSubstr,
                                         int, KLIBGROUPINFO_CB callback, void *pContext) {
  if (korr::platform::StandInCall("KLIBGroupInfoEnumBySubstr",
                                  {std::to_string(mask), std::to_string(offset),
                                   std::to_string(limit), szSubstr != nullptr ? szSubstr : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (offset < 0 || callback == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::lock_guard<std::mutex> hold(walk_mutex);
  Page page{offset, limit};
  // This walk mirrors the user walk over the group stream. The buffer also holds each record's
  // member list, and a record that does not fit makes getgrent_r return ERANGE.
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
      KLIBGROUPINFO info;
      FillGroup(entry, &info);
      if (NoIdOnDemand(type))
        info.gid = KLIB_ACCOUNT_NO_ID;
      if (callback(&info, static_cast<int>(page.matches), pContext) < 0) {
        endgrent();
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return -1;
      }
    }
    ++page.matches;
  }
  endgrent();
  if (result != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  return page.matches > INT_MAX ? INT_MAX : static_cast<int>(page.matches);
}

// pInfo->uid is the input. On success FillUser overwrites the whole record, and a local user below
// kFirstLocalId is reported not found, just as the walk would skip it.
extern "C" int UserInfoFromUid(KLIBUSERINFO *pInfo) {
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall("UserInfoFromUid", {std::to_string(pInfo->uid)})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  if (getpwuid_r(pInfo->uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || !IsListedUser(KORRGetAuthType(entry.pw_name), entry.pw_uid)) {
    KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
    return -1;
  }
  FillUser(entry, pInfo);
  return 0;
}

// pInfo->gid is the input. It is looked up and filtered the same way as in UserInfoFromUid, with
// GROUP_NOT_FOUND as the error.
extern "C" int GroupInfoFromGid(KLIBGROUPINFO *pInfo) {
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall("GroupInfoFromGid", {std::to_string(pInfo->gid)})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::vector<char> buffer(65536);
  struct group entry, *found = nullptr;
  if (getgrgid_r(pInfo->gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || !IsListedGroup(KORRGetAuthType(entry.gr_name), entry.gr_gid)) {
    KLIBC_ERR(KLIBC_ERR_GROUP_NOT_FOUND);
    return -1;
  }
  FillGroup(entry, pInfo);
  return 0;
}
