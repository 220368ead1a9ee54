// One pass over a key="value" file, optionally within one section.
#include "key_value_text.h"

#include <fstream>
#include <string_view>

namespace korr::platform {

namespace {

// Spaces, tabs, CR and LF are stripped from both ends, and an all-blank text gives an empty view.
std::string_view Trim(std::string_view text) {
  const char *blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> FindKeyValue(const std::string &file, const std::string &section,
                                        const std::string &key) {
  std::ifstream in(file);
  if (!in)
    return std::nullopt;
  // With no section, every line is searched and header lines are skipped. Otherwise only lines
  // after a matching header count, up to the next header.
  bool inside = section.empty();
  for (std::string line; std::getline(in, line);) {
    std::string_view text = Trim(line);
    if (!text.empty() && text.front() == '[') {
      if (section.empty())
        continue;
      size_t close = text.find(']');
      // "[ main ]" matches section "main". A header with no ']', such as "[main", turns matching
      // off until the next header.
      inside = close != std::string_view::npos && Trim(text.substr(1, close - 1)) == section;
      continue;
    }
    size_t equal = text.find('=');
    if (!inside || equal == std::string_view::npos || Trim(text.substr(0, equal)) != key)
      continue;
    std::string_view value = Trim(text.substr(equal + 1));
    // Only one pair of outer quotes is removed, and the key compare is exact after trimming.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace korr::platform
