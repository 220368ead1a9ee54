// ProcessPrivilege: effective ids switched with seteuid/setegid/setgroups;
// the saved uid stays root, which lets BeRoot and the destructor come back.
#include "platform/process_privilege.h"

#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/call_log.h"

namespace {

// The first getgroups call asks for the count and the second fills the list. A failure at either
// step gives an empty list, and the list is cut to the count the second call returned.
std::vector<gid_t> CurrentGroups() {
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) {
    count = getgroups(count, groups.data());
    groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return groups;
}

// Root first (changing groups and gid needs it), then groups, gid, uid.
bool Become(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  // The seteuid(0) is skipped when the effective uid is already 0. A target uid of 0 needs no
  // final seteuid, because the process is root at that point.
  if (geteuid() != 0 && seteuid(0) != 0)
    return false;
  if (setgroups(groups.size(), groups.data()) != 0 || setegid(gid) != 0)
    return false;
  return uid == 0 || seteuid(uid) == 0;
}

}  // namespace

ProcessPrivilege::ProcessPrivilege() : uid_(geteuid()), gid_(getegid()), groups_(CurrentGroups()) {}

ProcessPrivilege::~ProcessPrivilege() {
  // Restores the ids seen at construction only if BeRoot or BeUser ran. A failed restore can only
  // be logged, since a destructor has no way to report it.
  if (changed_ && !Become(uid_, gid_, groups_))
    syslog(LOG_ERR, "%s:%d cannot return to uid %u: %m", __FILE__, __LINE__, uid_);
}

bool ProcessPrivilege::BeRoot() {
  if (korr::platform::StandInCall("ProcessPrivilegeBeRoot", {})) {
    errno = EPERM;
    return false;
  }
  if (geteuid() == 0 && getegid() == 0)
    return true;
  changed_ = true;
  // Switches to root with {0} as the only supplementary group.
  return Become(0, 0, {0});
}

bool ProcessPrivilege::BeUser(uid_t uid) {
  if (korr::platform::StandInCall("ProcessPrivilegeBeUser", {std::to_string(uid)})) {
    errno = EPERM;
    return false;
  }
  std::vector<char> buffer(16384);
  struct passwd entry, *user = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) {
    errno = ENOENT;
    return false;
  }
  // When 64 slots are too few, getgrouplist returns -1 and sets count to the number needed. The
  // second call, with the vector grown to that size, then gets every group.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return false;
  }
  groups.resize(static_cast<size_t>(count));
  // A failed switch leaves the ids as they were.
  const uid_t before_uid = geteuid();
  const gid_t before_gid = getegid();
  const std::vector<gid_t> before_groups = CurrentGroups();
  // changed_ is set before the attempt, so the destructor still restores the ids even after a
  // partial switch. saved keeps the errno of the failed switch across the attempt to go back.
  changed_ = true;
  if (Become(uid, user->pw_gid, groups))
    return true;
  int saved = errno;
  Become(before_uid, before_gid, before_groups);
  errno = saved;
  return false;
}
