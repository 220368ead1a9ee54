// The client of the USB-modem daemon korrusbmodemd (libkorrusbmodem).
//
// USBModemClient makes one D-Bus call per method on the daemon's session-bus
// service "com.korrinth.usbmodem"; every argument is a string but SetPIN's
// last, a boolean, and every reply is one string. The usbmodem_ui functions
// wrap one call each for user-interface code: they answer 0 (or an empty
// text) and send nothing while no process "korrusbmodemd" runs, and log
// their failures to the system log.
#ifndef KORR_USBMODEM_CLIENT_H
#define KORR_USBMODEM_CLIENT_H

#include <string>
#include <vector>

#include "wireless_core/dbus_client.h"

namespace korrwireless {

namespace dbus {

class USBModemClient : public DBusClient {
 public:
  USBModemClient();
  ~USBModemClient() override;

  // False while no korrusbmodemd process runs (no bus traffic then).
  bool IsServerReady() const override;

  // 0, or -1 on any failure.
  int Connect(const std::string &dev);
  int Disconnect(const std::string &dev);
  int GetUSBModemList(std::string &out);
  int GetUSBModem(const std::string &dev, std::string &out);
  int GetSimInfo(const std::string &dev, std::string &out);
  int GetProfile(const std::string &dev, std::string &out);
  int SetProfile(const std::string &dev, const std::string &profile);
  int GetUSBModemIfList(std::string &out);
  int GetDevIdByIfName(const std::string &ifname, std::string &devid);
  // -1 when the call cannot be built; else the send's result when it is 0
  // or negative (the daemon's code passes through), 0 when it is positive.
  int UnlockSIM(const std::string &dev, const std::string &code);
  int SetPIN(const std::string &dev, const std::string &first, const std::string &second,
             bool flag);
  int UnlockPIN(const std::string &dev, const std::string &first, const std::string &second);
};

}  // namespace dbus

namespace usbmodem_ui {

// 0 while the daemon is not ready, 1 on success, -1 (or, for the three
// SIM calls, the client's negative result) on failure.
int Connect(const std::string &dev);
int Disconnect(const std::string &dev);
int UnlockSIM(const std::string &dev, const std::string &code);
int UnlockPIN(const std::string &dev, const std::string &first, const std::string &second);
int SetPIN(const std::string &dev, const std::string &first, const std::string &second, bool flag);
int SetProfile(const std::string &dev, const std::string &profile);
int GetDevIdByIfName(const std::string &ifname, std::string &devid);
// The reply's lines appended to out (not cleared first): an empty line
// between two others is an empty item; a final newline adds none.
int GetUSBModemIfList(std::vector<std::string> &out);
int GetUSBModemList(std::vector<std::string> &out);
// The reply text; empty while the daemon is not ready or on failure.
std::string GetUSBModem(const std::string &dev);
std::string GetSimInfo(const std::string &dev);
std::string GetProfile(const std::string &dev);

}  // namespace usbmodem_ui

}  // namespace korrwireless

#endif  // KORR_USBMODEM_CLIENT_H
