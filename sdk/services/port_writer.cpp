// Port-file writers: a section or one port value is written after the
// conflict check, then carried to the firewall and the router tool; and the
// backup copies that make such a change all-or-nothing.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "core/file_rewrite.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/service_port.h"
#include "korr/szhash.h"
#include "korr/volume.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;

namespace {

using korr::services::HashPtr;

// Buffer size for printed port and protocol texts; longer lists make Print fail.
constexpr int kTextSize = 1024;

bool Bad() {
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

bool Text(const char *text) {
  // Null and text with a line break are rejected, since each value is written as a single
  // key="value" line.
  return text != nullptr && !korr::core::HoldsLineBreak(text);
}

// The info record's accepted values; the file must be a plain name in the
// folder and the section a name the readers accept.
bool CheckInfo(const KORR_SERVICE_CONF_INFO *info) {
  // Accepted ranges: mode 1..2, restartMask 1..31, writeMode 1..3, targetMask 1..31 and location
  // 1..3.
  if (info == nullptr || info->mode < 1 || info->mode > 2 || info->restartMask < 1 ||
      info->restartMask > 31 || info->writeMode < 1 || info->writeMode > 3 ||
      info->targetMask < 1 || info->targetMask > 31 || info->location < 1 || info->location > 3)
    return Bad();
  std::string_view file(info->szFile, strnlen(info->szFile, sizeof(info->szFile)));
  // A length equal to the field size means no NUL inside it. Rejecting "/", "." and ".." keeps the
  // built path directly inside the chosen folder.
  if (file.empty() || file.size() == sizeof(info->szFile) || file == "." || file == ".." ||
      file.find('/') != std::string_view::npos)
    return Bad();
  if (strnlen(info->szSection, sizeof(info->szSection)) == sizeof(info->szSection) ||
      !korr::services::IsSectionName(info->szSection))
    return Bad();
  return true;
}

std::string PortFilePath(const KORR_SERVICE_CONF_INFO *info) {
  // Any location with the system bit uses the system folder; every other accepted location uses
  // the package folder.
  const char *folder = (info->location & KORR_SERVICE_CONF_SYSTEM) != 0
                           ? KORR_SERVICE_CONF_SYSTEM_DIR
                           : KORR_SERVICE_CONF_PACKAGE_DIR;
  return std::string(folder) + "/" + info->szFile;
}

struct PortText {
  char ports[kTextSize];
  char protocols[kTextSize];
};

bool Print(const KORR_SERVICE_CONF_PORT *list, PortText *text) {
  // Fails when the list mixes protocols or the text does not fit kTextSize.
  if (KORRServiceConfPortsToStr(list, text->ports, kTextSize, text->protocols, kTextSize) == 0)
    return true;
  SERVICE_LOG(LOG_ERR, "Port to Str fail![0x%04X %s:%d]", SERVICE_ERR_ARGS);
  return false;
}

bool NoConflict(const KORR_SERVICE_CONF_INFO *info, const PortText &text) {
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  // Only the count is used; the conflicting records are freed at once. A negative result fails
  // without a conflict error of its own.
  int found =
      KLIBIsPortConflict(info->szSection, text.ports, text.protocols, info->targetMask, &conflicts);
  KORRServiceConfPortsFree(conflicts);
  if (found == 0)
    return true;
  if (found > 0) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_CONFLICT);
    SERVICE_LOG(LOG_ERR, "Port conflict with existing ports! (port: %s)[0x%04X %s:%d]", text.ports,
                SERVICE_ERR_ARGS);
  }
  return false;
}

