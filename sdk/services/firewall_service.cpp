// The list of firewall services: the built-in table and the sections of the
// service port files. A service whose ports cannot be had is left out.
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/firewall.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;

namespace {

using korr::services::CopyField;

// Defaults file that holds the capability keys Enabled checks for "yes".
constexpr const char *kDefaultsFile = "/etc.defaults/korrinfo.conf";
// NFS settings file, read for the custom-port switch and for the statd and nlm ports.
constexpr const char *kNfsFile = "/etc/nfs/korr_nfs_conf";

using Getter = int (*)(KLIBSZLIST **list);

// One side of a service. With present false the side has no ports. Otherwise ports holds a static
// comma list, or getter fills the list during enumeration; RowPorts prefers ports.
struct PortEntry {
  bool present;
  int protocol;
  const char *ports;  // static text, or
  Getter getter;
};

// One built-in service. A null capability means the service is always enabled. desc and title are
// split at the colon by CopyKey.
struct Row {
  const char *id;
  const char *capability;
  int portForward;
  const char *desc;   // section:key
  const char *title;  // section:key
  PortEntry src;
  PortEntry dst;
};

// One key of a settings file (16-byte values): 1 read, 0 absent, -1 error.
int ReadKey(const char *file, const char *key, std::string *value) {
  char buf[16] = "";
  int found = KLIBCFileGetKeyValue(file, key, buf, sizeof(buf), 0);
  if (found < 0)
    return -1;
  *value = found > 0 ? buf : "";
  return found > 0 ? 1 : 0;
}

// Logs only on error; an absent key is not logged.
int ReadInfo(const char *key, std::string *value, const char *what) {
  int found = ReadKey(KORR_INFO_FILE, key, value);
  if (found < 0)
    SERVICE_LOG(LOG_ERR, "Failed to get val of '%s', errno=0x%X", what, KLIBCErrGet());
  return found;
}

bool Push(KLIBSZLIST **list, const std::string &text) {
  return KLIBCSzListPush(list, text.c_str()) >= 0;
}

// Any value outside 1..65535, including unparsable text, gives 22. For example "" gives 0 and so
// 22, "70000" gives 22, and "2222" stays 2222.
int ValidPort(const std::string &value) {
  long port = strtol(value.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 22;
}

// The SSH port comes first, then the sftp and rsync ports, each added only once. Example: SSH 22,
// sftpPort absent (so 22, skipped), rsync_sshd_port "8022" gives "22", "8022".
int SshPorts(KLIBSZLIST **list) {
  unsigned ssh = 0;
  if (KORRServiceSSHPortGet(&ssh) != 0)
    return -1;
  std::vector<int> ports{static_cast<int>(ssh)};
  for (const char *key : {"sftpPort", "rsync_sshd_port"}) {
    std::string value;
    if (ReadInfo(key, &value, key) < 0)
      return -1;
    int port = ValidPort(value);
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(port);
  }
  for (int port : ports) {
    if (!Push(list, std::to_string(port)))
      return -1;
  }
  return 0;
}

// A port key with a default when it is absent.
int PortOrDefault(KLIBSZLIST **list, const char *key, const char *fallback, const char *what) {
  std::string value;
  int found = ReadInfo(key, &value, what);
  if (found < 0)
    return -1;
  // A present value is pushed without range checks; the fallback is used only when the key is
  // absent.
  return Push(list, found > 0 ? value : fallback) ? 0 : -1;
}

int AdminPort(KLIBSZLIST **list) {
  return PortOrDefault(list, "admin_port", "5000", "admin_port");
}

int SecureAdminPort(KLIBSZLIST **list) {
  return PortOrDefault(list, "secure_admin_port", "5000", "secure_admin_port");
}

// Adds a port only when addport is exactly "yes". An absent httpport succeeds with nothing added;
// RowPorts then drops the row, since the list is empty.
int ExtraHttpPort(KLIBSZLIST **list) {
  std::string add, port;
  if (ReadInfo("addport", &add, "addport") < 0)
    return -1;
  if (add != "yes")
    return 0;
  int found = ReadInfo("httpport", &port, "http port");
  if (found < 0)
    return -1;
  return found == 0 || Push(list, port) ? 0 : -1;
}

int ExtraHttpsPort(KLIBSZLIST **list) {
  std::string port;
  int found = ReadInfo("httpsport", &port, "https port");
  if (found < 0)
    return -1;
  // An absent key or "0" adds nothing and still succeeds.
  return found == 0 || port == "0" || Push(list, port) ? 0 : -1;
}

int WebDavPort(KLIBSZLIST **list) {
  std::string value;
  int found = ReadKey(KORR_INFO_FILE, "WebDavPort", &value);
  if (found < 0) {
    SERVICE_LOG(LOG_ERR, "Failed to get WebDAV port', errno=0x%X", KLIBCErrGet());
    return -1;
  }
  // Reads the key directly so the log line names WebDAV. An absent key gives 5005.
  return Push(list, found > 0 ? value : "5005") ? 0 : -1;
}

int WebDavSecurePort(KLIBSZLIST **list) {
  return PortOrDefault(list, "secure_WebDavPort", "5006", "WebDAV SSL port");
}

// The three fixed ports are always listed. statd and nlm are added only when the custom-port
// switch is "yes", and then both are required: a missing one fails the getter and drops the nfs
// row.
int NfsPorts(KLIBSZLIST **list) {
  for (const char *port : {"111", "892", "2049"}) {
    if (!Push(list, port))
      return -1;
  }
  if (KLIBCFileCheckKeyValue(kNfsFile, "nfs_custom_port_enable", "yes", 0) != 1)
    return 0;
  for (auto [key, what] :
       {std::pair{"statd_port", "NFS statd port"}, std::pair{"nlm_port", "NFS nlm port"}}) {
    std::string value;
    if (ReadKey(kNfsFile, key, &value) <= 0) {
      SERVICE_LOG(LOG_ERR, "Failed to get val of '%s', errno=0x%X", what, KLIBCErrGet());
      return -1;
    }
    if (!Push(list, value))
      return -1;
  }
  return 0;
}

// Lists the control port (21 when absent), then a passive range. The range is given as is when
// both bounds are nonzero. When either bound is "0", the range is computed. When either key is
// absent, no range is listed.
int FtpPorts(KLIBSZLIST **list) {
  std::string port, low, high;
  int found = ReadInfo("ftpport", &port, "ftpport");
  if (found < 0 || !Push(list, found > 0 ? port : "21"))
    return -1;
  int lowFound = ReadInfo("ftplowport", &low, "ftp low/high port");
  // The high key is read only if reading the low key did not fail; an error on either fails the
  // getter.
  int highFound = lowFound < 0 ? -1 : ReadInfo("ftphighport", &high, "ftp low/high port");
  if (highFound < 0)
    return -1;
  if (lowFound == 0 || highFound == 0)
    return 0;
  if (low != "0" && high != "0")
    return Push(list, low + "-" + high) ? 0 : -1;
  int range[2];
  // The result is not checked, since a non-null array cannot be refused. With 640 connections, for
  // example, the entry is "55536-55575".
  KORRFtpDefaultPasvPortGet(range);
  return Push(list, std::to_string(range[0]) + "-" + std::to_string(range[1])) ? 0 : -1;
}

// kNone marks an absent side. Tcp and Udp carry static lists, and TcpBy carries a getter.
constexpr PortEntry kNone{false, 0, nullptr, nullptr};
constexpr PortEntry Tcp(const char *ports) {
  return {true, KORR_SERVICE_PROTO_TCP, ports, nullptr};
}
constexpr PortEntry Udp(const char *ports) {
  return {true, KORR_SERVICE_PROTO_UDP, ports, nullptr};
}
constexpr PortEntry TcpBy(Getter getter) {
  return {true, KORR_SERVICE_PROTO_TCP, nullptr, getter};
}

int UpnpRange(KLIBSZLIST **list) {
  return Push(list, std::to_string(55900) + "-" + std::to_string(55910)) ? 0 : -1;
}
int MfpRange(KLIBSZLIST **list) {
  return Push(list, std::to_string(3240) + "-" + std::to_string(3259)) ? 0 : -1;
}

// EnumServices prepends each node, so the final list holds the port-file services first, then
// these rows in reverse order. KORRFWServiceFind returns the first match, so a port-file section
// with the same name as a row here shadows it.
const Row kBuiltIn[] = {
    {"telnet", nullptr, 1, "firewall:firewall_service_desc_telnet",
     "firewall:firewall_service_opt_telnet", kNone, Tcp("23")},
    {"ssh", nullptr, 1, "firewall:firewall_service_desc_ssh", "firewall:firewall_service_opt_ssh",
     kNone, TcpBy(SshPorts)},
    {"bvm", nullptr, 1, "firewall:firewall_service_desc_kxm_http",
     "firewall:firewall_service_opt_kxm_http", kNone, TcpBy(AdminPort)},
    {"bvm_https", nullptr, 1, "firewall:firewall_service_desc_kxm_https",
     "firewall:firewall_service_opt_kxm_https", kNone, TcpBy(SecureAdminPort)},
    {"mysql", "supportmysql", 0, "firewall:firewall_service_desc_mysql",
     "firewall:firewall_service_opt_mysql", kNone, Tcp("3306")},
    {"ups_server", "supportups", 0, "firewall:firewall_service_desc_ups", "tree:leaf_ups", kNone,
     Tcp("3493")},
    {"hostscand", nullptr, 0, "firewall:firewall_service_desc_hostscand",
     "firewall:firewall_service_opt_hostscand", kNone, Udp("1234,9997,9998,9999")},
    {"http", nullptr, 1, "firewall:firewall_service_desc_http",
     "firewall:firewall_service_opt_http", kNone, Tcp("80")},
    {"https", nullptr, 1, "firewall:firewall_service_desc_http",
     "firewall:firewall_service_opt_https", kNone, Tcp("443")},
    {"http_extra", nullptr, 1, "firewall:firewall_service_desc_http",
     "firewall:firewall_service_opt_http_extra", kNone, TcpBy(ExtraHttpPort)},
    {"https_extra", nullptr, 1, "firewall:firewall_service_desc_http",
     "firewall:firewall_service_opt_https_extra", kNone, TcpBy(ExtraHttpsPort)},
    {"webdav_http", nullptr, 1, "tree:leaf_webdav", "tree:leaf_webdav", kNone, TcpBy(WebDavPort)},
    {"webdavs_https", nullptr, 1, "tree:leaf_webdav", "firewall:firewall_service_opt_https", kNone,
     TcpBy(WebDavSecurePort)},
    {"nfs",
     "supportNFS",
     1,
     "firewall:firewall_service_desc_nfs",
     "tree:leaf_nfs",
     kNone,
     {true, KORR_SERVICE_PROTO_BOTH, nullptr, NfsPorts}},
    {"cifs", nullptr, 1, "firewall:firewall_service_desc_smb", "firewall:firewall_service_opt_smb",
     Udp("137"), Tcp("137,138,139,445")},
    {"afp", nullptr, 1, "firewall:firewall_service_desc_afp", "network:apple_subject", kNone,
     Tcp("548")},
    {"ftp", nullptr, 1, "firewall:firewall_service_desc_ftp", "tree:leaf_ftp", kNone,
     TcpBy(FtpPorts)},
    {"snmp", nullptr, 0, "firewall:firewall_service_desc_snmp", "tree:leaf_snmp", kNone,
     Udp("161")},
    {"surveillance_ipcam",
     nullptr,
     0,
     "firewall:firewall_service_desc_upnp_msearch",
     "firewall:firewall_service_opt_upnp_msearch",
     kNone,
     {true, KORR_SERVICE_PROTO_UDP, nullptr, UpnpRange}},
    {"mfp", "supportMFP", 0, "firewall:firewall_service_desc_mfp",
     "firewall:firewall_service_opt_mfp", kNone, TcpBy(MfpRange)},
    {"iscsitrg", "support_iscsi_target", 0, "tree:leaf_iscsitrg", "tree:leaf_iscsitrg", kNone,
     Tcp("3260,3261,3262")},
    {"bonjour", nullptr, 0, "firewall:firewall_service_opt_bonjour",
     "firewall:firewall_service_desc_bonjour", kNone, Udp("5353")},
    {"qt70", "wg_qt", 0, "firewall:firewall_service_opt_qt70",
     "firewall:firewall_service_desc_qt70", kNone, Udp("19999")},
    {"lpr", nullptr, 0, "firewall:firewall_service_desc_lpr", "firewall:firewall_service_opt_lpr",
     kNone, Tcp("515")},
    {"ipp", nullptr, 0, "firewall:firewall_service_desc_ipp", "firewall:firewall_service_opt_ipp",
     kNone, Tcp("631")},
};

// Splits at the first colon. With no colon both fields get the whole text, because npos + 1 wraps
// to 0.
template <size_t A, size_t B>
void CopyKey(const char *text, char (&section)[A], char (&key)[B]) {
  std::string_view value(text);
  size_t colon = value.find(':');
  CopyField(section, value.substr(0, colon));
  CopyField(key, value.substr(colon + 1));
}

// KORRFwServiceFree walks pNext, so a NodePtr frees any chain hanging from its node as well.
struct NodeFree {
  void operator()(KORR_FW_SERVICE *node) const { KORRFwServiceFree(node); }
};
using NodePtr = std::unique_ptr<KORR_FW_SERVICE, NodeFree>;

// calloc leaves pNext and both port lists null. Failure throws instead of returning a code, and
// EnumServices relies on unwinding.
NodePtr NewNode() {
  NodePtr node(static_cast<KORR_FW_SERVICE *>(calloc(1, sizeof(KORR_FW_SERVICE))));
  if (!node)
    throw std::bad_alloc();
  return node;
}

// Fills one port list of a built-in row; false drops the row.
bool RowPorts(const Row &row, const PortEntry &entry, bool source, int32_t *protocol,
              KLIBSZLIST **ports) {
  const char *which = source ? "src" : "dst";
  *protocol = entry.protocol;
  *ports = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (*ports == nullptr)
    throw std::bad_alloc();
  // Each token must pass PortNumber; one bad token drops the whole row.
  if (entry.ports != nullptr) {
    for (std::string_view token : korr::services::Split(entry.ports, ",")) {
      std::string port(token);
      if (!korr::services::PortNumber(port)) {
        SERVICE_LOG(LOG_ERR, "illegal ports number, port=%s", port.c_str());
        SERVICE_LOG(LOG_ERR, "Failed to parse %s ports in firewall services: %s", which, row.id);
        return false;
      }
      if (!Push(ports, port))
        return false;
    }
    return true;
  }
  if (entry.getter == nullptr) {
    SERVICE_LOG(LOG_ERR, "No specified %s ports in firewall services: %s", which, row.id);
    return false;
  }
  // A failed getter or an empty list drops the row. The partly filled list stays on the node and
  // is freed with it.
  if (entry.getter(ports) < 0 || (*ports)->count == 0) {
    SERVICE_LOG(LOG_ERR, "Failed to enum %s ports in firewall services: %s", which, row.id);
    return false;
  }
  return true;
}

// A null or empty capability gives 1; otherwise the result of checking the defaults file for
// "yes".
int Enabled(const char *capability) {
  if (capability == nullptr || capability[0] == '\0')
    return 1;
  return KLIBCFileCheckKeyValue(kDefaultsFile, capability, "yes", 1);
}

// Port texts of a port-file list: "%d" or "%d-%d"; the protocol of the last
// entry. False when an item is not a valid port item.
bool ConfPorts(const KORR_SERVICE_CONF_PORT *list, int32_t *protocol, KLIBSZLIST **ports) {
  *ports = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (*ports == nullptr)
    throw std::bad_alloc();
  for (const KORR_SERVICE_CONF_PORT *port = list; port != nullptr; port = port->next) {
    // Each bound must lie in 0..65535. The list already holds earlier items when this fails, and
    // it is freed with its node.
    if (port->from < 0 || port->from > 65535 || port->to < 0 || port->to > 65535)
      return false;
    std::string text = std::to_string(port->from);
    // A single port gives "from"; a range gives "from-to", e.g. "3240-3259".
    if (port->type == KORR_SERVICE_PORT_RANGE)
      text += "-" + std::to_string(port->to);
    if (!Push(ports, text))
      return false;
    *protocol = port->protocol;
  }
  return true;
}

// The enumeration's return value is ignored; with no files nothing is added. Each section becomes
// one node, and a section whose ports fail is freed when the loop continues.
int AddPortFileServices(KORR_FW_SERVICE **list) {
  KORR_SERVICE_CONF *files = nullptr;
  KORRServiceConfEnum(&files, KORR_SERVICE_CONF_SYSTEM | KORR_SERVICE_CONF_PACKAGE);
  std::unique_ptr<KORR_SERVICE_CONF, void (*)(KORR_SERVICE_CONF *)> owner(files,
                                                                          KORRServiceConfFree);
  int added = 0;
  for (const KORR_SERVICE_CONF *file = files; file != nullptr; file = file->next) {
    for (const KORR_SERVICE_CONF_SECTION *section = file->sections; section != nullptr;
         section = section->next) {
      NodePtr node = NewNode();
      CopyField(node->szName, section->name);
      node->blEnabled = Enabled(file->supportKey);
      node->blPortForward = section->portForward;
      CopyField(node->szTitleSection, section->titleSection);
      CopyField(node->szTitleKey, section->titleKey);
      CopyField(node->szTitle, section->title);
      CopyField(node->szDescSection, section->descSection);
      CopyField(node->szDescKey, section->descKey);
      CopyField(node->szDesc, section->desc);
      // Source ports are optional. Destination ports are always parsed, and a null list gives an
      // empty one.
      if (section->srcPorts != nullptr &&
          !ConfPorts(section->srcPorts, &node->srcProtocol, &node->pSrcPorts)) {
        SERVICE_LOG(LOG_ERR,
                    "Failed to parse section [%s] src ports for firewall services, "
                    "korrerr=[0x%04X %s:%d]",
                    section->name, SERVICE_ERR_ARGS);
        continue;
      }
      if (!ConfPorts(section->dstPorts, &node->dstProtocol, &node->pDstPorts)) {
        SERVICE_LOG(LOG_ERR,
                    "Failed to parse section [%s] dst ports for firewall services, "
                    "korrerr=[0x%04X %s:%d]",
                    section->name, SERVICE_ERR_ARGS);
        continue;
      }
      node->pNext = *list;
      *list = node.release();
      ++added;
    }
  }
  return added;
}

// Returns the number of built-ins kept plus the port-file services. owner holds the chain while it
// is built, so a throw frees it; after release, the catch takes over that duty.
int EnumServices(KORR_FW_SERVICE **ppList) {
  KORR_FW_SERVICE *list = nullptr;
  NodePtr owner;
  int count = 0;
  for (const Row &row : kBuiltIn) {
    NodePtr node = NewNode();
    CopyField(node->szName, row.id);
    node->blEnabled = row.capability != nullptr ? Enabled(row.capability) : 1;
    node->blPortForward = row.portForward;
    CopyKey(row.desc, node->szDescSection, node->szDescKey);
    CopyKey(row.title, node->szTitleSection, node->szTitleKey);
    if (row.src.present && !RowPorts(row, row.src, true, &node->srcProtocol, &node->pSrcPorts))
      continue;
    if (row.dst.present && !RowPorts(row, row.dst, false, &node->dstProtocol, &node->pDstPorts))
      continue;
    // Prepends: the new node takes the chain so far as its pNext.
    node->pNext = owner.release();
    owner = std::move(node);
    ++count;
  }
  list = owner.release();
  try {
    count += AddPortFileServices(&list);
  } catch (...) {
    KORRFwServiceFree(list);
    throw;
  }
  *ppList = list;
  return count;
}

}  // namespace

extern "C" {

// Returns the service count; the caller frees the list with KORRFwServiceFree.
int KORRFwServiceEnum(KORR_FW_SERVICE **ppList) {
  if (ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Bad parameters");
    return -1;
  }
  return AtBoundary(-1, [&] { return EnumServices(ppList); });
}

// Linear search for the first node whose name matches exactly, case included.
KORR_FW_SERVICE *KORRFWServiceFind(KORR_FW_SERVICE *pList, const char *szName) {
  if (pList == nullptr || szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    SERVICE_LOG(LOG_ERR, "Bad parameters");
    return nullptr;
  }
  for (KORR_FW_SERVICE *node = pList; node != nullptr; node = node->pNext) {
    if (strcmp(node->szName, szName) == 0)
      return node;
  }
  return nullptr;
}

// Frees the given node, every node after it, and both port lists of each.
void KORRFwServiceFree(KORR_FW_SERVICE *pList) {
  while (pList != nullptr) {
    KORR_FW_SERVICE *next = pList->pNext;
    KLIBCSzListFree(pList->pDstPorts);
    KLIBCSzListFree(pList->pSrcPorts);
    free(pList);
    pList = next;
  }
}

// Fewer than 1 connection counts as 32. The range starts at 55536 and its end is capped at 55664.
// Example: 640 connections gives 55535 + 2 * 20 = 55575; 4096 connections gives 55791, capped to
// 55664.
int KORRFtpDefaultPasvPortGet(int range[2]) {
  if (range == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int connections = KLIBCProcMaxConnectionGet();
  if (connections < 1)
    connections = 32;
  range[0] = 55536;
  range[1] = std::min(55535 + 2 * (connections / 32), 55664);
  return 0;
}

}  // extern "C"
