/*
 * The Wi-Fi functions of libkorrusbmodem: a USB Wi-Fi adapter as a client
 * (mode, scans, connection profiles, the supplicant) and as an access point
 * (settings, hostapd files, bridge and DHCP service).
 *
 * Functions answer -1 (client side) or 0 (access-point side) on failure,
 * after a line in the system log. Lists of records are intrusive, circular
 * and doubly linked through each record's `link` (the insque/remque
 * discipline): the caller gives the head, the function empties it and
 * appends; each record is one heap block, which the caller takes off with
 * remque and frees. Values that go into the supplicant, profile or hostapd
 * files and hold a CR, LF or NUL are refused; files holding keys are 0600.
 */
#ifndef KORR_WIRELESS_H
#define KORR_WIRELESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Authentications. */
#define KORR_WIRELESS_AUTH_UNKNOWN 0
#define KORR_WIRELESS_AUTH_OPEN 1
#define KORR_WIRELESS_AUTH_SHARED 2
#define KORR_WIRELESS_AUTH_WEPAUTO 3
#define KORR_WIRELESS_AUTH_WPAPSK 4
#define KORR_WIRELESS_AUTH_WPA2PSK 5
#define KORR_WIRELESS_AUTH_WPANONE 6
#define KORR_WIRELESS_AUTH_WPAEAP 7
#define KORR_WIRELESS_AUTH_WPA2EAP 8

/* Encryptions (bit values). */
#define KORR_WIRELESS_ENCRYPT_UNKNOWN 0
#define KORR_WIRELESS_ENCRYPT_NONE 1
#define KORR_WIRELESS_ENCRYPT_WEP 2
#define KORR_WIRELESS_ENCRYPT_TKIP 4
#define KORR_WIRELESS_ENCRYPT_AES 8
#define KORR_WIRELESS_ENCRYPT_TKIPAES 12

/* Operation modes (those of the Wireless Extensions). */
#define KORR_WIRELESS_OPMODE_AUTO 0
#define KORR_WIRELESS_OPMODE_ADHOC 1
#define KORR_WIRELESS_OPMODE_MANAGED 2
#define KORR_WIRELESS_OPMODE_MASTER 3
#define KORR_WIRELESS_OPMODE_REPEATER 4
#define KORR_WIRELESS_OPMODE_SECONDARY 5
#define KORR_WIRELESS_OPMODE_MONITOR 6
#define KORR_WIRELESS_OPMODE_UNKNOWN 7

/* Connection status. */
#define KORR_WIRELESS_STATUS_OTHER_MODE 0
#define KORR_WIRELESS_STATUS_NOT_SUPPORTED 1
#define KORR_WIRELESS_STATUS_NO_ADAPTER 2
#define KORR_WIRELESS_STATUS_DOWN 3
#define KORR_WIRELESS_STATUS_NOT_ASSOCIATED 4
#define KORR_WIRELESS_STATUS_ASSOCIATED 5
#define KORR_WIRELESS_STATUS_ADHOC 6
#define KORR_WIRELESS_STATUS_MASTER 7

/* One row of a parse table. */
typedef struct {
  const char *text;
  int value;
} KORR_WIRELESS_PARSE_ROW;

#define KORR_WIRELESS_AUTH_ROWS 19
#define KORR_WIRELESS_ENCRYPT_ROWS 7
#define KORR_WIRELESS_OPMODE_ROWS 13
#define KORR_WIRELESS_PROTOCOL_ROWS 17

extern const KORR_WIRELESS_PARSE_ROW gWirelessAuths[KORR_WIRELESS_AUTH_ROWS];
extern const KORR_WIRELESS_PARSE_ROW gWirelessEncrypts[KORR_WIRELESS_ENCRYPT_ROWS];
extern const KORR_WIRELESS_PARSE_ROW gWirelessOpmodes[KORR_WIRELESS_OPMODE_ROWS];
extern const KORR_WIRELESS_PARSE_ROW gWirelessProtocols[KORR_WIRELESS_PROTOCOL_ROWS];

/* The list link and the list head: next first, then previous. */
typedef struct KORR_WIRELESS_LINK {
  struct KORR_WIRELESS_LINK *next;
  struct KORR_WIRELESS_LINK *prev;
} KORR_WIRELESS_LINK;

/* One network as scanned or joined. */
typedef struct {
  char essid[33];
  unsigned char bssid[6];
  int32_t channel;
  int32_t quality;
  int32_t opmode;
  int32_t protocol;
  int32_t auth;
  int32_t encrypt;
  KORR_WIRELESS_LINK link;
} KORR_WIRELESS_NETWORK;

/* One connection profile. */
typedef struct {
  char key[257];
  char ipaddr[20]; /* an address, or "DHCP" */
  char netmask[20];
  char gateway[20];
  int32_t access_time;
  KORR_WIRELESS_NETWORK network;
  KORR_WIRELESS_LINK link;
  int32_t no_bssid;
  char user[257];
} KORR_WIRELESS_CONF;

typedef struct {
  int32_t status;
  KORR_WIRELESS_NETWORK network;
} KORR_WIRELESS_STATUS;

/* The record a list link belongs to. */
#define KORR_WIRELESS_NETWORK_OF(l) \
  ((KORR_WIRELESS_NETWORK *)((char *)(l)-offsetof(KORR_WIRELESS_NETWORK, link)))
#define KORR_WIRELESS_CONF_OF(l) \
  ((KORR_WIRELESS_CONF *)((char *)(l)-offsetof(KORR_WIRELESS_CONF, link)))

