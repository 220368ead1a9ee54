// USBModemClient: one D-Bus method call of the modem daemon per method.
#include "korr/usbmodem_client.h"

namespace korrwireless::dbus {

namespace {

constexpr char kService[] = "com.korrinth.usbmodem";
constexpr char kDaemon[] = "korrusbmodemd";
constexpr int kSessionBus = 0;

}  // namespace

// The service name doubles as the interface name and the object path is the root, so every call
// goes to the same object on the bus that kSessionBus selects.
USBModemClient::USBModemClient() : DBusClient(kService, "/", kService, kSessionBus) {}

USBModemClient::~USBModemClient() = default;

// Looks for a running korrusbmodemd process before asking the bus, so a daemon that is not running
// gives false without a bus round trip.
bool USBModemClient::IsServerReady() const {
  if (!utils::IsProcessAlive(kDaemon))
    return false;
  return DBusClient::IsServerReady();
}

namespace {

// Starts the call and appends its string arguments: false on the first
// failing step.
bool Build(DBusClient &client, const char *method,
           std::initializer_list<const std::string *> args) {
  // Arguments are appended in list order, so the order of the pointers is the order the daemon
  // receives. An empty list appends nothing.
  if (client.NewMessage(method) < 0)
    return false;
  for (const std::string *arg : args) {
    if (client.Append(arg->c_str()) < 0)
      return false;
  }
  return true;
}

// Returns 0 once the message is sent, and -1 when building or sending fails. Any reply from the
// daemon is not looked at.
int Call(DBusClient &client, const char *method, std::initializer_list<const std::string *> args) {
  if (!Build(client, method, args) || client.SendMessage(true, -1) < 0)
    return -1;
  return 0;
}

// GetReply runs only after a successful send, and `out` is filled by GetReply alone. Any failing
// step gives -1.
int Query(DBusClient &client, const char *method, std::initializer_list<const std::string *> args,
          std::string &out) {
  if (Call(client, method, args) < 0 || client.GetReply(out) < 0)
    return -1;
  return 0;
}

// The SIM calls pass the daemon's negative code through.
int SendSim(DBusClient &client) {
  // Folds a positive send result to 0 and passes 0 or a negative value through. For example, 1
  // becomes 0 and -3 stays -3.
  int sent = client.SendMessage(true, -1);
  return sent > 0 ? 0 : sent;
}

}  // namespace

int USBModemClient::Connect(const std::string &dev) {
  return Call(*this, "Connect", {&dev});
}

int USBModemClient::Disconnect(const std::string &dev) {
  return Call(*this, "Disconnect", {&dev});
}

int USBModemClient::GetUSBModemList(std::string &out) {
  return Query(*this, "GetUSBModemList", {}, out);
}

int USBModemClient::GetUSBModem(const std::string &dev, std::string &out) {
  return Query(*this, "GetUSBModem", {&dev}, out);
}

int USBModemClient::GetSimInfo(const std::string &dev, std::string &out) {
  return Query(*this, "GetSimInfo", {&dev}, out);
}

int USBModemClient::UnlockSIM(const std::string &dev, const std::string &code) {
  if (!Build(*this, "UnlockSIM", {&dev, &code}))
    return -1;
  return SendSim(*this);
}

int USBModemClient::SetPIN(const std::string &dev, const std::string &first,
                           const std::string &second, bool flag) {
  // The bool goes last, after the three strings. A failed Build or Append gives -1 before anything
  // is sent.
  if (!Build(*this, "SetPIN", {&dev, &first, &second}) || Append(flag) < 0)
    return -1;
  return SendSim(*this);
}

int USBModemClient::GetProfile(const std::string &dev, std::string &out) {
  return Query(*this, "GetProfile", {&dev}, out);
}

int USBModemClient::SetProfile(const std::string &dev, const std::string &profile) {
  return Call(*this, "SetProfile", {&dev, &profile});
}

int USBModemClient::UnlockPIN(const std::string &dev, const std::string &first,
                              const std::string &second) {
  if (!Build(*this, "UnlockPIN", {&dev, &first, &second}))
    return -1;
  return SendSim(*this);
}

int USBModemClient::GetUSBModemIfList(std::string &out) {
  return Query(*this, "GetUSBModemIfList", {}, out);
}

// `devid` is filled from the reply only when the call and GetReply both succeed.
int USBModemClient::GetDevIdByIfName(const std::string &ifname, std::string &devid) {
  return Query(*this, "GetDevIdByIfName", {&ifname}, devid);
}

}  // namespace korrwireless::dbus