// Hands the ports to the router tool ("--set" with ranges as "a-b").
bool SetRouter(const KORR_SERVICE_CONF_INFO *info, const PortText &text) {
  // "8000:8010,80" is passed as "8000-8010,80". apply is "yes" only when the router restart bit is
  // set.
  std::string ports = text.ports;
  for (char &c : ports) {
    if (c == ':')
      c = '-';
  }
  const char *apply = (info->restartMask & KORR_SERVICE_CONF_RESTART_ROUTER) != 0 ? "yes" : "no";
  std::string line;
  int status = korr::services::RunCapture(
      {KORR_ROUTER_TOOL, "--set", info->szSection, ports, text.protocols, apply}, false, &line);
  if (status < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    SERVICE_LOG(LOG_ERR, "popen failed (%s)[0x%04X %s:%d]", KORR_ROUTER_TOOL, SERVICE_ERR_ARGS);
    return false;
  }
  // Output starting with the rule-limit text fails the step. Any other nonzero exit status is only
  // logged and counts as success.
  if (line.rfind("Exceed max router rule", 0) == 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    SERVICE_LOG(LOG_ERR, "Exceed max router rules![0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return false;
  }
  if (status != 0)
    SERVICE_LOG(LOG_ERR, "pclose fail (%s)[0x%04X %s:%d]", KORR_ROUTER_TOOL, SERVICE_ERR_ARGS);
  return true;
}

// The firewall and router steps and the restart that follow a file write.
bool CarryOut(const KORR_SERVICE_CONF_INFO *info, const PortText &text) {
  // Order: the firewall service check, then the router tool, then a restart only in mode 2. A
  // failed restart is logged but does not fail the change.
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_FIREWALL) != 0 &&
      KORRFwServCheckExist(info->szSection) < 0)
    return false;
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_ROUTER) != 0 && !SetRouter(info, text))
    return false;
  if (info->mode == 2 && KORRServiceConfServRestart(info->restartMask) != 0)
    SERVICE_LOG(LOG_ERR, "Restart service fail[0x%04X %s:%d]", SERVICE_ERR_ARGS);
  return true;
}

bool SetQuoted(KLIBSZHASH **pairs, const char *key, const std::string &value) {
  // Values were checked for line breaks beforehand, so quoting is all they need.
  std::string quoted = "\"" + value + "\"";
  if (KLIBCSzHashSetValue(pairs, key, quoted.c_str()) >= 0)
    return true;
  SERVICE_LOG(LOG_ERR, "Failed ot set %s into Hash", key);
  return false;
}

std::string JoinKey(const char *section, const char *key) {
  // Returns "" when either part is empty, and callers then leave that key out.
  return section[0] != '\0' && key[0] != '\0' ? std::string(section) + ":" + key : "";
}

bool WriteSection(const std::string &path, const KORR_SERVICE_CONF_INFO *info,
                  const KORR_SERVICE_CONF_SECTION *section, const PortText &dst,
                  const PortText *src) {
  HashPtr owner(KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL));
  KLIBSZHASH *pairs = owner.release();
  // The existing section's pairs are loaded first so keys not set below are kept; the new values
  // overwrite the ones with the same names.
  int present = pairs == nullptr ? -1 : KLIBCFileGetSection(path.c_str(), info->szSection, &pairs);
  owner.reset(pairs);
  if (present < 0) {
    SERVICE_LOG(LOG_ERR, "failed to get section(%s) from %s", info->szSection, path.c_str());
    return false;
  }
  std::string titleKey = JoinKey(section->titleSection, section->titleKey);
  std::string descKey = JoinKey(section->descSection, section->descKey);
  // Each SetQuoted takes the hash by address. The && chain stops at the first failure, so later
  // keys are then not set.
  bool set = SetQuoted(&pairs, "port_forward", section->portForward ? "yes" : "no") &&
             SetQuoted(&pairs, "desc", section->desc) &&
             (descKey.empty() || SetQuoted(&pairs, "desc_key", descKey)) &&
             SetQuoted(&pairs, "title", section->title) &&
             (titleKey.empty() || SetQuoted(&pairs, "title_key", titleKey)) &&
             SetQuoted(&pairs, "dst.ports", std::string(dst.ports) + "/" + dst.protocols) &&
             (src == nullptr ||
              SetQuoted(&pairs, "src.ports", std::string(src->ports) + "/" + src->protocols));
  // pairs may have been replaced through its address, so owner is re-armed with the current
  // pointer, which is then freed on every return.
  owner.release();
  owner.reset(pairs);
  // The file is written only in write mode 1; other modes return once the pairs are filled.
  if (!set || info->writeMode != 1)
    return set;
  int replaced =
      KLIBCFileSetSection(path.c_str(), info->szSection, nullptr, pairs, KLIBC_FILE_DEFAULT_FORMAT);
  if (replaced == 1)
    return true;
  // A replace that found no such section is followed by adding it; any other failure is returned
  // as is.
  if (replaced < 0 || KLIBCErrGet() != KLIBC_ERR_NOT_FOUND)
    return false;
  return KLIBCFileAddSection(path.c_str(), info->szSection, pairs, KLIBC_FILE_DEFAULT_FORMAT) == 1;
}

