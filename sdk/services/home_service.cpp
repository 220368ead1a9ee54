// The user home service: whether homes are on for a user kind, switching a
// kind off, and making a user's home folder on first use.
//
// Home folders are made with the effective user switched to root. A link
// planted where a home folder (or its "www" folder) belongs is refused, never
// followed; owners are set without following links; a user's name suffix is
// escaped before it becomes part of a glob pattern. When the switch to root
// or back to the caller's user fails, the call fails.
#include <errno.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/acl.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/home.h"
#include "korr/plugin.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/user.h"
#include "korr/volume.h"

namespace {

using korr::io::AtBoundary;

// Configuration file that KORRHomeSmbConfTouch touches.
constexpr const char *kSmbConf = "/usr/korr/etc/smb.conf";
// Run with "--remove" and a mount point, once for each home mount point found.
constexpr const char *kMountTool = "/usr/korr/bin/korrmount";
// UnmountHomes does nothing unless the caller's mask shares at least one of these flags.
constexpr int kFsMaskIsoRemote = KORR_FS_FLAG_CIFS | KORR_FS_FLAG_ISO9660 | KORR_FS_FLAG_UDF;

// True only when the key reads exactly "yes"; an absent key or a read error gives false.
bool InfoIsYes(const char *key) {
  char value[64] = {};
  return KLIBCFileGetKeyValue(KORR_INFO_FILE, key, value, sizeof(value), 0) > 0 &&
         strcmp(value, "yes") == 0;
}

const char *EnableKey(int kind) {
  switch (kind) {
    case AUTH_LOCAL:
      return "userHomeEnable";
    case AUTH_DOMAIN:
      return "enableduserhome";
    case AUTH_LDAP:
      return "enableluserhome";
    default:
      return nullptr;
  }
}

// Rejects a kind with no AUTH_ALL bit, and a non-null buffer of non-positive size. Any AUTH_LOCAL
// bit gives 0. A result of 1 or less from the key read, or an empty value, means no remote home.
// Otherwise returns 1 and copies the share name, truncated to the buffer.
int RemoteHomeCheck(int authType, char *szShareName, int cbShareName) {
  KLIBC_CHECK_ARGUMENT(0 != (AUTH_ALL & authType), KLIBC_ERR_BAD_PARAMETERS, 0);
  KLIBC_CHECK_ARGUMENT((NULL == szShareName || 0 < cbShareName), KLIBC_ERR_BAD_PARAMETERS, 0);
  if (authType & AUTH_LOCAL) {
    KLIBC_ERR(KLIBC_ERR_NOT_SUPPORTED);
    return 0;
  }
  char share[493] = {};
  if (KLIBCFileGetKeyValue(KORR_INFO_FILE, "remote_userhome", share, sizeof(share), 0) <= 1 ||
      share[0] == '\0')
    return 0;
  if (szShareName != nullptr)
    snprintf(szShareName, static_cast<size_t>(cbShareName), "%s", share);
  return 1;
}

// Kind must be exactly one of the three. A remote home uses the dirhomes link and skips the
// userHomeEnable test. The link must be a symlink that does not point at the fake home. Domain and
// LDAP need their own key. Local uids 1..1023 and 1025 are refused: 1024 passes, 1025 does not.
int HomeIsEnabled(int kind, const uid_t *uid) {
  if (kind != AUTH_LOCAL && kind != AUTH_DOMAIN && kind != AUTH_LDAP)
    return 0;
  const char *link = KORR_HOMES_LINK;
  if (KORRRemoteHomeCheck(kind, nullptr, 0) == 1)
    link = KORR_DIRHOMES_LINK;
  else if (!InfoIsYes("userHomeEnable"))
    return 0;
  struct stat status {};
  if (lstat(link, &status) != 0 || !S_ISLNK(status.st_mode))
    return 0;
  char target[4096];
  // readlink does not terminate its result, so one byte is kept for the terminator.
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) {
    syslog(LOG_ERR, "%s:%d readlink(%s) failed (%m)", KLIBC_SOURCE_FILE, __LINE__, link);
    return 0;
  }
  target[length] = '\0';
  if (strcmp(target, KORR_FAKE_HOME_LINK) == 0)
    return 0;
  if (kind == AUTH_DOMAIN && !InfoIsYes("enableduserhome"))
    return 0;
  if (kind == AUTH_LDAP && !InfoIsYes("enableluserhome"))
    return 0;
  if (kind == AUTH_LOCAL && uid != nullptr) {
    uid_t id = *uid;
    if ((id >= 1 && id <= 1023) || id == 1025)
      return 0;
  }
  return 1;
}

