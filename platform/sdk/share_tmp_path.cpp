// Stand-in for KORRShareTmpPathGet of the platform's SDK: a private
// temporary folder "@tmp" inside a share-bin folder.
#include "platform/share_tmp_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

namespace {

constexpr char kTmpName[] = "@tmp";

// Makes sure the folder is real, ours and 0700, working on descriptors so
// that a link planted at its name is never followed.
int PrepareTmp(const char *share_bin) {
  int parent = open(share_bin, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (mkdirat(parent, kTmpName, 0700) != 0 && errno != EEXIST) {
    close(parent);
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return -1;
  }
  int tmp = openat(parent, kTmpName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(parent);
  struct stat status {};
  bool ok = tmp >= 0 && fstat(tmp, &status) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == geteuid() &&
            ((status.st_mode & 07777) == 0700 || fchmod(tmp, 0700) == 0);
  if (tmp >= 0) {
    close(tmp);
  }
  if (!ok) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int KORRShareTmpPathGet(const char *szShareBin, char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRShareTmpPathGet",
                                  {szShareBin != nullptr ? szShareBin : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return -1;
  }
  if (szShareBin == nullptr || szBuf == nullptr || cbBuf < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string path = std::string(szShareBin) + "/" + kTmpName;
  if (path.size() + 1 > static_cast<size_t>(cbBuf)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (PrepareTmp(szShareBin) != 0) {
    return -1;
  }
  snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", path.c_str());
  return 0;
}
