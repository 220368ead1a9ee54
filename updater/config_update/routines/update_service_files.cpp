// Update routines of service, package and system files.
#include "update_service_files.h"

#include <dirent.h>
#include <fnmatch.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "file_rewrite.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/exec.h"
#include "korr/network.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "update_files.h"
#include "update_time_log.h"

namespace {

// WithRewriteInherit finds this text anywhere in a line, and the match is case-sensitive, so a
// line reading "RewriteEngine On" is left as it is.
constexpr char kRewriteEngine[] = "RewriteEngine on";
// Counts as already present only when it starts the trimmed line after the engine line. A line
// that merely contains it further on does not count.
constexpr char kRewriteInherit[] = "RewriteOptions Inherit";
// UpdateOpenVPNClientPlugin reads only this folder's own entries and does not descend into
// subfolders.
constexpr char kVpnFolder[] = "/usr/korr/etc/korrvpnclient/openvpn";
// Written in two forms: as the value of the "plugin" key in ovpn_*.conf profiles, and as a whole
// "plugin <value>" line in client_o* files.
constexpr char kVpnPlugin[] =
    "/lib/openvpn/openvpn-down-root.so /usr/korr/etc.defaults/korrvpnclient/scripts/ip-down";
// If this package folder exists, UpdateDhcpBuiltIn still has work to do. A run that fails before
// the final uninstall therefore leaves the folder, and the next run retries.
constexpr char kDhcpPackage[] = "/var/packages/Leasewick";

// Any failure of access(), not only a missing path, reads as absent. An unsearchable parent
// folder, for example, also returns false.
bool PathExists(const char *path) {
  return access(path, F_OK) == 0;
}

// The files of a list of matches of a glob pattern (none on a read error).
std::vector<std::string> Matches(const std::string &pattern) {
  // glob_t starts zeroed, so globfree below is safe to call on every path. GLOB_ERR makes a folder
  // read error end the search, and any nonzero result, including no match, yields an empty list.
  std::vector<std::string> found;
  glob_t matches{};
  if (glob(pattern.c_str(), GLOB_ERR, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i)
      found.emplace_back(matches.gl_pathv[i]);
  }
  globfree(&matches);
  return found;
}

// ---- alternate-port web site files -------------------------------------------

// The text with "RewriteOptions Inherit" on the line after each
// "RewriteEngine on" that is not followed by it already.
std::string WithRewriteInherit(const std::vector<std::string> &lines) {
  // Lines are concatenated as given, with nothing added between them. When no line needs the
  // option, the result therefore equals the plain concatenation, which AddRewriteInherit relies on
  // to skip unchanged files.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    // This check makes a second run add nothing. For example, "RewriteEngine on" followed by "
    // RewriteOptions Inherit" is copied unchanged.
    const bool inherits =
        i + 1 < lines.size() &&
        korr::core::TrimSpace(lines[i + 1]).substr(0, strlen(kRewriteInherit)) == kRewriteInherit;
    if (line.find(kRewriteEngine) == std::string::npos || inherits) {
      text += line;
      continue;
    }
    std::string_view rest = line;
    size_t at;
    // Inserts after every occurrence in the line, so a line holding the directive twice gets two
    // inserted lines. The inserted line carries no indentation.
    while ((at = rest.find(kRewriteEngine)) != std::string_view::npos) {
      text.append(rest.substr(0, at + strlen(kRewriteEngine)));
      text += "\n";
      text += kRewriteInherit;
      // Moving past the occurrence makes the next find start after it; without this the loop would
      // find the same match forever.
      rest.remove_prefix(at + strlen(kRewriteEngine));
    }
    // The tail after the last occurrence, including the line's own ending. For "RewriteEngine
    // on\n" the output is "RewriteEngine on\nRewriteOptions Inherit\n".
    text.append(rest);
  }
  return text;
}

