// Stand-in for the USB-modem daemon korrusbmodemd: the appliance supplies
// the real one.
//
// It connects to the session bus (DBUS_SESSION_BUS_ADDRESS), owns the name
// "com.korrinth.usbmodem", writes "READY" to its standard output once it
// does, and answers the methods of the interface "com.korrinth.usbmodem" on
// the object "/" until SIGTERM or the bus goes away. Each call reads,
// changes and writes the state record "/run/platform/usbmodemd/state" under
// the folder's lock, and is recorded there before it is answered:
//
//   "modems"  {devid: {"ifname", "info", "profile", "connected",
//              "sim_state" ("READY", "PIN_REQUIRED", "PUK_REQUIRED"),
//              "pin", "puk", "pin_enabled", "pin_retries"}}
//   "reply"   {"Method": text}: answer that one string instead
//   "fail"    {"Method": code}: an error answer whose message is the code
//   "calls"   appended: {"method", "signature", "args": [...]}
//
// Error answers carry the daemon's code as their message: -2 a wrong PIN or
// PUK, -3 a SIM not in the state the call needs, -4 an unknown device or
// interface, -1 anything else (no state record, wrong arguments).
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_store.h"

namespace {

using korr::platform::JsonStore;

constexpr char kName[] = "com.korrinth.usbmodem";
constexpr char kStateDir[] = "/run/platform/usbmodemd";
constexpr char kStateRecord[] = "state";
constexpr int kPinRetries = 3;

// What a call answers: an error code, or a reply with no or one string.
struct Answer {
  int error = 0;
  std::optional<std::string> text;
};

Answer Error(int code) {
  return Answer{code, std::nullopt};
}
Answer Text(std::string text) {
  return Answer{0, std::move(text)};
}

using Args = std::vector<Json::Value>;
using Handler = std::function<Answer(Json::Value &state, const Args &args)>;

struct Method {
  const char *signature;
  Handler handler;
};

Json::Value *Modem(Json::Value &state, const Json::Value &dev) {
  Json::Value &modems = state["modems"];
  if (!modems.isObject() || !dev.isString() || !modems.isMember(dev.asString()))
    return nullptr;
  return &modems[dev.asString()];
}

std::string Str(const Json::Value &modem, const char *key) {
  const Json::Value &value = modem[key];
  return value.isString() ? value.asString() : "";
}

// A modem lookup around a handler that works on it.
Handler OnModem(std::function<Answer(Json::Value &modem, const Args &args)> body) {
  return [body](Json::Value &state, const Args &args) {
    Json::Value *modem = Modem(state, args[0]);
    return modem == nullptr ? Error(-4) : body(*modem, args);
  };
}

Answer ModemList(Json::Value &state, const char *field) {
  std::string text;
  const Json::Value &modems = state["modems"];
  if (!modems.isObject())
    return Text("");
  for (const auto &id : modems.getMemberNames()) {
    text += field == nullptr ? id : Str(modems[id], field);
    text += "\n";
  }
  return Text(text);
}

// A wrong PIN uses up one try; the last one locks the SIM behind its PUK.
Answer WrongPin(Json::Value &modem) {
  int left = modem["pin_retries"].isInt() ? modem["pin_retries"].asInt() : kPinRetries;
  modem["pin_retries"] = left > 0 ? left - 1 : 0;
  if (left <= 1)
    modem["sim_state"] = "PUK_REQUIRED";
  return Error(-2);
}

const std::map<std::string, Method> &Methods() {
  static const std::map<std::string, Method> methods = {
      {"Connect", {"s", OnModem([](Json::Value &modem, const Args &) {
                     if (Str(modem, "sim_state") != "READY")
                       return Error(-3);
                     modem["connected"] = true;
                     return Answer{};
                   })}},
      {"Disconnect", {"s", OnModem([](Json::Value &modem, const Args &) {
                        modem["connected"] = false;
                        return Answer{};
                      })}},
      {"GetUSBModemList",
       {"", [](Json::Value &state, const Args &) { return ModemList(state, nullptr); }}},
      {"GetUSBModemIfList",
       {"", [](Json::Value &state, const Args &) { return ModemList(state, "ifname"); }}},
      {"GetUSBModem",
       {"s", OnModem([](Json::Value &modem, const Args &) { return Text(Str(modem, "info")); })}},
      {"GetSimInfo", {"s", OnModem([](Json::Value &modem, const Args &) {
                        Json::Value sim(Json::objectValue);
                        sim["state"] = Str(modem, "sim_state");
                        sim["pin_enabled"] = modem["pin_enabled"].asBool();
                        return Text(korr::platform::JsonText(sim));
                      })}},
      {"UnlockSIM", {"ss", OnModem([](Json::Value &modem, const Args &args) {
                       if (Str(modem, "sim_state") != "PIN_REQUIRED")
                         return Error(-3);
                       if (args[1].asString() != Str(modem, "pin"))
                         return WrongPin(modem);
                       modem["sim_state"] = "READY";
                       modem["pin_retries"] = kPinRetries;
                       return Answer{};
                     })}},
      {"UnlockPIN", {"sss", OnModem([](Json::Value &modem, const Args &args) {
                       if (Str(modem, "sim_state") != "PUK_REQUIRED")
                         return Error(-3);
                       if (args[1].asString() != Str(modem, "puk"))
                         return Error(-2);
                       modem["pin"] = args[2];
                       modem["sim_state"] = "READY";
                       modem["pin_retries"] = kPinRetries;
                       return Answer{};
                     })}},
      {"SetPIN", {"sssb", OnModem([](Json::Value &modem, const Args &args) {
                    if (Str(modem, "sim_state") != "READY")
                      return Error(-3);
                    if (args[1].asString() != Str(modem, "pin"))
                      return WrongPin(modem);
                    modem["pin"] = args[2];
                    modem["pin_enabled"] = args[3];
                    return Answer{};
                  })}},
      {"GetProfile", {"s", OnModem([](Json::Value &modem, const Args &) {
                        return Text(Str(modem, "profile"));
                      })}},
      {"SetProfile", {"ss", OnModem([](Json::Value &modem, const Args &args) {
                        modem["profile"] = args[1];
                        return Answer{};
                      })}},
      {"GetDevIdByIfName",
       {"s",
        [](Json::Value &state, const Args &args) {
          const Json::Value &modems = state["modems"];
          if (modems.isObject()) {
            for (const auto &id : modems.getMemberNames()) {
              if (Str(modems[id], "ifname") == args[0].asString())
                return Text(id);
            }
          }
          return Error(-4);
        }}},
  };
  return methods;
}

// The call's arguments as JSON (strings and booleans; others as null).
Args ReadArgs(DBusMessage *message) {
  Args args;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter))
    return args;
  do {
    int type = dbus_message_iter_get_arg_type(&iter);
    if (type == DBUS_TYPE_STRING) {
      const char *text = nullptr;
      dbus_message_iter_get_basic(&iter, &text);
      args.emplace_back(text);
    } else if (type == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t flag = FALSE;
      dbus_message_iter_get_basic(&iter, &flag);
      args.emplace_back(flag != FALSE);
    } else {
      args.emplace_back(Json::Value());
    }
  } while (dbus_message_iter_next(&iter));
  return args;
}

