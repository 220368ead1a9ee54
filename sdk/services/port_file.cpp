// Service port files: port values, the section and file records, and their
// readers. Readers skip bad sections and bad files and fail only when nothing
// usable is left.
#include <dirent.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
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
#include "korr/service_port.h"
#include "korr/szhash.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;

namespace korr::services {

// Returns an empty view when the text is empty or only whitespace. Otherwise the result points
// into the caller's storage, so that storage must outlive it.
std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos)
    return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Splits on any single character of separators and keeps empty parts: "a,,b" gives "a", "", "b",
// and an empty text gives one empty part. The parts are views into text.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    size_t end = text.find_first_of(separators, at);
    // When no separator is left, end is npos and substr(at, npos) takes the rest of the text as
    // the last part.
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos)
      return parts;
    at = end + 1;
  }
}

// The five-digit limit keeps value below 100000, so the int cannot overflow before the 65535
// check. "80" gives 80, "065536" fails on length, and signs or blanks fail, so callers trim first.
std::optional<int> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535)
    return std::nullopt;
  return value;
}

// A null or empty name is rejected. Each char is cast to unsigned char before isalnum, so bytes
// above 127 never reach it as negative values.
bool IsSectionName(const char *name) {
  if (name == nullptr || name[0] == '\0')
    return false;
  for (const char *c = name; *c != '\0'; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '.' && *c != '_')
      return false;
  }
  return true;
}

// scandir allocates each entry and the array with malloc, so both are released with free. The
// entries come back in alphasort order, and a negative count, meaning the folder could not be
// read, becomes nullopt.
std::optional<std::vector<std::string>> FolderNames(const char *folder) {
  struct dirent **entries = nullptr;
  int count = scandir(folder, &entries, nullptr, alphasort);
  if (count < 0)
    return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string_view name(entries[i]->d_name);
    if (name != "." && name != "..")
      names.emplace_back(name);
    free(entries[i]);
  }
  free(entries);
  return names;
}

// The struct assignment copies item's next as well, and the line after it overwrites that, so the
// caller's link never leaks into the list. On allocation failure the list is left unchanged and
// false is returned.
bool Prepend(const KORR_SERVICE_CONF_PORT &item, KORR_SERVICE_CONF_PORT **list) {
  auto *copy = static_cast<KORR_SERVICE_CONF_PORT *>(calloc(1, sizeof(KORR_SERVICE_CONF_PORT)));
  if (copy == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    SERVICE_LOG(LOG_ERR, "Failed to allocate KORR_SERVICE_CONF_PORT! [0x%04X %s:%d]",
                SERVICE_ERR_ARGS);
    return false;
  }
  *copy = item;
  copy->next = *list;
  *list = copy;
  return true;
}

}  // namespace korr::services

