// The usbmodem_ui layer: one client and one call per function, the outcome
// folded into 1, 0 (daemon not ready) or a failure, failures logged.
#include <syslog.h>

#include "korr/usbmodem_client.h"

namespace korrwireless::usbmodem_ui {

namespace {

// The source name that, together with __LINE__, opens each log line.
constexpr char kSource[] = "uilib.cpp";

using dbus::USBModemClient;

// The reply's lines, appended in order; a final newline adds no empty item.
void AppendLines(const std::string &text, std::vector<std::string> &out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

int Connect(const std::string &dev) {
  // Every function builds its own client and checks readiness first, so 0 (or "") means the daemon
  // was not ready and no request was sent.
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  // Any negative result becomes -1, without a log line.
  return client.Connect(dev) < 0 ? -1 : 1;
}

int Disconnect(const std::string &dev) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  return client.Disconnect(dev) < 0 ? -1 : 1;
}

std::string GetUSBModem(const std::string &dev) {
  USBModemClient client;
  if (!client.IsServerReady())
    return "";
  std::string out;
  if (client.GetUSBModem(dev, out) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get %s usbmodem data", kSource, __LINE__, dev.c_str());
    return "";
  }
  return out;
}

std::string GetSimInfo(const std::string &dev) {
  USBModemClient client;
  if (!client.IsServerReady())
    return "";
  std::string out;
  if (client.GetSimInfo(dev, out) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get %s sim info", kSource, __LINE__, dev.c_str());
    return "";
  }
  return out;
}

int UnlockSIM(const std::string &dev, const std::string &code) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  int result = client.UnlockSIM(dev, code);
  if (result < 0) {
    syslog(LOG_ERR, "%s:%d Failed to unlock SIM of device: %s", kSource, __LINE__, dev.c_str());
    // The client's own negative code is passed on, unlike SetProfile and the list calls, which
    // give -1.
    return result;
  }
  return 1;
}

int UnlockPIN(const std::string &dev, const std::string &first, const std::string &second) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  int result = client.UnlockPIN(dev, first, second);
  if (result < 0) {
    syslog(LOG_ERR, "%s:%d Failed to unlock PIN of device: %s", kSource, __LINE__, dev.c_str());
    return result;
  }
  return 1;
}

int SetPIN(const std::string &dev, const std::string &first, const std::string &second, bool flag) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  int result = client.SetPIN(dev, first, second, flag);
  if (result < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set SIM's PIN of device: %s", kSource, __LINE__, dev.c_str());
    return result;
  }
  return 1;
}

int SetProfile(const std::string &dev, const std::string &profile) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  if (client.SetProfile(dev, profile) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set profile of device: %s", kSource, __LINE__, dev.c_str());
    return -1;
  }
  return 1;
}

std::string GetProfile(const std::string &dev) {
  USBModemClient client;
  if (!client.IsServerReady())
    return "";
  std::string out;
  if (client.GetProfile(dev, out) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get %s profile", kSource, __LINE__, dev.c_str());
    return "";
  }
  return out;
}

int GetDevIdByIfName(const std::string &ifname, std::string &devid) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  if (client.GetDevIdByIfName(ifname, devid) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get usbmodem devid by ifname (%s)", kSource, __LINE__,
           ifname.c_str());
    return -1;
  }
  return 1;
}

int GetUSBModemIfList(std::vector<std::string> &out) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  std::string text;
  if (client.GetUSBModemIfList(text) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get usbmodem interface list", kSource, __LINE__);
    return -1;
  }
  // The lines are appended only after a successful call, so a failure leaves `out` as it was.
  AppendLines(text, out);
  return 1;
}

int GetUSBModemList(std::vector<std::string> &out) {
  USBModemClient client;
  if (!client.IsServerReady())
    return 0;
  std::string text;
  if (client.GetUSBModemList(text) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get usbmodem list", kSource, __LINE__);
    return -1;
  }
  AppendLines(text, out);
  return 1;
}

}  // namespace korrwireless::usbmodem_ui
