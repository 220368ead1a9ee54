// Firewall rule files of the network adapters, the service references of
// their rules, and reloading the rules through the firewall script.
#include <dirent.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/firewall.h"
#include "korr/szhash.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;

namespace {

using korr::services::HashPtr;
using korr::services::ServicesPtr;

// Initial size of a rule's szPorts buffer as KORRFwBufRuleInit allocates it; ReadRule grows the
// buffer only when a filtered ports text of this length or longer must fit.
constexpr size_t kRulePortsSize = 1024;

// Deleter that lets RulesPtr free a rule set together with its whole rule chain through
// KORRFwRulesFree.
struct RulesFree {
  void operator()(KORR_FW_RULES *rules) const { KORRFwRulesFree(rules); }
};
using RulesPtr = std::unique_ptr<KORR_FW_RULES, RulesFree>;

// A service reference: "SYS:" or "RESERVED:", the ids, and ":dest" or
// ":src" (any letter case) when there is one.
struct Reference {
  // All three views point into the text given to ParseReference, so a Reference must not outlive
  // that text.
  std::string_view prefix;
  std::string_view ids;
  std::string_view suffix;
};

// The prefix test is case-sensitive. Only the part after the last colon is compared with the
// suffixes, and that comparison ignores case.
std::optional<Reference> ParseReference(std::string_view value) {
  Reference reference;
  for (std::string_view prefix : {"SYS:", "RESERVED:"}) {
    if (value.starts_with(prefix))
      reference.prefix = prefix;
  }
  // A value with neither prefix is plain port text, which callers keep unchanged or skip.
  if (reference.prefix.empty())
    return std::nullopt;
  reference.ids = value.substr(reference.prefix.size());
  // Example: "SYS:ftp,nfs:DEST" gives ids "ftp,nfs" and suffix "DEST". "SYS:a:b" keeps ids "a:b"
  // with no suffix, because "b" is not a suffix.
  size_t colon = reference.ids.rfind(':');
  if (colon != std::string_view::npos) {
    // Copied because strcasecmp needs NUL-terminated text, and a substring view is not terminated
    // at its end.
    std::string suffix(reference.ids.substr(colon + 1));
    if (strcasecmp(suffix.c_str(), "dest") == 0 || strcasecmp(suffix.c_str(), "src") == 0) {
      reference.suffix = reference.ids.substr(colon + 1);
      reference.ids = reference.ids.substr(0, colon);
    }
  }
  return reference;
}

// Parses base 10 and ignores trailing text. Text with no leading digits gives 0, and the long is
// narrowed to int.
int Number(const char *text) {
  return static_cast<int>(strtol(text, nullptr, 10));
}

// Reads one "RULE_<n>" section into a rule appended at *tail; false drops it.
bool ReadRule(const std::string &name, const KLIBSZHASH *pairs, KORR_FW_SERVICE *services,
              KORR_FW_RULE ***tail) {
  // All five keys are required; a section missing any of them is dropped.
  const char *ports = KLIBCSzHashGetValue(pairs, "ports");
  const char *enabled = KLIBCSzHashGetValue(pairs, "enabled");
  const char *source = KLIBCSzHashGetValue(pairs, "source");
  const char *protocol = KLIBCSzHashGetValue(pairs, "protocol");
  const char *allow = KLIBCSzHashGetValue(pairs, "allow");
  if (!ports || !enabled || !source || !protocol || !allow) {
    SERVICE_LOG(LOG_ERR, "Failed to get rule field");
    return false;
  }
  KORR_FW_RULE *rule = nullptr;
  if (KORRFwBufRuleInit(&rule) != 0) {
    SERVICE_LOG(LOG_ERR, "Fail to init rule structure[0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return false;
  }
  // Until release() hands the rule to the list, each early return frees the rule and its ports
  // buffer.
  std::unique_ptr<KORR_FW_RULE, void (*)(KORR_FW_RULE *)> owner(rule, KORRFwRuleListFree);
  int id = 0;
  // The section name must be "RULE_" followed by a decimal number, e.g. "RULE_7" gives id 7. A
  // name such as "RULEX" passes the caller's prefix test but fails here.
  int parsed = sscanf(name.c_str(), "RULE_%d", &id);
  if (parsed != 1) {
    SERVICE_LOG(LOG_ERR, "Failed to parse id from '%s', ret = %d", name.c_str(), parsed);
    return false;
  }
  // Null means the reference named no known service, or the copy failed; either way the rule is
  // dropped.
  char *filtered = KORRFwRuleServiceFilter(ports, services);
  if (filtered == nullptr)
    return false;
  size_t length = strlen(filtered);
  // The buffer must hold length + 1 bytes. For example, a 1024-character text needs 1025 bytes,
  // more than the initial buffer holds.
  if (length >= kRulePortsSize) {
    char *grown = static_cast<char *>(realloc(rule->szPorts, length + 1));
    if (grown == nullptr) {
      free(filtered);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      SERVICE_LOG(LOG_ERR, "Failed to alloc memory[0x%04X %s:%d]", SERVICE_ERR_ARGS);
      return false;
    }
    rule->szPorts = grown;
  }
  memcpy(rule->szPorts, filtered, length + 1);
  free(filtered);
  rule->id = id;
  // enabled is normalized to 0 or 1. A non-positive or unparsable protocol becomes 1.
  rule->enabled = Number(enabled) != 0 ? 1 : 0;
  snprintf(rule->szSource, sizeof(rule->szSource), "%s", source);
  rule->protocol = Number(protocol) > 0 ? Number(protocol) : 1;
  // allow keeps the parsed value as is. The rule is then linked at *tail, and tail moves to its
  // pNext, so rules stay in section order.
  rule->allow = Number(allow);
  **tail = owner.release();
  *tail = &rule->pNext;
  return true;
}

// Returns the number of rules read, or -1. A missing file yields an empty set: policy 2 for
// "global" and 0 otherwise, szAdapter left empty, count 0.
int ReadRules(const char *folder, const char *adapter, KORR_FW_RULES **ppRules) {
  RulesPtr rules(static_cast<KORR_FW_RULES *>(calloc(1, sizeof(KORR_FW_RULES))));
  if (!rules) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    SERVICE_LOG(LOG_ERR, "Failed to enum firewall info of %s, errno=0x%X", adapter, KLIBCErrGet());
    return -1;
  }
  char path[256];
  snprintf(path, sizeof(path), "%s/%s.conf", folder, adapter);
  if (access(path, F_OK) != 0) {
    rules->policy = strcmp(adapter, "global") == 0 ? 2 : 0;
    *ppRules = rules.release();
    return 0;
  }
  snprintf(rules->szAdapter, sizeof(rules->szAdapter), "%s", adapter);
  auto fail = [&] {
    SERVICE_LOG(LOG_ERR, "Failed to enum firewall info of %s, errno=0x%X", adapter, KLIBCErrGet());
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
    return -1;
  };
  KORR_FW_SERVICE *raw = nullptr;
  // The service list is needed to filter each rule's references. A count of zero or less fails the
  // whole read.
  int services = KORRFwServiceEnum(&raw);
  ServicesPtr list(raw);
  if (services <= 0) {
    SERVICE_LOG(LOG_ERR, "Failed to enum services, ret=%d", services);
    return fail();
  }
  korr::services::List sections;
  if (!sections) {
    SERVICE_LOG(LOG_ERR, "Failed to KLIBCSzListAlloc, errno=0X%X", KLIBCErrGet());
    return fail();
  }
  if (KLIBCFileEnumSection(path, sections.out()) < 0) {
    SERVICE_LOG(LOG_ERR, "Failed to KLIBCFileEnumSection %s, errno=0X%X", path, KLIBCErrGet());
    return fail();
  }
  // tail always addresses the link where the next rule is appended.
  KORR_FW_RULE **tail = &rules->pRules;
  int count = 0;
  for (const std::string &name : korr::services::Items(sections.get())) {
    HashPtr pairs(KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL));
    if (!pairs) {
      SERVICE_LOG(LOG_ERR, "failed to KLIBCSzHashAlloc, korr_error=[%X]", KLIBCErrGet());
      return fail();
    }
    // KLIBCFileGetSection takes the hash by pointer-to-pointer, so ownership is handed out and
    // then retaken from whatever pointer it leaves in hash.
    KLIBSZHASH *hash = pairs.release();
    int fields = KLIBCFileGetSection(path, name.c_str(), &hash);
    pairs.reset(hash);
    // A section that cannot be read is logged and skipped, not treated as a failure.
    if (fields < 0) {
      SERVICE_LOG(LOG_ERR,
                  "failed to KLIBCFileGetSection, path: %s, section name: %s, nFields: %d, "
                  "korr_error=[%X]\n",
                  path, name.c_str(), fields, KLIBCErrGet());
      continue;
    }
    // Each ADAPTER section with a policy key overwrites the policy, so the last one wins. A rule
    // that ReadRule refuses is neither linked nor counted.
    if (name.starts_with("ADAPTER")) {
      if (const char *policy = KLIBCSzHashGetValue(pairs.get(), "policy"))
        rules->policy = Number(policy);
    } else if (name.starts_with("RULE")) {
      count += ReadRule(name, pairs.get(), list.get(), &tail) ? 1 : 0;
    } else {
      SERVICE_LOG(LOG_ERR, "unknown section name=[%s]", name.c_str());
    }
  }
  *ppRules = rules.release();
  // The count can be smaller than the number of RULE sections.
  return count;
}