namespace {

using korr::services::CopyField;
using korr::services::HashPtr;

using korr::services::IsSectionName;
using korr::services::PortNumber;
using korr::services::Split;
using korr::services::Trim;

// Maps each protocol flag to its lowercase name. ParseProtocols uses it to read names and
// KORRServiceConfPortsToStr uses it to write them, so printed names come out as tcp before udp.
constexpr struct {
  int flag;
  const char *name;
} kProtocols[] = {{KORR_SERVICE_PROTO_TCP, "tcp"}, {KORR_SERVICE_PROTO_UDP, "udp"}};

// Deleter that lets a unique_ptr free a whole port chain, so early returns in ParsePorts drop what
// was already built.
struct PortsFree {
  void operator()(KORR_SERVICE_CONF_PORT *list) const { KORRServiceConfPortsFree(list); }
};
using PortsPtr = std::unique_ptr<KORR_SERVICE_CONF_PORT, PortsFree>;

// Deleter for section chains; freeing a section also frees its source and destination port lists.
struct SectionFree {
  void operator()(KORR_SERVICE_CONF_SECTION *list) const { KORRServiceConfSectionFree(list); }
};
using SectionPtr = std::unique_ptr<KORR_SERVICE_CONF_SECTION, SectionFree>;

// Splits "section:key" at the first ":" into the two fields.
template <size_t A, size_t B>
void SplitKey(const char *value, char (&section)[A], char (&key)[B]) {
  // A null value or one without a colon leaves both fields as they were, which is zeroed for a
  // fresh calloc'd section. Only the first colon splits: "a:b:c" gives section "a" and key "b:c".
  if (value == nullptr)
    return;
  std::string_view text(value);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return;
  CopyField(section, text.substr(0, colon));
  CopyField(key, text.substr(colon + 1));
}

// Lowercases the text, then each comma item must be exactly "tcp" or "udp" after trimming, and the
// flags are OR'ed together. "TCP, udp" gives both bits, "tcp,tcp" gives tcp alone, and "tcp,ftp"
// logs and returns -1.
int ParseProtocols(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  int flags = 0;
  for (std::string_view item : Split(lower, ",")) {
    item = Trim(item);
    // Blank items are skipped, so "tcp," is accepted as tcp.
    if (item.empty())
      continue;
    int flag = 0;
    for (const auto &protocol : kProtocols) {
      if (item == protocol.name)
        flag = protocol.flag;
    }
    if (flag == 0) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      SERVICE_LOG(LOG_ERR,
                  "protocol format error (%s)! It should be \"tcp\" or \"udp\" or \"tcp,udp\", "
                  "korrerr=[0x%04X %s:%d]",
                  lower.c_str(), SERVICE_ERR_ARGS);
      return -1;
    }
    flags |= flag;
  }
  // A text with no names at all, such as "" or " , ", means both protocols.
  return flags == 0 ? KORR_SERVICE_PROTO_BOTH : flags;
}

std::optional<int> CheckedPort(std::string_view text) {
  std::optional<int> port = PortNumber(text);
  if (!port) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    // The view is not NUL-terminated, so it is copied into a string before it is passed to %s.
    std::string shown(text);
    SERVICE_LOG(LOG_ERR, "illegal ports number, port=%s, korrerr=[0x%04X %s:%d]", shown.c_str(),
                SERVICE_ERR_ARGS);
  }
  return port;
}

bool ParsePorts(std::string_view value, int dir, KORR_SERVICE_CONF_PORT **list) {
  // The value has the form "ports[/protocols]", for example "8080, 9000:9010/tcp". Without a
  // slash, both protocols apply.
  size_t slash = value.find('/');
  std::string_view ports = Trim(value.substr(0, slash));
  int protocol = slash == std::string_view::npos ? KORR_SERVICE_PROTO_BOTH
                                                 : ParseProtocols(Trim(value.substr(slash + 1)));
  if (protocol < 0)
    return false;
  // built owns the list while it grows, so every failure return below frees the records already
  // made. *list is only written on success.
  PortsPtr built;
  KORR_SERVICE_CONF_PORT *head = nullptr;
  for (std::string_view item : Split(ports, ",")) {
    item = Trim(item);
    if (item.empty())
      continue;
    KORR_SERVICE_CONF_PORT port{dir, KORR_SERVICE_PORT_SINGLE, protocol, 0, 0, nullptr};
    size_t colon = item.find(':');
    // With no colon, substr(0, npos) is the whole item, a single port. With a colon, the two sides
    // become a range; from is not required to be below to.
    std::optional<int> from = CheckedPort(Trim(item.substr(0, colon)));
    if (!from)
      return false;
    port.from = *from;
    if (colon != std::string_view::npos) {
      std::optional<int> to = CheckedPort(Trim(item.substr(colon + 1)));
      if (!to)
        return false;
      port.type = KORR_SERVICE_PORT_RANGE;
      port.to = *to;
    }
    // Prepend needs the raw head, so ownership is handed over for the call and taken back at once.
    // If Prepend fails, head is unchanged and the old list is still owned.
    head = built.release();
    bool added = korr::services::Prepend(port, &head);
    built.reset(head);
    if (!added)
      return false;
  }
  // A value with no port items, such as "/tcp" or " , ", fails here.
  if (!built) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  *list = built.release();
  return true;
}

