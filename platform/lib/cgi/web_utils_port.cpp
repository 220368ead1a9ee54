// WebUtils::IsPortConflict of the CGI library: the SDK's port conflict check.
// Built apart from the shared libkorrcgi, into the static korrcgi_port beside
// the SDK it calls, so that a program linking both holds one copy of the
// SDK's state.
#include <string>

#include "cgi/web_utils.h"
#include "korr/service_port.h"

bool WebUtils::IsPortConflict(const char *service, int from, int to) {
  if (service == nullptr || from < 1 || to > 65535 || from > to)
    return true;
  std::string ports =
      from == to ? std::to_string(from) : std::to_string(from) + ":" + std::to_string(to);
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  int result = KLIBIsPortConflict(service, ports.c_str(), "tcp",
                                  KLIB_PORT_CHECK_FORWARD | KLIB_PORT_CHECK_SERVICES |
                                      KLIB_PORT_CHECK_SYSTEM | KLIB_PORT_CHECK_IN_USE,
                                  &conflicts);
  KORRServiceConfPortsFree(conflicts);
  return result != 0;
}