// The service ids of a rule's reference, its last one without a ":dest" or
// ":src" suffix; nullopt for another value, and an empty list with nothing
// after the prefix.
std::optional<std::vector<std::string>> ReferencedIds(const char *ports) {
  // Empty ids are skipped, so "SYS:,," gives an empty list rather than nullopt.
  std::optional<Reference> reference = ParseReference(ports);
  if (!reference)
    return std::nullopt;
  std::vector<std::string> ids;
  for (std::string_view id : korr::services::Split(reference->ids, ",")) {
    if (!id.empty())
      ids.emplace_back(id);
  }
  return ids;
}

// Returns 1 when any adapter's rules reference the service by exact id, and 0 when none do or the
// folder cannot be listed. Returns -1 when a rule set cannot be read, or when a reference holds no
// ids.
int CheckExist(const char *service) {
  std::optional<std::vector<std::string>> names = korr::services::FolderNames(KORR_FW_RULE_DIR);
  if (!names)
    return 0;
  for (const std::string &name : *names) {
    size_t conf = name.find(".conf");
    if (conf == std::string::npos)
      continue;
    // The adapter name is the text before the first ".conf", e.g. "eth0.conf" gives "eth0".
    std::string adapter = name.substr(0, conf);
    KORR_FW_RULES *raw = nullptr;
    if (KORRFwRuleGetByAdapter(KORR_FW_RULE_DIR, adapter.c_str(), &raw) < 0) {
      SERVICE_LOG(LOG_ERR, "Failed to get rule from adaptor[0x%04X %s:%d]", SERVICE_ERR_ARGS);
      return -1;
    }
    RulesPtr rules(raw);
    for (const KORR_FW_RULE *rule = rules->pRules; rule != nullptr; rule = rule->pNext) {
      std::optional<std::vector<std::string>> ids = ReferencedIds(rule->szPorts);
      if (!ids)
        continue;
      if (ids->empty()) {
        KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
        SERVICE_LOG(LOG_ERR, "failed to strtok [%s][0x%04X %s:%d]", rule->szPorts,
                    SERVICE_ERR_ARGS);
        return -1;
      }
      for (const std::string &id : *ids) {
        if (id == service)
          return 1;
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// *ppRule must be null on entry. The rule is zeroed and gets a zeroed ports buffer of
// kRulePortsSize bytes; free it with KORRFwRuleListFree.
int KORRFwBufRuleInit(KORR_FW_RULE **ppRule) {
  if (ppRule == nullptr || *ppRule != nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Bad parameters[0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return -1;
  }
  auto *rule = static_cast<KORR_FW_RULE *>(calloc(1, sizeof(KORR_FW_RULE)));
  if (rule == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    SERVICE_LOG(LOG_ERR, "Fail to allocate KORR_FW_RULES structure[0x%04X %s:%d]",
                SERVICE_ERR_ARGS);
    return -1;
  }
  rule->szPorts = static_cast<char *>(calloc(1, kRulePortsSize));
  if (rule->szPorts == nullptr) {
    free(rule);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    SERVICE_LOG(LOG_ERR, "Failed to allocate memory.[0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return -1;
  }
  *ppRule = rule;
  return 0;
}

// Frees the given rule and every rule after it through pNext, each with its ports buffer.
void KORRFwRuleListFree(KORR_FW_RULE *pRule) {
  while (pRule != nullptr) {
    KORR_FW_RULE *next = pRule->pNext;
    free(pRule->szPorts);
    free(pRule);
    pRule = next;
  }
}

void KORRFwRulesFree(KORR_FW_RULES *pRules) {
  if (pRules == nullptr)
    return;
  KORRFwRuleListFree(pRules->pRules);
  free(pRules);
}

// Returns a heap copy that the caller frees. Plain text is copied unchanged. A reference is
// rebuilt with only the ids found in pList, in order, and its suffix keeps its letter case.
// Example: "RESERVED:ftp,bogus,nfs:src", with ftp and nfs known, gives "RESERVED:ftp,nfs:src".
char *KORRFwRuleServiceFilter(const char *szPorts, KORR_FW_SERVICE *pList) {
  if (szPorts == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return AtBoundary<char *>(nullptr, [&]() -> char * {
    std::optional<Reference> reference = ParseReference(szPorts);
    std::string text = szPorts;
    if (reference) {
      std::string kept;
      for (std::string_view id : korr::services::Split(reference->ids, ",")) {
        std::string name(id);
        if (name.empty() || pList == nullptr || KORRFWServiceFind(pList, name.c_str()) == nullptr)
          continue;
        kept += (kept.empty() ? "" : ",") + name;
      }
      // No id survived, for instance because pList is null, so the reference becomes null and the
      // rule is dropped.
      if (kept.empty())
        return nullptr;
      text = std::string(reference->prefix) + kept;
      if (!reference->suffix.empty())
        text += ":" + std::string(reference->suffix);
    }
    char *copy = strdup(text.c_str());
    if (copy == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      SERVICE_LOG(LOG_ERR, "strdup for [%s] error, errno=%m", szPorts);
    }
    return copy;
  });
}

int KORRFwRuleGetByAdapter(const char *szFolder, const char *szAdapter, KORR_FW_RULES **ppRules) {
  if (szFolder == nullptr || szAdapter == nullptr || ppRules == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Bad parameters");
    return -1;
  }
  // Returns the rule count from ReadRules; on success the caller frees the set with
  // KORRFwRulesFree.
  return AtBoundary(-1, [&] { return ReadRules(szFolder, szAdapter, ppRules); });
}

int KORRFwServCheckExist(const char *szService) {
  if (szService == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return CheckExist(szService); });
}

// Runs the firewall script with "force-reload", then "1" for any nonzero *pFlag or "0", then the
// folder. Only a negative result from KLIBCExec counts as failure.
int KORRFwRulesReload(const char *szFolder, int *pFlag) {
  if (szFolder == nullptr || pFlag == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *flag = *pFlag != 0 ? "1" : "0";
  int result = KLIBCExec(KORR_FW_SCRIPT, "force-reload", flag, szFolder, nullptr);
  if (result < 0) {
    SERVICE_LOG(LOG_ERR, "Failed to do command '" KORR_FW_SCRIPT " force-reload %s'. ret=%d", flag,
                result);
    return -1;
  }
  return 0;
}

// Reloads the default rule folder with flag 0.
int KORRFwRuleHup(void) {
  int flag = 0;
  return KORRFwRulesReload(KORR_FW_RULE_DIR, &flag);
}

}  // extern "C"
