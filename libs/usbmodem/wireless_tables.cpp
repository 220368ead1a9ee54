// The Wi-Fi parse tables and the texts of their values, and BSSID texts.
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "korr/wireless.h"

extern "C" {

// Maps Wi-Fi setting texts to numbers and back. Each parse table lists spellings with their value,
// several spellings sharing one value; the Parse functions compare without regard to case, walk a
// table in order and return the first matching row's value, or the caller's fallback for null or
// unknown text. The StringGet functions give one text per value from their own switches, not from
// the tables. The BSSID pair converts between six bytes and colon-separated hex.
const KORR_WIRELESS_PARSE_ROW gWirelessAuths[KORR_WIRELESS_AUTH_ROWS] = {
    {"UNKNOW", 0}, {"OPEN", 1},    {"SHARED", 2},   {"WEPAUTO", 3},        {"AUTOWEP", 3},
    {"WPA", 4},    {"WPAPSK", 4},  {"WPA1", 4},     {"WPA1PSK", 4},        {"WPANONE", 6},
    {"WPA2", 5},   {"WPA2PSK", 5}, {"WPA1WPA2", 5}, {"WPA1PSKWPA2PSK", 5}, {"WPA1WPA2PSK", 5},
    {"WPAEAP", 7}, {"WPA1EAP", 7}, {"WPA2EAP", 8},  {"WPA1WPA2EAP", 8},
};

const KORR_WIRELESS_PARSE_ROW gWirelessEncrypts[KORR_WIRELESS_ENCRYPT_ROWS] = {
    {"UNKNOW", 0}, {"NONE", 1},     {"WEP", 2},       {"TKIP", 4},
    {"AES", 8},    {"TKIPAES", 12}, {"TKIP AES", 12},
};

const KORR_WIRELESS_PARSE_ROW gWirelessOpmodes[KORR_WIRELESS_OPMODE_ROWS] = {
    {"Auto", 0},      {"Ad-Hoc", 1},  {"Managed", 2},     {"Master", 3}, {"Repeater", 4},
    {"Secondary", 5}, {"Monitor", 6}, {"Unknown/bug", 7}, {"In", 2},     {"Ad", 1},
    {"Infra", 2},     {"Adhoc", 1},   {"Any", 2},
};

const KORR_WIRELESS_PARSE_ROW gWirelessProtocols[KORR_WIRELESS_PROTOCOL_ROWS] = {
    {"unknown", 0}, {"11b", 2},  {"11a", 3},    {"11a/n", 9},  {"11b/g", 1}, {"11b/g/n", 10},
    {"b", 2},       {"a", 3},    {"an", 9},     {"bg", 1},     {"bgn", 10},  {"a/n", 9},
    {"b/g", 1},     {"b/n", 12}, {"b/g/n", 10}, {"11b/n", 12}, {"bn", 12},
};

}  // extern "C"

namespace {

constexpr char kSource[] = "wireless.c";

// N comes from the array type, so the loop covers every row; line is the caller's, so a log line
// points at the public function that was called.
template <size_t N>
int Parse(const KORR_WIRELESS_PARSE_ROW (&table)[N], const char *text, int no_match, int line) {
  if (text == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kSource, line);
    return no_match;
  }
  for (const auto &row : table) {
    if (strcasecmp(row.text, text) == 0)
      return row.value;
  }
  return no_match;
}

}  // namespace

extern "C" int KORRWirelessAuthParse(const char *text) {
  return Parse(gWirelessAuths, text, KORR_WIRELESS_AUTH_UNKNOWN, __LINE__);
}

extern "C" int KORRWirelessEncryptParse(const char *text) {
  return Parse(gWirelessEncrypts, text, KORR_WIRELESS_ENCRYPT_UNKNOWN, __LINE__);
}

extern "C" int KORRWirelessOpmodeParse(const char *text) {
  return Parse(gWirelessOpmodes, text, KORR_WIRELESS_OPMODE_UNKNOWN, __LINE__);
}

extern "C" int KORRWirelessProtocolParse(const char *text) {
  // 0 is also the value of the protocol table's "unknown" row, so a miss and an explicit "unknown"
  // give the same result.
  return Parse(gWirelessProtocols, text, 0, __LINE__);
}

extern "C" const char *KORRWirelessAuthStringGet(int value) {
  switch (value) {
    case 1:
      return "OPEN";
    case 2:
      return "SHARED";
    case 3:
      return "WEPAUTO";
    case 4:
      return "WPAPSK";
    case 5:
      return "WPA2PSK";
    case 6:
      return "WPANONE";
    case 7:
      return "WPAEAP";
    case 8:
      return "WPA2EAP";
    default:
      return "unknown";
  }
}

// A nonzero supplicant gives the names wpa_supplicant takes for pairwise, CCMP in place of AES;
// other values give the same text either way.
extern "C" const char *KORRWirelessEncryptStringGet(int value, int supplicant) {
  switch (value) {
    case 1:
      return "none";
    case 2:
      return "WEP";
    case 4:
      return "TKIP";
    case 8:
      return supplicant ? "CCMP" : "AES";
    case 12:
      return supplicant ? "TKIP CCMP" : "TKIP AES";
    default:
      return "unknown";
  }
}

extern "C" const char *KORRWirelessOpmodeStringGet(int value) {
  switch (value) {
    case 0:
      return "Auto";
    case 1:
      return "Ad-Hoc";
    case 2:
      return "Managed";
    case 3:
      return "Master";
    case 4:
      return "Repeater";
    case 5:
      return "Secondeary";
    case 6:
      return "Monitor";
    default:
      return "Unknown";
  }
}

// The value indexes kTexts directly; 0 and anything outside 1 to 12 give "unknown". 10 gives
// "11b/g/n", the value the parse table gives "bgn".
extern "C" const char *KORRWirelessProtocolStringGet(int value) {
  static const char *const kTexts[] = {"unknown", "11b/g",     "11b",  "11a",   "11a/b/g",
                                       "11g",     "11a/b/g/n", "11n",  "11g/n", "11a/n",
                                       "11b/g/n", "11a/g/n",   "11b/n"};
  if (value < 1 || value > 12)
    return "unknown";
  return kTexts[value];
}

extern "C" int KORRWirelessBssidParse(const char *text, unsigned char out[6]) {
  // The leading space in the format skips whitespace; on any failure out is left unchanged and -1
  // is returned.
  unsigned parts[6];
  // A part above 0xFF is no address byte: refused rather than cut.
  if (text == nullptr || out == nullptr ||
      std::sscanf(text, " %x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                  &parts[5]) != 6 ||
      std::any_of(std::begin(parts), std::end(parts), [](unsigned part) { return part > 0xFF; })) {
    syslog(LOG_ERR, "%s:%d Failed to parse BSSID '%s'", kSource, __LINE__,
           text != nullptr ? text : "");
    return -1;
  }
  for (int i = 0; i < 6; ++i)
    out[i] = static_cast<unsigned char>(parts[i]);
  return 0;
}

// Writes uppercase hex that KORRWirelessBssidParse reads back to the same bytes; a buffer under 18
// bytes gets a cut but NUL-ended text, and a null argument or size of 0 or less returns buf
// untouched.
extern "C" char *KORRWirelessBssidStringGet(const unsigned char bssid[6], char *buf, int size) {
  if (bssid == nullptr || buf == nullptr || size <= 0)
    return buf;
  std::snprintf(buf, static_cast<size_t>(size), "%02X:%02X:%02X:%02X:%02X:%02X", bssid[0], bssid[1],
                bssid[2], bssid[3], bssid[4], bssid[5]);
  return buf;
}
