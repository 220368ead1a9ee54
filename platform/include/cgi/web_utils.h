// Helpers of the CGI library libkorrcgi (the appliance supplies the real
// one): file locks between CGI processes and account names from a form.
#ifndef KORR_CGI_WEB_UTILS_H
#define KORR_CGI_WEB_UTILS_H

#include <cstddef>

class WebUtils {
 public:
  // An exclusive flock on "<path>.lock" (made mode 0600 when missing; a
  // link there is never followed). With wait the call blocks until the lock
  // is free. The handle, or -1.
  static int LockFile(const char *path, bool wait);
  static void UnlockFile(int handle);

  // The account name a user typed: blanks around it dropped; refused
  // (negative) when empty, when it holds a control character, "/" or ":",
  // or when it does not fit `size` bytes with its NUL. 0 otherwise.
  static int ParseInputUserName(const char *input, char *buffer, size_t size);
};

#endif  // KORR_CGI_WEB_UTILS_H
