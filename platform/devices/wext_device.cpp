// Wireless Extensions requests: the kernel, and outside the appliance the
// stand-in's state file for an interface without a radio.
#include "platform/wext_device.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace korr::platform {

namespace {

using State = std::map<std::string, std::string>;

// Emulate refuses names containing '/', so this path stays inside kWextStateDir.
std::string StatePath(const char *ifname) {
  return std::string(kWextStateDir) + "/" + ifname;
}

// Parses key=value lines: a line without '=' is skipped, a repeated key keeps its last value, and
// the value is everything after the first '=' ("ap=a=b" gives "a=b"). The result is false only
// when the file cannot be opened.
bool ReadState(const std::string &path, State *state) {
  std::ifstream in(path);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos)
      (*state)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

bool WriteState(const std::string &path, const State &state) {
  // The state goes to a sibling ".new" file, which is closed before the rename, so a reader always
  // sees either the old file or the new one whole.
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto &[key, value] : state)
      out << key << '=' << value << '\n';
    if (!out.flush())
      return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A null name makes Emulate refuse the request.
const char *RequestName(unsigned long request) {
  switch (request) {
    case SIOCGIWMODE:
      return "SIOCGIWMODE";
    case SIOCSIWMODE:
      return "SIOCSIWMODE";
    case SIOCGIWESSID:
      return "SIOCGIWESSID";
    case SIOCGIWNAME:
      return "SIOCGIWNAME";
    case SIOCGIWENCODE:
      return "SIOCGIWENCODE";
    case SIOCGIWAP:
      return "SIOCGIWAP";
    default:
      return nullptr;
  }
}

bool Fails(const State &state, const char *name) {
  auto fail = state.find("fail");
  if (fail == state.end())
    return false;
  // Commas are added around both the list and the name so only whole names match:
  // "fail=SIOCGIWAP,SIOCGIWMODE" fails SIOCGIWMODE but not SIOCGIWMOD.
  std::string list = "," + fail->second + ",";
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

int Number(const State &state, const char *key) {
  auto found = state.find(key);
  // A missing key or non-numeric text gives 0.
  return found != state.end() ? std::atoi(found->second.c_str()) : 0;
}

std::string Text(const State &state, const char *key) {
  auto found = state.find(key);
  return found != state.end() ? found->second : "";
}

int Emulate(unsigned long request, struct iwreq *wrq) {
  // The extra zero byte terminates a name that fills all IFNAMSIZ bytes.
  char ifname[IFNAMSIZ + 1] = {};
  std::memcpy(ifname, wrq->ifr_name, IFNAMSIZ);
  const char *name = RequestName(request);
  State state;
  if (name == nullptr || ifname[0] == '\0' || std::strchr(ifname, '/') != nullptr ||
      !ReadState(StatePath(ifname), &state)) {
    // This refusal leaves errno unset, so WextIoctl reports the kernel's error.
    return -1;
  }
  if (Fails(state, name)) {
    errno = EIO;
    return -1;
  }
  switch (request) {
    case SIOCGIWMODE:
      wrq->u.mode = static_cast<__u32>(Number(state, "mode"));
      return 0;
    case SIOCSIWMODE:
      state["mode"] = std::to_string(wrq->u.mode);
      return WriteState(StatePath(ifname), state) ? 0 : (errno = EIO, -1);
    case SIOCGIWNAME:
      std::snprintf(wrq->u.name, IFNAMSIZ, "%s", Text(state, "name").c_str());
      return 0;
    case SIOCGIWESSID: {
      std::string essid = Text(state, "essid");
      // The caller's buffer must hold the whole ESSID; no terminator is copied, and flags 1 marks
      // a non-empty ESSID.
      if (wrq->u.essid.pointer == nullptr || essid.size() > wrq->u.essid.length) {
        errno = E2BIG;
        return -1;
      }
      std::memcpy(wrq->u.essid.pointer, essid.data(), essid.size());
      wrq->u.essid.length = static_cast<__u16>(essid.size());
      wrq->u.essid.flags = essid.empty() ? 0 : 1;
      return 0;
    }
    case SIOCGIWENCODE:
      wrq->u.encoding.flags = static_cast<__u16>(Number(state, "encode_flags"));
      wrq->u.encoding.length = static_cast<__u16>(Number(state, "encode_length"));
      return 0;
    case SIOCGIWAP: {
      unsigned parts[6] = {};
      std::memset(&wrq->u.ap_addr, 0, sizeof(wrq->u.ap_addr));
      // "ap=00:11:22:33:44:55" fills six bytes; a value that does not parse as six hex fields
      // leaves a zeroed address, still with success.
      if (std::sscanf(Text(state, "ap").c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1],
                      &parts[2], &parts[3], &parts[4], &parts[5]) == 6) {
        for (int i = 0; i < 6; ++i)
          wrq->u.ap_addr.sa_data[i] = static_cast<char>(parts[i] & 0xFF);
      }
      return 0;
    }
    default:
      return -1;
  }
}

}  // namespace

int WextIoctl(int socket_fd, unsigned long request, struct iwreq *wrq) {
  if (ioctl(socket_fd, request, wrq) == 0)
    return 0;
#ifdef KORR_APPLIANCE
  return -1;
#else
  int kernel_errno = errno;
  // Only errors meaning the request or device is unsupported fall back to the state file; any
  // other kernel error is returned as is.
  if (kernel_errno != EOPNOTSUPP && kernel_errno != ENOTTY && kernel_errno != EINVAL &&
      kernel_errno != ENODEV) {
    return -1;
  }
  if (Emulate(request, wrq) == 0)
    return 0;
  // The emulation's own EIO or E2BIG is kept; any other refusal reports the kernel's errno.
  if (errno != EIO && errno != E2BIG)
    errno = kernel_errno;
  return -1;
#endif
}

}  // namespace korr::platform
