// Stand-in for KORRKorrlogd of the platform's SDK: counts the refreshes of
// the system log daemon's settings.
#include "platform/korrlogd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "korr/error.h"
#include "platform/call_log.h"

extern "C" int KORRKorrlogd(int action) {
  if (korr::platform::StandInCall("KORRKorrlogd", {std::to_string(action)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Only action 0 is accepted.
  if (action != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int count = 0;
  {
    // A missing or unreadable state file counts as zero, and atoi also gives zero for text that is
    // not a number.
    korr::io::UniqueFd fd(open(KORR_KORRLOGD_STATE_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.ok())
      count = atoi(korr::io::ReadToEnd(fd.get(), 64).c_str());
  }
  mkdir("/run/platform", 0755);
  mkdir("/run/platform/korrlogd", 0755);
  // The count plus one is written to a temporary file that is renamed over the state file; for
  // example, 4 becomes "5\n". On any failure the temporary file is removed and the old count
  // stays.
  std::string temporary = std::string(KORR_KORRLOGD_STATE_FILE) + ".tmp";
  korr::io::UniqueFd fd(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok() || !korr::io::WriteAll(fd.get(), std::to_string(count + 1) + "\n") ||
      rename(temporary.c_str(), KORR_KORRLOGD_STATE_FILE) != 0) {
    unlink(temporary.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
