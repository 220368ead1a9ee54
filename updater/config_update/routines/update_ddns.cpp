// Update routines of the dynamic DNS settings.
//
// The routines run again in the boot phases after the upgrade ran them, so a
// second run keeps the first one's result: a password that is already stored
// scrambled is not scrambled again, and an address source that is already in
// the new form keeps its value.
#include "update_ddns.h"

#include <korr/conffile.h>
#include <korr/ddns.h>
#include <korr/encoding.h>
#include <korr/szhash.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "file_rewrite.h"
#include "private_copy.h"
#include "progress.h"
#include "services/net_internal.h"
#include "update_files.h"

using korr::services::HashPtr;

namespace {

constexpr char kFormat[] = "\t%s=%s\n";
constexpr char kMakerSection[] = "Korrinth";
// The DNSPod provider's section names: the domains of its two web sites.
constexpr char kDNSPodNew[] = "dnspod.com";
constexpr char kDNSPodOld[] = "dnspod.cn";
// The longest password the settings record holds in plain text.
constexpr char kPasswordMark[] = "passwd_form";
constexpr char kPasswordMarkValue[] = "current";

struct SectionListDeleter {
  void operator()(KORR_DDNS_SECTION *list) const { KORRDDNSSectionListFree(list); }
};
using SectionListPtr = std::unique_ptr<KORR_DDNS_SECTION, SectionListDeleter>;

// The pairs of a section; -1 when it cannot be read.
int ReadSection(const char *name, HashPtr *hash) {
  KLIBSZHASH *pairs = hash->release();
  int count = KLIBCFileGetSection(KORR_DDNS_CONF_FILE, name, &pairs);
  hash->reset(pairs);
  return count;
}

// The provider sections in the reader's order; -1 on failure.
int ListSections(SectionListPtr *list) {
  KORR_DDNS_SECTION *head = nullptr;
  int count = KORRDDNSEnumSection(KORR_DDNS_CONF_FILE, &head);
  list->reset(head);
  return count;
}

}  // namespace

