// The form-handler base of the CGI library libkorrcgi (the appliance supplies
// the real library). A handler serves one request of a settings form:
// Process() checks that the web server authenticated the caller
// (REMOTE_USER), takes the form lock "/tmp/lock/lock_serverform" (shared to
// load the form, exclusive to apply it: a POST request), runs the derived
// class's load or apply action and releases the lock. Derived classes keep
// the virtual slots in this order: Process, HandleLoadAction,
// HandleApplyAction, the destructors, ExLock, ShLock, Authenticate.
#ifndef KORR_PLATFORM_CGI_SERVER_FORM_HANDLER_H
#define KORR_PLATFORM_CGI_SERVER_FORM_HANDLER_H

#include "base/fixed_tmp.h"

inline constexpr const char *kServerFormLockFile = korr::io::kTmpServerFormLock.path;

class ServerFormHandler {
 public:
  ServerFormHandler();
  ServerFormHandler(const ServerFormHandler &) = delete;
  ServerFormHandler &operator=(const ServerFormHandler &) = delete;

  // One form request; false when the caller is not authenticated or the
  // lock cannot be taken (the action does not run then).
  virtual bool Process();
  virtual void HandleLoadAction() = 0;
  virtual void HandleApplyAction() = 0;
  // Releases the lock when it is still held.
  virtual ~ServerFormHandler();
  // Take the form lock exclusively or shared, waiting for it; false when the
  // lock file cannot be opened or locked.
  virtual bool ExLock();
  virtual bool ShLock();
  // True when the web server authenticated a user for this request.
  virtual bool Authenticate();

 private:
  bool Lock(int operation);
  void Unlock();
  int lock_fd_ = -1;
};

#endif  // KORR_PLATFORM_CGI_SERVER_FORM_HANDLER_H