bool ReadSection(const char *path, const char *name, KORR_SERVICE_CONF_SECTION **list) {
  // Reads one section's key/value pairs. title, desc and dst.ports are required; title_key,
  // desc_key, port_forward and src.ports are optional. Any failure frees the partly filled section
  // through SectionPtr and leaves *list unchanged.
  HashPtr pairs(KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL));
  if (!pairs) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  // KLIBCFileGetSection takes the hash by address, so the pointer is passed raw and taken back
  // into pairs whatever the call returns.
  KLIBSZHASH *raw = pairs.release();
  int count = KLIBCFileGetSection(path, name, &raw);
  pairs.reset(raw);
  if (count < 0)
    return false;
  auto section = SectionPtr(
      static_cast<KORR_SERVICE_CONF_SECTION *>(calloc(1, sizeof(KORR_SERVICE_CONF_SECTION))));
  if (!section) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  const KLIBSZHASH *hash = pairs.get();
  CopyField(section->name, name);
  SplitKey(KLIBCSzHashGetValue(hash, "title_key"), section->titleSection, section->titleKey);
  const char *title = KLIBCSzHashGetValue(hash, "title");
  if (title == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    SERVICE_LOG(LOG_ERR,
                "Get key \"title\" fail! (file: %s, section name: %s), korrerr=[0x%04X %s:%d]",
                path, name, SERVICE_ERR_ARGS);
    return false;
  }
  CopyField(section->title, title);
  SplitKey(KLIBCSzHashGetValue(hash, "desc_key"), section->descSection, section->descKey);
  const char *desc = KLIBCSzHashGetValue(hash, "desc");
  if (desc == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    SERVICE_LOG(LOG_ERR,
                "Get key \"desc\" fail! (file: %s, section name: %s), korrerr=[0x%04X %s:%d]", path,
                name, SERVICE_ERR_ARGS);
    return false;
  }
  CopyField(section->desc, desc);
  const char *forward = KLIBCSzHashGetValue(hash, "port_forward");
  if (forward != nullptr) {
    // Only the first 31 characters are looked at. After trimming and lowercasing, "Yes " gives 1
    // and any other text gives 0; a missing key keeps calloc's 0.
    std::string lower(Trim(std::string_view(forward).substr(0, 31)));
    for (char &c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    section->portForward = lower == "yes" ? 1 : 0;
  }
  const char *src = KLIBCSzHashGetValue(hash, "src.ports");
  // src.ports may be absent, but if it is present and malformed the whole section is rejected.
  if (src != nullptr && !ParsePorts(src, KORR_SERVICE_PORT_SRC, &section->srcPorts)) {
    SERVICE_LOG(LOG_ERR,
                "Service get port error, filepath: %s, section name: %s, target: srcPort, "
                "korrerr=[0x%04X %s:%d]",
                path, name, SERVICE_ERR_ARGS);
    return false;
  }
  const char *dst = KLIBCSzHashGetValue(hash, "dst.ports");
  // dst.ports is mandatory: a missing key records a not-found error, and a malformed value keeps
  // the error ParsePorts set.
  if (dst == nullptr || !ParsePorts(dst, KORR_SERVICE_PORT_DST, &section->dstPorts)) {
    if (dst == nullptr)
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    SERVICE_LOG(LOG_ERR,
                "Service get port error, filepath: %s, section name: %s, target: dstPort, "
                "korrerr=[0x%04X %s:%d]",
                path, name, SERVICE_ERR_ARGS);
    return false;
  }
  // New sections go to the head, so a file's sections end up in reverse read order.
  section->next = *list;
  *list = section.release();
  return true;
}

// A failed read is only logged, and conf keeps its defaults. version becomes 1 when the key is
// missing, and atoi gives 0 for non-numeric text. The two key fields are copied only when present.
void ReadGlobal(const char *path, KORR_SERVICE_CONF *conf) {
  HashPtr pairs(KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL));
  KLIBSZHASH *raw = pairs.release();
  int count = raw == nullptr ? -1 : KLIBCFileGetSection(path, "global", &raw);
  pairs.reset(raw);
  if (count < 0) {
    SERVICE_LOG(LOG_ERR,
                "Failed to KLIBCFileGetSection, file: %s, section name: global, nHashRecords: "
                "%d, korrerr=[0x%04X %s:%d]",
                path, count, SERVICE_ERR_ARGS);
    return;
  }
  const char *version = KLIBCSzHashGetValue(pairs.get(), "version");
  conf->version = version != nullptr ? atoi(version) : 1;
  if (const char *key = KLIBCSzHashGetValue(pairs.get(), "support_key"))
    CopyField(conf->supportKey, key);
  if (const char *key = KLIBCSzHashGetValue(pairs.get(), "run_key"))
    CopyField(conf->runKey, key);
}

