// The port-conflict check: asked ports against the router's port-forward
// rules, the firewall services, the system ports of the settings and the
// ports in use on this machine. Any error fails the check: a source that
// cannot be read never counts as free.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "core/file_rewrite.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/firewall.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "net_internal.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;
using korr::services::PortNumber;
using korr::services::Split;
using korr::services::Trim;

namespace {

using korr::services::HashPtr;
using korr::services::ServicesPtr;

// A requested word equal to this text marks a conflict before any source is read, whatever the
// mask selects. "412:413" does not match.
constexpr const char *kReservedPort = "412";

// One requested or configured port item. range records whether a separator was written, so "80:80"
// is a range and "80" is not.
struct Item {
  int from;
  int to;  // equal to from for a single port
  bool range;
};

struct RangeFree {
  void operator()(KLIBPORTRANGE *range) const { KLIBPortRangeDestory(range); }
};
using RangePtr = std::unique_ptr<KLIBPORTRANGE, RangeFree>;

// Splits on blanks, tabs and commas and drops empty pieces, so "tcp, udp" gives two words.
std::vector<std::string> Words(const char *text) {
  std::vector<std::string> words;
  for (std::string_view word : Split(text, " ,\t")) {
    if (!word.empty())
      words.emplace_back(word);
  }
  return words;
}

// One item "a" or "a<separator>b"; nullopt when a part is empty or no port.
std::optional<Item> ParseItem(std::string_view text, char separator) {
  text = Trim(text);
  size_t at = text.find(separator);
  std::optional<int> from = PortNumber(Trim(text.substr(0, at)));
  if (at == std::string_view::npos)
    return from ? std::optional<Item>(Item{*from, *from, false}) : std::nullopt;
  std::optional<int> to = PortNumber(Trim(text.substr(at + 1)));
  if (!from || !to)
    return std::nullopt;
  return Item{*from, *to, true};
}

// The local ports of the kernel's socket tables (TCP or UDP) within
// [low, high]; false when a table cannot be read.
bool PortsInUse(bool tcp, int low, int high, std::set<int> *ports) {
  return korr::services::VisitSocketPorts(tcp, [&](int port) {
    if (port >= low && port <= high)
      ports->insert(port);
  });
}

// Runs the chosen checks over one request and collects the conflicting ports into the caller's
// list through conflicts_. conflict_ only ever turns true, so a later check cannot clear an
// earlier finding.
class PortCheck {
 public:
  PortCheck(std::vector<std::string> skip, std::vector<Item> asked, int protocols,
            KORR_SERVICE_CONF_PORT **conflicts)
      : skip_(std::move(skip)),
        asked_(std::move(asked)),
        protocols_(protocols),
        conflicts_(conflicts) {}

  bool conflict() const { return conflict_; }
  void Note() { conflict_ = true; }

  bool Skipped(const char *service) const {
    return std::find(skip_.begin(), skip_.end(), service) != skip_.end();
  }

  // Compares the asked ports with a port text ("a" and "a-b" items).
  bool CompareText(const char *text) {
    for (std::string_view part : Split(text, ",")) {
      std::optional<Item> other = ParseItem(part, '-');
      if (!other) {
        KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
        return false;
      }
      for (const Item &asked : asked_) {
        // A requested range written backwards fails the check.
        if (asked.range && asked.from > asked.to) {
          KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
          SERVICE_LOG(LOG_ERR, "begin port %d larger than end port %d![0x%04X %s:%d]", asked.from,
                      asked.to, SERVICE_ERR_ARGS);
          return false;
        }
        // The other item is ordered first, so a backwards stored range still compares. Example:
        // asked 8000..8100 against "9000-8050" gives a range from 8050 to 8100. Asked 80 against
        // "80" gives a single port with end 0.
        int first = std::max(asked.from, std::min(other->from, other->to));
        int last = std::min(asked.to, std::max(other->from, other->to));
        if (first > last)
          continue;
        KORR_SERVICE_CONF_PORT item{
            KORR_SERVICE_PORT_DST,
            last > first ? KORR_SERVICE_PORT_RANGE : KORR_SERVICE_PORT_SINGLE,
            KORR_SERVICE_PROTO_BOTH,
            first,
            last > first ? last : 0,
            nullptr};
        // Each overlap is added through KORRServiceComposePortInfo to the list conflicts_ points
        // at; a failure there fails the check.
        if (KORRServiceComposePortInfo(&item, conflicts_) != 0)
          return false;
        Note();
      }
    }
    return true;
  }

