// Reading key="value" lines of the platform's text and settings files.
#ifndef KORR_PLATFORM_STRING_BUNDLE_KEY_VALUE_TEXT_H
#define KORR_PLATFORM_STRING_BUNDLE_KEY_VALUE_TEXT_H

#include <optional>
#include <string>

namespace korr::platform {

// The value of the first line for `key` in `file`: in the named section, or
// (section empty) among all lines. Nothing when the file or the key is not
// there.
std::optional<std::string> FindKeyValue(const std::string &file, const std::string &section,
                                        const std::string &key);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_STRING_BUNDLE_KEY_VALUE_TEXT_H