// Builds one KORR_SERVICE_CONF from a file and prepends it to *list. Sections with bad names, and
// those ReadSection rejects, are skipped. The call fails only when no service section survives,
// and then nothing is added.
bool ReadConf(const char *path, KORR_SERVICE_CONF **list) {
  korr::services::List names;
  int count = names ? KLIBCFileEnumSection(path, names.out()) : -1;
  // A file that cannot be enumerated (negative count) and one with no sections (zero, recorded as
  // bad content) both fail here.
  if (count <= 0) {
    SERVICE_LOG(LOG_ERR,
                "Failed to KLIBCFileEnumSection %s(ret: %d) or 0 section, korrerr=[0x%04X %s:%d]",
                path, count, SERVICE_ERR_ARGS);
    if (count == 0)
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return false;
  }
  std::vector<std::string> sections = korr::services::Items(names.get());
  // A file whose only section is [global] is rejected before any allocation.
  if (sections.size() == 1 && sections[0] == "global") {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    SERVICE_LOG(LOG_ERR,
                "Configure file format error! (file: %s) Only [global] section, you should add at "
                "least one service section in the file. korrerr=[0x%04X %s:%d]",
                path, SERVICE_ERR_ARGS);
    return false;
  }
  auto *conf = static_cast<KORR_SERVICE_CONF *>(calloc(1, sizeof(KORR_SERVICE_CONF)));
  if (conf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  // owner frees conf and any sections already read on every failure return, and is released only
  // after the final check.
  std::unique_ptr<KORR_SERVICE_CONF, void (*)(KORR_SERVICE_CONF *)> owner(conf,
                                                                          KORRServiceConfFree);
  // Keeps version 1 for files that have no [global] section; ReadGlobal overwrites it when one
  // exists.
  conf->version = 1;
  for (const std::string &name : sections) {
    if (!IsSectionName(name.c_str())) {
      SERVICE_LOG(LOG_ERR,
                  "Section name format error (File: %s, Section Name: [%s])! It can not be empty, "
                  "and just can composed of a~z, 0~9, `-`, '_', korrerr=[0x%04X %s:%d]",
                  path, name.c_str(), SERVICE_ERR_ARGS);
      continue;
    }
    if (name == "global")
      ReadGlobal(path, conf);
    else
      ReadSection(path, name.c_str(), &conf->sections);
  }
  // Reached when every service section was skipped or failed, so the file gives nothing usable.
  if (conf->sections == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    SERVICE_LOG(LOG_ERR, "Get service section fail. (file: %s), korrerr=[0x%04X %s:%d]", path,
                SERVICE_ERR_ARGS);
    return false;
  }
  conf->next = *list;
  *list = owner.release();
  return true;
}

// A writer's temporary copy "<file>.XXXXXX" beside a file of the folder.
bool IsTemporaryOf(const std::string &name, const std::vector<std::string> &names) {
  // The name needs at least one base character, then '.', then six alphanumerics, so at least 8
  // characters. "ftp.conf.a1B2c3" is treated as a temporary copy only if "ftp.conf" is also in the
  // folder.
  if (name.size() < 8 || name[name.size() - 7] != '.')
    return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i])))
      return false;
  }
  std::string base = name.substr(0, name.size() - 7);
  return std::find(names.begin(), names.end(), base) != names.end();
}

}  // namespace

extern "C" {

int KORRServiceConfPortsGet(const char *szValue, int dir, KORR_SERVICE_CONF_PORT **ppList) {
  // *ppList must be empty because ParsePorts overwrites it rather than appending. dir must be one
  // of the two direction constants.
  if (szValue == nullptr || ppList == nullptr || *ppList != nullptr ||
      (dir != KORR_SERVICE_PORT_SRC && dir != KORR_SERVICE_PORT_DST)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return ParsePorts(szValue, dir, ppList) ? 0 : -1; });
}

