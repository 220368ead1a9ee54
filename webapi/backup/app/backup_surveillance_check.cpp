// Queries of the surveillance package through its own tools: the shares it
// keeps data in, and whether its version (and, when it uses further shares,
// the cluster-storage package's) is one these routines work with. The
// commands are fixed texts run through a shell pipe.
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_bkp.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/strutil.h"

namespace {

constexpr const char *kSource = "backup_surveillance_check";
// The "-n" query: each non-empty line it prints, once trimmed, is taken as the name of one share
// the package keeps data in.
constexpr const char *kShareQuery = "/var/packages/Wardglass/target/bin/korrsurv_backup -n";
constexpr const char *kVersionQuery = "/var/packages/Wardglass/target/bin/korrsurv_backup -v";
// The cluster-storage package's two tools, asked for their versions only when the surveillance
// package uses shares besides "surveillance".
constexpr const char *kGvolumeQuery =
    "/var/packages/Shardwick/target/sbin/korr_computing_gvolume -v";
constexpr const char *kGshareQuery = "/var/packages/Shardwick/target/sbin/korrservicegshare -v";

// 1 when the command's first line, trimmed, begins with "1.".
int VersionRead(const char *szCommand, const char *szInvalid) {
  // A null command takes the same path as a failed popen: it is logged and the result is 0.
  FILE *pipe = szCommand != nullptr ? popen(szCommand, "r") : nullptr;
  if (pipe == nullptr) {
    appbkp_message(0, "%s:%d popen() failed, err=[%d/%m]", kSource, __LINE__, errno);
    return 0;
  }
  int valid = 0;
  char *line = nullptr;
  size_t room = 0;
  // Only the first line is read. A command that prints nothing leaves the result at 0 without
  // logging szInvalid, which is used as the format for the source, the line and the trimmed text.
  if (getline(&line, &room, pipe) >= 0) {
    KLIBCStrTrimSpace(line, nullptr);
    if (strncmp(line, "1.", 2) == 0)
      valid = 1;
    else
      appbkp_message(0, szInvalid, kSource, __LINE__, line);
  }
  free(line);
  // A nonzero close status, such as the command exiting nonzero, turns even a matching "1." line
  // into 0.
  if (pclose(pipe) != 0) {
    appbkp_message(0, "%s:%d pclose() failed, err=[%d/%m]", kSource, __LINE__, errno);
    valid = 0;
  }
  return valid;
}

}  // namespace

// Empties any list already in *ppList, then pushes each trimmed non-empty output line. If popen, a
// push or pclose fails, whatever was gathered is dropped and the list holds just "surveillance".
// For example, lines "a" and "b" followed by a nonzero close give {"surveillance"} and 0. Only a
// failure of that last push returns -1.
int AppBkpSurveillanceSharesGet(KLIBSZLIST **ppList) {
  if (ppList != nullptr && *ppList != nullptr)
    KLIBCSzListRemoveAll(*ppList);
  bool failed = false;
  FILE *pipe = popen(kShareQuery, "r");
  if (pipe == nullptr) {
    appbkp_message(0, "%s:%d popen() failed, err=[%d/%m]", kSource, __LINE__, errno);
    failed = true;
  } else {
    char *line = nullptr;
    size_t room = 0;
    // getline reuses and grows one buffer across lines, so it is freed once, after the loop.
    while (getline(&line, &room, pipe) >= 0) {
      KLIBCStrTrimSpace(line, nullptr);
      // An empty line names no share.
      if (line[0] == '\0')
        continue;
      // A failed push stops the reading, but the pipe is still closed below.
      if (KLIBCSzListPush(ppList, line) < 0) {
        appbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                       __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
        failed = true;
        break;
      }
    }
    free(line);
    if (pclose(pipe) != 0) {
      appbkp_message(0, "%s:%d pclose() failed, err=[%d/%m]", kSource, __LINE__, errno);
      failed = true;
    }
  }
  if (!failed)
    return 0;
  if (ppList != nullptr && *ppList != nullptr)
    KLIBCSzListRemoveAll(*ppList);
  if (KLIBCSzListPush(ppList, "surveillance") < 0) {
    appbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                   KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}

int SurveillanceVersionRead(const char *szCommand) {
  return VersionRead(szCommand, "%s:%d version invalid:[%s]");
}

// Returns 1 only when the surveillance tool reports a "1." version and, if other shares remain,
// both cluster-storage tools do too. In every other case it returns 0.
int KORRBackupSurveillanceVersionCheck(void) {
  if (VersionRead(kVersionQuery, "%s:%d surveillance version invalid:[%s]") != 1)
    return 0;
  KLIBSZLIST *list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    appbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                   KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return 0;
  }
  // The package's own share is dropped, so only further shares call for the cluster check. Shares
  // {"surveillance", "cam2"} leave {"cam2"}, and both tools are queried. The fallback list
  // {"surveillance"} leaves nothing to check.
  if (AppBkpSurveillanceSharesGet(&list) == 0 && list->count > 0) {
    const int own = KLIBCSzListFind(list, "surveillance");
    if (own >= 0)
      KLIBCSzListRemove(list, own);
  }
  int valid = 1;
  if (list->count > 0) {
    // The share tool is not run once the volume tool has failed.
    if (SurveillanceVersionRead(kGvolumeQuery) != 1) {
      appbkp_message(0, "%s:%d gluster gvolume version invalid", kSource, __LINE__);
      valid = 0;
    } else if (SurveillanceVersionRead(kGshareQuery) != 1) {
      appbkp_message(0, "%s:%d gluster gshare version invalid", kSource, __LINE__);
      valid = 0;
    }
  }
  KLIBCSzListFree(list);
  return valid;
}