int UpdateDDNSConfHeartbeat(void) {
  HashPtr section(KLIBCSzHashAlloc(1024));
  if (!section) {
    UPDATE_LOG("Out of memory");
    return -1;
  }
  if (ReadSection(kMakerSection, &section) <= 0)
    return 0;
  if (KLIBCFileSetSectionValue(KORR_DDNS_CONF_FILE, kMakerSection, "enable_heartbeat", "yes",
                               kFormat) < 0) {
    UPDATE_LOG("Failed to set section value [%s] of [%s]" UPDATE_ERR_SUFFIX, "enable_heartbeat",
               kMakerSection, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

int UpdateDDNSConfDNSPod(void) {
  HashPtr newSection(KLIBCSzHashAlloc(1024));
  HashPtr oldSection(KLIBCSzHashAlloc(1024));
  if (!newSection || !oldSection) {
    UPDATE_LOG("Out of memory");
    return 0;
  }
  if (ReadSection(kDNSPodNew, &newSection) != 0 || ReadSection(kDNSPodOld, &oldSection) <= 0)
    return 0;
  KLIBSZHASH *pairs = oldSection.release();
  int set = KLIBCSzHashSetValue(&pairs, "provider", kDNSPodNew);
  oldSection.reset(pairs);
  if (set < 0) {
    syslog(LOG_ERR, "%s:%d [%s (%s:%d)] Failed to set hash for name %s\n", KLIBC_SOURCE_FILE,
           __LINE__, "UpdateDDNSConfDNSPod", KLIBC_SOURCE_FILE, __LINE__, "provider");
    return -1;
  }
  if (KLIBCFileAddSection(KORR_DDNS_CONF_FILE, kDNSPodNew, oldSection.get(), kFormat) < 0) {
    syslog(LOG_INFO, "%s:%d %s: [%s] %s", KLIBC_SOURCE_FILE, __LINE__, "UpdateDDNSConfDNSPod",
           kDNSPodNew, "Failed");
    return -1;
  }
  syslog(LOG_INFO, "%s:%d %s: [%s] %s", KLIBC_SOURCE_FILE, __LINE__, "UpdateDDNSConfDNSPod",
         kDNSPodNew, "Success");
  // Left behind, the old section is harmless: the next run finds the new one.
  if (KLIBCFileRemoveSection(KORR_DDNS_CONF_FILE, kDNSPodOld) < 0) {
    UPDATE_LOG("Failed to remove section [%s]" UPDATE_ERR_SUFFIX, kDNSPodOld, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

// Every provider password is scrambled once: a converted one carries the
// mark "passwd_form" = "current", written with the scrambled value in one
// private copy of the file that replaces it once all sections are done. A
// password without the mark is converted, whatever text it holds.
int UpdateDDNSConfPassword(void) {
  return korr::core::Guarded(-1, [] {
    SectionListPtr sections;
    if (ListSections(&sections) <= 0)
      return 0;
    UpdtRemoveLeftovers(KORR_DDNS_CONF_FILE);
    struct stat status {};
    korr::updater::PrivateCopy copy;
    if (stat(KORR_DDNS_CONF_FILE, &status) != 0 || !copy.Make(KORR_DDNS_CONF_FILE)) {
      UPDATE_LOG("failed to copy %s" UPDATE_ERR_SUFFIX, KORR_DDNS_CONF_FILE, UPDATE_ERR_ARGS);
      return -1;
    }
    bool ok = true;
    bool changed = false;
    for (const KORR_DDNS_SECTION *section = sections.get(); section != nullptr;
         section = section->next) {
      char stored[173] = {};
      char scrambled[173] = {};
      char mark[16] = {};
      if (KLIBCFileGetSectionValue(copy.path(), section->szName, "passwd", stored,
                                   sizeof(stored)) != 0 ||
          (KLIBCFileGetSectionValue(copy.path(), section->szName, kPasswordMark, mark,
                                    sizeof(mark)) == 0 &&
           strcmp(mark, kPasswordMarkValue) == 0) ||
          KLIBCryptSzEncrypt(stored, scrambled, sizeof(scrambled)) == nullptr)
        continue;
      if (KLIBCFileSetSectionValue(copy.path(), section->szName, "passwd", scrambled, kFormat) <
              0 ||
          KLIBCFileSetSectionValue(copy.path(), section->szName, kPasswordMark, kPasswordMarkValue,
                                   kFormat) < 0) {
        ok = false;
        break;
      }
      changed = true;
    }
    if (!ok)
      return -1;
    if (changed && !copy.Commit(KORR_DDNS_CONF_FILE, status.st_mode & 07777)) {
      UPDATE_LOG("failed to write %s" UPDATE_ERR_SUFFIX, KORR_DDNS_CONF_FILE, UPDATE_ERR_ARGS);
      return -1;
    }
    return 0;
  });
}

int UpdateDDNSConfManual(void) {
  SectionListPtr sections;
  int count = ListSections(&sections);
  if (count < 0) {
    UPDATE_LOG("Failed to enum DDNS Info: total = %d\n", count);
    return 0;
  }
  bool ok = true;
  for (const KORR_DDNS_SECTION *section = sections.get(); section != nullptr;
       section = section->next) {
    KORR_DDNS_CONF conf;
    if (KORRDDNSConfigGet(section->szName, &conf) != 1) {
      UPDATE_LOG("Failed to get DDNS config of [%s]", section->szName);
      continue;
    }
    std::memset(conf.szPassword, 0, sizeof(conf.szPassword));
    const std::string_view net(conf.szNet);
    // Values of the new form were set by an earlier run or by the user.
    if (net == "MANUAL_V4" || net == "MANUAL_V6")
      continue;
    const char *value = net == "MANUAL" ? "MANUAL_V4" : "DEFAULT";
    if (KLIBCFileSetSectionValue(KORR_DDNS_CONF_FILE, section->szName, "net", value, kFormat) < 0)
      ok = false;
  }
  return ok ? 0 : -1;
}
