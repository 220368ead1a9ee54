// The plain Wi-Fi calls of libkorrwireless-core.
#include "wireless_core/wireless_core.h"

#include <unistd.h>

#include "korr/conffile.h"
#include "wireless_core/world.h"

// Always the same name, whatever the world holds.
extern "C" const char *KORRWirelessInterfaceGet(void) {
  return "wlan0";
}

extern "C" int KORRWirelessIsSupported(void) {
  return KLIBCFileCheckKeyValue("/etc.defaults/korrinfo.conf", "support_wireless", "yes", 0);
}

// An injected result returns at once, leaving both files in place. Otherwise both are removed and
// 0 is returned, even when they did not exist.
extern "C" int KORRWirelessNetworkDisconnect(void) {
  int injected = 0;
  if (korr::platform::wireless::RecordCall("KORRWirelessNetworkDisconnect", "wlan0",
                                           Json::Value(Json::arrayValue), &injected)) {
    return injected;
  }
  // unlink failures are ignored.
  unlink("/var/tmp/.wireless_connecting");
  unlink("/var/tmp/.wireless_current_connection");
  return 0;
}
