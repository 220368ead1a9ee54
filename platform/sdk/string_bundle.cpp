// Translated texts of the system's language, with the "enu" texts behind
// them.
#include "platform/string_bundle.h"

#include "key_value_text.h"
#include "platform/korr_conf.h"

StringBundle::StringBundle(const char *section, const char *second, const char *third,
                           const char *fourth, const char *fifth, const char *sixth) {
  // Null and empty names are skipped; the order of the others is the order of lookup.
  for (const char *name : {section, second, third, fourth, fifth, sixth}) {
    if (name != nullptr && name[0] != '\0')
      sections_.emplace_back(name);
  }
}

std::string StringBundle::Text(const std::string &key, const std::string &def) const {
  std::string language = KorrConf::Info("language", "");
  // An unset language, "def", "..", or a value containing '/' falls back to "enu", so the path
  // cannot leave kStringBundleDir.
  if (language.empty() || language == "def" || language.find('/') != std::string::npos ||
      language == "..")
    language = "enu";
  std::vector<std::string> files{std::string(kStringBundleDir) + "/" + language + "/strings"};
  if (language != "enu")
    files.push_back(std::string(kStringBundleDir) + "/enu/strings");
  // Every section of the language file is searched before the "enu" file, and the first hit wins.
  for (const std::string &file : files) {
    for (const std::string &section : sections_) {
      if (auto text = korr::platform::FindKeyValue(file, section, key))
        return *text;
    }
  }
  // def is returned only when no file has the key in any section.
  return def;
}
