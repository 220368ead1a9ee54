// Helpers of the CGI library libkorrcgi (the appliance supplies the real
// one): file locks between CGI processes, account names from a form and
// service port conflicts.
#ifndef KORR_CGI_WEB_UTILS_H
#define KORR_CGI_WEB_UTILS_H

#include <cstddef>
#include <string>

class WebUtils {
 public:
  // An exclusive flock on the lock file of `path`: in the root-only folder
  // "/run/platform/cgi/locks", named by the path with "%" and "/" written
  // "%25" and "%2F" (made mode 0600 when missing; a link there is never
  // followed). Kept out of the file's own folder, which may be /tmp, so that
  // no other user can make or hold it. With wait the call blocks until the
  // lock is free. The handle, or -1.
  static int LockFile(const char *path, bool wait);
  static void UnlockFile(int handle);

  // The account name a user typed: blanks around it dropped; refused
  // (negative) when empty, when it holds a control character, "/" or ":",
  // or when it does not fit `size` bytes with its NUL. 0 otherwise.
  static int ParseInputUserName(const char *input, char *buffer, size_t size);

  // True when a port of from..to (TCP) is taken by another service than
  // `service`: the SDK's KLIBIsPortConflict over the router's forward rules,
  // the firewall services, the system ports of the settings and the ports in
  // use here. A check that cannot be made (a port out of 1-65535, unreadable
  // settings) counts as taken, so that nothing is switched to a port that
  // was not checked.
  static bool IsPortConflict(const char *service, int from, int to);

  // The text with "&", "<", ">", '"' and "'" as HTML character references;
  // with `spaces` a blank also becomes "&nbsp;".
  static std::string EncodeHtml(const std::string &text, bool spaces);
};

#endif  // KORR_CGI_WEB_UTILS_H
