// The platform's configuration class: system keys of "/etc/korrinfo.conf"
// (key="value" lines). The appliance supplies the real class.
#ifndef KORR_PLATFORM_KORR_CONF_H
#define KORR_PLATFORM_KORR_CONF_H

#include <string>

class KorrConf {
 public:
  // The value of the key's first line (blanks and one pair of quotes
  // removed), or `def` when the file has no such line or cannot be read.
  static std::string Info(const std::string &key, const std::string &def);
};

#endif  // KORR_PLATFORM_KORR_CONF_H
