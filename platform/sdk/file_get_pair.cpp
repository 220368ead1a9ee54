// Stand-in for KLIBCFileGetPair of the platform's SDK: reads the key="value"
// lines of a file into a string hash.
#include "platform/file_get_pair.h"

#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "korr/error.h"
#include "platform/call_log.h"

namespace {

// Strips spaces, tabs, CR and LF at both ends; an all-blank text gives an empty view. The result
// points into the argument, so the argument must outlive it.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

int GetPairs(const char *path, KLIBSZHASH **hash) {
  std::ifstream in(path);
  if (!in) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  int pairs = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = Trim(line);
    size_t equal = text.find('=');
    // Blank lines, lines starting with '#' and lines without '=' are skipped.
    if (text.empty() || text.front() == '#' || equal == std::string_view::npos) {
      continue;
    }
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    std::string key(Trim(text.substr(0, equal)));
    std::string_view value = Trim(text.substr(equal + 1));
    // Only one pair of surrounding quotes is removed; a lone '"' is kept as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) {
      continue;
    }
    // A failed set ends the read with -1; the count grows once per accepted line, so a key
    // repeated on two lines counts twice.
    if (KLIBCSzHashSetValue(hash, key.c_str(), std::string(value).c_str()) < 0) {
      return -1;
    }
    ++pairs;
  }
  return pairs;
}

}  // namespace

extern "C" int KLIBCFileGetPair(const char *szPath, KLIBSZHASH **ppHash) {
  if (korr::platform::StandInCall("KLIBCFileGetPair", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (szPath == nullptr || ppHash == nullptr || *ppHash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Allocation failures while building strings become KLIBC_ERR_OUT_OF_MEMORY instead of escaping
  // through the C interface.
  try {
    return GetPairs(szPath, ppHash);
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}
