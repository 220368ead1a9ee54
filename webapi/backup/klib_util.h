// Helpers over the platform library's C interface that the module's files
// share: the file of the error state for log lines, and owners of the
// records the library allocates.
#ifndef KORR_WEBAPI_BACKUP_KLIB_UTIL_H
#define KORR_WEBAPI_BACKUP_KLIB_UTIL_H

#include <memory>

#include "korr/error.h"
#include "korr/schedtask.h"
#include "korr/share.h"
#include "korr/szlist.h"

// The file the error state names; "" when none.
inline const char *KlibErrFile() {
  const char *file = KLIBCErrorGetFile();
  return file != nullptr ? file : "";
}

// The first capacity of a string list the module allocates.
constexpr int kKlibListSize = 1024;

struct KlibListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
struct KlibShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
struct KlibSchedFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};

#endif  // KORR_WEBAPI_BACKUP_KLIB_UTIL_H