// Adds the inherit option to one site file by copy and rename.
bool AddRewriteInherit(const char *path) {
  return korr::core::Guarded(false, [&] {
    korr::core::FilePtr source = korr::core::OpenForReading(path);
    korr::core::FileRewrite rewrite(path);
    // The opened source is moved into the rewrite, which owns it from here on. A file that cannot
    // be opened fails before anything is written.
    if (!source || !rewrite.Begin(std::move(source)))
      return false;
    std::vector<std::string> lines;
    std::string old;
    // Each line is kept twice: in the list to edit, and appended to old so the edited text can be
    // compared with the original.
    if (!rewrite.CopyLines([&](std::string_view line) {
          lines.emplace_back(line);
          old.append(line);
          return true;
        }))
      return false;
    const std::string text = WithRewriteInherit(lines);
    // Nothing to insert: returns true without Write or Commit, so the site file is not rewritten.
    if (text == old)
      return true;
    return rewrite.Write(text) && rewrite.Commit();
  });
}

// nftw callbacks take no context argument, so EditAltPortFile reports failures through this flag.
// UpdateApacheAltPortConf clears it at the start of each run.
bool g_altPortFailed = false;

// Always returns 0 so nftw keeps walking after a file that could not be edited. For example,
// "/x/site.alt_port.conf" yields the name "site.alt_port.conf", which matches "*.alt_port*". Under
// FTW_PHYS, symbolic links arrive as FTW_SL and are skipped by the FTW_F check.
int EditAltPortFile(const char *path, const struct stat *status, int kind, struct FTW *) {
  const char *name = strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  if (kind == FTW_F && S_ISREG(status->st_mode) && fnmatch("*.alt_port*", name, 0) == 0 &&
      !AddRewriteInherit(path))
    g_altPortFailed = true;
  return 0;
}

// ---- ports ------------------------------------------------------------------

KORR_SERVICE_CONF_INFO ConfInfo(int mode, int restartMask, int writeMode, int targetMask,
                                const char *file, const char *section) {
  // Fields not set here stay zero. snprintf truncates an overlong file or section name to its
  // field and always terminates it.
  KORR_SERVICE_CONF_INFO info{};
  info.mode = mode;
  info.restartMask = restartMask;
  info.writeMode = writeMode;
  info.targetMask = targetMask;
  snprintf(info.szFile, sizeof(info.szFile), "%s", file);
  snprintf(info.szSection, sizeof(info.szSection), "%s", section);
  info.location = KORR_SERVICE_CONF_SYSTEM;
  return info;
}

KORR_SERVICE_CONF_PORT DestinationPort(int protocol, int port) {
  // A single destination port. Fields not set here, such as any upper bound of a range, stay zero.
  KORR_SERVICE_CONF_PORT one{};
  one.dir = KORR_SERVICE_PORT_DST;
  one.type = KORR_SERVICE_PORT_SINGLE;
  one.protocol = protocol;
  one.from = port;
  return one;
}

// True when the text is a port number of 1 to 65535.
bool IsPort(const char *text) {
  // errno is cleared first so an overflow (ERANGE) can be told apart. "22" passes. "", "22x", "0"
  // and "65536" fail. strtol also accepts leading spaces and a sign, so " 22" and "+22" pass.
  char *end = nullptr;
  errno = 0;
  const long port = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && port >= 1 && port <= 65535;
}

}  // namespace

// Continues only when the defaults lookup returns exactly 0; any other result ends the routine
// with 0. Removal failures are logged but never returned, so this always reports success.
extern "C" int MigrateSataDeepSleep(void) {
  char value[8] = {};
  if (KLIBCFileGetKeyValue(KORR_INFO_DEFAULTS_FILE, "sata_deep_sleep_en", value, sizeof(value),
                           0) != 0)
    return 0;
  if (KLIBCINFORemoveKey("sata_deep_sleep_en") < 0)
    UPDATE_LOG("Failed to KLIBCFiIleRemoveKey: %s", "sata_deep_sleep_en");
  if (KLIBCINFORemoveKey("satadeepsleeptimer") < 0)
    UPDATE_LOG("Failed to KLIBCFileRemoveKey: %s", "satadeepsleeptimer");
  return 0;
}