  // A missing rule file means no rules, not an error. Every section must be readable and carry a
  // protocol name and both port fields. Rules whose service_id is skipped are ignored, and both
  // source and remote ports are compared.
  bool ForwardRules() {
    if (access(KORR_PORTFORWARD_RULE_FILE, F_OK) != 0)
      return true;
    korr::services::List sections;
    if (!sections || KLIBCFileEnumSection(KORR_PORTFORWARD_RULE_FILE, sections.out()) < 0)
      return false;
    for (const std::string &name : korr::services::Items(sections.get())) {
      HashPtr pairs(KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL));
      // The section reader takes the hash by address. The pointer leaves its owner for the call,
      // and whatever comes back is owned again right after, also on failure.
      KLIBSZHASH *raw = pairs.release();
      int fields =
          raw == nullptr ? -1 : KLIBCFileGetSection(KORR_PORTFORWARD_RULE_FILE, name.c_str(), &raw);
      pairs.reset(raw);
      // An empty section fails the check just as a read error does.
      if (fields <= 0) {
        SERVICE_LOG(LOG_ERR, "Section not found or failed to get section(%s) from %s", name.c_str(),
                    KORR_PORTFORWARD_RULE_FILE);
        return false;
      }
      const char *owner = KLIBCSzHashGetValue(pairs.get(), "service_id");
      if (owner != nullptr && Skipped(owner))
        continue;
      const char *protocol = KLIBCSzHashGetValue(pairs.get(), "protocol name");
      const char *source = KLIBCSzHashGetValue(pairs.get(), "s_port");
      const char *remote = KLIBCSzHashGetValue(pairs.get(), "r_port");
      if (protocol == nullptr || source == nullptr || remote == nullptr) {
        KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
        return false;
      }
      if (!CompareText(source) || !CompareText(remote))
        return false;
    }
    return true;
  }

  // Compares the destination ports of every firewall service that is not skipped and shares a
  // requested protocol. With no protocol requested, nothing is compared.
  bool Services() {
    KORR_FW_SERVICE *raw = nullptr;
    int count = KORRFwServiceEnum(&raw);
    // The list is owned before the count is checked, so it is released on the error path as well.
    ServicesPtr services(raw);
    if (count < 0) {
      SERVICE_LOG(LOG_ERR, "Failed to enumerate services[0x%04X %s:%d]", SERVICE_ERR_ARGS);
      return false;
    }
    for (const KORR_FW_SERVICE *node = services.get(); node != nullptr; node = node->pNext) {
      if (Skipped(node->szName) || (node->dstProtocol & protocols_) == 0 ||
          node->pDstPorts == nullptr)
        continue;
      for (const std::string &text : korr::services::Items(node->pDstPorts)) {
        if (!CompareText(text.c_str()))
          return false;
      }
    }
    return true;
  }

  // Gathers the ports the settings reserve, builds a range from the requested items and takes
  // their overlap. The overlap is merged with any conflicts already found, and the merged list
  // replaces the caller's.
  bool SystemPorts() {
    RangePtr system(KLIBPortRangeCreate());
    RangePtr asked(KLIBPortRangeCreate());
    RangePtr overlap(KLIBPortRangeCreate());
    if (!system || !asked || !overlap) {
      SERVICE_LOG(LOG_ERR, "Failed to KLIBPortRangeCreate()");
      return false;
    }
    if (!AddSystemPorts(system.get())) {
      SERVICE_LOG(LOG_ERR, "Failed to GetAllNonSkipServicePort()");
      return false;
    }
    for (const Item &item : asked_) {
      KORR_SERVICE_CONF_PORT port{0, item.range ? 1 : 0, 0, item.from, item.to, nullptr};
      if (KLIBPortRangeAdd(asked.get(), &port) != 0) {
        SERVICE_LOG(LOG_ERR, "Failed to KLIBPortRangeImport().");
        return false;
      }
    }
    if (KLIBPortRangeOverlap(system.get(), asked.get(), overlap.get()) != 0) {
      SERVICE_LOG(LOG_ERR, "Failed to KLIBPortRangeOverlap()");
      return false;
    }
    if (overlap->count > 0)
      Note();
    if (*conflicts_ != nullptr) {
      // The earlier list is wrapped in a range on the stack only for the join.
      KLIBPORTRANGE earlier{0, *conflicts_};
      if (KLIBPortRangeJoin(overlap.get(), &earlier) != 0) {
        SERVICE_LOG(LOG_ERR, "Failed to KLIBPortRangeJoin()");
        return false;
      }
      KORRServiceConfPortsFree(*conflicts_);
    }
    *conflicts_ = overlap->ports;
    // Detaching the list keeps it out of the overlap range when that range is destroyed; the
    // caller owns it from here.
    overlap->ports = nullptr;
    return true;
  }

