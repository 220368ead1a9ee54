// Helpers shared by the network, DNS, DDNS and time settings files.
#ifndef KORR_SDK_SERVICES_NET_INTERNAL_H
#define KORR_SDK_SERVICES_NET_INTERNAL_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korr/szhash.h"
#include "korr/szlist.h"

namespace korr::services {

// Owners of SDK hashes and lists.
struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListFree>;

inline constexpr int kLockTimeoutSec = 5;
inline constexpr char kIfcfgPrefix[] = "/etc/sysconfig/network-scripts/ifcfg-";

// True for an interface name that can be a path part and a value in a file
// that shell scripts source: 1..15 characters, not "." or "..", no "/",
// blank, control or shell character.
bool IsSafeIfName(std::string_view name);

// "/etc/sysconfig/network-scripts/ifcfg-<name>".
inline std::string IfcfgPath(std::string_view name) {
  return std::string(kIfcfgPrefix) + std::string(name);
}
// "/etc/dhcpc/dhcpcd-<name>.info".
inline std::string DhcpInfoPath(std::string_view name) {
  return "/etc/dhcpc/dhcpcd-" + std::string(name) + ".info";
}

// Holds named locks (KLIBCFileLock bits and operation) until destroyed.
class ScopedLock {
 public:
  ScopedLock(int bits_and_operation, int timeout);
  ~ScopedLock();
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;
  bool held() const { return held_; }
  // Releases now; false when the release failed.
  bool Release();

 private:
  int bits_;
  bool held_;
};

// Calls visit(port) with the local port of every socket of the kernel's TCP
// or UDP tables (IPv4, then IPv6). False when a table could not be read
// (logged, code recorded); a missing IPv6 table only means the kernel has no
// IPv6 sockets.
bool VisitSocketPorts(bool tcp, const std::function<void(int)> &visit);

// Replaces the whole file with text by copy and rename (the file need not
// exist) and gives it mode. False with the code recorded.
bool ReplaceFile(const char *path, std::string_view text, mode_t mode);

// True when text holds a CR or LF.
bool HoldsNewline(std::string_view text);

// Reads a whole file into bytes; false (code recorded) when it cannot.
bool ReadWholeFile(const char *path, std::string *bytes);

// The text of a fixed-size record field, never read past its end.
std::string FieldText(const char *field, size_t size);

// The address text's family (AF_INET, AF_INET6) with its bytes, or 0.
int ParseAddress(const char *text, unsigned char bytes[16]);

}  // namespace korr::services

#endif  // KORR_SDK_SERVICES_NET_INTERNAL_H