int SectionSet(const KORR_SERVICE_CONF_INFO *info, const KORR_SERVICE_CONF_SECTION *section) {
  PortText dst{}, src{};
  // Source ports are printed only when present. The conflict check below uses the destination
  // ports alone.
  if (!Print(section->dstPorts, &dst) ||
      (section->srcPorts != nullptr && !Print(section->srcPorts, &src)))
    return -1;
  if (!NoConflict(info, dst))
    return -1;
  std::string path = PortFilePath(info);
  bool created = false;
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_FILE) != 0) {
    // A missing file is created, with its folder, and created makes a later failure delete it
    // again, so a failed new section leaves no empty file behind.
    if (access(path.c_str(), F_OK) != 0) {
      std::string folder = path.substr(0, path.rfind('/'));
      // An already existing folder is accepted.
      if (KORRFSMkdirP(folder.c_str(), nullptr, 0, -1, -1, 0755) != 0 && errno != EEXIST) {
        SERVICE_LOG(LOG_ERR, "/bin/mkdir -p %s failed.(errno:%d/%m)", folder.c_str(), errno);
        return -1;
      }
      if (KLIBCFileTouch(path.c_str()) != 0) {
        SERVICE_LOG(LOG_ERR, "Failed to touch %s", path.c_str());
        return -1;
      }
      created = true;
    }
    if (!WriteSection(path, info, section, dst, section->srcPorts ? &src : nullptr) ||
        !CarryOut(info, dst)) {
      if (created)
        unlink(path.c_str());
      return -1;
    }
    return 0;
  }
  return CarryOut(info, dst) ? 0 : -1;
}

int PortsSet(const KORR_SERVICE_CONF_INFO *info, const KORR_SERVICE_CONF_PORT *ports) {
  // The conflict check uses these ports whatever their direction.
  PortText text{};
  if (!Print(ports, &text) || !NoConflict(info, text))
    return -1;
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_FILE) != 0) {
    std::string path = PortFilePath(info);
    // Unlike SectionSet, this needs both the file and the section to exist already.
    if (access(path.c_str(), F_OK) != 0) {
      KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
      SERVICE_LOG(LOG_ERR, "Configure file (%s) does not exist![0x%04X %s:%d]", path.c_str(),
                  SERVICE_ERR_ARGS);
      return -1;
    }
    korr::services::List sections;
    if (!sections || KLIBCFileEnumSection(path.c_str(), sections.out()) < 0 ||
        !korr::services::Contains(sections.get(), info->szSection)) {
      KLIBC_ERR(KLIBC_ERR_SECTION_NOT_FOUND);
      SERVICE_LOG(LOG_ERR, "Section not found or failed to get section(%s) from %s",
                  info->szSection, path.c_str());
      return -1;
    }
    // Only one key is rewritten: dst.ports for destination records, src.ports for anything else.
    const char *key = ports->dir == KORR_SERVICE_PORT_DST ? "dst.ports" : "src.ports";
    std::string value = std::string(text.ports) + "/" + text.protocols;
    if (KLIBCFileSetSectionValue(path.c_str(), info->szSection, key, value.c_str(),
                                 "%s=\"%s\"\n") != 0)
      return -1;
  }
  return CarryOut(info, text) ? 0 : -1;
}

