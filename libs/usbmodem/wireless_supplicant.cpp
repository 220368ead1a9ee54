// The supplicant file of a client connection.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "wireless_internal.h"

namespace korr::wireless {

namespace {

// Builds the wpa_supplicant configuration for one client profile and writes it to kSupplicantFile.
// WriteSupplicantConf refuses any ESSID, key or user containing CR or LF, recreates the file with
// mode 0600, and assembles one network block: SsidLine, an optional bssid line, scan_ssid, then
// SecurityLines, which adds the authentication lines and the closing brace. Field bounds each
// fixed char field by its size, so a field without a NUL is read only up to its end.
std::string Field(const char *text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// An ESSID goes quoted, or as hex when a quote or a byte outside printable
// ASCII would not survive the quoted form.
std::string SsidLine(const std::string &essid) {
  // "ab" gives ssid="ab"; a"b has a quote, so every byte goes as two hex digits, ssid=612262.
  bool plain = true;
  for (unsigned char c : essid)
    plain = plain && c >= 0x20 && c < 0x7f && c != '"';
  if (plain)
    return "\tssid=\"" + essid + "\"\n";
  std::string hex;
  char byte[3];
  for (unsigned char c : essid) {
    std::snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  return "\tssid=" + hex + "\n";
}

// Adds a line only when the TKIP or AES bits are set, in the supplicant's names: 12, the tables'
// value for "TKIPAES", yields pairwise=TKIP CCMP.
std::string PairwiseLine(int encrypt) {
  if ((encrypt & (KORR_WIRELESS_ENCRYPT_TKIP | KORR_WIRELESS_ENCRYPT_AES)) == 0)
    return "";
  return std::string("\tpairwise=") + KORRWirelessEncryptStringGet(encrypt, 1) + "\n";
}

// The file's text after "scan_ssid", by authentication; false for one the
// supplicant file has no form for.
bool SecurityLines(const KORR_WIRELESS_CONF *conf, std::string *text) {
  // Every accepted case ends the network block with its closing brace.
  std::string key = Field(conf->key, sizeof(conf->key));
  switch (conf->network.auth) {
    case KORR_WIRELESS_AUTH_WPAEAP:
    case KORR_WIRELESS_AUTH_WPA2EAP:
      *text += "\tkey_mgmt=WPA-EAP\n\teap=TTLS PEAP\n" + PairwiseLine(conf->network.encrypt) +
               "\tidentity=\"" + Field(conf->user, sizeof(conf->user)) + "\"\n" + "\tpassword=\"" +
               key + "\"\n}\n";
      return true;
    case KORR_WIRELESS_AUTH_WPAPSK:
    case KORR_WIRELESS_AUTH_WPA2PSK:
      *text += "\tkey_mgmt=WPA-PSK\n" + PairwiseLine(conf->network.encrypt) + "\tpsk=\"" + key +
               "\"\n}\n";
      return true;
    case KORR_WIRELESS_AUTH_OPEN:
    case KORR_WIRELESS_AUTH_SHARED:
    case KORR_WIRELESS_AUTH_WEPAUTO:
      *text += "\tkey_mgmt=NONE\n";
      if (conf->network.encrypt == KORR_WIRELESS_ENCRYPT_WEP) {
        // 10 or 26 characters go unquoted as hex, 5 or 13 quoted as text; any other length is
        // logged, but the block is still written without wep_key0 and counts as known.
        if (key.size() == 10 || key.size() == 26)
          *text += "\twep_key0=" + key + "\n";
        else if (key.size() == 5 || key.size() == 13)
          *text += "\twep_key0=\"" + key + "\"\n";
        else
          syslog(LOG_ERR, "%s:%d Wrong WEP Format.", kWirelessSource, __LINE__);
        *text += "\twep_tx_keyidx=0\n\tauth_alg=OPEN SHARED\n";
      }
      *text += "}\n";
      return true;
    default:
      syslog(LOG_ERR, "%s:%d Failed to detect authentication/encryption type", kWirelessSource,
             __LINE__);
      return false;
  }
}

// Repeats write until every byte is out, since a write may take fewer; a return of 0 or an error
// gives false.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int WriteSupplicantConf(const KORR_WIRELESS_CONF *conf) {
  std::string essid = Field(conf->network.essid, sizeof(conf->network.essid));
  for (const std::string &value :
       {essid, Field(conf->key, sizeof(conf->key)), Field(conf->user, sizeof(conf->user))}) {
    if (BreaksLine(value)) {
      syslog(LOG_ERR, "%s:%d Refused a value with a line break", kWirelessSource, __LINE__);
      syslog(LOG_ERR, "%s:%d Failed to set [%s]", kWirelessSource, __LINE__, kSupplicantFile);
      return -1;
    }
  }
  // Removing first and creating with O_EXCL and O_NOFOLLOW writes only into a new file at that
  // path, never through a link left there.
  unlink(kSupplicantFile);
  int fd = open(kSupplicantFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d Failed to open file[%s].", kWirelessSource, __LINE__, kSupplicantFile);
    syslog(LOG_ERR, "%s:%d Failed to set [%s]", kWirelessSource, __LINE__, kSupplicantFile);
    return -1;
  }
  std::string text = "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n" + SsidLine(essid);
  static const unsigned char kNoBssid[6] = {};
  // The BSSID is pinned only when it is not all zero bytes and no_bssid is 0.
  if (std::memcmp(conf->network.bssid, kNoBssid, sizeof(kNoBssid)) != 0 && conf->no_bssid == 0) {
    char bssid[18];
    KORRWirelessBssidStringGet(conf->network.bssid, bssid, sizeof(bssid));
    text += std::string("\tbssid=") + bssid + "\n";
  }
  text += "\tscan_ssid=1\n";
  bool known = SecurityLines(conf, &text);
  bool written = WriteAll(fd, text);
  // Closed before the results are checked; the file stays on disk with whatever was written even
  // when -1 is returned.
  close(fd);
  if (!known || !written) {
    syslog(LOG_ERR, "%s:%d Failed to set [%s]", kWirelessSource, __LINE__, kSupplicantFile);
    return -1;
  }
  return 0;
}

}  // namespace korr::wireless
