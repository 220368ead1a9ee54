// The Ethernet and bridge interfaces over the kernel's own interfaces.
#include "network_share/bridge_interface.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "korr/network.h"
#include "network_share/network_handler.h"
#include "wireless_core/world.h"

namespace korr::network {

namespace {

using korr::io::UniqueFd;

using korr::platform::wireless::RecordCall;

// index is the kernel's interface index. master is the index of the bridge the link belongs to, or
// 0 when none. kind comes from IFLA_INFO_KIND, such as "bridge", and stays empty for a plain link.
struct Link {
  std::string name;
  int index = 0;
  int master = 0;
  std::string kind;
};

// Walks the nested attributes of IFLA_LINKINFO and keeps only the kind text.
void ReadLinkInfo(const rtattr *info, int length, Link *link) {
  for (const rtattr *attr = info; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == IFLA_INFO_KIND)
      link->kind = static_cast<const char *>(RTA_DATA(attr));
  }
}

// Whether the `left` bytes from `msg` hold a whole message: NLMSG_OK, with
// each comparison between values of one signedness.
bool WholeMessage(const nlmsghdr *msg, int left) {
  // Needs a full header and a stated length that fits; with 10 bytes left, less than a header, the
  // walk stops.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && msg->nlmsg_len >= sizeof(nlmsghdr) &&
         msg->nlmsg_len <= static_cast<unsigned>(left);
}

// Every link of the namespace with its master and kind (one netlink dump).
bool DumpLinks(std::vector<Link> *links) {
  // Sends one dump request. The answer may span several reads, so reading goes on until
  // NLMSG_DONE; an NLMSG_ERROR message or a failed read fails the whole dump.
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0)
    return false;
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  if (send(fd.get(), &request, sizeof request, 0) < 0)
    return false;
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0)
      return false;
    int left = static_cast<int>(n);
    for (const nlmsghdr *msg = reinterpret_cast<const nlmsghdr *>(buffer.data());
         WholeMessage(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_type == NLMSG_DONE)
        return true;
      if (msg->nlmsg_type == NLMSG_ERROR)
        return false;
      if (msg->nlmsg_type != RTM_NEWLINK)
        continue;
      const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(msg));
      Link link;
      link.index = info->ifi_index;
      int length = static_cast<int>(IFLA_PAYLOAD(msg));
      for (const rtattr *attr = IFLA_RTA(info); RTA_OK(attr, length);
           attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == IFLA_IFNAME)
          link.name = static_cast<const char *>(RTA_DATA(attr));
        else if (attr->rta_type == IFLA_MASTER)
          memcpy(&link.master, RTA_DATA(attr), sizeof link.master);
        else if (attr->rta_type == IFLA_LINKINFO)
          ReadLinkInfo(static_cast<const rtattr *>(RTA_DATA(attr)),
                       static_cast<int>(RTA_PAYLOAD(attr)), &link);
      }
      links->push_back(link);
    }
  }
}

bool CopyName(const std::string &name, ifreq *request) {
  // ifr_name needs room for its terminating NUL, so names of IFNAMSIZ bytes or more are refused;
  // the zeroed request supplies that NUL.
  if (name.empty() || name.size() >= IFNAMSIZ)
    return false;
  memset(request, 0, sizeof *request);
  memcpy(request->ifr_name, name.c_str(), name.size());
  return true;
}

// An IPv4 address of the interface by ioctl: "" when it has none.
std::string AddressOf(int fd, const std::string &name, unsigned long which) {
  ifreq request;
  // which picks the value, SIOCGIFADDR or SIOCGIFNETMASK; a failing ioctl, as for an interface
  // without an address, gives "".
  if (!CopyName(name, &request) || ioctl(fd, which, &request) < 0)
    return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto *address = reinterpret_cast<const sockaddr_in *>(&request.ifr_addr);
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  return text;
}

bool SetAddress(int fd, const std::string &name, unsigned long which, const std::string &text) {
  ifreq request;
  if (!CopyName(name, &request))
    return false;
  auto *address = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
  address->sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address->sin_addr) != 1)
    return false;
  return ioctl(fd, which, &request) == 0;
}

// Sets the handler's error code, with {"ifname": ifname} as data for a nonzero code and null data
// for 0.
void Fail(int code, const std::string &ifname) {
  Json::Value data(Json::objectValue);
  data["ifname"] = ifname;
  NetworkHandler::SetError(code, code != 0 ? data : Json::Value());
}

template <size_t N>
void CopyField(char (&field)[N], const std::string &text) {
  // snprintf cuts text to N - 1 bytes and always ends the field with NUL; a 20-byte text in a
  // 16-byte field keeps 15 bytes.
  snprintf(field, N, "%s", text.c_str());
}

}  // namespace

EthernetInterface::EthernetInterface(std::string ifname) : ifname_(std::move(ifname)) {}

EthernetInterface::~EthernetInterface() = default;

// Returns -1 when the socket cannot be made, the name does not fit or the interface does not
// exist. The netmask is read only when an address was found; otherwise both are "".
int EthernetInterface::LoadData() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request;
  if (fd.get() < 0 || !CopyName(ifname_, &request) || ioctl(fd.get(), SIOCGIFFLAGS, &request) < 0)
    return -1;
  up_ = (request.ifr_flags & IFF_UP) != 0;
  ip_ = AddressOf(fd.get(), ifname_, SIOCGIFADDR);
  netmask_ = ip_.empty() ? "" : AddressOf(fd.get(), ifname_, SIOCGIFNETMASK);
  return 0;
}