  // For each requested item and protocol, reads the ports in use inside the item. It then takes
  // out those of the skipped services, meaning their virtual hosts and declared ports, and counts
  // whatever is left as a conflict. The first conflict found ends the check.
  bool InUse() {
    KORR_FW_SERVICE *raw = nullptr;
    int count = KORRFwServiceEnum(&raw);
    ServicesPtr services(raw);
    if (count < 0) {
      KLIBC_ERR(KLIBC_ERR_LISTING_FAILED);
      return false;
    }
    int maxHosts = 0;
    if (!MaxVHosts(&maxHosts))
      return false;
    for (Item item : asked_) {
      // The socket scan wants low before high, so a backwards item is put in order here. An item
      // that is port 0 alone is refused.
      if (item.from > item.to)
        std::swap(item.from, item.to);
      if (item.from == 0 && item.to == 0) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return false;
      }
      for (int protocol : {KORR_SERVICE_PROTO_TCP, KORR_SERVICE_PROTO_UDP}) {
        if ((protocols_ & protocol) == 0)
          continue;
        std::set<int> used;
        if (!PortsInUse(protocol == KORR_SERVICE_PROTO_TCP, item.from, item.to, &used))
          return false;
        for (const std::string &service : skip_) {
          for (int kind : {0, 1}) {
            // Both virtual-host files are read for each skipped service. A virtual-host port
            // inside the item that the service does not own is a conflict at once, and -1 fails
            // the whole check.
            int found = VirtualHosts(service, kind, item, maxHosts, &used);
            if (found != 0)
              return found > 0 ? (Note(), true) : false;
          }
          RemoveServicePorts(services.get(), service, protocol, &used);
        }
        if (!used.empty()) {
          Note();
          return true;
        }
      }
    }
    return true;
  }

 private:
  // Adds the system ports of the settings whose owners are not skipped.
  bool AddSystemPorts(KLIBPORTRANGE *range) {
    const struct {
      const char *key;
      const char *owner;
      const char *otherOwner;
    } kPorts[] = {
        {"ftpport", "ftp", nullptr},
        {"httpport", "http", "http_extra"},
        {"admin_port", "bvm", nullptr},
        {"secure_admin_port", "bvm_https", nullptr},
        {"WebDavPort", "webdav_http", nullptr},
        {"secure_WebDavPort", "webdavs_https", nullptr},
        {"syslogport", "syslog_server", nullptr},
    };
    for (const auto &row : kPorts) {
      // A row counts only when neither owner is skipped; skipping either "http" or "http_extra"
      // drops httpport.
      if (Skipped(row.owner) || (row.otherOwner != nullptr && Skipped(row.otherOwner)))
        continue;
      std::optional<int> port;
      if (!InfoPort(row.key, &port)) {
        SERVICE_LOG(LOG_ERR, "Failed to GetServicePort(), service = [%s]", row.owner);
        return false;
      }
      // An absent key adds nothing; a present one adds a single port with end 0.
      KORR_SERVICE_CONF_PORT item{0, 0, 0, port.value_or(0), 0, nullptr};
      if (port && KLIBPortRangeAdd(range, &item) != 0)
        return false;
    }
    if (Skipped("ftp"))
      return true;
    std::optional<int> low, high;
    // The FTP passive range is added only when ftphighport is set, and then ftplowport must be set
    // too. Example: low 55536 and high 55663 add one range, while high without low fails the
    // check.
    if (!InfoPort("ftphighport", &high) || (high && (!InfoPort("ftplowport", &low) || !low))) {
      SERVICE_LOG(LOG_ERR, "Failed to GetServicePort(), service = [%s]", "ftp");
      return false;
    }
    KORR_SERVICE_CONF_PORT item{0, 1, 0, low.value_or(0), high.value_or(0), nullptr};
    return !high || KLIBPortRangeAdd(range, &item) == 0;
  }

  // A port key of the settings: true with *port unset when the key is
  // absent; false when it cannot be read or is no port number.
  static bool InfoPort(const char *key, std::optional<int> *port) {
    char value[16] = "";
    int found = KLIBCFileGetKeyValue(KORR_INFO_FILE, key, value, sizeof(value), 0);
    if (found < 0) {
      SERVICE_LOG(LOG_ERR, "Failed to get [%s] info from [%s].", key, KORR_INFO_FILE);
      return false;
    }
    if (found == 0)
      return true;
    *port = PortNumber(Trim(value));
    if (!*port)
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return port->has_value();
  }

  // Example: "maxvhost=50" gives 50, and an absent, zero, negative or non-numeric value gives 30.
  // Anything above 100 is refused as bad content.
  static bool MaxVHosts(int *count) {
    char value[16] = "";
    int found = KLIBCFileGetKeyValue(KORR_INFO_FILE, "maxvhost", value, sizeof(value), 0);
    if (found < 0)
      return false;
    long number = found > 0 ? strtol(value, nullptr, 10) : 0;
    if (number > 100) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return false;
    }
    *count = number < 1 ? 30 : static_cast<int>(number);
    return true;
  }

  // 1 conflict, 0 none, -1 error. The owner's own virtual-host ports are
  // taken out of the ports in use.
  int VirtualHosts(const std::string &service, int kind, const Item &item, int maxHosts,
                   std::set<int> *used) {
    const char *file = kind == 0 ? KORR_VHOST_FILE : KORR_VHOST_SSL_FILE;
    // maxHosts sizes the buffer and also caps how many ports the reader may return.
    std::vector<int> ports(static_cast<size_t>(maxHosts));
    int count = KORRVHostPortGet(file, ports.data(), maxHosts);
    if (count < 0) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      SERVICE_LOG(LOG_ERR, "KORRVHostPortGet() failed!! file[%s]", file);
      return -1;
    }
    // The plain file's ports belong to "http" and "http_extra", and the SSL file's ports to
    // "https".
    bool owner = kind == 0 ? service == "http" || service == "http_extra" : service == "https";
    for (int i = 0; i < count; ++i) {
      if (owner)
        used->erase(ports[i]);
      else if (ports[i] >= item.from && ports[i] <= item.to)
        return 1;
    }
    return 0;
  }

  static void RemoveServicePorts(KORR_FW_SERVICE *services, const std::string &service,
                                 int protocol, std::set<int> *used) {
    KORR_FW_SERVICE *node = services ? KORRFWServiceFind(services, service.c_str()) : nullptr;
    if (node == nullptr || (node->dstProtocol & protocol) == 0)
      return;
    for (const std::string &text : korr::services::Items(node->pDstPorts)) {
      std::optional<Item> range = ParseItem(text, '-');
      if (!range)
        continue;
      // Erasing through the returned iterator keeps the walk valid while ports leave the set.
      // Ports of unparsable items stay in.
      for (auto port = used->begin(); port != used->end();) {
        bool inside =
            *port >= std::min(range->from, range->to) && *port <= std::max(range->from, range->to);
        port = inside ? used->erase(port) : std::next(port);
      }
    }
  }

  std::vector<std::string> skip_;
  std::vector<Item> asked_;
  int protocols_;
  // The caller's list head; both CompareText and SystemPorts add to it.
  KORR_SERVICE_CONF_PORT **conflicts_;
  bool conflict_ = false;
};

