// The D-Bus client of libkorrwireless-core over libdbus, and the /proc scan
// of IsProcessAlive.
#include "wireless_core/dbus_client.h"

#include <dbus/dbus.h>
#include <dirent.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace korrwireless {

namespace dbus {

namespace {

// libdbus treats a malformed name or a text that is not UTF-8 as a
// programming error and may abort the process: check before handing over.
bool IsUtf8(const char *text) {
  // A null pointer is refused here, before libdbus sees it, so Append never hands libdbus a
  // missing string.
  return text != nullptr && dbus_validate_utf8(text, nullptr);
}

// The daemon's own code carried by an error answer, or -1.
int ErrorCode(const DBusError &error) {
  // Reads the daemon's code from an error message that is all a negative decimal integer: "-7"
  // gives -7, while "7", "-7x" or no message give -1.
  if (error.message == nullptr)
    return -1;
  std::string_view text(error.message);
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // Non-negative codes are refused, so the result is always negative and SendMessage's failures
  // never look like an argument count.
  if (ec != std::errc() || end != text.data() + text.size() || code >= 0)
    return -1;
  return code;
}

}  // namespace

DBusClient::DBusClient(const std::string &service, const std::string &path,
                       const std::string &interface, int bus_type)
    : service_(service), path_(path), interface_(interface) {
  // Any other bus type leaves conn_ null, and every later call then answers -1 or false.
  if (bus_type != DBUS_BUS_SESSION && bus_type != DBUS_BUS_SYSTEM)
    return;
  // A malformed service, path or interface also leaves conn_ null, because libdbus may abort on
  // such names.
  if (!dbus_validate_bus_name(service.c_str(), nullptr) ||
      !dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_interface(interface.c_str(), nullptr)) {
    return;
  }
  DBusError error;
  dbus_error_init(&error);
  // A private connection belongs to this object alone, which is what lets the destructor close it.
  conn_ = dbus_bus_get_private(static_cast<DBusBusType>(bus_type), &error);
  // The error text is dropped; a failure shows only as a null conn_.
  dbus_error_free(&error);
  // A lost bus must not end the caller's process.
  if (conn_ != nullptr)
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
}

// The reply and message are released before the connection, and the private connection is closed
// before its last unref, as libdbus requires.
DBusClient::~DBusClient() {
  if (reply_ != nullptr)
    dbus_message_unref(reply_);
  if (message_ != nullptr)
    dbus_message_unref(message_);
  if (conn_ != nullptr) {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
}

// True only when the connection is up and the bus reports an owner for service_ without an error.
bool DBusClient::IsServerReady() const {
  if (conn_ == nullptr || !dbus_connection_get_is_connected(conn_))
    return false;
  DBusError error;
  dbus_error_init(&error);
  bool owned = dbus_bus_name_has_owner(conn_, service_.c_str(), &error);
  bool failed = dbus_error_is_set(&error);
  dbus_error_free(&error);
  return owned && !failed;
}

// Starts a call: NewMessage, then Append for each argument, then SendMessage, then GetReply.
// Dropping the old reply here keeps GetReply from reading a previous call's answer.
int DBusClient::NewMessage(const std::string &method) {
  if (reply_ != nullptr) {
    dbus_message_unref(reply_);
    reply_ = nullptr;
  }
  if (message_ != nullptr) {
    dbus_message_unref(message_);
    message_ = nullptr;
  }
  // The method name is checked because libdbus may abort on a malformed member.
  if (conn_ == nullptr || !dbus_validate_member(method.c_str(), nullptr))
    return -1;
  message_ = dbus_message_new_method_call(service_.c_str(), path_.c_str(), interface_.c_str(),
                                          method.c_str());
  return message_ != nullptr ? 0 : -1;
}

int DBusClient::Append(const char *text) {
  if (message_ == nullptr || !IsUtf8(text))
    return -1;
  // For a string argument, libdbus takes the address of the char pointer, not the text itself.
  return dbus_message_append_args(message_, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) ? 0 : -1;
}

int DBusClient::Append(bool flag) {
  if (message_ == nullptr)
    return -1;
  // libdbus reads a dbus_bool_t through the pointer, so a C++ bool is widened first.
  dbus_bool_t value = flag ? TRUE : FALSE;
  return dbus_message_append_args(message_, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID) ? 0 : -1;
}

// Without block, the message is marked as needing no answer and 0 is returned once it is queued
// and flushed. With block, the result is the number of reply arguments, or a negative code from
// ErrorCode.
int DBusClient::SendMessage(bool block, int timeout_ms) {
  if (conn_ == nullptr || message_ == nullptr)
    return -1;
  if (!block) {
    dbus_message_set_no_reply(message_, TRUE);
    if (!dbus_connection_send(conn_, message_, nullptr))
      return -1;
    // Flush writes the queued message out before returning.
    dbus_connection_flush(conn_);
    return 0;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply =
      dbus_connection_send_with_reply_and_block(conn_, message_, timeout_ms, &error);
  // A timeout or bus error gives -1; an error whose message is "-3" gives -3.
  if (reply == nullptr) {
    int code = ErrorCode(error);
    dbus_error_free(&error);
    return code;
  }
  // An earlier reply is released when the same message is sent again.
  if (reply_ != nullptr)
    dbus_message_unref(reply_);
  reply_ = reply;
  int count = 0;
  DBusMessageIter iter;
  // Counts top-level arguments: a reply with one string gives 1, and a reply with none gives 0
  // because iter_init fails.
  if (dbus_message_iter_init(reply_, &iter)) {
    do {
      ++count;
    } while (dbus_message_iter_next(&iter));
  }
  return count;
}

// Only the first reply argument is read, and it must be a string; before any blocking send this
// gives -1.
int DBusClient::GetReply(std::string &out) {
  DBusMessageIter iter;
  if (reply_ == nullptr || !dbus_message_iter_init(reply_, &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return -1;
  }
  const char *text = nullptr;
  // The text points into reply_, so it is copied into out before a later NewMessage frees the
  // reply.
  dbus_message_iter_get_basic(&iter, &text);
  out = text != nullptr ? text : "";
  return 0;
}

}  // namespace dbus

namespace utils {

namespace {

// The kernel keeps this many characters of a command name.
constexpr size_t kCommLength = 15;

// Fails only when the file cannot be opened; a short read is not reported.
bool ReadWhole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Command name and state of a process from its "stat" line: the name lies
// between the first "(" and the last ")", since it may hold either.
bool ReadStat(const std::string &pid, std::string *comm, char *state) {
  // The state is the character two places after the last ")": "12 (a) b) S 1" gives name "a) b"
  // and state 'S'.
  std::string stat;
  if (!ReadWhole("/proc/" + pid + "/stat", &stat))
    return false;
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat.size()) {
    return false;
  }
  *comm = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

// cmdline holds NUL-separated arguments. The first one, cut to its part after the last "/", is
// compared: "/usr/bin/x" matches "x".
bool FirstArgumentBaseIs(const std::string &pid, const std::string &name) {
  std::string cmdline;
  if (!ReadWhole("/proc/" + pid + "/cmdline", &cmdline))
    return false;
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  size_t slash = first.rfind('/');
  return (slash == std::string::npos ? first : first.substr(slash + 1)) == name;
}

}  // namespace

// A name of at most 15 characters must equal the command name. A longer name must match it on its
// first 15 characters, and its full text must also equal the base of the first argument.
bool IsProcessAlive(const std::string &name) {
  if (name.empty())
    return false;
  // closedir runs on every return through the unique_ptr.
  std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
  if (proc == nullptr)
    return false;
  while (dirent *entry = readdir(proc.get())) {
    std::string pid = entry->d_name;
    // Only all-digit entries are processes; "self", "." and ".." are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string comm;
    char state = 0;
    // Zombie and dead processes do not count. A process that exits during the scan fails ReadStat
    // and is skipped.
    if (!ReadStat(pid, &comm, &state) || state == 'Z' || state == 'X')
      continue;
    if (name.size() <= kCommLength) {
      if (comm == name)
        return true;
      continue;
    }
    // Example: a 16-character name needs its first 15 characters in the command name and the whole
    // name as the argument's base.
    if (comm == name.substr(0, kCommLength) && FirstArgumentBaseIs(pid, name))
      return true;
  }
  return false;
}

}  // namespace utils

}  // namespace korrwireless
