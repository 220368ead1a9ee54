// Stand-in for KLIBCStrJoin of the platform's SDK.
#include "platform/str_join.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

extern "C" int KLIBCStrJoin(const char *const *items, int count, const char *szSeparator,
                            char **pszOut, int *pLength) {
  std::string separator = szSeparator != nullptr ? szSeparator : "(null)";
  if (korr::platform::StandInCall("KLIBCStrJoin", {std::to_string(count), separator})) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // A count of 0 with null items is accepted and yields an empty string.
  if ((items == nullptr && count > 0) || count < 0 || szSeparator == nullptr || pszOut == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  size_t length = 0;
  size_t separator_length = strlen(szSeparator);
  for (int i = 0; i < count; ++i) {
    // A null item adds no text but still gets its separator: {"a", null, "b"} joined with ","
    // gives "a,,b", length 4.
    length += (items[i] != nullptr ? strlen(items[i]) : 0) + (i > 0 ? separator_length : 0);
  }
  // The length must fit in int because it is returned through *pLength.
  if (length > INT_MAX) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // The string is allocated with malloc, and the caller owns it.
  char *out = static_cast<char *>(malloc(length + 1));
  if (out == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  char *at = out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      memcpy(at, szSeparator, separator_length);
      at += separator_length;
    }
    if (items[i] != nullptr) {
      size_t n = strlen(items[i]);
      memcpy(at, items[i], n);
      at += n;
    }
  }
  *at = '\0';
  *pszOut = out;
  if (pLength != nullptr) {
    *pLength = static_cast<int>(length);
  }
  return 0;
}
