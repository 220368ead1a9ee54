// Process privilege of the platform's SDK (the appliance supplies the real
// one): a root process acts for a while as a user, keeping root as its saved
// id so that it can come back.
//
// The object records the effective uid, gid and supplementary groups when it
// is made and brings them back when it ends. BeUser(uid) makes the user's
// ids and groups the effective ones; BeRoot() makes root's. Both are real
// set-id calls and affect the whole process (every thread).
//
// Failure on demand: the markers "ProcessPrivilegeBeUser" and
// "ProcessPrivilegeBeRoot" (platform/call_log.h) make the call fail without
// changing anything; each call is logged under the same name.
#ifndef KORR_PLATFORM_PROCESS_PRIVILEGE_H
#define KORR_PLATFORM_PROCESS_PRIVILEGE_H

#include <sys/types.h>

#include <vector>

class ProcessPrivilege {
 public:
  ProcessPrivilege();
  ~ProcessPrivilege();
  ProcessPrivilege(const ProcessPrivilege &) = delete;
  ProcessPrivilege &operator=(const ProcessPrivilege &) = delete;

  // True when the process now acts as root.
  bool BeRoot();
  // True when the process now acts as the user (its primary group and the
  // groups it belongs to); false, identity unchanged, for an unknown uid or
  // a refused set-id call.
  bool BeUser(uid_t uid);

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  bool changed_ = false;
};

#endif  // KORR_PLATFORM_PROCESS_PRIVILEGE_H
