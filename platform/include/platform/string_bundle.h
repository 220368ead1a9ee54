// The platform's string bundle: translated texts of the user interface. The
// appliance supplies the real class; this one reads the texts of the
// system's language from "/usr/korr/texts/<language>/strings", a sectioned
// file of key="value" lines under "[section]" lines. The language is the
// system key "language" of "/etc/korrinfo.conf" ("enu" when it is absent or
// "def"); a text missing there is looked up in the "enu" file.
//
// A bundle is made for one section and up to five further sections, which
// are looked up in turn when the first lacks a key (none: no further
// section).
#ifndef KORR_PLATFORM_STRING_BUNDLE_H
#define KORR_PLATFORM_STRING_BUNDLE_H

#include <string>
#include <vector>

inline constexpr char kStringBundleDir[] = "/usr/korr/texts";

class StringBundle {
 public:
  StringBundle(const char *section, const char *second, const char *third, const char *fourth,
               const char *fifth, const char *sixth);
  // The key's text in the first section that has it, else `def`.
  std::string Text(const std::string &key, const std::string &def) const;

 private:
  std::vector<std::string> sections_;
};

#endif  // KORR_PLATFORM_STRING_BUNDLE_H