/* Tables and texts. */
int KORRWirelessAuthParse(const char *text);
int KORRWirelessEncryptParse(const char *text);
int KORRWirelessOpmodeParse(const char *text);
int KORRWirelessProtocolParse(const char *text);
const char *KORRWirelessAuthStringGet(int value);
const char *KORRWirelessEncryptStringGet(int value, int supplicant);
const char *KORRWirelessOpmodeStringGet(int value);
const char *KORRWirelessProtocolStringGet(int value);
int KORRWirelessBssidParse(const char *text, unsigned char out[6]);
char *KORRWirelessBssidStringGet(const unsigned char bssid[6], char *buf, int size);

/* Profiles in "/usr/korr/etc/wireless.conf", one section per BSSID. */
int KORRWirelessConfGet(const char *bssid_text, KORR_WIRELESS_CONF *out);
int KORRWirelessConfSet(const KORR_WIRELESS_CONF *conf);
int KORRWirelessConfEnum(KORR_WIRELESS_LINK *list);
int KORRWirelessConfEnumByAtime(KORR_WIRELESS_LINK *list);

/* Adapters, mode and status. KORRWirelessCurInfoGet requests: 0 the ESSID
 * (out: 36 bytes, cleared first), 1 the protocol, 2 the ad-hoc encryption, 3 the operation
 * mode, 4 the connection status (out: an int). */
int KORRWirelessAdapterNum(void);
const char *KORRWirelessInterfaceGet_core(void);
int KORRWirelessIsSupported_core(void);
int KORRWirelessOpmodeGet(void);
int KORRWirelessOpmodeSet(int mode);
int KORRWirelessModeChange(int mode);
int KORRWirelessCurInfoGet(int request, void *out);
int KORRWirelessConnStatusGet(void);
KORR_WIRELESS_STATUS KORRWirelessStatusGet(void);

/* Scanning and connecting. */
int KORRWirelessNetworkScan(int rescan, KORR_WIRELESS_LINK *list);
int KORRWirelessNetworkGet(const void *key, int by, KORR_WIRELESS_NETWORK *out);
int KORRWirelessCheckBlock(void);
int KORRWirelessNetworkConnect(const KORR_WIRELESS_CONF *conf);
int KORRWirelessAdhocCreate(const KORR_WIRELESS_CONF *conf);
int KORRWirelessNetworkDisconnect_core(void);
int KORRWirelessAutoConnect(void);
/* The profile is passed by value. */
int KORRWirelessIfconfigSet(const char *ifname, KORR_WIRELESS_CONF conf);
int KORRWirelessAdhocNetworkGet(KORR_WIRELESS_NETWORK *out);
int KORRWirelessDefaultGatewayConfGet_core(char *buf, int size);
int KORRWirelessDefaultGatewaySet(const char *gateway);
/* 1 while the Wi-Fi connection is the only running link. */
int KORRWirelessIsSingle_core(void);

/* Access point. */
typedef union {
  struct {
    char wep_key0[1024];
  } wep;
  struct {
    int32_t wpa;
    char wpa_passphrase[256];
    int32_t wpa_encrypt_type; /* 1 TKIP, 2 CCMP, 3 both */
  } psk;
  struct {
    int32_t wpa;
    int32_t wpa_encrypt_type;
    char auth_server_addr[20];
    int32_t auth_server_port;
    char auth_server_shared_secret[128];
  } eap;
} KORR_WIRELESS_AP_SECURITY;

typedef struct {
  char ssid[128];
  char bridge[16];
  int32_t ignore_broadcast_ssid;
  int32_t hw_mode; /* bits: 1 802.11a, 2 802.11b, 4 802.11g, 8 802.11n on g */
  int32_t ieee80211n;
  int32_t ieee80211n_wireless_width; /* bit 2: 40 MHz allowed */
  int32_t channel;
  int32_t max_num_sta;
  int32_t wmm_enabled;
  int32_t encryption; /* 0 none, 1 WEP, 2 WPA-PSK, 3 WPA-EAP */
  KORR_WIRELESS_AP_SECURITY security;
  int32_t guest_net_enable;
  char guest_net_ssid[128];
  char guest_bssid[128];
  int32_t guest_net_ignore_broadcast_ssid;
  int32_t guest_net_max_num_sta;
  int32_t ap_isolate;
  int32_t guest_net_encryption; /* 0, 1 or 2 */
  KORR_WIRELESS_AP_SECURITY guest_security;
  int32_t unblock;
  char wifi_sched[169];
  int32_t wifi_sched_enabled;
  char guest_net_sched[169];
  int32_t guest_net_sched_enable;
  int32_t guest_net_lan_block;
  int32_t guest_net_access_bv;
  int32_t guest_net_internet_block;
  int32_t guest_net_allow_http;
} KORR_WIRELESS_AP_SETTINGS;

typedef struct {
  int32_t enable;
  int32_t txpower;
  char name[32];
  KORR_WIRELESS_AP_SETTINGS settings;
} KORR_WIRELESS_AP_CONF;

int KORRWirelessGetAPConfig(const char *name, KORR_WIRELESS_AP_CONF *out);
int KORRWirelessSetAPConfig(const KORR_WIRELESS_AP_CONF *conf);
int KORRWirelessApConfigSecNameGet(char *name, int size);
int KORRWirelessSetHostAPConf(const char *ifname, const KORR_WIRELESS_AP_SETTINGS *settings);
const char *KORRWirelessAPInterfaceGet(void);
int KORRWirelessAPIsConnecting(void);
int KORRWirelessTestAPMode(void);
int KORRWirelessAPIsSupported(void);
/* 1 on success, 0 on failure. */
int KORRWirelessAPEnable(void);
int KORRWirelessAPDisable(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_WIRELESS_H */