Answer Handle(const std::string &method, const char *signature, const Args &args) {
  JsonStore store;
  if (!store.Open(kStateDir, false))
    return Error(-1);
  JsonStore::Lock lock(store);
  Json::Value state;
  if (!store.Read(kStateRecord, &state) || !state.isObject())
    return Error(-1);
  Json::Value call(Json::objectValue);
  call["method"] = method;
  call["signature"] = signature;
  call["args"] = Json::Value(Json::arrayValue);
  for (const auto &arg : args)
    call["args"].append(arg);
  state["calls"].append(call);

  Answer answer;
  auto found = Methods().find(method);
  const Json::Value &fail = state["fail"];
  const Json::Value &reply = state["reply"];
  if (found == Methods().end() || found->second.signature != std::string(signature))
    answer = Error(-1);
  else if (fail.isObject() && fail[method].isInt())
    answer = Error(fail[method].asInt());
  else if (reply.isObject() && reply[method].isString())
    answer = Text(reply[method].asString());
  else
    answer = found->second.handler(state, args);
  if (!store.Write(kStateRecord, state))
    return Error(-1);
  return answer;
}

void Respond(DBusConnection *conn, DBusMessage *message, const Answer &answer) {
  DBusMessage *out = nullptr;
  if (answer.error != 0) {
    std::string code = std::to_string(answer.error);
    out = dbus_message_new_error(message, "com.korrinth.usbmodem.Error", code.c_str());
  } else {
    out = dbus_message_new_method_return(message);
    if (out != nullptr && answer.text) {
      const char *text = answer.text->c_str();
      if (!dbus_validate_utf8(text, nullptr) ||
          !dbus_message_append_args(out, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        dbus_message_unref(out);
        out = dbus_message_new_error(message, "com.korrinth.usbmodem.Error", "-1");
      }
    }
  }
  if (out == nullptr)
    return;
  dbus_connection_send(conn, out, nullptr);
  dbus_message_unref(out);
}

}  // namespace

int main() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (conn == nullptr) {
    std::fprintf(stderr, "korrusbmodemd: no session bus: %s\n", error.message);
    return 1;
  }
  int owned = dbus_bus_request_name(conn, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "korrusbmodemd: cannot own %s\n", kName);
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  while (dbus_connection_read_write(conn, -1)) {
    while (DBusMessage *message = dbus_connection_pop_message(conn)) {
      if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
          dbus_message_has_interface(message, kName) && dbus_message_has_path(message, "/")) {
        Answer answer = Handle(dbus_message_get_member(message),
                               dbus_message_get_signature(message), ReadArgs(message));
        if (!dbus_message_get_no_reply(message))
          Respond(conn, message, answer);
      }
      dbus_message_unref(message);
    }
  }
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return 0;
}
