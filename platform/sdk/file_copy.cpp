// Stand-in for KORRFileCopy of the platform's SDK: one regular file, never
// through a link, written beside the destination and renamed over it.
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"
#include "korr/error.h"
#include "platform/call_log.h"

namespace {

int Fail(int code) {
  KLIBC_ERR(code);
  return -1;
}

}  // namespace

extern "C" int KORRFileCopy(const char *szSource, const char *szDest, int flags) {
  if (korr::platform::StandInCall("KORRFileCopy",
                                  {szSource != nullptr ? szSource : "(null)",
                                   szDest != nullptr ? szDest : "(null)", std::to_string(flags)})) {
    return Fail(KLIBC_ERR_WRITE_FAILED);
  }
  if (szSource == nullptr || szDest == nullptr || szSource[0] == '\0' || szDest[0] == '\0' ||
      flags != 0) {
    return Fail(KLIBC_ERR_BAD_PARAMETERS);
  }
  // AT_FDCWD with the whole path: only the last component is checked, as
  // the caller chose the folders.
  korr::io::UniqueFd source(korr::io::OpenRegularFileAt(AT_FDCWD, szSource));
  if (!source.ok())
    return Fail(KLIBC_ERR_OPEN_FAILED);
  struct stat dest_stat;
  if (lstat(szDest, &dest_stat) == 0 && !S_ISREG(dest_stat.st_mode))
    return Fail(KLIBC_ERR_WRONG_FILE);
  std::string temporary = std::string(szDest) + ".XXXXXX";
  korr::io::UniqueFd dest(korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC));
  if (!dest.ok())
    return Fail(KLIBC_ERR_OPEN_FAILED);
  char buffer[65536];
  for (;;) {
    ssize_t n = korr::io::ReadSome(source.get(), buffer, sizeof(buffer));
    if (n < 0 || (n > 0 && !korr::io::WriteAll(dest.get(), buffer, static_cast<size_t>(n)))) {
      unlink(temporary.c_str());
      return Fail(n < 0 ? KLIBC_ERR_READ_FAILED : KLIBC_ERR_WRITE_FAILED);
    }
    if (n == 0)
      break;
  }
  if (fsync(dest.get()) != 0 || rename(temporary.c_str(), szDest) != 0) {
    unlink(temporary.c_str());
    return Fail(KLIBC_ERR_WRITE_FAILED);
  }
  return 0;
}