// ---- backups ----------------------------------------------------------------

struct Target {
  // The path in use: a port folder, the firewall rule folder or the router rule file.
  std::string live;
  // The backup beside it, named with ".tmp." and the process id, so the copy, restore and remove
  // calls must come from the same process.
  std::string copy;
};

bool Targets(const KORR_SERVICE_CONF_INFO *info, std::vector<Target> *targets) {
  // At least one of the four low target bits is needed. The file target also needs location 1 or
  // 2, because it copies the whole folder for that location.
  if (info == nullptr || (info->targetMask & 0xF) == 0)
    return Bad();
  std::string pid = std::to_string(getpid());
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_FILE) != 0) {
    if (info->location != 1 && info->location != 2)
      return Bad();
    std::string folder =
        info->location == 1 ? KORR_SERVICE_CONF_SYSTEM_DIR : KORR_SERVICE_CONF_PACKAGE_DIR;
    targets->push_back({folder, folder + ".tmp." + pid});
  }
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_FIREWALL) != 0)
    targets->push_back({KORR_FW_RULE_DIR, std::string(KORR_FW_RULE_DIR) + ".tmp." + pid});
  if ((info->targetMask & KORR_SERVICE_CONF_TARGET_ROUTER) != 0)
    targets->push_back(
        {KORR_PORTFORWARD_RULE_FILE, std::string(KORR_PORTFORWARD_RULE_FILE) + ".tmp." + pid});
  return true;
}

// 1 regular file, 2 folder, 0 anything else or nothing.
int Kind(const std::string &path) {
  struct stat status {};
  // lstat does not follow links, so a symlink counts as 0, just like a missing path.
  if (lstat(path.c_str(), &status) != 0)
    return 0;
  return S_ISREG(status.st_mode) ? 1 : S_ISDIR(status.st_mode) ? 2 : 0;
}

bool RemovePath(const std::string &path) {
  // A missing path already counts as removed, so removing twice is harmless.
  if (Kind(path) == 0)
    return true;
  if (KLIBCExecl("/bin/rm", KLIBC_FORK_NULL_STDIO, "-rf", path.c_str(),
                 static_cast<char *>(nullptr)) == 0)
    return true;
  SERVICE_LOG(LOG_ERR, "Failed to rm -rf %s[0x%04X %s:%d]", path.c_str(), SERVICE_ERR_ARGS);
  return false;
}

bool CopyPath(const std::string &source, const std::string &target) {
  if (Kind(source) == 0) {
    KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
    SERVICE_LOG(LOG_ERR, "Source path is not valid (src path: %s)[0x%04X %s:%d]", source.c_str(),
                SERVICE_ERR_ARGS);
    return false;
  }
  // The target is removed first because "cp -rf dir existing" would copy into the existing folder
  // instead of replacing it.
  if (!RemovePath(target))
    return false;
  if (KLIBCExecl("/bin/cp", KLIBC_FORK_NULL_STDIO, "-rf", source.c_str(), target.c_str(),
                 static_cast<char *>(nullptr)) == 0)
    return true;
  KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
  SERVICE_LOG(LOG_ERR, "Failed to cp -rf %s %s[0x%04X %s:%d]", source.c_str(), target.c_str(),
              SERVICE_ERR_ARGS);
  return false;
}

// Puts the copy in place of the live path by renames, so that a failure
// leaves one complete version at the live path.
bool SwapIn(const Target &target) {
  // Steps: remove any stale ".old.<pid>", move live there, move the copy to live, and delete the
  // old version. If the copy cannot be moved in and live is gone, old is moved back.
  std::string old = target.live + ".old." + std::to_string(getpid());
  bool hadLive = Kind(target.live) != 0;
  if ((hadLive && (!RemovePath(old) || rename(target.live.c_str(), old.c_str()) != 0)) ||
      rename(target.copy.c_str(), target.live.c_str()) != 0) {
    if (hadLive && Kind(target.live) == 0)
      rename(old.c_str(), target.live.c_str());
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    SERVICE_LOG(LOG_ERR, "Failed to mv -f %s %s[0x%04X %s:%d]", target.copy.c_str(),
                target.live.c_str(), SERVICE_ERR_ARGS);
    return false;
  }
  return RemovePath(old);
}

}  // namespace

