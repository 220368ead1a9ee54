// Share lookups of the platform's SDK beyond ours: the recycle-bin test of a
// folder and whether a share exists.
#include <string>

#include "korr/error.h"
#include "korr/share.h"
#include "platform/share_ops.h"

// Returns 1 when the path ends in "#recycle" and the folder above it is exactly the stored path of
// the share named after that folder's last component. Trailing slashes are trimmed first. For
// example, "/vol1/docs/#recycle/" gives folder "/vol1/docs" and share "docs", which matches when
// the share's szPath is "/vol1/docs".
extern "C" int KORRShareIsShareRecycle(const char *szPath) {
  if (szPath == nullptr)
    return 0;
  std::string path(szPath);
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path.compare(slash + 1, std::string::npos, "#recycle") != 0)
    return 0;
  std::string folder = path.substr(0, slash);
  size_t name_start = folder.find_last_of('/');
  // The folder must contain a slash and end in a non-empty name; "#recycle" directly under the
  // root gives 0.
  if (name_start == std::string::npos || name_start + 1 >= folder.size())
    return 0;
  KORRSHARE *share = nullptr;
  if (KORRShareGet(folder.c_str() + name_start + 1, &share) != 0)
    return 0;
  bool recycle = share->szPath != nullptr && folder == share->szPath;
  KORRShareFree(share);
  return recycle ? 1 : 0;
}

// On success *pExists says whether the share was found. A failed lookup counts as "does not exist"
// only when the error code is 0x1400. Any other error returns -1 and leaves *pExists unchanged.
extern "C" int KLIBShareIsExist(const char *szName, int *pExists) {
  if (szName == nullptr || pExists == nullptr) {
    KLIBCErrSetEx(0x0D00, __FILE__, __LINE__);
    return -1;
  }
  KORRSHARE *share = nullptr;
  if (KORRShareGet(szName, &share) == 0) {
    KORRShareFree(share);
    *pExists = 1;
    return 0;
  }
  if (KLIBCErrGet() != 0x1400)
    return -1;
  *pExists = 0;
  return 0;
}