// Kind must be exactly one of the three. enable 1 is passed as "enable" and anything else as
// "disable", then the plugin action runs.
int PluginRun(int action, KLIBPLUGIN *pPlugin, int enable, int kind, int result) {
  KLIBC_CHECK_ARGUMENT(action == SDK_PLUGIN_PRE || action == SDK_PLUGIN_POST,
                       KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(NULL != pPlugin, KLIBC_ERR_BAD_PARAMETERS, -1);
  const char *name = kind == AUTH_DOMAIN  ? "domain"
                     : kind == AUTH_LDAP  ? "ldap"
                     : kind == AUTH_LOCAL ? "local"
                                          : nullptr;
  if (name == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBPluginSetArg(pPlugin, "KORR_HOME_ACTION", enable == 1 ? "enable" : "disable") < 0 ||
      KLIBPluginSetArg(pPlugin, "KORR_AUTH_TYPE", name) < 0 ||
      KLIBPluginSetArgInt(pPlugin, "RESULT", result) < 0)
    return -1;
  return KLIBPluginAction(pPlugin, action) < 0 ? -1 : 0;
}

// Unmounting ISO and remote mounts under homes.

std::string Unescape(const std::string &field) {
  // Turns "/proc/mounts" octal escapes back into bytes, e.g. "a\040b" becomes "a b".
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Collects the mount points under the link target whose filesystem flags match the mask, choosing
// by the first path part: no leading '@' for local, "@DH-" for domain, "@LH-" for LDAP. Example:
// "/vol/homes/@DH-X/al" is a domain mount. Unmounting stops at the first failure.
int UnmountHomes(int userTypes, int fsTypeMask) {
  if ((userTypes & AUTH_ALL) == 0 || (fsTypeMask & kFsMaskIsoRemote) == 0)
    return 0;
  const char *link =
      KORRRemoteHomeCheck(userTypes, nullptr, 0) != 0 ? KORR_DIRHOMES_LINK : KORR_HOMES_LINK;
  char target[4096];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) {
    syslog(LOG_ERR, "%s:%d Fail to read the symbolic link '%s' (%m)", KLIBC_SOURCE_FILE, __LINE__,
           link);
    return -1;
  }
  std::string root(target, static_cast<size_t>(length));
  std::ifstream mounts("/proc/mounts");
  std::vector<std::string> found;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type))
      continue;
    if ((KORRFSTypeFlagGet(type.c_str()) & fsTypeMask) == 0)
      continue;
    point = Unescape(point);
    // Prefix test: the point must lie strictly below root, not equal it.
    if (point.rfind(root + "/", 0) != 0)
      continue;
    std::string rest = point.substr(root.size() + 1);
    bool wanted = ((userTypes & AUTH_LOCAL) && !rest.empty() && rest[0] != '@') ||
                  ((userTypes & AUTH_DOMAIN) && rest.rfind("@DH-", 0) == 0) ||
                  ((userTypes & AUTH_LDAP) && rest.rfind("@LH-", 0) == 0);
    if (wanted)
      found.push_back(point);
  }
  for (const std::string &point : found) {
    if (KLIBCExec(kMountTool, "--remove", point.c_str(), nullptr, nullptr) != 0) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      syslog(LOG_ERR, "%s:%d Fail to umount %s[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             point.c_str(), KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
      return -1;
    }
  }
  return 0;
}

