// System keys of the settings file.
#include "platform/korr_conf.h"

#include "key_value_text.h"

std::string KorrConf::Info(const std::string &key, const std::string &def) {
  return korr::platform::FindKeyValue("/etc/korrinfo.conf", "", key).value_or(def);
}
