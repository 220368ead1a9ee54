// The application table and its walkers: listing the applications, their
// shares and whether they are installed, and running the backup or restore
// routine of each selected one in table order; the first failure ends a
// run and leaves what earlier applications wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_bkp.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/eventlog.h"

namespace {

// Module name put at the front of every log line of this file.
constexpr const char *kSource = "backup_app_apply";

// The folder path without trailing slashes ("/" stays "/").
std::string WithoutTrailingSlash(const char *szPath) {
  std::string path = szPath;
  // The size() > 1 test keeps a lone root, so "///" becomes "/" instead of an empty string.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// Makes the folder (mode 0777 also when it existed), never through a link
// at its last component. 0, or -1 with errno.
int FolderMake(const char *szPath) {
  const std::string path = WithoutTrailingSlash(szPath);
  // The path is split at its last slash: "/a/b/" becomes "/a/b", then AppBkpDataDirMake("/a", "b")
  // makes only "b", so "/a" must already exist.
  const size_t slash = path.rfind('/');
  // A bare name such as "out" is made inside the current folder.
  if (slash == std::string::npos)
    return AppBkpDataDirMake(".", path.c_str());
  // With the slash at 0, "/" itself cannot be made and reports EEXIST as a failure, while "/x"
  // makes "x" under "/".
  if (slash == 0)
    return path.size() == 1 ? (errno = EEXIST, -1) : AppBkpDataDirMake("/", path.c_str() + 1);
  return AppBkpDataDirMake(path.substr(0, slash).c_str(), path.c_str() + slash + 1);
}

}  // namespace

// Each row gives a name, its backup and restore routines, a share lister (none for mysql), the
// code KORRBackupAppApply returns when that row fails, and the package folder KORRBkpIsAppExist
// tests. Row order is the run order: mysql, then photo, then surveillance. The null-name row ends
// every walk.
const AppBkpRoutine grgAppBkpRoutine[] = {
    {"mysql", AppBkpMySQLBkp, AppBkpMySQLRst, nullptr, -3, "/var/packages/MariaDB"},
    {"photo", AppBkpPhotoBkp, AppBkpPhotoRst, AppBkpPhotoSharesGet, -4, "/var/packages/Lumivane"},
    {"surveillance", AppBkpSurveillanceBkp, AppBkpSurveillanceRst, AppBkpSurveillanceSharesGet, -6,
     "/var/packages/Wardglass"},
    {nullptr, nullptr, nullptr, nullptr, -1, nullptr},
};

// Only levels below 2 reach syslog, all of them at LOG_ERR; a null format is dropped.
void appbkp_message(int level, const char *format, ...) {
  if (level >= 2 || format == nullptr)
    return;
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
}

// Makes one folder named szName through a handle on szFolder, so szName must be one path
// component: a null, empty or slashed name fails with EINVAL.
int AppBkpDataDirMake(const char *szFolder, const char *szName) {
  if (szFolder == nullptr || szName == nullptr || szName[0] == '\0' ||
      strchr(szName, '/') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int folder = open(szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return -1;
  // EEXIST is accepted so an existing folder is reused; the openat below still checks that it is a
  // real folder.
  if (mkdirat(folder, szName, 0777) != 0 && errno != EEXIST) {
    // close may change errno, so the mkdirat error is saved and put back for the caller.
    const int saved = errno;
    close(folder);
    errno = saved;
    return -1;
  }
  // A link placed at the name is refused, not followed (ELOOP, ENOTDIR).
  const int dir = openat(folder, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int saved = errno;
  close(folder);
  if (dir < 0) {
    errno = saved;
    return -1;
  }
  // The mode given to mkdirat is cut by the umask, and an old folder keeps its own mode, so 0777
  // is set on the opened handle.
  const int result = fchmod(dir, 0777);
  saved = errno;
  close(dir);
  errno = saved;
  return result == 0 ? 0 : -1;
}

// The error state is read before the event is logged and set back afterwards, so the log call
// cannot replace the cause the caller reports.
void AppBkpEvent(unsigned long eventId, const char *szApp, const char *szReason) {
  // The cause recorded before the event is what the caller reports.
  // (The recorded file name is a static text: its pointer is kept.)
  const int code = KLIBCErrGet();
  const char *file = KLIBCErrorGetFile();
  const int line = KLIBCErrorGetLine();
  KORRLogSet1(KORR_LOG_TYPE_BACKUP, KORR_LOG_LEVEL_ERROR, eventId, szApp,
              szReason != nullptr ? szReason : "", "", "");
  KLIBCErrSetEx(code, file, line);
}

// Pushes every table name in row order. On failure it returns -1, and the names pushed before the
// failure stay in the list.
int KORRBackupAppList(KLIBSZLIST **ppList) {
  for (const AppBkpRoutine *row = grgAppBkpRoutine; row->szName != nullptr; ++row) {
    if (KLIBCSzListPush(ppList, row->szName) < 0) {
      appbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                     KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
      return -1;
    }
  }
  return 0;
}

// A null or unknown name, or an application without a share lister, returns 0 and leaves the list
// untouched.
int KORRBackupAppShareGet(const char *szApp, KLIBSZLIST **ppList) {
  if (szApp == nullptr)
    return 0;
  for (const AppBkpRoutine *row = grgAppBkpRoutine; row->szName != nullptr; ++row) {
    // The loop has no break, so a repeated name in the table would run its lister again.
    if (strcmp(row->szName, szApp) != 0 || row->pfnShares == nullptr)
      continue;
    if (row->pfnShares(ppList) < 0) {
      appbkp_message(0, "%s:%d app=[%s] ShareGet failed", kSource, __LINE__, szApp);
      return -1;
    }
  }
  return 0;
}

// Returns 1 only when the row's package folder exists and is a folder; unknown names give 0.
int KORRBkpIsAppExist(const char *szApp) {
  if (szApp == nullptr)
    return 0;
  for (const AppBkpRoutine *row = grgAppBkpRoutine; row->szName != nullptr; ++row) {
    if (strcmp(row->szName, szApp) != 0)
      continue;
    struct stat st;
    return row->szPkgPath != nullptr && stat(row->szPkgPath, &st) == 0 && S_ISDIR(st.st_mode) ? 1
                                                                                              : 0;
  }
  return 0;
}

int KORRBackupAppApply(KLIBSZLIST *pList, int mode, APP_APPLY_PARAM *pParam) {
  if (pParam == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    return -1;
  }
  struct stat st;
  // The folder must already exist; KORRBackupAppExport makes it before calling here.
  if (pParam->szAppPath == nullptr || stat(pParam->szAppPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
    appbkp_message(0, "%s:%d dir=[%s] does not exit", kSource, __LINE__,
                   pParam->szAppPath != nullptr ? pParam->szAppPath : "");
    return -1;
  }
  for (const AppBkpRoutine *row = grgAppBkpRoutine; row->szName != nullptr; ++row) {
    // A null list selects nothing, so the call returns 0 after the folder check.
    if (pList == nullptr || KLIBCSzListFind(pList, row->szName) < 0)
      continue;
    if (mode == 0) {
      if (row->pfnBackup(pParam) < 0) {
        appbkp_message(0,
                       "%s:%d Failed to export application [%s], szAppPath=[%s], korrerr=[0x%04X]",
                       kSource, __LINE__, row->szName, pParam->szAppPath, KLIBCErrGet());
        // The row's own negative code (-3, -4 or -6) tells the caller which application failed.
        // Applications earlier in the table keep what they wrote.
        return row->err;
      }
    } else if (mode == 1) {
      if (row->pfnRestore(pParam) < 0) {
        appbkp_message(0,
                       "%s:%d Failed to import application [%s], szAppPath=[%s], korrerr=[0x%04X]",
                       kSource, __LINE__, row->szName, pParam->szAppPath, KLIBCErrGet());
        return row->err;
      }
    } else {
      KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
      appbkp_message(0, "%s:%d Bad application apply mode!!", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

// Runs a restore (mode 1) on a private copy of the path. A null path fails the folder check in
// KORRBackupAppApply.
int KORRBackupAppImport(KLIBSZLIST *pList, const char *szPath, int blBlog, int blOverwrite,
                        int blMysqlOverwrite) {
  APP_APPLY_PARAM param{};
  param.szAppPath = szPath != nullptr ? strdup(szPath) : nullptr;
  param.blOverwrite = blOverwrite;
  param.blBlog = blBlog;
  param.blMysqlOverwrite = blMysqlOverwrite;
  const int result = KORRBackupAppApply(pList, 1, &param);
  free(param.szAppPath);
  // Every failure becomes -1 here, so the per-application code from KORRBackupAppApply is not
  // passed on.
  if (result < 0) {
    appbkp_message(0, "%s:%d KORRBackupAppApply() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupAppExport(KLIBSZLIST *pList, const char *szPath, int blBlog) {
  if (szPath == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    return -1;
  }
  APP_APPLY_PARAM param{};
  param.szAppPath = strdup(szPath);
  param.blBlog = blBlog;
  if (param.szAppPath == nullptr) {
    KLIBC_ERR(APPBKP_ERR_MEMORY);
    return -1;
  }
  // The target folder is made before anything else, so an empty list still leaves the folder in
  // place and returns 0.
  if (FolderMake(param.szAppPath) != 0) {
    appbkp_message(0, "%s:%d Failed to mkdir directory [%s], errno=[%d/%m]", kSource, __LINE__,
                   param.szAppPath, errno);
    KLIBC_ERR(APPBKP_ERR_MKDIR);
  } else if (pList == nullptr || pList->count == 0) {
    free(param.szAppPath);
    return 0;
  } else if (KORRBackupAppApply(pList, 0, &param) >= 0) {
    free(param.szAppPath);
    return 0;
  } else {
    appbkp_message(0, "%s:%d KORRBackupAppApply() failed", kSource, __LINE__);
  }
  // Only a failed backup tool run triggers the free-space check; a mkdir failure keeps
  // APPBKP_ERR_MKDIR.
  if (KLIBCErrGet() == APPBKP_ERR_BACKUP_TOOL) {
    struct statfs fs;
    if (statfs(param.szAppPath, &fs) != 0) {
      appbkp_message(0, "%s:%d statfs([%s]) failed!!  errno=[%d/%m]", kSource, __LINE__,
                     param.szAppPath, errno);
    } else if (static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) <= 0xFFFFF) {
      KLIBC_ERR(APPBKP_ERR_NO_SPACE);
    }
  }
  free(param.szAppPath);
  return -1;
}
