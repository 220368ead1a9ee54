// Update routines of the web server's and PHP's settings.
//
// Line deletions and substitutions (sed's "/re/d" and "s,re,text,") are made
// in-process and written by copy and rename, so a file keeps its owner and
// mode and is never left half-edited. Files are copied the same way.
#include "update_web.h"

#include <fnmatch.h>
#include <korr/conffile.h>
#include <korr/szlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "base/io.h"
#include "progress.h"
#include "services/net_internal.h"
#include "update_files.h"

using korr::services::ListPtr;
using korr::updater::EditLines;
using korr::updater::IsRegularFile;

namespace {

constexpr char kOldPhpIni[] = "/usr/korr/etc/php.ini";
constexpr char kOldInterCrt[] = "/usr/korr/apache/conf/server-ca.crt";
constexpr char kInterCrtFolder[] = "/usr/korr/etc/ssl/ssl.intercrt";
constexpr char kInterCrt[] = "/usr/korr/etc/ssl/ssl.intercrt/server-ca.crt";
constexpr char kPhpConfFolder[] = "/etc/php/conf.d";
constexpr char kOldUserSettings[] = "/usr/korr/etc/php/user-setting.ini";
constexpr char kUserSettings[] = "/etc/php/conf.d/user-settings.ini";
constexpr char kOldExtensions[] = "/usr/korr/etc/php/extension.ini";
constexpr char kExtensions[] = "/etc/php/conf.d/extensions.ini";
constexpr char kOldSites[] = "/usr/korr/etc/sites-available";
constexpr char kSites[] = "/etc/httpd/sites-enabled";
constexpr char kAltPortSites[] = "KORR.KBV.*.alt_port*.conf";
constexpr char kUserSites[] = "/etc/httpd/sites-enabled-user";
constexpr char kServicesTmp[] = "/var/services/tmp";

std::string_view WithoutNewline(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// sed "/pattern/d": drops the lines matching the expression. Lines changed,
// or -1.
int DeleteLines(const char *path, const char *pattern) try {
  const std::regex expression(pattern);
  return EditLines(path, [&](std::string_view line) -> std::optional<std::string> {
    std::string_view text = WithoutNewline(line);
    if (!std::regex_search(text.begin(), text.end(), expression))
      return std::nullopt;
    return std::string();
  });
} catch (...) {
  KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return -1;
}

// sed "s,pattern,replacement," (every match with global). Lines changed, or
// -1.
int Substitute(const char *path, const char *pattern, const char *replacement, bool global) try {
  const std::regex expression(pattern);
  const auto flags =
      global ? std::regex_constants::format_sed
             : std::regex_constants::format_sed | std::regex_constants::format_first_only;
  return EditLines(path, [&](std::string_view line) -> std::optional<std::string> {
    std::string_view text = WithoutNewline(line);
    std::string changed = std::regex_replace(std::string(text), expression, replacement, flags);
    if (changed == text)
      return std::nullopt;
    return changed + std::string(line.substr(text.size()));
  });
} catch (...) {
  KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return -1;
}

bool AppendLine(const char *path, const std::string &line) {
  return KLIBCFileAddLine(path, nullptr, line.c_str(), KLIBC_FILE_INSERT_AFTER) > 0;
}

}  // namespace

int UpdateUnlinkOldPHPConf(void) {
  int result = 0;
  if (unlink(kOldPhpIni) != 0 && errno != ENOENT) {
    UPDATE_LOG("Failed to remove /usr/korr/etc/php.ini, errno=(%m)");
    result = -1;
  }
  UPDATE_LOG("%s, err: %d", "UpdateUnlinkOldPHPConf", result);
  return result;
}

int UpdateSslInterCrt(void) {
  if (!IsRegularFile(kOldInterCrt))
    return 0;
  if (!korr::updater::MakeFolders(kInterCrtFolder)) {
    int error = errno;
    UPDATE_LOG("%s failed.(errno:%d/%m)", "/bin/mkdir -p /usr/korr/etc/ssl/ssl.intercrt", error);
    return -1;
  }
  if (!korr::updater::CopyFile(kOldInterCrt, kInterCrt)) {
    int error = errno;
    UPDATE_LOG("%s failed.(errno:%d/%m)",
               "/bin/cp /usr/korr/apache/conf/server-ca.crt "
               "'/usr/korr/etc/ssl/ssl.intercrt/server-ca.crt'",
               error);
    return -1;
  }
  unlink(kOldInterCrt);
  return 0;
}

namespace {

// The user settings as converted from the old file: old switches dropped,
// the opcache lines added after the value of "apc.enabled". Built in the
// staging copy `staged`; -1 (logged where the step logs) on a failure.
int StageUserSettings(const char *staged) {
  struct stat old {};
  if (stat(kOldUserSettings, &old) != 0 || !korr::updater::CopyFile(kOldUserSettings, staged) ||
      chown(staged, old.st_uid, old.st_gid) != 0) {
    UPDATE_LOG("failed to move %s [%m]", kOldUserSettings);
    return -1;
  }
  for (const char *pattern : {"register_globals", "safe_mode_exec_dir"}) {
    if (DeleteLines(staged, pattern) < 0)
      return -1;
  }
  char apc[128] = {};
  if (KLIBCFileGetKeyValue(staged, "apc.enabled", apc, sizeof(apc), 0) <= 0) {
    UPDATE_LOG("failed to get %s [%m]" UPDATE_ERR_SUFFIX, "apc.enabled", UPDATE_ERR_ARGS);
    return -1;
  }
  const int enabled = static_cast<int>(strtol(apc, nullptr, 10));
  for (const char *key : {"opcache.enable", "opcache.enable_cli"}) {
    if (!AppendLine(staged, std::string(key) + " = " + std::to_string(enabled))) {
      UPDATE_LOG("failed to set %s [%m]" UPDATE_ERR_SUFFIX, key, UPDATE_ERR_ARGS);
      return -1;
    }
  }
  return 0;
}

// The extension list as converted from the old one, in the staging copy.
int StageExtensions(const char *staged) {
  if (!korr::updater::CopyFile(kOldExtensions, staged)) {
    UPDATE_LOG("failed to copy %s [%m]" UPDATE_ERR_SUFFIX, kExtensions, UPDATE_ERR_ARGS);
    return -1;
  }
  for (const char *pattern : {"apc.so", "eaccelerator.so", "intl.so", "mbstring.so", "mysql"}) {
    if (DeleteLines(staged, pattern) < 0)
      return -1;
  }
  if (!AppendLine(staged, "extension = apcu.so\nextension = bz2.so")) {
    UPDATE_LOG("failed to add apcu.so and bz2.so [%m]" UPDATE_ERR_SUFFIX, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

}  // namespace

// Both new files are built whole in staging copies beside them ("<name>"
// UPDT_STAGING_SUFFIX) from the old files, which stay untouched, and renamed
// into place; the old user settings file is removed last. So the Part's
// "moved already" test (old user settings gone, old extension file there)
// holds only once everything is done, and a run cut short anywhere before
// starts again from the same old files.
int UpdatePhpConfDir(void) {
  if (!korr::updater::MakeFolders(kPhpConfFolder)) {
    UPDATE_LOG("failed to mkdir %s [%m]" UPDATE_ERR_SUFFIX, kPhpConfFolder, UPDATE_ERR_ARGS);
    return -1;
  }
  if (access(kOldUserSettings, F_OK) != 0 && access(kOldExtensions, F_OK) == 0)
    return 0;
  const std::string stagedSettings = std::string(kUserSettings) + UPDT_STAGING_SUFFIX;
  const std::string stagedExtensions = std::string(kExtensions) + UPDT_STAGING_SUFFIX;
  // Leftovers of a run cut short are this routine's own names: removed.
  UpdtRemoveLeftovers(kUserSettings);
  UpdtRemoveLeftovers(kExtensions);
  int result = StageUserSettings(stagedSettings.c_str());
  if (result == 0)
    result = StageExtensions(stagedExtensions.c_str());
  if (result == 0 && (rename(stagedSettings.c_str(), kUserSettings) != 0 ||
                      rename(stagedExtensions.c_str(), kExtensions) != 0 ||
                      !korr::io::SyncParentFolder(kExtensions))) {
    UPDATE_LOG("failed to move %s [%m]", kOldUserSettings);
    result = -1;
  }
  if (result != 0) {
    UpdtRemoveLeftovers(kUserSettings);
    UpdtRemoveLeftovers(kExtensions);
    return -1;
  }
  if (unlink(kOldUserSettings) != 0 || !korr::io::SyncParentFolder(kOldUserSettings)) {
    UPDATE_LOG("failed to move %s [%m]", kOldUserSettings);
    return -1;
  }
  return 0;
}

int UpdateHttpdSitesConf(void) {
  bool failed = false;
  if (!korr::updater::MakeFolders(kSites)) {
    UPDATE_LOG("failed to mkdir %s [%m]" UPDATE_ERR_SUFFIX, kSites, UPDATE_ERR_ARGS);
    failed = true;
  } else {
    // What "mv -f old/* new" moves: every entry but the hidden ones.
    for (const std::string &name : korr::io::SortedEntries(kOldSites, "")) {
      if (name.starts_with('.'))
        continue;
      const std::string from = std::string(kOldSites) + "/" + name;
      if (korr::updater::RunProgram({"/bin/mv", "-f", from, kSites}) != 0) {
        UPDATE_LOG("failed to move %s [%m]", kOldSites);
        failed = true;
      }
    }
  }
  for (const std::string &name : korr::io::SortedEntries(kSites, "KORR.KBV.")) {
    const std::string path = std::string(kSites) + "/" + name;
    if (fnmatch(kAltPortSites, name.c_str(), 0) != 0 || !IsRegularFile(path.c_str()))
      continue;
    if (Substitute(path.c_str(), "/usr/korr/apache/", "", true) < 0) {
      UPDATE_LOG("failed to correct legacy HTTPd include path [%m]");
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

int UpdateVhostPhpSettings(void) {
  ListPtr files(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  KLIBSZLIST *names = files.release();
  int listed =
      names == nullptr ? -1 : KLIBCFileEnumDir(kUserSites, ".conf", &names, KLIBC_FILE_ENUM_FILE);
  files.reset(names);
  if (listed < 0) {
    UPDATE_LOG("List directory %s failed." UPDATE_ERR_SUFFIX, kUserSites, UPDATE_ERR_ARGS);
    return -1;
  }
  bool failed = false;
  for (int i = 0; i < files->count; ++i) {
    const std::string path = std::string(kUserSites) + "/" + KLIBCSzListGet(files.get(), i);
    for (const char *word : {"php_value", "php_flag", "php_admin_value", "php_admin_flag"}) {
      if (KLIBCFileLineComment(path.c_str(), word, 0) < 0) {
        UPDATE_LOG("Failed to comment %s in file %s" UPDATE_ERR_SUFFIX, word, path.c_str(),
                   UPDATE_ERR_ARGS);
        failed = true;
      }
    }
  }
  return failed ? -1 : 0;
}

int UpdatePhpOpenBasedir(void) {
  if (access(kUserSettings, F_OK) != 0) {
    UPDATE_LOG("%s file not found", kUserSettings);
    return -1;
  }
  // Together these take /var/spool/php, /run and /tmp out of the list
  // wherever they stand in it.
  constexpr const char *kRemovals[][2] = {
      {":/var/spool/php:", ":"},
      {":/run:", ":"},
      {":/tmp:", ":"},
      {"open_basedir\\s*=\\s*/var/spool/php:", "open_basedir = "},
      {"open_basedir\\s*=\\s*/run:", "open_basedir = "},
      {"open_basedir\\s*=\\s*/tmp:", "open_basedir = "},
      {":/var/spool/php\\s*$", ""},
      {":/run\\s*$", ""},
      {":/tmp\\s*$", ""},
  };
  bool failed = false;
  for (const auto &removal : kRemovals) {
    if (Substitute(kUserSettings, removal[0], removal[1], false) < 0)
      failed = true;
  }
  std::string text;
  if (!korr::services::ReadWholeFile(kUserSettings, &text))
    return -1;
  // The folder anywhere in the file counts as listed.
  if (text.find(kServicesTmp) == std::string::npos &&
      Substitute(kUserSettings, "open_basedir\\s*=\\s*",
                 "open_basedir = /var/services/tmp:", false) < 0) {
    UPDATE_LOG("failed to add /var/services/tmp in %s", kUserSettings);
    failed = true;
  }
  return failed ? -1 : 0;
}

int UpdateVhostErrorPage(void) {
  bool failed = false;
  for (const char *path : {"/etc/httpd/sites-enabled-user/httpd-vhost.conf-user",
                           "/etc/httpd/sites-enabled-user/httpd-ssl-vhost.conf-user"}) {
    // A unit without this virtual-host file has nothing to point elsewhere.
    if (korr::updater::IsMissing(path))
      continue;
    if (Substitute(path, "/webdefault/sample.php\\?status=403", "/webdefault/error.html", true) <
        0) {
      UPDATE_LOG("failed to correct the error page in %s" UPDATE_ERR_SUFFIX, path, UPDATE_ERR_ARGS);
      failed = true;
    }
  }
  return failed ? -1 : 0;
}
