// The form-handler base: authentication from the web server's variables and
// the form lock as an flock on one file.
#include "cgi/server_form_handler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fixed_tmp.h"

ServerFormHandler::ServerFormHandler() = default;

ServerFormHandler::~ServerFormHandler() {
  Unlock();
}

bool ServerFormHandler::Authenticate() {
  const char *user = getenv("REMOTE_USER");
  return user != nullptr && user[0] != '\0';
}

bool ServerFormHandler::Lock(int operation) {
  if (lock_fd_ < 0) {
    // Taken only as root's own file in root's lock folder (whatever a user
    // put at either name is replaced first), so no other user can hold it.
    lock_fd_ = korr::io::OpenFixedTmpPath(korr::io::kTmpServerFormLock, O_RDONLY);
    if (lock_fd_ < 0)
      return false;
  }
  int result;
  do {
    result = flock(lock_fd_, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void ServerFormHandler::Unlock() {
  if (lock_fd_ < 0)
    return;
  flock(lock_fd_, LOCK_UN);
  close(lock_fd_);
  lock_fd_ = -1;
}

bool ServerFormHandler::ExLock() {
  return Lock(LOCK_EX);
}

bool ServerFormHandler::ShLock() {
  return Lock(LOCK_SH);
}

bool ServerFormHandler::Process() {
  if (!Authenticate())
    return false;
  const char *method = getenv("REQUEST_METHOD");
  const bool apply = method != nullptr && strcmp(method, "POST") == 0;
  if (!(apply ? ExLock() : ShLock())) {
    Unlock();
    return false;
  }
  if (apply)
    HandleApplyAction();
  else
    HandleLoadAction();
  Unlock();
  return true;
}