// members stays empty for a plain interface, since only BridgeInterface::LoadData fills it.
Json::Value EthernetInterface::GetJson() const {
  Json::Value out(Json::objectValue);
  out["ifname"] = ifname_;
  out["ip"] = ip_;
  out["netmask"] = netmask_;
  out["status"] = up_ ? "up" : "down";
  out["members"] = Json::Value(Json::arrayValue);
  for (const auto &member : members_)
    out["members"].append(member);
  return out;
}

// A plain interface takes no settings here.
int EthernetInterface::SetData(const Json::Value &) {
  Fail(0, ifname_);
  return -1;
}

Json::Value EthernetInterface::GetResult() const {
  return result_;
}

bool EthernetInterface::NeedCallback() const {
  // True once SetData has left a new address to apply after the reply.
  return pending_;
}

// Takes ownership of object and deletes it whether or not anything was pending, so it must come
// from new and must not be used afterwards. The mask is set only when setting the address
// succeeded.
void EthernetInterface::APICallback(void *object) {
  auto *self = static_cast<EthernetInterface *>(object);
  if (self == nullptr)
    return;
  if (self->pending_) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int ignored = 0;
    Json::Value args(Json::arrayValue);
    args.append(self->ifname_);
    args.append(self->pending_ip_);
    args.append(self->pending_netmask_);
    RecordCall("EthernetInterface::APICallback", self->ifname_, args, &ignored);
    if (fd.get() >= 0 && SetAddress(fd.get(), self->ifname_, SIOCSIFADDR, self->pending_ip_))
      SetAddress(fd.get(), self->ifname_, SIOCSIFNETMASK, self->pending_netmask_);
  }
  delete self;
}

BridgeInterface::BridgeInterface(std::string ifname) : EthernetInterface(std::move(ifname)) {}

// False when the dump fails, when no link has the name, or when the named link's kind is not
// "bridge".
bool BridgeInterface::HasIfname(const std::string &ifname) {
  std::vector<Link> links;
  if (!DumpLinks(&links))
    return false;
  for (const auto &link : links) {
    if (link.name == ifname)
      return link.kind == "bridge";
  }
  return false;
}

// The members are the links whose master is the bridge's index. With br0 at index 5, eth0 and eth1
// with master 5 become its members. Returns -1 when the dump or the address read fails, or when no
// link has the name.
int BridgeInterface::LoadData() {
  std::vector<Link> links;
  if (!DumpLinks(&links) || EthernetInterface::LoadData() < 0)
    return -1;
  int index = 0;
  for (const auto &link : links) {
    if (link.name == ifname_)
      index = link.index;
  }
  if (index == 0)
    return -1;
  members_.clear();
  for (const auto &link : links) {
    if (link.master == index)
      members_.push_back(link.name);
  }
  return 0;
}

int BridgeInterface::SetData(const Json::Value &item) {
  NetworkHandler::SetError(0, Json::Value());
  Json::Value args(Json::arrayValue);
  args.append(ifname_);
  args.append(item);
  int injected = 0;
  // When RecordCall returns true, its injected code becomes the error and nothing is changed.
  if (RecordCall("BridgeInterface::Set", ifname_, args, &injected)) {
    Fail(injected, ifname_);
    return -1;
  }
  // Reloading gives the current address and mask, which absent fields keep.
  if (LoadData() < 0) {
    Fail(0, ifname_);
    return -1;
  }
  const Json::Value none;
  const Json::Value &ip = item.isObject() ? item["ip"] : none;
  const Json::Value &netmask = item.isObject() ? item["netmask"] : none;
  std::string new_ip = ip.isString() ? ip.asString() : ip_;
  std::string new_netmask = netmask.isString() ? netmask.asString() : netmask_;
  in_addr parsed;
  if ((!ip.isNull() && !ip.isString()) || (!netmask.isNull() && !netmask.isString()) ||
      inet_pton(AF_INET, new_ip.c_str(), &parsed) != 1 ||
      inet_pton(AF_INET, new_netmask.c_str(), &parsed) != 1) {
    Fail(0, ifname_);
    return -1;
  }

  // The settings file first: the bridge, its first member and the address.
  KORR_NET_INFO info = {};
  info.ipMode = 1;
  info.up = 1;
  CopyField(info.szIfName, ifname_);
  CopyField(info.szIP, new_ip);
  CopyField(info.szNetmask, new_netmask);
  KORR_NET_BRIDGE_CONF bridge = {};
  bridge.type = KORR_NET_BRIDGE_MASTER;
  CopyField(bridge.szIfName, ifname_);
  // The partner is the first member, or the bridge itself when it has none.
  CopyField(bridge.szPartner, members_.empty() ? ifname_ : members_.front());
  // The settings are stored before any address change, so a failure here leaves the live interface
  // untouched.
  if (KORRNetSetBridgeConfig(&info, &bridge) < 0) {
    Fail(0, ifname_);
    return -1;
  }

  // A new address would cut the connection the reply goes out on: it is
  // applied after the reply. A new mask alone is applied now.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A change of mask alone is applied at once, and when neither value changes nothing is applied.
  // A new address is kept together with the mask so that APICallback sets both.
  if (new_ip != ip_) {
    pending_ = true;
    pending_ip_ = new_ip;
    pending_netmask_ = new_netmask;
  } else if (new_netmask != netmask_ &&
             (fd.get() < 0 || !SetAddress(fd.get(), ifname_, SIOCSIFNETMASK, new_netmask))) {
    Fail(0, ifname_);
    return -1;
  }
  // The result reports the new values even while the address is still pending.
  result_ = Json::Value(Json::objectValue);
  result_["ifname"] = ifname_;
  result_["ip"] = new_ip;
  result_["netmask"] = new_netmask;
  return 0;
}

}  // namespace korr::network