int KORRServiceConfPortsToStr(const KORR_SERVICE_CONF_PORT *pList, char *szPorts, int cbPorts,
                              char *szProto, int cbProto) {
  if (pList == nullptr || szPorts == nullptr || szProto == nullptr || cbPorts <= 0 ||
      cbProto <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    int protocol = pList->protocol;
    // The first record's protocol must have the tcp or udp bit.
    if ((protocol & KORR_SERVICE_PROTO_BOTH) == 0) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    std::string ports;
    for (const KORR_SERVICE_CONF_PORT *port = pList; port != nullptr; port = port->next) {
      // Every record must share the first record's protocol, since only one protocol text is
      // produced for the whole list.
      if (port->protocol != protocol) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        SERVICE_LOG(LOG_ERR, "Different protocol in port linked list[0x%04X %s:%d]",
                    SERVICE_ERR_ARGS);
        return -1;
      }
      if (!ports.empty())
        ports += ",";
      if (port->type == KORR_SERVICE_PORT_RANGE)
        ports += std::to_string(std::min(port->from, port->to)) + ":" +
                 std::to_string(std::max(port->from, port->to));
      else
        ports += std::to_string(port->from);
    }
    std::string protocols;
    for (const auto &entry : kProtocols) {
      if ((protocol & entry.flag) != 0)
        protocols += (protocols.empty() ? "" : ",") + std::string(entry.name);
    }
    // ">=" leaves room for the terminating NUL. When either text does not fit, neither buffer is
    // written.
    if (ports.size() >= static_cast<size_t>(cbPorts) ||
        protocols.size() >= static_cast<size_t>(cbProto)) {
      KLIBC_ERR(KLIBC_ERR_BAD_RECORD_TEXT);
      SERVICE_LOG(LOG_ERR, "input array too small[0x%04X %s:%d]", SERVICE_ERR_ARGS);
      return -1;
    }
    memcpy(szPorts, ports.c_str(), ports.size() + 1);
    memcpy(szProto, protocols.c_str(), protocols.size() + 1);
    return 0;
  });
}

int KORRServiceComposePortInfo(const KORR_SERVICE_CONF_PORT *pPort,
                               KORR_SERVICE_CONF_PORT **ppList) {
  // dir and type must each be 0 or 1, the protocol must have the tcp or udp bit, and a range must
  // not run backwards. A valid record is copied to the head of *ppList.
  if (pPort == nullptr || ppList == nullptr || (pPort->dir != 0 && pPort->dir != 1) ||
      (pPort->type != 0 && pPort->type != 1) || (pPort->protocol & KORR_SERVICE_PROTO_BOTH) == 0 ||
      (pPort->type == KORR_SERVICE_PORT_RANGE && pPort->to < pPort->from)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Bad Parameters![0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return -1;
  }
  return korr::services::Prepend(*pPort, ppList) ? 0 : -1;
}

int KORRServiceComposeSectionInfo(const KORR_SERVICE_CONF_SECTION *pSection,
                                  KORR_SERVICE_CONF_SECTION **ppList) {
  if (pSection == nullptr || ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  auto copy = SectionPtr(
      static_cast<KORR_SERVICE_CONF_SECTION *>(calloc(1, sizeof(KORR_SERVICE_CONF_SECTION))));
  if (!copy) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    SERVICE_LOG(LOG_ERR, "Failed to allocate KORR_SERVICE_CONF_SECTION! [0x%04X %s:%d]",
                SERVICE_ERR_ARGS);
    return -1;
  }
  CopyField(copy->name, pSection->name);
  CopyField(copy->titleSection, pSection->titleSection);
  CopyField(copy->titleKey, pSection->titleKey);
  CopyField(copy->title, pSection->title);
  CopyField(copy->descSection, pSection->descSection);
  CopyField(copy->descKey, pSection->descKey);
  CopyField(copy->desc, pSection->desc);
  copy->portForward = pSection->portForward;
  // Copied in order: each item goes behind the last one copied.
  for (auto [from, to] : {std::pair{pSection->srcPorts, &copy->srcPorts},
                          std::pair{pSection->dstPorts, &copy->dstPorts}}) {
    // tail always points at the empty next slot at the end of the copy, so "prepending" there
    // appends: source A→B becomes copy A'→B', keeping the order the reader produced.
    KORR_SERVICE_CONF_PORT **tail = to;
    for (const KORR_SERVICE_CONF_PORT *port = from; port != nullptr; port = port->next) {
      if (!korr::services::Prepend(*port, tail))
        return -1;
      (*tail)->next = nullptr;
      tail = &(*tail)->next;
    }
  }
  copy->next = *ppList;
  *ppList = copy.release();
  return 0;
}

void KORRServiceConfPortsFree(KORR_SERVICE_CONF_PORT *pList) {
  // Frees the whole chain from pList onward; null is accepted as an empty list.
  while (pList != nullptr) {
    KORR_SERVICE_CONF_PORT *next = pList->next;
    free(pList);
    pList = next;
  }
}

void KORRServiceConfSectionFree(KORR_SERVICE_CONF_SECTION *pList) {
  // Each section's two port lists are freed before the section itself.
  while (pList != nullptr) {
    KORR_SERVICE_CONF_SECTION *next = pList->next;
    KORRServiceConfPortsFree(pList->srcPorts);
    KORRServiceConfPortsFree(pList->dstPorts);
    free(pList);
    pList = next;
  }
}

void KORRServiceConfFree(KORR_SERVICE_CONF *pList) {
  // Each configuration's section chain is freed before the configuration itself.
  while (pList != nullptr) {
    KORR_SERVICE_CONF *next = pList->next;
    KORRServiceConfSectionFree(pList->sections);
    free(pList);
    pList = next;
  }
}

int KORRServiceConfSectionGet(const char *szPath, const char *szSection,
                              KORR_SERVICE_CONF_SECTION **ppList) {
  // Unlike KORRServiceConfPortsGet, *ppList may already hold sections: ReadSection prepends to it.
  if (szPath == nullptr || szSection == nullptr || ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return ReadSection(szPath, szSection, ppList) ? 0 : -1; });
}