extern "C" {

int KORRServiceConfSectionSet(const KORR_SERVICE_CONF_INFO *pInfo,
                              const KORR_SERVICE_CONF_SECTION *pSection) {
  if (!CheckInfo(pInfo) || pSection == nullptr || pSection->name[0] == '\0' ||
      pSection->title[0] == '\0' || pSection->desc[0] == '\0' || pSection->dstPorts == nullptr ||
      !Text(pSection->title) || !Text(pSection->desc) || !Text(pSection->titleSection) ||
      !Text(pSection->titleKey) || !Text(pSection->descSection) || !Text(pSection->descKey)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return SectionSet(pInfo, pSection); });
}

int KORRServiceConfPortsSet(const KORR_SERVICE_CONF_INFO *pInfo,
                            const KORR_SERVICE_CONF_PORT *pPorts) {
  if (!CheckInfo(pInfo) || pPorts == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return PortsSet(pInfo, pPorts); });
}

int KORRServiceConfServRestart(int restartMask) {
  // The firewall and router steps fail the call; the relay reload runs only when either of the two
  // low bits is set and the relay service is running.
  if (restartMask < 1 || restartMask > 31) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if ((restartMask & KORR_SERVICE_CONF_RESTART_FIREWALL) != 0 && KORRFwRuleHup() != 0)
    return -1;
  if ((restartMask & KORR_SERVICE_CONF_RESTART_ROUTER) != 0 &&
      KLIBCExecl(KORR_ROUTER_TOOL, KLIBC_FORK_NULL_STDIO, "--hup", static_cast<char *>(nullptr)) !=
          0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    SERVICE_LOG(LOG_ERR, "%s failed![0x%04X %s:%d]", KORR_ROUTER_TOOL " --hup", SERVICE_ERR_ARGS);
    return -1;
  }
  if ((restartMask & 0x3) != 0 && KLIBServiceIsRunning("korrrelayd") == 1)
    KLIBServiceReload("korrrelayd");
  return 0;
}

int KORRServiceConfTmpCopy(const KORR_SERVICE_CONF_INFO *pInfo) {
  // Live paths that do not exist are skipped. If any copy fails, every copy made for this info is
  // removed, so partial backups are not left.
  return AtBoundary(-1, [&] {
    std::vector<Target> targets;
    if (!Targets(pInfo, &targets))
      return -1;
    for (const Target &target : targets) {
      if (Kind(target.live) == 0 || CopyPath(target.live, target.copy))
        continue;
      for (const Target &made : targets)
        RemovePath(made.copy);
      return -1;
    }
    return 0;
  });
}

int KORRServiceConfTmpRestore(const KORR_SERVICE_CONF_INFO *pInfo) {
  // Targets without a copy are skipped. The first failed swap stops the loop, leaving earlier
  // targets already restored.
  return AtBoundary(-1, [&] {
    std::vector<Target> targets;
    if (!Targets(pInfo, &targets))
      return -1;
    for (const Target &target : targets) {
      if (Kind(target.copy) != 0 && !SwapIn(target))
        return -1;
    }
    return 0;
  });
}

int KORRServiceConfTmpRemove(const KORR_SERVICE_CONF_INFO *pInfo) {
  return AtBoundary(-1, [&] {
    // Every copy is tried even after a failure, and the result reports whether all of them were
    // removed.
    std::vector<Target> targets;
    if (!Targets(pInfo, &targets))
      return -1;
    bool ok = true;
    for (const Target &target : targets)
      ok = RemovePath(target.copy) && ok;
    return ok ? 0 : -1;
  });
}

}  // extern "C"