extern "C" int UpdateApacheAltPortConf(void) {
  // Reset because the flag lives across calls; otherwise a failure from an earlier run would be
  // logged again.
  g_altPortFailed = false;
  bool any = false;
  for (const char *folder : {"/usr/korr/etc/sites-available", "/usr/korr/etc/sites-enabled"}) {
    if (!PathExists(folder))
      continue;
    any = true;
    // 16 is the most descriptors nftw may hold open. A nonzero result means the walk itself
    // failed, separate from failures of single files.
    if (nftw(folder, EditAltPortFile, 16, FTW_PHYS) != 0)
      g_altPortFailed = true;
  }
  if (any && g_altPortFailed)
    UPDATE_LOG("Fail to UpdateApacheAltPortConf");
  return 0;
}

extern "C" int UpdatePkgRcScripts(void) {
  glob_t matches{};
  // A missing folder holds nothing to convert; any other read error stops.
  const auto readError = [](const char *, int error) {
    return error == ENOENT || error == ENOTDIR ? 0 : 1;
  };
  const int globbed = glob("/usr/local/etc/rc.d/*.sh", 0, readError, &matches);
  std::vector<std::string> scripts;
  if (globbed == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i)
      scripts.emplace_back(matches.gl_pathv[i]);
  }
  globfree(&matches);
  // No script left means an earlier run removed them all (or the unit never
  // had any): nothing to convert. Only a folder that cannot be read fails.
  if (globbed == GLOB_NOMATCH)
    return 0;
  if (globbed != 0)
    return -1;
  for (const std::string &script : scripts) {
    // For example, "/usr/local/etc/rc.d/Foo.sh" becomes "/var/packages/Foo.sh", and the resize
    // drops ".sh" to give "/var/packages/Foo". The size check always holds given the fixed prefix.
    std::string package = "/var/packages/" + script.substr(script.rfind('/') + 1);
    if (package.size() > 3)
      package.resize(package.size() - 3);
    struct stat status {};
    // stat follows links, so a linked package folder also counts. The script is removed only when
    // that folder exists, and unlink's result is not checked.
    if (stat(package.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      unlink(script.c_str());
  }
  return 0;
}

extern "C" int UpdateDomainDns(void) {
  // Sized for any address (an IPv6 text is longer than 32 bytes).
  char server[64] = {};
  int result = 0;
  // A result above 1 is treated as a usable address. Smaller non-negative results change no DNS
  // setting.
  const int found = KLIBCFileGetKeyValue(KORR_INFO_FILE, "domain_dns", server, sizeof(server), 0);
  if (found < 0 && KLIBCErrGet() == KLIBC_ERR_BUFFER_TOO_SMALL) {
    UPDATE_LOG("domain_dns of %s is too long", KORR_INFO_FILE);
    result = -1;
  } else if (found > 1) {
    result = KORRNetDNSSet(server) == 0 ? 0 : -1;
  }
  // The key is removed whatever the outcome, including after a failed set or an overlong value, so
  // a later run finds nothing to apply.
  KLIBCINFORemoveKey("domain_dns");
  return result;
}

extern "C" int UpdateTftpServiceConf(void) {
  struct stat status {};
  // Readable by all, writable by root only.
  if (stat(KORR_SERVICE_CONF_SYSTEM_DIR "/", &status) != 0 &&
      mkdir(KORR_SERVICE_CONF_SYSTEM_DIR "/", 0755) != 0)
    UPDATE_LOG("failed to mkdir %s", KORR_SERVICE_CONF_SYSTEM_DIR "/");
  const KORR_SERVICE_CONF_PORT port = DestinationPort(KORR_SERVICE_PROTO_UDP, 69);
  // KORRServiceComposePortInfo allocates the list. The owner below frees it on every return path.
  KORR_SERVICE_CONF_PORT *ports = nullptr;
  if (KORRServiceComposePortInfo(&port, &ports) != 0)
    return -1;
  std::unique_ptr<KORR_SERVICE_CONF_PORT, decltype(&KORRServiceConfPortsFree)> portsOwner(
      ports, KORRServiceConfPortsFree);
  // The section points at ports through dstPorts. Because portsOwner is declared before
  // sectionOwner, it is destroyed after it, so the ports outlive the section.
  KORR_SERVICE_CONF_SECTION wanted{};
  snprintf(wanted.name, sizeof(wanted.name), "TFTP");
  snprintf(wanted.titleSection, sizeof(wanted.titleSection), "firewall");
  snprintf(wanted.titleKey, sizeof(wanted.titleKey), "firewall_service_opt_tftp");
  snprintf(wanted.title, sizeof(wanted.title), "TFTP");
  snprintf(wanted.descSection, sizeof(wanted.descSection), "firewall");
  snprintf(wanted.descKey, sizeof(wanted.descKey), "firewall_service_desc_tftp");
  snprintf(wanted.desc, sizeof(wanted.desc), "TFTP");
  wanted.portForward = 1;
  wanted.dstPorts = ports;
  KORR_SERVICE_CONF_SECTION *section = nullptr;
  if (KORRServiceComposeSectionInfo(&wanted, &section) != 0)
    return -1;
  std::unique_ptr<KORR_SERVICE_CONF_SECTION, decltype(&KORRServiceConfSectionFree)> sectionOwner(
      section, KORRServiceConfSectionFree);
  const KORR_SERVICE_CONF_INFO info = ConfInfo(1, 1, 1, 4, "korr_tftpsys.sc", "TFTP");
  // A failed mkdir above is only logged, so a missing folder surfaces here as a failed set.
  if (KORRServiceConfSectionSet(&info, section) != 0) {
    UPDATE_LOG("set section fail! (%s, %s)\n", info.szFile, strerror(errno));
    return -1;
  }
  return 0;
}

extern "C" int UpdateOpenVPNClientPlugin(void) {
  korr::io::DirPtr folder(opendir(kVpnFolder));
  if (folder == nullptr) {
    UPDATE_LOG("Fail to open folder (%s) (%m)", kVpnFolder);
    return 0;
  }
  const std::string pluginLine = std::string("plugin ") + kVpnPlugin;
  // "." and ".." are dropped by the regular-file check. lstat also skips symbolic links instead of
  // following them.
  while (const dirent *entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    const std::string path = std::string(kVpnFolder) + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      continue;
    const bool profile = name.starts_with("ovpn_") && name.ends_with(".conf");
    if (profile && KLIBCFileSetKeyValue(path.c_str(), "plugin", kVpnPlugin, nullptr) != 1)
      UPDATE_LOG("Failed to Set key %s to file %s.", "plugin", path.c_str());
    // The !profile test keeps the two edits apart, so each file gets at most one form of the
    // plugin setting.
    if (!profile && name.starts_with("client_o") &&
        KLIBCFileSetLine(path.c_str(), "plugin", pluginLine.c_str(), 0) < 0)
      UPDATE_LOG("Failed to Set line to file %s.", path.c_str());
  }
  return 0;
}

extern "C" int UpdateNfsV4Enable(void) {
  constexpr char kNfsConf[] = "/etc/nfs/korr_nfs_conf";
  char value[4] = {};
  // Sets "yes" only when the file exists and the lookup returns exactly 0. Every path returns 0; a
  // failed set is only logged.
  if (!PathExists(kNfsConf) || KLIBCFileGetKeyValue(kNfsConf, "nfsv4_enable", value, 4, 0) != 0)
    return 0;
  if (KLIBCFileSetKeyValue(kNfsConf, "nfsv4_enable", "yes", nullptr) != 1)
    UPDATE_LOG("KLIBCFileSetKeyValue fail szFile=[%s], szKey=[%s], korrerr=[0x%04X]", kNfsConf,
               "nfsv4_enable", KLIBCErrGet());
  return 0;
}

extern "C" int UpdateUserSitesDir(void) {
  if (KLIBCExec("/bin/mkdir", "-p", "/etc/httpd/sites-enabled-user", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to mkdir /etc/httpd [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  // A fixed command line: the shell only expands the folder's names.
  if (KLIBCProcSystem("/bin/mv -f /usr/korr/etc/sites-enabled-user/* "
                      "/etc/httpd/sites-enabled-user") < 0) {
    UPDATE_LOG("failed to move %s [%m]", "/usr/korr/etc/sites-enabled-user");
    return -1;
  }
  return 0;
}

extern "C" int UpdateProfileLocale(void) {
  // Short-circuit: if the LC_ALL edit fails, LANG is not attempted.
  if (FileLineReplaceOrAdd("/etc/profile", "export LC_ALL", "export LC_ALL=en_US.UTF-8") != 0 ||
      FileLineReplaceOrAdd("/etc/profile", "export LANG", "export LANG=en_US.UTF-8") != 0)
    return -1;
  return 0;
}

extern "C" int UpdateVersionBkpServerPort(void) {
  const KORR_SERVICE_CONF_PORT port = DestinationPort(KORR_SERVICE_PROTO_TCP, 6281);
  const KORR_SERVICE_CONF_INFO info = ConfInfo(1, 4, 2, 6, "versionbkp_server.sc", "versionbkp");
  // A failed port change is only logged; the routine still returns 0.
  if (KORRServiceConfPortsSet(&info, &port) != 0)
    UPDATE_LOG("failed to change port for img backup [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
  return 0;
}

extern "C" int UpdateDhcpBuiltIn(void) {
  if (!PathExists(kDhcpPackage))
    return 0;
  constexpr char kPortFile[] = "/usr/local/etc/services.d/korrdhcp_port";
  // Steps run in order and stop at the first failure, which leaves the package folder in place for
  // a retry.
  if (PathExists(kPortFile) && unlink(kPortFile) != 0) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    UPDATE_LOG("failed to remove korrdhcp_port config[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  if (KLIBCExec("/bin/rm", "-rf", "/var/packages/Leasewick/scripts/", nullptr, nullptr) != 0 ||
      KLIBCExec("/bin/rm", "-rf", "/var/packages/Leasewick/target/scripts/", nullptr, nullptr) !=
          0) {
    UPDATE_LOG("failed to DHCP scripts[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  // The package lies on a volume: each lease-settings file is moved by copy
  // when the rename crosses file systems.
  for (const std::string &from : Matches("/var/packages/Leasewick/target/etc/dhcpd*.info")) {
    const std::string to = "/etc/dhcpd/" + from.substr(from.rfind('/') + 1);
    if (!korr::updater::MoveRegularFile(from.c_str(), to.c_str())) {
      KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
      UPDATE_LOG("failed to move dhcpd*.info to built-in position[0x%04X %s:%d]", UPDATE_ERR_ARGS);
      return -1;
    }
  }
  // The uninstall comes last, so the lease files are out of the package before it is removed.
  if (KLIBCExec("/usr/korr/bin/korrpkg", "uninstall", "Leasewick", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to unistall package (Lease Wick)[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

namespace {

// Replaces in each line of the file the first match of pattern (a line
// without its newline) by replacement, as "sed -i s|pattern|replacement|"
// does, through the SDK's copy and rename. False when the file cannot be
// read or rewritten.
bool ReplaceInLines(const char *path, const std::regex &pattern, const char *replacement) {
  // Lines that return nullopt are left unchanged. Any non-negative EditLines result counts as
  // success.
  return korr::updater::EditLines(path, [&](std::string_view line) -> std::optional<std::string> {
           const bool newline = line.ends_with('\n');
           // The newline is removed before matching so the patterns' "$" falls at the end of the
           // text, then it is restored.
           const std::string text(line.substr(0, line.size() - (newline ? 1 : 0)));
           // For example, "open_basedir = /var/services/tmp:none\n" becomes "open_basedir =
           // none\n". The pattern's leading \s* also takes the whitespace before the key.
           std::string edited = std::regex_replace(text, pattern, replacement,
                                                   std::regex_constants::format_first_only);
           if (edited == text)
             return std::nullopt;
           return newline ? edited + "\n" : edited;
         }) >= 0;
}

}  // namespace

extern "C" int UpdatePhpOpenBasedirFix(void) {
  constexpr char kUserSettings[] = "/etc/php/conf.d/user-settings.ini";
  if (!ReplaceInLines(kUserSettings,
                      std::regex(R"(\s*open_basedir\s*=\s*/var/services/tmp:none\s*$)"),
                      "open_basedir = none")) {
    UPDATE_LOG("Correct wrong open_base_dir failed[none]");
    return -1;
  }
  // The second pattern requires only whitespace after the colon, so it never matches a line the
  // first pass handled.
  if (!ReplaceInLines(kUserSettings, std::regex(R"(\s*open_basedir\s*=\s*/var/services/tmp:\s*$)"),
                      "open_basedir = ")) {
    UPDATE_LOG("Correct wrong open_base_dir failed[]");
    return -1;
  }
  return 0;
}

extern "C" int UpdateSshPort(void) {
  // A port the administrator chose is kept; only a missing or unusable one
  // becomes 22.
  char current[16] = {};
  // A result above 1 with a valid number keeps the value, so "2222" stays. A missing value, "0" or
  // "abc" becomes 22.
  if (KLIBCFileGetKeyValue(KORR_INFO_FILE, "ssh_port", current, sizeof(current), 0) > 1 &&
      IsPort(current))
    return 0;
  char port[16];
  snprintf(port, sizeof(port), "%d", 22);
  if (KLIBCINFOSetKeyValue("ssh_port", port) != 0) {
    UPDATE_LOG("Failed to update \"ssh_port\" in korrinfo.conf [%m]");
    return -1;
  }
  return 0;
}

extern "C" int UpdateHaStateFiles(void) {
  // Returns 0 without creating or copying anything when HA is not running.
  if (KORRHAIsRunning() == 0)
    return 0;
  // The parent is created before sync/; a failure at either stops before any copy.
  if (KORRFSMkdirP("/var/lib/ha/", nullptr, 0, 0, 0, 0755) != 0) {
    UPDATE_LOG("mkdir /var/lib/ha/ failed");
    return -1;
  }
  if (KORRFSMkdirP("/var/lib/ha/sync/", nullptr, 0, 0, 0, 0755) != 0) {
    UPDATE_LOG("mkdir /var/lib/ha/sync/ failed");
    return -1;
  }
  static const char *const kCopies[][2] = {
      {"/var/run/ha_log_message.sqlite", "/var/lib/ha/sync/ha_log_message.sqlite"},
      {"/var/run/first_time_synced", "/var/lib/ha/sync/first_time_synced"},
      {"/var/run/ha/ha.hostname.original", "/var/lib/ha/ha.hostname.original"},
      {"/var/run/ha/ha.drbd.demote.error", "/var/lib/ha/ha.drbd.demote.error"},
      {"/var/run/ha/previous_role_active", "/var/lib/ha/previous_role_active"},
      {"/var/run/ha/previous_role_passive", "/var/lib/ha/previous_role_passive"},
      {"/var/run/ha/ha.unbind.processing", "/var/lib/ha/ha.unbind.processing"},
      {"/var/run/ha/ha_standby_failed", "/var/lib/ha/ha_standby_failed"},
      {"/var/run/ha/ha.upg", "/var/lib/ha/ha.upg"},
      {"/var/run/ha/ha.safemode.info", "/var/lib/ha/ha.safemode.info"},
      {"/var/run/ha/ha_was_passive_node", "/var/lib/ha/ha_was_passive_node"},
      {"/var/run/ha/disk_info", "/var/lib/ha/disk_info"},
      {"/var/run/ha/space.enum", "/var/lib/ha/space.enum"},
  };
  // cp results are ignored, so a missing source file is skipped silently and the routine always
  // returns 0 from here.
  for (const auto &copy : kCopies)
    KLIBCExecl("/bin/cp", KLIBC_FORK_NULL_STDIO, "-f", copy[0], copy[1], nullptr);
  return 0;
}