int KORRServiceConfGet(const char *szPath, KORR_SERVICE_CONF **ppList) {
  // The file's configuration is prepended, so *ppList may already hold entries, for example from
  // earlier calls.
  if (szPath == nullptr || ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return ReadConf(szPath, ppList) ? 0 : -1; });
}

int KORRServiceConfEnum(KORR_SERVICE_CONF **ppList, int folders) {
  // At least one of the two folder bits must be set. The result counts the files read, so 0 is a
  // success with nothing found.
  if (ppList == nullptr || (folders & 0x3) == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    int read = 0;
    for (const auto &[bit, folder] :
         {std::pair{KORR_SERVICE_CONF_SYSTEM, KORR_SERVICE_CONF_SYSTEM_DIR},
          std::pair{KORR_SERVICE_CONF_PACKAGE, KORR_SERVICE_CONF_PACKAGE_DIR}}) {
      if ((folders & bit) == 0)
        continue;
      std::optional<std::vector<std::string>> names = korr::services::FolderNames(folder);
      // A folder that cannot be listed records an error and is skipped, so the other folder is
      // still read.
      if (!names) {
        KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
        continue;
      }
      for (const std::string &name : *names) {
        // Writers' temporary copies are skipped, so a file being rewritten is not read twice.
        if (IsTemporaryOf(name, *names))
          continue;
        char path[4096];
        // snprintf truncates paths longer than the buffer, and ReadConf then fails on that file,
        // which only lowers the count.
        snprintf(path, sizeof(path), "%s/%s", folder, name.c_str());
        if (ReadConf(path, ppList))
          ++read;
      }
    }
    return read;
  });
}

int KORRServiceSSHPortGet(unsigned *pPort) {
  if (pPort == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char value[16] = "";
  // A negative result is the only failure. A missing key (0) or a value that is not 1..65535 falls
  // back to 22; strtol stops at the first non-digit.
  int found = KLIBCFileGetKeyValue("/etc/korrinfo.conf", "ssh_port", value, sizeof(value), 0);
  if (found < 0) {
    SERVICE_LOG(LOG_ERR, "Failed to get ssh port [%m]");
    return -1;
  }
  long port = found > 0 ? strtol(value, nullptr, 10) : 0;
  *pPort = port >= 1 && port <= 65535 ? static_cast<unsigned>(port) : 22;
  return 0;
}

}  // extern "C"