// Protocol words are matched without case, and unknown words are ignored. Requested ranges use
// ':', unlike the '-' of stored rules. Checks run in the order forward rules, services, system
// ports, ports in use, and the first failure returns -1 even if conflicts were already added.
// Otherwise returns 1 on a conflict and 0 when there is none.
int CheckConflict(const char *skip, const char *ports, const char *protocols, int mask,
                  KORR_SERVICE_CONF_PORT **conflicts) {
  std::string lowered(protocols);
  for (char &c : lowered)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  int protocolFlags = 0;
  for (const std::string &word : Words(lowered.c_str())) {
    if (word == "tcp")
      protocolFlags |= KORR_SERVICE_PROTO_TCP;
    if (word == "udp")
      protocolFlags |= KORR_SERVICE_PROTO_UDP;
  }
  std::vector<Item> asked;
  bool reserved = false;
  for (const std::string &word : Words(ports)) {
    std::optional<Item> item = ParseItem(word, ':');
    if (!item) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      SERVICE_LOG(LOG_ERR, "illegal ports number, port=%s", word.c_str());
      return -1;
    }
    reserved = reserved || word == kReservedPort;
    asked.push_back(*item);
  }
  PortCheck check(Words(skip), asked, protocolFlags, conflicts);
  if (reserved)
    check.Note();
  if ((mask & KLIB_PORT_CHECK_FORWARD) != 0 && !check.ForwardRules())
    return -1;
  if ((mask & KLIB_PORT_CHECK_SERVICES) != 0 && !check.Services())
    return -1;
  if ((mask & KLIB_PORT_CHECK_SYSTEM) != 0 && !check.SystemPorts())
    return -1;
  if ((mask & KLIB_PORT_CHECK_IN_USE) != 0 && !check.InUse())
    return -1;
  return check.conflict() ? 1 : 0;
}

}  // namespace

extern "C" int KLIBIsPortConflict(const char *szSkipServices, const char *szPorts,
                                  const char *szProtocols, int mask,
                                  KORR_SERVICE_CONF_PORT **ppConflicts) {
  // mask must have at least one of its five low bits set and nothing above them.
  if (szSkipServices == nullptr || szPorts == nullptr || szProtocols == nullptr ||
      ppConflicts == nullptr || mask < 1 || mask > 31) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Invalid Argument!!");
    return -1;
  }
  return AtBoundary(
      -1, [&] { return CheckConflict(szSkipServices, szPorts, szProtocols, mask, ppConflicts); });
}
