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

#include <cstring>
#include <memory>
#include <string_view>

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
constexpr size_t kPasswordMax = 128;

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

// True when the stored value already unscrambles to printable text of a
// length a password can have: a value an earlier run stored.
bool IsScrambled(const char *stored) {
  if (*stored == '\0')
    return false;
  char plain[176] = {};
  if (KLIBCryptSzDecrypt(stored, plain, sizeof(plain)) == nullptr)
    return false;
  std::string_view text(plain);
  if (text.empty() || text.size() > kPasswordMax)
    return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e)
      return false;
  }
  return true;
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

int UpdateDDNSConfPassword(void) {
  SectionListPtr sections;
  if (ListSections(&sections) <= 0)
    return 0;
  bool ok = true;
  for (const KORR_DDNS_SECTION *section = sections.get(); section != nullptr;
       section = section->next) {
    char stored[173] = {};
    char scrambled[173] = {};
    if (KLIBCFileGetSectionValue(KORR_DDNS_CONF_FILE, section->szName, "passwd", stored,
                                 sizeof(stored)) != 0 ||
        IsScrambled(stored) || KLIBCryptSzEncrypt(stored, scrambled, sizeof(scrambled)) == nullptr)
      continue;
    if (KLIBCFileSetSectionValue(KORR_DDNS_CONF_FILE, section->szName, "passwd", scrambled,
                                 kFormat) < 0)
      ok = false;
  }
  return ok ? 0 : -1;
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
