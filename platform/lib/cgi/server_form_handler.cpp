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
    mkdir("/tmp/lock", 0755);
    lock_fd_ = open(kServerFormLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
