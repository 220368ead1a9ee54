// Update routines that move the wireless settings of older builds to the
// per-access-point files of the Wi-Fi service and set up the guest bridge.
//
// Where the old files hold no password, the placeholder passphrase of the
// setting "wifi_placeholder_passphrase" ("/etc.defaults/korrinfo.conf")
// stands in; the unit's default value is used, and logged, when the setting
// is absent. The Wi-Fi files hold scrambled passphrases and are created
// readable by root only.
#ifndef KORR_UPDATER_UPDATE_WIRELESS_H
#define KORR_UPDATER_UPDATE_WIRELESS_H

#ifdef __cplusplus
extern "C" {
#endif

int UpdateGuestNetBridge(void);
int UpdateWirelessConf(void);

int WirelessTopologyUpdate(void);
int WirelessClientConfConvert(void);
int WirelessApConfConvert(void);

#ifdef __cplusplus
}
#endif

#endif  // KORR_UPDATER_UPDATE_WIRELESS_H