// Switching off.

struct PluginCloser {
  void operator()(KLIBPLUGIN *plugin) const { KLIBPluginExit(plugin); }
};

// Removes any existing entry (a missing one is fine), then points the path at the fake home.
bool PointAtFakeHome(const char *link) {
  if (unlink(link) != 0 && errno != ENOENT)
    return false;
  return symlink(KORR_FAKE_HOME_LINK, link) == 0;
}

// The change itself, under lock_smb; -1 on failure, 0 when this kind was
// not on, 1 when switched off.
int DisableLocked(int kind, const char *key, std::unique_ptr<KLIBPLUGIN, PluginCloser> &plugin) {
  // Counts the kinds that are on before this change. A count of 1 with key on means this kind is
  // the last one.
  const char *const keys[] = {"userHomeEnable", "enableduserhome", "enableluserhome"};
  int enabled = 0;
  for (const char *each : keys)
    enabled += InfoIsYes(each) ? 1 : 0;
  // Returns before the plugin is set up, so DisablePure then runs no POST action.
  if (!InfoIsYes(key))
    return 0;
  KLIBPLUGIN *raw = nullptr;
  if (KLIBPluginSdkInit("service", "user_home_service", &raw) < 0 || raw == nullptr) {
    syslog(LOG_ERR, "%s:%d Fail to init plugin [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  // Handed to the caller so the POST action runs after smb.conf is unlocked. The PRE result is
  // ignored.
  plugin.reset(raw);
  KORRHomePluginRun(SDK_PLUGIN_PRE, plugin.get(), 0, kind, -1);
  if (enabled == 1) {
    const char *names[] = {"home"};
    if (KORRShareRSectionRemove(names, 1) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to remove 'home' section from smb.conf [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
      return -1;
    }
  }
  // With a remote domain/LDAP home, disabling local repoints the homes link and other kinds
  // repoint the dirhomes link. Otherwise only the last kind repoints the homes link.
  const char *link = nullptr;
  if (KORRRemoteHomeCheck(AUTH_DOMAIN | AUTH_LDAP, nullptr, 0) == 1)
    link = kind == AUTH_LOCAL ? KORR_HOMES_LINK : KORR_DIRHOMES_LINK;
  else if (enabled == 1)
    link = KORR_HOMES_LINK;
  // The mounts are removed before the key is set to "no", so a failed unmount leaves the kind on.
  if (KORRFSIsoRemoteUnmountHomeMp(kind, kFsMaskIsoRemote) != 0) {
    syslog(LOG_ERR, "%s:%d Un-mount failed (auth=0x%04x) [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, kind, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  if (KLIBCINFOSetKeyValue(key, "no") < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set runkey '%s' [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           key, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  // Only domain and LDAP drop the remote home key, and an already absent key is not an error.
  if (kind != AUTH_LOCAL && KLIBCINFORemoveKey("remote_userhome") < 0 &&
      KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
    syslog(LOG_ERR, "%s:%d Failed to remove '%s' [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           "remote_userhome", KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  if (kind == AUTH_DOMAIN)
    KORRHomeSmbConfTouch(0);
  // A failed link is only logged; the result stays 1.
  if (link != nullptr && !PointAtFakeHome(link))
    syslog(LOG_ERR, "%s:%d Failed to create fake home link '%s', %m", KLIBC_SOURCE_FILE, __LINE__,
           link);
  return 1;
}

// The lock is always released, even after a failure. POST then gets -1 for a failure and 0
// otherwise.
int DisablePure(int kind) {
  const char *key = EnableKey(kind);
  if (key == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE, 5) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to lock smb.conf [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  std::unique_ptr<KLIBPLUGIN, PluginCloser> plugin;
  int result = DisableLocked(kind, key, plugin);
  if (KLIBCFileUnlock(KLIBC_LOCK_SMB) != 0)
    syslog(LOG_ERR, "%s:%d Failed to unlock smb.conf [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  if (plugin)
    KORRHomePluginRun(SDK_PLUGIN_POST, plugin.get(), 0, kind, result < 0 ? -1 : 0);
  return result;
}

// Home preparation.

struct UserCloser {
  void operator()(KORRUSER *user) const { KORRUserFree(user); }
};

// The effective user switched to root for the scope; Restore() switches back.
class RootScope {
 public:
  bool Enter() {
    saved_ = geteuid();
    if (saved_ == 0)
      return true;
    if (seteuid(0) != 0) {
      KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
      syslog(LOG_ERR, "%s:%d seteuid root failed (euid=%u egid=%u err=%m)[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, geteuid(), getegid(), KLIBCErrGet(), KLIBCErrorGetFile(),
             KLIBCErrorGetLine());
      return false;
    }
    switched_ = true;
    return true;
  }
  // Switches back at most once. The destructor covers early returns, and HomePathGet calls Restore
  // itself so it can report a failure.
  bool Restore() {
    if (!switched_)
      return true;
    switched_ = false;
    if (seteuid(saved_) == 0)
      return true;
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
    syslog(LOG_ERR, "%s:%d seteuid back failed (uid=%u err=%m)[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, saved_, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  ~RootScope() { Restore(); }

 private:
  uid_t saved_ = 0;
  bool switched_ = false;
};

// A link where a folder of the user belongs is refused, never followed.
bool RefuseLink(const char *path) {
  struct stat status {};
  if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode))
    return false;
  KLIBC_ERR(KLIBC_ERR_NOT_A_FOLDER);
  syslog(LOG_ERR, "%s:%d %s is a symbolic link, refused", KLIBC_SOURCE_FILE, __LINE__, path);
  return true;
}

// An existing folder is kept as is, with no ACL change. Any other entry is removed, then the
// folder is made 0755, owned by the user, and given the ACL.
int PrepareLocal(const KORRUSER &user, const char *home) {
  KLIBC_CHECK_ARGUMENT('\0' != *home, KLIBC_ERR_BAD_PARAMETERS, -1);
  if (RefuseLink(home))
    return -1;
  struct stat status {};
  if (lstat(home, &status) == 0 && S_ISDIR(status.st_mode))
    return 0;
  if (lstat(home, &status) == 0 && unlink(home) != 0) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    syslog(LOG_ERR, "%s:%d unlink(%s) failed (errno=%d message=%m)", KLIBC_SOURCE_FILE, __LINE__,
           home, errno);
    return -1;
  }
  if (KORRFSMkdirP(home, nullptr, 0, static_cast<int>(user.uid), static_cast<int>(user.gid),
                   0755) != 0) {
    syslog(LOG_ERR, "%s:%d KORRFSMkdirP(%s) failed (%m) [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, home, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  if (KORRHomeAclSet(home, user.uid) != 0) {
    syslog(LOG_ERR, "%s:%d Add ACL for home %s failed[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           home, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}

int PrepareDirectory(const KORRUSER &user, const char *home) {
  // Domain names ending in '$' need no home and succeed at once.
  if (user.authType == AUTH_DOMAIN && user.szName[0] != '\0' &&
      user.szName[strlen(user.szName) - 1] == '$')
    return 0;
  if (RefuseLink(home))
    return -1;
  // Result 1 means a matching folder now sits at home. It is checked for a link again, since a
  // rename may have put one there. Result 0 means the folder must be made.
  int correct = KORRHomePathCorrect(home);
  if (correct < 0)
    return -1;
  if (correct == 1)
    return RefuseLink(home) ? -1 : 0;
  // A zero umask lets 0755 apply exactly. The old mask is restored on every path below.
  mode_t mask = umask(0);
  int result = -1;
  if (KORRFSMkdirP(home, nullptr, 0, static_cast<int>(user.uid), static_cast<int>(user.gid),
                   0755) != 0) {
    syslog(LOG_ERR, "%s:%d KORRFSMkdirP(%s) failed (%m) [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, home, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  } else if (lchown(home, user.uid, user.gid) != 0) {
    syslog(LOG_ERR, "%s:%d chown(%s, %u, %u) failed (%m)", KLIBC_SOURCE_FILE, __LINE__, home,
           user.uid, user.gid);
  } else if (KORRHomeAclSet(home, user.uid) == 0) {
    result = 0;
  }
  umask(mask);
  return result;
}

// A guest succeeds at once and leaves the buffer untouched. Otherwise the user's homes must be on,
// the path is copied before switching to root, and www is prepared only after the folder succeeds.
// A failed switch back overrides the result.
int HomePathGet(const char *szFullName, char *szHomePath, int cbHomePath, bool want_path) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szFullName, KLIBC_ERR_BAD_PARAMETERS, -1);
  if (want_path) {
    KLIBC_CHECK_ARGUMENT(((void *)0) != szHomePath, KLIBC_ERR_BAD_PARAMETERS, -1);
    KLIBC_CHECK_ARGUMENT(0 < cbHomePath, KLIBC_ERR_BAD_PARAMETERS, -1);
  }
  if (strcasecmp(szFullName, "guest") == 0)
    return 0;
  KORRUSER *raw = nullptr;
  if (KORRUserGet(szFullName, &raw) < 0 || raw == nullptr)
    return -1;
  std::unique_ptr<KORRUSER, UserCloser> user(raw);
  uid_t uid = user->uid;
  if (KORRUserHomeIsEnabled(user->authType, &uid) != 1) {
    KLIBC_ERR(KLIBC_ERR_HOME_SERVICE_OFF);
    return -1;
  }
  const char *home = user->szHomeDir != nullptr ? user->szHomeDir : "";
  if (want_path) {
    // Example: "/h/al" has 5 characters, so it needs a buffer of at least 6.
    if (strlen(home) + 1 > static_cast<size_t>(cbHomePath)) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    memcpy(szHomePath, home, strlen(home) + 1);
  }
  RootScope root;
  if (!root.Enter())
    return -1;
  int result =
      user->authType == AUTH_LOCAL ? PrepareLocal(*user, home) : PrepareDirectory(*user, home);
  if (result == 0)
    result = KORRHomeWwwPrepare(home, user->uid, user->gid) < 0 ? -1 : 0;
  if (!root.Restore())
    return -1;
  return result;
}

// Escapes the glob characters of text so that it matches only itself.
std::string GlobEscape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// *opened tells an empty folder apart from one that could not be opened; both return false.
bool HoldsEntries(const std::string &folder, bool *opened) {
  std::unique_ptr<DIR, korr::io::DirCloser> dir(opendir(folder.c_str()));
  *opened = dir != nullptr;
  if (!dir)
    return false;
  while (dirent *entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      return true;
  }
  return false;
}

int PathCorrect(const char *szCorrectPath) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szCorrectPath, KLIBC_ERR_BAD_PARAMETERS, -1);
  std::string home = szCorrectPath;
  size_t dash = home.rfind('-');
  size_t slash = home.rfind('/');
  if (dash == std::string::npos || slash == std::string::npos) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  std::string suffix = home.substr(dash);
  std::string parent = home.substr(0, slash);
  std::string pattern = GlobEscape(parent) + "/*" + GlobEscape(suffix);
  glob_t found{};
  std::vector<std::string> matches;
  if (glob(pattern.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat status {};
      // Real folders only: a link is never taken for a home.
      if (lstat(found.gl_pathv[i], &status) == 0 && S_ISDIR(status.st_mode))
        matches.emplace_back(found.gl_pathv[i]);
    }
  }
  globfree(&found);
  if (matches.empty())
    return 0;
  // With several matches, the first folder holding entries wins, or the first one that cannot be
  // opened; if all are empty, the first match is used. GLOB_NOSORT leaves that order to glob.
  std::string chosen = matches.front();
  if (matches.size() > 1) {
    for (const std::string &match : matches) {
      bool opened = false;
      bool full = HoldsEntries(match, &opened);
      if (!opened) {
        KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
        syslog(LOG_ERR, "%s:%d Failed to open %s (%m)", KLIBC_SOURCE_FILE, __LINE__, match.c_str());
        chosen = match;
        break;
      }
      if (full) {
        chosen = match;
        break;
      }
    }
  }
  if (chosen == home)
    return 1;
  // A rename refused because the target exists and holds entries still returns 1.
  if (rename(chosen.c_str(), home.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    return -1;
  }
  return 1;
}

// Does nothing and succeeds where ACLs are unsupported. Otherwise adds one allow entry for uid
// with full permissions.
int AclSet(const char *szHomePath, uid_t uid) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szHomePath, KLIBC_ERR_BAD_PARAMETERS, -1);
  if (KORRACLIsSupport(szHomePath, -1, KORR_ACL_TYPE_SELF) != 1)
    return 0;
  KORR_ACE ace{};
  ace.idType = KORR_ACE_ID_USER;
  ace.id = static_cast<int32_t>(uid);
  ace.perm = KORR_ACE_PERM_ALL;
  ace.inherit = 6;
  ace.type = KORR_ACE_ALLOW;
  ace.level = 0;
  return KORRACLAdd(szHomePath, &ace) < 0 ? -1 : 0;
}

// An entry counts only when every field matches; a null ACL gives false.
bool HoldsHttpEntry(const KORR_ACL *acl, int gid) {
  for (const KORR_ACE *ace = acl == nullptr ? nullptr : acl->first; ace != nullptr;
       ace = ace->next) {
    if (ace->idType == KORR_ACE_ID_GROUP && ace->id == gid && ace->perm == 0x74 &&
        ace->inherit == 6 && ace->type == KORR_ACE_ALLOW && ace->level == 0)
      return true;
  }
  return false;
}

// Does nothing unless "supportweblocaluser" is "yes". Resolves the http group, refuses links at
// home and at www, makes www, and adds the group's entry unless it is already there or ACLs are
// unsupported.
int WwwPrepare(const char *szHomePath, uid_t uid, gid_t gid) {
  if (!InfoIsYes("supportweblocaluser"))
    return 0;
  KLIBC_CHECK_ARGUMENT(szHomePath != nullptr && szHomePath[0] != '\0', KLIBC_ERR_BAD_PARAMETERS,
                       -1);
  int http = -1;
  if (KORRACLAceNameToID(KORR_ACE_ID_GROUP, "http", &http) < 0) {
    syslog(LOG_ERR,
           "%s:%d KORRACLAceNameToID failed (HomePath=%s errno=%d message=%m)[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, szHomePath, errno, KLIBCErrGet(), KLIBCErrorGetFile(),
           KLIBCErrorGetLine());
    return -1;
  }
  std::string www = std::string(szHomePath) + "/www";
  if (www.size() >= 4096) {
    syslog(LOG_ERR, "%s:%d HomePath too long!(%s)", KLIBC_SOURCE_FILE, __LINE__, szHomePath);
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (RefuseLink(szHomePath) || RefuseLink(www.c_str()))
    return -1;
  if (KORRFSMkdirP(www.c_str(), nullptr, 0, static_cast<int>(uid), static_cast<int>(gid), 0755) !=
      0) {
    syslog(LOG_ERR,
           "%s:%d KORRFSMkdirP(%s, %d, %d) failed (HomePath=%s errno=%d message=%m)[0x%04X "
           "%s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, www.c_str(), uid, gid, szHomePath, errno, KLIBCErrGet(),
           KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  KORR_ACL *acl = nullptr;
  // When the read fails, acl stays null, so the entry counts as absent and is added.
  if (KORRACLGet(www.c_str(), -1, KORR_ACL_TYPE_INHERIT, &acl) < 0 &&
      KLIBCErrGet() != KLIBC_ERR_BAD_SHARE_PATH)
    syslog(LOG_ERR,
           "%s:%d KORRACLGet failed (Path=%s errno=%d KLIBCErrGet=%d message=%m)[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, www.c_str(), errno, KLIBCErrGet(), KLIBCErrGet(),
           KLIBCErrorGetFile(), KLIBCErrorGetLine());
  bool present = HoldsHttpEntry(acl, http);
  KORRACLFree(acl);
  if (present || KORRACLIsSupport(www.c_str(), -1, KORR_ACL_TYPE_SELF) != 1)
    return 0;
  KORR_ACE ace{};
  ace.idType = KORR_ACE_ID_GROUP;
  ace.id = http;
  ace.perm = 0x74;
  ace.inherit = 6;
  ace.type = KORR_ACE_ALLOW;
  if (KORRACLAdd(www.c_str(), &ace) < 0) {
    syslog(LOG_ERR, "%s:%d KORRACLAdd(%s) failed (HomePath=%s errno=%d message=%m)",
           KLIBC_SOURCE_FILE, __LINE__, www.c_str(), szHomePath, errno);
    return -1;
  }
  if (KORRACLArchiveSet(www.c_str(), -1, KORR_ACL_ARCHIVE_1, 0) < 0) {
    syslog(LOG_ERR, "%s:%d KORRACLArchiveSet(%s) failed (HomePath=%s errno=%d message=%m)",
           KLIBC_SOURCE_FILE, __LINE__, www.c_str(), szHomePath, errno);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int KORRRemoteHomeCheck(int authType, char *szShareName, int cbShareName) {
  return AtBoundary(0, [&] { return RemoteHomeCheck(authType, szShareName, cbShareName); });
}

int KORRUserHomeIsEnabled(int authType, const uid_t *pUid) {
  return AtBoundary(0, [&] { return HomeIsEnabled(authType, pUid); });
}

int KORRHomePluginRun(int action, KLIBPLUGIN *pPlugin, int enable, int authType, int result) {
  return AtBoundary(-1, [&] { return PluginRun(action, pPlugin, enable, authType, result); });
}

int KORRHomeDisablePure(int authType) {
  return AtBoundary(-1, [&] { return DisablePure(authType); });
}

int KORRFSIsoRemoteUnmountHomeMp(int userTypes, int fsTypeMask) {
  return AtBoundary(-1, [&] { return UnmountHomes(userTypes, fsTypeMask); });
}

int KORRServiceHomePathGet(const char *szFullName, char *szHomePath, int cbHomePath) {
  return AtBoundary(-1, [&] { return HomePathGet(szFullName, szHomePath, cbHomePath, true); });
}

int KORRHomePathGet(const char *szFullName, char *szHomePath, int cbHomePath) {
  // Same result as KORRServiceHomePathGet.
  return KORRServiceHomePathGet(szFullName, szHomePath, cbHomePath);
}

int KORRServiceHomePrepare(const char *szFullName) {
  // Prepares the home without copying its path.
  return AtBoundary(-1, [&] { return HomePathGet(szFullName, nullptr, 0, false); });
}

int KORRHomePathCorrect(const char *szCorrectPath) {
  return AtBoundary(-1, [&] { return PathCorrect(szCorrectPath); });
}

int KORRHomeAclSet(const char *szHomePath, uid_t uid) {
  return AtBoundary(-1, [&] { return AclSet(szHomePath, uid); });
}

int KORRHomeWwwPrepare(const char *szHomePath, uid_t uid, gid_t gid) {
  return AtBoundary(-1, [&] { return WwwPrepare(szHomePath, uid, gid); });
}

// Touches smb.conf only when the domain home key's state differs from flag; for example, flag 1
// with the key not "yes" touches it.
int KORRHomeSmbConfTouch(int flag) {
  return AtBoundary(0, [&] {
    int on = InfoIsYes("enableduserhome") ? 1 : 0;
    if (on != (flag != 0 ? 1 : 0))
      KLIBCExec("/bin/touch", kSmbConf, nullptr, nullptr, nullptr);
    return 0;
  });
}

}  // extern "C"
