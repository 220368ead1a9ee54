/*
 * Reads a version-file number with strtoll, accepting it only within the caller's bounds and
 * logging a refusal otherwise.
 */
#include "version_number.h"

#include <korr/error.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool UpdtVersionNumber(const char *path, const char *key, const char *text, long long minimum,
                       long long maximum, long long *value) {
  const char *digits = text + strspn(text, " \t");
  // strtoll sets errno only on overflow, so a stale ERANGE left from an earlier call would
  // otherwise refuse a valid number.
  errno = 0;
  const long long number = strtoll(digits, nullptr, 10);
  if (errno == ERANGE || number < minimum || number > maximum) {
    syslog(LOG_ERR, "%s:%d %s=%s in [%s] is out of range", KLIBC_SOURCE_FILE, __LINE__, key, text,
           path);
    return false;
  }
  *value = number;
  return true;
}
