// Stand-in of the web file-manager library: path resolution through the
// share's record, the share list privilege from the share's access lists,
// and the switch to the user's identity.
#include "webfm/webfm.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korr/share.h"
#include "platform/call_log.h"

namespace {

// The code of the most recent failure, read by WfmLibGetErr. Success never resets it, so it may
// describe an earlier call.
int g_last_error = 0;

bool Fail(int code) {
  g_last_error = code;
  return false;
}

// Canonical path with links, "." and ".." resolved, or "" on failure with errno left as realpath
// set it.
std::string Resolve(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : "";
}

// Whole-component prefix test: for folder "/vol/a", both "/vol/a" and "/vol/a/b" are beneath but
// "/vol/ab" is not. Folder "/" holds every absolute path.
bool Beneath(const std::string &path, const std::string &folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/'));
}

// The share name of "/SHARE[/rest]" and the rest.
bool SplitSharePath(const std::string &path, std::string *share, std::string *rest) {
  // "/docs/x/y" gives "docs" and "x/y", "/docs" gives "docs" and "", and "//x" fails on the empty
  // share name.
  if (path.size() < 2 || path[0] != '/')
    return false;
  size_t slash = path.find('/', 1);
  *share = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  *rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  return !share->empty();
}

// Whether one of the names (a user, or "@group" of the user's groups) is in
// the comma-separated list.
bool InList(std::string_view list, const std::vector<std::string> &names) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    // Entries are trimmed of spaces and tabs and compared whole, ignoring case, so " @Staff "
    // matches "@staff" but not "staff".
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
      entry.remove_suffix(1);
    for (const auto &name : names) {
      if (entry.size() == name.size() && strncasecmp(entry.data(), name.data(), name.size()) == 0)
        return true;
    }
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The user's name and "@group" for each of the user's groups.
bool UserNames(const std::string &user, std::vector<std::string> *names) {
  struct passwd *pw = getpwnam(user.c_str());
  if (pw == nullptr)
    return false;
  names->push_back(pw->pw_name);
  // getgrouplist returns -1 when 64 entries are too few and sets count to the number needed, so
  // one retry with that size is made.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0)
      return false;
  }
  for (int i = 0; i < count; ++i) {
    // Groups with no group entry are left out.
    if (struct group *gr = getgrgid(groups[static_cast<size_t>(i)]))
      names->push_back(std::string("@") + gr->gr_name);
  }
  return true;
}

}  // namespace

WfmEnum::WfmEnum() = default;
WfmEnum::~WfmEnum() = default;

bool PathInfoFactory::create(const std::string &user, const std::string &path, PathInfo &info) {
  korr::platform::StandInCall("PathInfoFactory::create", {user, path});
  std::string share_name;
  std::string rest;
  if (!SplitSharePath(path, &share_name, &rest))
    return Fail(kWfmErrBadPath);
  KORRSHARE *share = nullptr;
  if (KORRShareGet(share_name.c_str(), &share) != 0)
    return Fail(kWfmErrNotFound);
  // The name is copied out before the record is freed.
  std::string name = share->szName;
  std::string folder = Resolve(share->szPath);
  KORRShareFree(share);
  if (folder.empty())
    return Fail(kWfmErrNotFound);
  std::string wanted = rest.empty() ? folder : folder + "/" + rest;
  std::string real = Resolve(wanted);
  // errno is saved at once, since the later calls may change it; only ENOENT lets a missing item
  // through.
  int resolve_error = errno;
  if (real.empty()) {
    // A missing item resolves through its folder.
    size_t slash = wanted.find_last_of('/');
    std::string last = wanted.substr(slash + 1);
    std::string parent = Resolve(wanted.substr(0, slash));
    if (resolve_error != ENOENT || last.empty() || last == "." || last == ".." || parent.empty())
      return Fail(kWfmErrNotFound);
    // A parent of "/" avoids a double slash: "/" plus "new" gives "/new".
    real = (parent == "/" ? "" : parent) + "/" + last;
  }
  // The check runs on the resolved path, so a link or ".." leading out of the share folder is
  // refused.
  if (!Beneath(real, folder))
    return Fail(kWfmErrNoPrivilege);
  info.share_name_ = name;
  info.real_path_ = real;
  info.share_real_path_ = folder;
  return true;
}

bool CheckShareListPrivilege(const std::string &user, const std::string &session_id,
                             const std::string &path) {
  korr::platform::StandInCall("CheckShareListPrivilege", {user, session_id, path});
  std::string share_name;
  std::string rest;
  // rest is not checked: listing needs a non-empty session and read access to the share.
  if (session_id.empty() || !SplitSharePath(path, &share_name, &rest))
    return Fail(kWfmErrNoPrivilege);
  return CheckShareReadPrivilege(user, share_name);
}

bool CheckShareReadPrivilege(const std::string &user, const std::string &share_name) {
  std::vector<std::string> names;
  if (!UserNames(user, &names))
    return Fail(kWfmErrNoPrivilege);
  KORRSHARE *share = nullptr;
  if (KORRShareGet(share_name.c_str(), &share) != 0)
    return Fail(kWfmErrNotFound);
  // A name in the invalid users list is refused even when it is also in the read or write list.
  bool allowed = !InList(share->szInvalidUsers, names) &&
                 (InList(share->szReadList, names) || InList(share->szWriteList, names));
  KORRShareFree(share);
  // Returns true, or false with kWfmErrNoPrivilege recorded.
  return allowed || Fail(kWfmErrNoPrivilege);
}

int WfmLibUGIDSet(const std::string &session_id, const std::string &user) {
  // A true result from the first call or an empty session refuses without touching the identity.
  if (korr::platform::StandInCall("WfmLibUGIDSet", {session_id, user}) || session_id.empty()) {
    g_last_error = kWfmErrNoPrivilege;
    return -1;
  }
  struct passwd *pw = getpwnam(user.c_str());
  // Groups are set before the uid, because after setuid to a non-root user the process can no
  // longer change them. Any failing step returns -1.
  if (pw == nullptr || initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
      setuid(pw->pw_uid) != 0) {
    g_last_error = kWfmErrNoPrivilege;
    return -1;
  }
  return 0;
}

int WfmLibGetErr() {
  return g_last_error;
}
