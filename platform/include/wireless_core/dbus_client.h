// The D-Bus side of libkorrwireless-core: a client of one daemon's object on
// a bus, and the process test that the daemons' clients use. The appliance
// supplies the real library; this stand-in talks to a real bus through
// libdbus.
//
// A DBusClient connects (a private connection) when it is made and closes
// when destroyed. One call at a time: NewMessage starts a method call,
// Append adds its arguments in order, SendMessage sends it and keeps the
// reply, GetReply reads the reply's text. Every operation answers a negative
// number on failure; nothing throws. Texts that are not valid UTF-8, and
// names the bus would refuse, are failures, never sent.
#ifndef KORR_PLATFORM_WIRELESS_CORE_DBUS_CLIENT_H
#define KORR_PLATFORM_WIRELESS_CORE_DBUS_CLIENT_H

#include <string>

struct DBusConnection;
struct DBusMessage;

namespace korrwireless {

namespace dbus {

class DBusClient {
 public:
  // bus_type is libdbus's DBusBusType: 0 the session bus, 1 the system bus.
  DBusClient(const std::string &service, const std::string &path, const std::string &interface,
             int bus_type);
  virtual ~DBusClient();
  DBusClient(const DBusClient &) = delete;
  DBusClient &operator=(const DBusClient &) = delete;

  // True when connected and some connection owns the service name.
  virtual bool IsServerReady() const;

  // Starts a call of the method on the service's object (dropping an
  // earlier message and reply): 0, or -1.
  int NewMessage(const std::string &method);
  // Appends one string or boolean argument to the started call: 0, or -1.
  int Append(const char *text);
  int Append(bool flag);
  // Sends the started call. With block, waits for the answer for up to
  // timeout_ms (-1: the library's default) and gives the number of
  // arguments of the reply (0 or more); an error answer whose message is a
  // negative decimal number gives that number (the daemon's own code), any
  // other error, a time-out or a lost connection -1. Without block the call
  // is only sent: 0, or -1.
  int SendMessage(bool block, int timeout_ms);
  // The reply's first argument when it is a string: 0, or -1.
  int GetReply(std::string &out);

 private:
  DBusConnection *conn_ = nullptr;
  DBusMessage *message_ = nullptr;
  DBusMessage *reply_ = nullptr;
  std::string service_;
  std::string path_;
  std::string interface_;
};

}  // namespace dbus

namespace utils {

// True when a process of that name (its command name, or for a name longer
// than the kernel keeps, the base name of its first argument) runs; zombies
// are not running.
bool IsProcessAlive(const std::string &name);

}  // namespace utils

}  // namespace korrwireless

#endif  // KORR_PLATFORM_WIRELESS_CORE_DBUS_CLIENT_H
